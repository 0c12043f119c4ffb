/*
 * Tests how FEMTreeInitializer places points with normals into the octree and what it reports.
 * Each test wraps its points in an in-memory point stream and calls Initialize once per fresh
 * Built, which keeps the tree, the samples with their matching data records, the returned count
 * and the stderr text written during the call. With merging on, the tests expect points of one
 * finest cell to become a single sample whose weight, weighted position sum and normal sum add up;
 * with it off, each point gets its own sample. Further tests cover points on the cube's boundary,
 * the warnings for rejected points, and identical results from one and from three OpenMP threads.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "poisson/fem_tree.h"
#include "poisson/tree_initializer.h"
#include "thread_count.h"

using namespace poisson;

namespace {

using Pair = std::pair<Point3f, MultiPointStreamData>;

// Builds one stream entry at position p with normal n; the rest of the stream data stays
// default-constructed.
Pair pointWithNormal(Point3f p, Point3f n) {
    Pair pair;
    pair.first = p;
    pair.second.normal() = n;
    return pair;
}

// Weight callback for Initialize: 1 for any non-zero normal and -1 for an all-zero one. The
// rejected-points test expects a zero-normal point to be reported as bad data.
float unitWeight(const Point3f&, MultiPointStreamData& d) {
    const Point3f& n = d.normal();
    return (n[0] != 0 || n[1] != 0 || n[2] != 0) ? 1.f : -1.f;
}

// All that one build produces. Each build gets its own Built, so nodes and samples from separate
// runs never mix.
struct Built {
    FEMTree tree{4096};
    std::vector<Sample> samples;
    std::vector<MultiPointStreamData> data;
    // Return value of Initialize: points taken into the tree, which with merging can exceed the
    // number of samples.
    int accepted = 0;
    // Everything Initialize wrote to stderr; the warnings for rejected points are read from here.
    std::string log;
};

// The pairs are taken by value, so the stream's pointer refers to this call's own copy for the
// whole of Initialize. Stderr capture starts before the call and ends after it, so b.log holds
// exactly that call's output.
void build(Built& b, std::vector<Pair> pairs, int depth, bool merge) {
    MemoryInputPointStreamWithData<float, 3, MultiPointStreamData> stream(pairs.size(), pairs.data());
    testing::internal::CaptureStderr();
    b.accepted = FEMTreeInitializer<3, float>::Initialize(*b.tree.spaceRoot, stream, depth, b.samples, b.data, merge,
                                                          b.tree.nodeAllocator.get(), b.tree.nodeInitializer(),
                                                          unitWeight);
    b.log = testing::internal::GetCapturedStderr();
}

}  // namespace

// At depth 3 cells are 1/8 = 0.125 wide, so x = 0.1 and 0.11 fall in cell 0 on every axis while
// 0.9 falls in cell 7, which gives two samples from three points.
TEST(TreeInitializerTest, MergesPointsOfOneFinestCell) {
    Built b;
    build(b,
          {pointWithNormal(Point3f({0.1f, 0.1f, 0.1f}), Point3f({1, 0, 0})),
           pointWithNormal(Point3f({0.11f, 0.1f, 0.1f}), Point3f({0, 1, 0})),
           pointWithNormal(Point3f({0.9f, 0.9f, 0.9f}), Point3f({0, 0, 1}))},
          3, true);
    EXPECT_EQ(b.accepted, 3);
    ASSERT_EQ(b.samples.size(), 2u);
    // Each point weighs 1 under unitWeight, so the two merged points give weight 2 and a weighted
    // x sum of 0.1 + 0.11 = 0.21.
    EXPECT_EQ(b.samples[0].sample.weight, 2.f);
    EXPECT_FLOAT_EQ(b.samples[0].sample.weightedSum[0], 0.21f);
    // The normals (1,0,0) and (0,1,0) are summed, not averaged, giving 1 in both x and y.
    EXPECT_EQ(b.data[0].normal()[0], 1.f);
    EXPECT_EQ(b.data[0].normal()[1], 1.f);
    EXPECT_EQ(b.samples[0].node->depth, 3);
    EXPECT_TRUE(b.log.empty());

    // Without merging, the same two points stay separate, so the second sample holds 0.11 alone.
    Built unmerged;
    build(unmerged,
          {pointWithNormal(Point3f({0.1f, 0.1f, 0.1f}), Point3f({1, 0, 0})),
           pointWithNormal(Point3f({0.11f, 0.1f, 0.1f}), Point3f({0, 1, 0}))},
          3, false);
    ASSERT_EQ(unmerged.samples.size(), 2u);
    EXPECT_EQ(unmerged.samples[1].sample.weightedSum[0], 0.11f);
}

// Depth 4 gives 16 cells per axis, so offsets run from 0 to 15.
TEST(TreeInitializerTest, CornerAndCentrePointsFollowTheChildRule) {
    Built b;
    build(b,
          {pointWithNormal(Point3f({1, 1, 1}), Point3f({1, 0, 0})),
           pointWithNormal(Point3f({0.5f, 0.5f, 0.5f}), Point3f({1, 0, 0}))},
          4, true);
    ASSERT_EQ(b.samples.size(), 2u);
    const RegularTreeNode* corner = b.samples[0].node;
    // A point on the far corner (1,1,1) is kept and placed in the last cell, offset 15, rather
    // than being counted as out of bounds.
    EXPECT_EQ(corner->offset[0], 15);
    EXPECT_EQ(corner->offset[1], 15);
    EXPECT_EQ(corner->offset[2], 15);
    const RegularTreeNode* centre = b.samples[1].node;
    // Child 0 at the first level, child 7 below: offsets 0111 in binary.
    EXPECT_EQ(centre->offset[0], 7);
    EXPECT_EQ(centre->offset[2], 7);
}

// Every point in each case is rejected, so no samples are made and the count is 0. The log must
// name the expected reason and count, and must not mention the other reason, so each point is
// counted under one reason only.
TEST(TreeInitializerTest, RejectedPointsAreCountedOnce) {
    struct Case {
        std::vector<Pair> pairs;
        std::string expected;
        std::string absent;
    };
    const Point3f n({0, 0, 1}), zero({0, 0, 0});
    std::vector<Case> cases = {
        // A zero normal outside the cube counts only as bad data.
        {{pointWithNormal(Point3f({2, 0, 0}), zero)}, "[WARNING] Found bad data: 1\n", "out-of-bound"},
        {{pointWithNormal(Point3f({-0.1f, 0, 0}), n), pointWithNormal(Point3f({0, 1.5f, 0}), n),
          pointWithNormal(Point3f({0, 0, 7}), n)},
         "[WARNING] Found out-of-bound points: 3\n",
         "bad data"},
    };
    for (const Case& c : cases) {
        Built b;
        build(b, c.pairs, 3, true);
        EXPECT_EQ(b.accepted, 0);
        EXPECT_TRUE(b.samples.empty());
        EXPECT_NE(b.log.find(c.expected), std::string::npos) << b.log;
        EXPECT_EQ(b.log.find(c.absent), std::string::npos) << b.log;
    }
}

TEST(TreeInitializerTest, SeveralThreadsBuildTheTreeAndSamplesOfOne) {
    // Enough points for the threads to share the refinement; pairs of points in one finest
    // cell, read apart, so that merged samples sum points reached in different orders.
    std::vector<Pair> pairs;
    // Fixed-seed linear congruential generator, so both builds see the same points.
    uint32_t state = 12345;
    const auto next = [&] {
        state = state * 1664525u + 1013904223u;
        // Keeps the top 24 bits of the state and divides by 2^24, which gives a value in [0, 1)
        // that a float holds exactly.
        return static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
    };
    // The normal's y is 1, so no normal is zero and every point has weight 1; all coordinates lie
    // inside the unit cube, so all 6000 points are accepted.
    for (int i = 0; i < 6000; i++) pairs.push_back(pointWithNormal(Point3f({next(), next(), next()}), Point3f({next(), 1.f, 0.f})));
    // Every seventh of the first 3500 points, scaled by 0.999, moves by at most 0.001, well under
    // the depth-6 cell width of 1/64. Most pairs therefore share a finest cell, and 6000 + 500 =
    // 6500 points are accepted.
    for (int i = 0; i < 500; i++) pairs.push_back(pointWithNormal(pairs[i * 7].first * 0.999f, Point3f({0.f, 0.f, 1.f})));
    // The shape of the tree in pre-order.
    const auto shape = [](const RegularTreeNode& root) {
        std::vector<std::tuple<int, int, int, int, bool>> nodes;
        // nextNode from the root visits every node, so the list records depth, offset and whether
        // each node has children.
        for (const RegularTreeNode* n = &root; n; n = root.nextNode(n))
            nodes.emplace_back(n->depth, n->offset[0], n->offset[1], n->offset[2], n->children != nullptr);
        return nodes;
    };
    for (bool merge : {true, false}) {
        SCOPED_TRACE(merge ? "merged" : "one sample per point");
        // The tree's allocator serves as many threads as there are when it is made.
        std::unique_ptr<Built> oneBuilt, threeBuilt;
        {
            // The Built is created inside the scope, so its allocator is made while one thread is
            // set; ThreadCount restores the previous count at the closing brace.
            poisson_test::ThreadCount threads(1);
            oneBuilt = std::make_unique<Built>();
            build(*oneBuilt, pairs, 6, merge);
        }
        {
            poisson_test::ThreadCount threads(3);
            threeBuilt = std::make_unique<Built>();
            build(*threeBuilt, pairs, 6, merge);
        }
        const Built& one = *oneBuilt;
        Built& three = *threeBuilt;
        EXPECT_EQ(one.accepted, 6500);
        EXPECT_EQ(three.accepted, one.accepted);
        EXPECT_EQ(shape(*three.tree.spaceRoot), shape(*one.tree.spaceRoot));
        // Merging must reduce the sample count below the 6500 points, which shows that the paired
        // points really met in shared cells.
        ASSERT_EQ(three.samples.size(), one.samples.size());
        if (merge) {
            EXPECT_LT(one.samples.size(), pairs.size());
        }
        // The index-by-index comparison requires both builds to emit samples and data records in
        // the same order, not merely as the same set.
        for (size_t i = 0; i < one.samples.size(); i++) {
            const Sample& a = one.samples[i];
            const Sample& b = three.samples[i];
            ASSERT_EQ(b.node->depth, a.node->depth) << i;
            for (int k = 0; k < 3; k++) {
                ASSERT_EQ(b.node->offset[k], a.node->offset[k]) << i;
                // Sums in the same order give the same bits.
                ASSERT_EQ(b.sample.weightedSum[k], a.sample.weightedSum[k]) << i;
                ASSERT_EQ(three.data[i].normal()[k], one.data[i].normal()[k]) << i;
            }
            ASSERT_EQ(b.sample.weight, a.sample.weight) << i;
        }
    }
}
