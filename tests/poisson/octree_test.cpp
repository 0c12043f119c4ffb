/*
 * Tests of octree nodes, their block allocator and neighbour keys. A brood holds eight children
 * numbered with the x bit in bit 0, the y bit in bit 1 and the z bit in bit 2. Each child's offset
 * is twice its parent's offset plus its bit. The allocator carves broods from fixed-size blocks
 * and rejects broods larger than a block. nextNode walks a subtree in pre-order, and 3x3x3
 * neighbour windows are null where the tree is missing unless a creating key builds those nodes.
 * Counter hands out consecutive nodeData indices, so a test can tell how many nodes were made.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "poisson/octree.h"

using namespace poisson;

namespace {

struct Counter {
    int next = 0;
    NodeInitializer initializer() {
        // The lambda captures this, so the Counter must outlive every initializer it returns.
        return [this](RegularTreeNode& n) { n.nodeData.index = next++; };
    }
};

}  // namespace

TEST(OctreeTest, ChildNumberingAndBrood) {
    Counter counter;
    Allocator allocator;
    allocator.reset(64);
    // NewBrood makes eight depth-0 siblings with no parent, indexed 0 to 7 by the counter.
    RegularTreeNode* brood = RegularTreeNode::NewBrood(&allocator, counter.initializer());
    for (int k = 0; k < 8; k++) {
        EXPECT_EQ(brood[k].depth, 0);
        EXPECT_EQ(brood[k].offset[0], k & 1);
        EXPECT_EQ(brood[k].offset[1], (k >> 1) & 1);
        EXPECT_EQ(brood[k].offset[2], k >> 2);
        EXPECT_EQ(brood[k].parent, nullptr);
        EXPECT_EQ(brood[k].nodeData.index, k);
    }
    RegularTreeNode& n = brood[0];
    const int offset[3] = {5, 2, 7};
    // Brood node 0 is moved to depth 3 at (5,2,7) so its children show the offset rule: child 6
    // has bits x=0, y=1, z=1 and lands at (10,5,15), and child 1 lands at (11,4,14).
    RegularTreeNode::ResetDepthAndOffset(&n, 3, offset);
    n.initChildren(&allocator, counter.initializer());
    EXPECT_EQ(n.children[6].depth, 4);
    EXPECT_EQ(n.children[6].offset[0], 10);
    EXPECT_EQ(n.children[6].offset[1], 5);
    EXPECT_EQ(n.children[6].offset[2], 15);
    EXPECT_EQ(n.children[1].offset[0], 11);
    EXPECT_EQ(n.children[1].offset[1], 4);
    EXPECT_EQ(n.children[1].offset[2], 14);
    EXPECT_EQ(n.children[6].childIndex(), 6);

    // ResetDepthAndOffset re-derives a deeper subtree consistently.
    n.children[3].initChildren(&allocator, counter.initializer());
    const int zero[3] = {0, 0, 0};
    // Resetting to depth 0 at the origin rewrites every descendant: child 3 becomes (1,1,0) at
    // depth 1, and its child 5 adds bits (1,0,1), giving (3,2,1) at depth 2.
    RegularTreeNode::ResetDepthAndOffset(&n, 0, zero);
    const RegularTreeNode& g = n.children[3].children[5];
    EXPECT_EQ(g.depth, 2);
    EXPECT_EQ(g.offset[0], 3);  // 2*1 + 1
    EXPECT_EQ(g.offset[1], 2);  // 2*1 + 0
    EXPECT_EQ(g.offset[2], 1);  // 2*0 + 1
    EXPECT_EQ(n.maxDepth(), 2);
}

TEST(OctreeTest, AllocatorBlocksAndTooSmallBlocks) {
    Allocator allocator;
    allocator.reset(16);
    RegularTreeNode root;
    root.initChildren(&allocator, nullptr);
    RegularTreeNode* first = root.children;
    root.children[0].initChildren(&allocator, nullptr);
    // With blocks of 16 nodes, the second brood of 8 lands right after the first in the same
    // block, and the third brood opens a second block.
    EXPECT_EQ(root.children[0].children, first + 8);  // same block
    EXPECT_EQ(allocator.threadAllocator(0).blockCount(), 1);
    root.children[1].initChildren(&allocator, nullptr);
    EXPECT_EQ(allocator.threadAllocator(0).blockCount(), 2);

    Allocator tiny;
    tiny.reset(4);
    RegularTreeNode other;
    testing::internal::CaptureStderr();
    // A block of 4 cannot hold a brood of 8, so initChildren throws and logs both sizes.
    EXPECT_THROW(other.initChildren(&tiny, nullptr), std::runtime_error);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[ERROR] Allocator: elements bigger than block-size: 8>4"),
              std::string::npos);
}

TEST(OctreeTest, PreOrderWalkStaysInsideTheSubtree) {
    // With a null allocator the test releases the children itself through cleanChildren(nullptr)
    // and frees the brood with delete[].
    RegularTreeNode* brood = RegularTreeNode::NewBrood(nullptr, nullptr);
    RegularTreeNode& root = brood[0];
    root.initChildren(nullptr, nullptr);
    root.children[7].initChildren(nullptr, nullptr);
    int count = 0;
    const RegularTreeNode* last = nullptr;
    // nextNode returns the next node of root's subtree in pre-order and null after the last, so
    // the walk visits the root, its 8 children and child 7's 8 children, and never reaches root's
    // siblings.
    for (RegularTreeNode* n = &root; n; n = root.nextNode(n)) {
        count++;
        last = n;
    }
    EXPECT_EQ(count, 1 + 8 + 8);
    EXPECT_EQ(last, &root.children[7].children[7]);  // root's siblings are not visited
    root.cleanChildren(nullptr);
    delete[] brood;
}

TEST(NeighborKeyTest, ReadOnlyWindowsAreNullWhereTheTreeIsMissingAndCreatingKeysFillThem) {
    Counter counter;
    Allocator allocator;
    allocator.reset(4096);
    RegularTreeNode* brood = RegularTreeNode::NewBrood(&allocator, counter.initializer());
    RegularTreeNode& root = brood[0];
    root.initChildren(&allocator, counter.initializer());
    // Every depth-1 node is split, so the whole depth-2 level exists; depth 3 exists only under
    // root.children[0].children[7], at offset (1,1,1).
    for (int c = 0; c < 8; c++) root.children[c].initChildren(&allocator, counter.initializer());
    // Refine only child 0's child 7 to depth 3.
    RegularTreeNode* node = &root.children[0].children[7];
    node->initChildren(&allocator, counter.initializer());
    RegularTreeNode* target = &node->children[7];  // depth 3, offsets (3, 3, 3)

    ConstNeighborKey<1, 1> key;
    // set(3) prepares the key for nodes down to depth 3; the window is indexed (x,y,z) from 0 to 2
    // around the centre (1,1,1).
    key.set(3);
    auto& w = key.getNeighbors(target);
    EXPECT_EQ(w(1, 1, 1), target);
    EXPECT_EQ(w(0, 0, 0), &node->children[0]);                 // (2, 2, 2): sibling
    // (4,3,3) at depth 3 would be a child of depth-2 node (2,1,1), which was never split, so the
    // read-only key gives null.
    EXPECT_EQ(w(2, 1, 1), nullptr);                            // (4, 3, 3): its parent is a leaf
    EXPECT_EQ(w(1, 1, 0), &node->children[3]);                 // (3, 3, 2)

    // Windows of other radii and of children agree with the plain key.
    ConstNeighbors<4> wide;
    // The <1,2> window reaches one cell below and two above the target in each axis, so it is 4
    // wide with the target still at (1,1,1).
    key.getNeighbors<1, 2>(target, wide);
    EXPECT_EQ(wide(1, 1, 1), target);
    EXPECT_EQ(wide(0, 0, 0), &node->children[0]);
    ConstNeighbors<3> childWindow;
    // The count of 8 comes from the eight children of node, which are the only depth-3 nodes in
    // the tree; child 7 of that brood is target, at the centre of the child window.
    EXPECT_EQ(key.getChildNeighbors(7, 2, childWindow), 8);  // only node has children nearby
    EXPECT_EQ(childWindow(1, 1, 1), target);

    NeighborKey<1, 1> creating;
    creating.set(3);
    // A creating key splits missing parents. (4,3,3) now exists under depth-2 node (2,1,1), which
    // is root.children[1].children[6]: child 1 is (1,0,0), and bits 6 give 2*1+0, 2*0+1 and 2*0+1.
    auto& cw = creating.getNeighbors<true>(target, &allocator, counter.initializer());
    ASSERT_NE(cw(2, 1, 1), nullptr);
    EXPECT_EQ(cw(2, 1, 1)->depth, 3);
    EXPECT_EQ(cw(2, 1, 1)->offset[0], 4);
    EXPECT_EQ(cw(2, 1, 1)->offset[1], 3);
    EXPECT_EQ(cw(2, 1, 1)->parent, &root.children[1].children[6]);  // (2,1,1) at depth 2
    // Every entry exists now (the whole 3-neighbourhood lies inside the cube).
    for (int i = 0; i < 27; i++) EXPECT_NE(cw.neighbors[i], nullptr);
    int before = counter.next;
    // A second call for the same target reuses the key's cached window, so the counter shows that
    // no node was created.
    creating.getNeighbors<true>(target, &allocator, counter.initializer());
    EXPECT_EQ(counter.next, before);  // cached, nothing created

    // A node without parent sees only itself.
    ConstNeighborKey<1, 1> top;
    top.set(0);
    auto& tw = top.getNeighbors(&root);
    // The root has no parent, so only the centre entry 13 = 1 + 3 + 9 is filled.
    for (int i = 0; i < 27; i++) EXPECT_EQ(tw.neighbors[i], i == 13 ? &root : nullptr);

}
