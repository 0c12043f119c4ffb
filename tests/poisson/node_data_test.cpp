/*
 * Tests of the per-node storage containers. BlockedVector grows in blocks of 1024 so its elements
 * never move, and it refuses to shrink. SparseNodeData maps a node's nodeData.index through an
 * index map to a value slot and can be renumbered. DenseNodeData checks the range of each lookup.
 */
#include <gtest/gtest.h>

#include "poisson/node_data.h"

using namespace poisson;

TEST(BlockedVectorTest, GrowsByBlocksAndWarnsOnShrink) {
    BlockedVector<int> v(0);
    EXPECT_EQ(v.capacity(), 10u);
    // resize returns the index of the last element: 1024 elements give 1023 and fit in one block.
    EXPECT_EQ(v.resize(1024, 7), 1023u);
    EXPECT_EQ(v.blockCount(), 1u);
    int* first = &v[0];
    EXPECT_EQ(v.resize(1025, 9), 1024u);
    EXPECT_EQ(v.blockCount(), 2u);
    EXPECT_EQ(v[1023], 7);
    EXPECT_EQ(v[1024], 9);
    // 10241 elements need 11 blocks, more than the 10 reported at the start, so capacity becomes
    // 20 while block 0 stays at the same address.
    EXPECT_EQ(v.resize(10 * 1024 + 1, 1), 10u * 1024);
    EXPECT_EQ(v.capacity(), 20u);
    EXPECT_EQ(&v[0], first);  // elements never move
    testing::internal::CaptureStderr();
    // Shrinking is refused: the size stays 10241, resize returns that size, and a warning goes to
    // stderr.
    EXPECT_EQ(v.resize(5, 0), v.size());
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "[WARNING] BlockedVector::resize: new size must be greater than old size: 5 > 10241"),
              std::string::npos);

    BlockedVector<int> copy;
    copy = v;
    EXPECT_EQ(copy.size(), v.size());
    EXPECT_EQ(copy[1024], 9);
    BlockedVector<int> moved;
    moved = std::move(copy);
    EXPECT_EQ(moved[1024], 9);
    // Move assignment leaves the source empty.
    EXPECT_EQ(copy.size(), 0u);
}

TEST(SparseNodeDataTest, InsertLookupAndRemap) {
    RegularTreeNode a, b, c;
    a.nodeData.index = 5000;
    b.nodeData.index = 3;
    c.nodeData.index = -1;
    SparseNodeData<float> data;
    EXPECT_EQ(data(&a), nullptr);
    EXPECT_EQ(data(&c), nullptr);
    // The first write grows the index map to cover index 5000, giving 5001 entries and one stored
    // value; untouched entries such as 3 hold -1 and look up as nullptr.
    data[&a] = 2.5f;
    EXPECT_EQ(data.indexMapSize(), 5001u);
    EXPECT_EQ(data.size(), 1u);
    EXPECT_EQ(data(&b), nullptr);  // map entry -1
    ASSERT_NE(data(&a), nullptr);
    EXPECT_EQ(*data(&a), 2.5f);
    data[&b] = 1.f;
    // operator[] on an existing entry returns the same slot that operator() finds.
    EXPECT_EQ(&data[&b], data(&b));

    // Renumbering: old 5000 -> 0, old 3 -> dropped (-1).
    std::vector<int> map(5001, -1);
    map[5000] = 0;
    // The map sends old indices to new ones, and 2 is the new node count. New index 0 then finds
    // the value of old 5000, while index 1 and indices past the count give nullptr.
    data._remapIndices(map, 2);
    RegularTreeNode renumbered;
    renumbered.nodeData.index = 0;
    ASSERT_NE(data(&renumbered), nullptr);
    EXPECT_EQ(*data(&renumbered), 2.5f);
    renumbered.nodeData.index = 1;
    EXPECT_EQ(data(&renumbered), nullptr);
    renumbered.nodeData.index = 3;
    EXPECT_EQ(data(&renumbered), nullptr);  // beyond the new node count
    EXPECT_EQ(data.size(), 2u);             // values stay stored
}

TEST(SparseNodeDataTest, ConcurrentFirstWritesShareOneSlot) {
    std::vector<RegularTreeNode> nodes(3000);
    for (int i = 0; i < 3000; i++) nodes[i].nodeData.index = i;
    SparseNodeData<int> data;
    std::vector<int*> addresses(4 * 3000);
#pragma omp parallel for num_threads(4)
    // 7919 shares no factor with 3000, so the 12000 iterations reach every node exactly four
    // times, in scattered order. Threads reaching one node must get the same slot, and only 3000
    // slots may be made.
    for (int k = 0; k < 4 * 3000; k++) addresses[k] = &data[&nodes[(k * 7919) % 3000]];
    EXPECT_EQ(data.size(), 3000u);
    for (int k = 0; k < 4 * 3000; k++) EXPECT_EQ(addresses[k], data(&nodes[(k * 7919) % 3000]));
}

TEST(DenseNodeDataTest, LookupChecksTheRange) {
    DenseNodeData<float> d(4);
    RegularTreeNode n;
    n.nodeData.index = 3;
    // Index 3 is the last valid one for size 4; index 4, a null node and a default-constructed
    // container's data() all give nullptr.
    EXPECT_NE(d(&n), nullptr);
    n.nodeData.index = 4;
    EXPECT_EQ(d(&n), nullptr);
    EXPECT_EQ(d(static_cast<const RegularTreeNode*>(nullptr)), nullptr);
    EXPECT_EQ(DenseNodeData<float>().data(), nullptr);
}
