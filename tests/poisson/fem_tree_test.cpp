/*
 * Tests building and finalising an FEMTree from sphere and small point sets. It covers node and
 * sample counts after initialisation, the padding and depth offset that finalizeForMultigrid adds,
 * the sorted node list and its slice offsets, validity flags, leaf lookup, trimming with grading,
 * and a few helpers. Expected counts are rebuilt independently from the points with cellOf, and
 * the sorted list is checked against a sort of the pre-order walk. Finalising shifts raw depths
 * and offsets, so comparisons against the unit cube use the local depth and offset from
 * _localDepthAndOffset.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include "fixtures.h"
#include "poisson/fem_tree.h"
#include "poisson/tree_initializer.h"
#include "thread_count.h"

using namespace poisson;

namespace {

using poisson_test::buildTree;

// Cell index of coordinate x at resolution res under the "equal goes low" rule.
int cellOf(float x, int res) { return std::max(0, static_cast<int>(std::ceil(x * res)) - 1); }

// 3000 points on a sphere of radius 0.4 centred in the cube; the normals are discarded.
std::vector<Point3f> spherePoints() {
    std::vector<Point3f> points, normals;
    poisson_test::spherePoints(3000, 0.4f, Point3f({0.5f, 0.5f, 0.5f}), points, normals);
    return points;
}

}  // namespace

TEST(FEMTreeTest, SphereTreeHasTheExpectedDepthNodesAndSamples) {
    const int depth = 5;
    std::vector<Point3f> points = spherePoints();
    FEMTree tree(4096);
    std::vector<Sample> samples;
    buildTree(tree, points, depth, samples);

    // One sample per occupied finest cell; one brood per occupied cell above the finest depth.
    std::set<std::tuple<int, int, int>> finest;
    int internal = 0;
    // Every point-holding cell at a level above depth is refined into a brood of 8. For example, a
    // single point at depth 3 gives internal = 3 and 1 + 8 + 24 = 33 nodes.
    for (int level = 0; level < depth; level++) {
        std::set<std::tuple<int, int, int>> cells;
        for (const Point3f& p : points)
            cells.insert({cellOf(p[0], 1 << level), cellOf(p[1], 1 << level), cellOf(p[2], 1 << level)});
        internal += static_cast<int>(cells.size());
    }
    for (const Point3f& p : points)
        finest.insert({cellOf(p[0], 1 << depth), cellOf(p[1], 1 << depth), cellOf(p[2], 1 << depth)});
    EXPECT_EQ(samples.size(), finest.size());
    // Renumbering counts the top node's subtree: the top node, the space root's brood and one
    // brood per refined cell.
    EXPECT_EQ(tree.nodeCount.load(), 1 + 8 + 8 * internal);
    EXPECT_EQ(tree.spaceRoot->maxDepth(), depth);
    for (const Sample& s : samples) {
        EXPECT_EQ(s.node->depth, depth);
        // Each sample's node sits at depth, in a cell that cellOf predicts from some point.
        EXPECT_EQ(finest.count({s.node->offset[0], s.node->offset[1], s.node->offset[2]}), 1u);
    }
}

TEST(FEMTreeTest, FinalisedSphereTreeIsPaddedSortedAndFlagged) {
    std::vector<Point3f> points = spherePoints();
    FEMTree tree(4096);
    std::vector<Sample> samples;
    buildTree(tree, points, 5, samples);
    tree.finalizeForMultigrid(3, [](const RegularTreeNode*) { return true; }, nullptr, nullptr);

    // Finalising puts the space root two levels below a new topNode. Raw depths are therefore
    // shifted by 2, and the space root's raw offset is 2 while its local offset is 0.
    EXPECT_EQ(tree.depthOffset, 2);
    EXPECT_EQ(tree.treeMaxDepth, 5);
    EXPECT_EQ(tree.spaceRoot->depth, 2);
    int d, off[3];
    tree._localDepthAndOffset(tree.spaceRoot, d, off);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(off[0], 0);
    EXPECT_EQ(tree.spaceRoot->offset[0], 2);
    EXPECT_EQ(tree.getFullDepth(), 3);

    // Listed nodes: sorted by depth then z slice, index = position; the rest are inactive.
    const auto& list = tree.sortedNodes.nodeList;
    for (size_t i = 0; i < list.size(); i++) {
        EXPECT_EQ(list[i]->nodeData.index, static_cast<int>(i));
        EXPECT_TRUE(FEMTree::IsActiveNode(list[i]));
        if (i > 0) {
            bool ordered = list[i - 1]->depth < list[i]->depth ||
                           (list[i - 1]->depth == list[i]->depth && list[i - 1]->offset[2] <= list[i]->offset[2]);
            EXPECT_TRUE(ordered) << i;
        }
    }
    size_t walked = 0, inactive = 0;
    // The walk from topNode also reaches unlisted nodes, which must carry index -1.
    for (RegularTreeNode* n = tree.topNode; n; n = tree.topNode->nextNode(n)) {
        walked++;
        if (!FEMTree::IsActiveNode(n)) {
            inactive++;
            EXPECT_EQ(n->nodeData.index, -1);
        }
    }
    EXPECT_EQ(walked - inactive, list.size());
    for (int depth = 0; depth <= 5; depth++)
        EXPECT_EQ(tree._sNodesBegin(depth, 0), tree.sortedNodes.sliceOffsets[depth + 2][1 << (depth + 1)]);
    // Out-of-range slices clamp to the bounds of the whole depth: slice -3 gives the start of raw
    // depth 2, and slice 5 gives its end entry 4.
    EXPECT_EQ(tree._sNodesBegin(0, -3), tree.sortedNodes.sliceOffsets[2][0]);
    EXPECT_EQ(tree._sNodesEnd(0, 5), tree.sortedNodes.sliceOffsets[2][4]);
    // Dense data has exactly one entry per listed node.
    EXPECT_EQ(tree.initDenseNodeData().size(), list.size());

    // Validity flags, including a node just outside the cube kept by the full-depth border.
    tree._setFEM1ValidityFlags();
    tree._setFEM2ValidityFlags();
    const RegularTreeNode* border = nullptr;
    for (const RegularTreeNode* n : list) {
        tree._localDepthAndOffset(n, d, off);
        bool inside = d >= 0 && off[0] >= 0 && off[0] < (1 << d) && off[1] >= 0 && off[1] < (1 << d) && off[2] >= 0 &&
                      off[2] < (1 << d);
        EXPECT_EQ((n->nodeData.flags & FEMTree::SPACE_VALID_FLAG) != 0, inside);
        EXPECT_EQ((n->nodeData.flags & FEMTree::FEM2_VALID_FLAG) != 0, inside);
        EXPECT_EQ((n->nodeData.flags & FEMTree::FEM1_VALID_FLAG) != 0, tree.isValidFEMNode(n));
        // Local cell (8, 0, 0) at depth 3 lies one cell past x = 1 and is kept by the full-depth
        // border. Masked with 7, its flags must equal FEM1_VALID_FLAG alone.
        if (d == 3 && off[0] == 8 && off[1] == 0 && off[2] == 0) border = n;
    }
    ASSERT_NE(border, nullptr);
    EXPECT_EQ(border->nodeData.flags & 7, FEMTree::FEM1_VALID_FLAG);

    // Leaf lookups.
    const RegularTreeNode* centre = tree.leaf(Point3f({0.5f, 0.5f, 0.5f}));
    ASSERT_NE(centre, nullptr);
    const RegularTreeNode* n = centre;
    while (n->parent->parent != tree.spaceRoot) {
        EXPECT_EQ(n->childIndex(), 7);
        n = n->parent;
    }
    EXPECT_EQ(n->childIndex(), 7);
    EXPECT_EQ(n->parent->childIndex(), 0);
    // x = 1 still finds a leaf, while a point just below 0 finds none.
    EXPECT_NE(tree.leaf(Point3f({1.0f, 0.25f, 0.75f})), nullptr);
    EXPECT_EQ(tree.leaf(Point3f({-0.001f, 0.5f, 0.5f})), nullptr);
}

TEST(FEMTreeTest, SortedNodesFollowThePreOrderWalkWithinEachSlice) {
    // Deep enough that the sorting threads take whole subtrees each.
    std::vector<Point3f> points, normals;
    poisson_test::spherePoints(20000, 0.4f, Point3f({0.5f, 0.5f, 0.5f}), points, normals);
    // Three threads, so the node sort runs in parallel over subtrees.
    poisson_test::ThreadCount threads(3);
    FEMTree tree(4096);
    std::vector<Sample> samples;
    buildTree(tree, points, 7, samples);
    tree.finalizeForMultigrid(3, [](const RegularTreeNode*) { return true; }, nullptr, nullptr);
    // The same list from one walk: listed nodes by depth, then z slice, then walk order.
    std::vector<std::tuple<int, int, size_t>> expected;
    size_t order = 0;
    for (RegularTreeNode* n = tree.topNode; n; n = tree.topNode->nextNode(n), order++)
        if (n->parent && n->parent->nodeData.signedFlags() >= 0) expected.emplace_back(n->depth, n->offset[2], order);
    std::sort(expected.begin(), expected.end());
    std::vector<const RegularTreeNode*> walk;
    for (RegularTreeNode* n = tree.topNode; n; n = tree.topNode->nextNode(n)) walk.push_back(n);
    const auto& list = tree.sortedNodes.nodeList;
    ASSERT_EQ(list.size(), expected.size());
    for (size_t i = 0; i < list.size(); i++) ASSERT_EQ(list[i], walk[std::get<2>(expected[i])]) << i;
    for (int depth = 0; depth <= 7; depth++)
        for (int s = 0; s < (1 << depth); s++) {
            // Each local slice range must hold only nodes at that local depth and z slice.
            const int begin = tree._sNodesBegin(depth, s), end = tree._sNodesEnd(depth, s);
            for (int i = begin; i < end; i++) {
                int d, off[3];
                tree._localDepthAndOffset(list[i], d, off);
                ASSERT_EQ(d, depth);
                ASSERT_EQ(off[2], s);
            }
        }
}

TEST(FEMTreeTest, FullDepthIsClamped) {
    // A clamped request finalises exactly like the clamped value.
    auto listed = [](int fullDepth) {
        FEMTree tree(4096);
        std::vector<Sample> samples;
        buildTree(tree, {Point3f({0.2f, 0.3f, 0.4f})}, 3, samples);
        tree.finalizeForMultigrid(fullDepth, [](const RegularTreeNode*) { return true; }, nullptr, nullptr);
        return tree.sortedNodes.nodeList.size();
    };
    // Requests below 0 clamp to 0 and requests above the tree depth clamp to 3. Because lists for
    // 0 and 3 differ, both comparisons are meaningful.
    EXPECT_EQ(listed(-4), listed(0));
    EXPECT_EQ(listed(100), listed(3));
    EXPECT_NE(listed(0), listed(3));
}

TEST(FEMTreeTest, TrimmingDropsSubtreesWithoutDataUnlessGradingNeedsThem) {
    // Two points far apart; only A's subtree "has data".
    const Point3f a({0.05f, 0.05f, 0.05f}), b({0.95f, 0.95f, 0.95f});
    FEMTree tree(4096);
    std::vector<Sample> samples;
    buildTree(tree, {a, b}, 5, samples);
    const RegularTreeNode* leafA = samples[0].node;
    const RegularTreeNode* leafB = samples[1].node;
    // True only for leafA and its ancestors.
    auto holdsA = [leafA](const RegularTreeNode* n) {
        for (const RegularTreeNode* m = leafA; m; m = m->parent)
            if (m == n) return true;
        return false;
    };
    tree.finalizeForMultigrid(2, holdsA, nullptr, nullptr);
    EXPECT_TRUE(FEMTree::IsActiveNode(leafA));
    EXPECT_FALSE(FEMTree::IsActiveNode(leafB));
    const RegularTreeNode* bAtDepth3 = leafB;
    while (tree._localDepth(bAtDepth3) > 3) bAtDepth3 = bAtDepth3->parent;
    // B's branch is trimmed at depth 3, but its depth-2 ancestor stays active because full depth
    // is 2.
    EXPECT_FALSE(FEMTree::IsActiveNode(bAtDepth3));
    EXPECT_TRUE(FEMTree::IsActiveNode(bAtDepth3->parent));

    // Grading: A's depth-3 node has active children, so every depth-3 node within two cells
    // exists and is active, although full depth 2 created none of them.
    int depthOf3 = 3 + tree.depthOffset;
    std::set<std::tuple<int, int, int>> active;
    for (const RegularTreeNode* n : tree.sortedNodes.nodeList)
        if (n->depth == depthOf3) {
            int d, off[3];
            tree._localDepthAndOffset(n, d, off);
            active.insert({off[0], off[1], off[2]});
        }
    // A lies in depth-3 cell (0, 0, 0); cells 0 to 2 on each axis are the ones within two cells of
    // it.
    for (int i = 0; i <= 2; i++)
        for (int j = 0; j <= 2; j++)
            for (int k = 0; k <= 2; k++) EXPECT_EQ(active.count({i, j, k}), 1u) << i << j << k;
}

TEST(FEMTreeTest, WindowLoopDataAndEmptyDenseData) {
    // Each child slot gets the window [0, 2) on all axes, which gives 8 indices, 0 to 7 in order.
    WindowLoopData<2> loop([](int, int* start, int* end) {
        for (int k = 0; k < 3; k++) {
            start[k] = 0;
            end[k] = 2;
        }
    });
    for (int c = 0; c < 8; c++) {
        ASSERT_EQ(loop.loopSize[c], 8u);
        for (unsigned i = 0; i < 8; i++) EXPECT_EQ(loop.loopIndices[c][i], i);
    }
    FEMTree tree(4096);
    // On a tree that has not been finalised, dense data is empty and its pointer is null.
    DenseNodeData<float> empty = tree.initDenseNodeData();
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.data(), nullptr);

    float sum = 0;
#pragma omp parallel for num_threads(4)
    // 10000 concurrent float additions must total exactly 10000, which float represents exactly,
    // so no update may be lost.
    for (int i = 0; i < 10000; i++) AddAtomic(sum, 1.f);
    EXPECT_EQ(sum, 10000.f);
}
