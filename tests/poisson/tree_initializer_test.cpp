#include <gtest/gtest.h>

#include "poisson/fem_tree.h"
#include "poisson/tree_initializer.h"

using namespace poisson;

namespace {

using Pair = std::pair<Point3f, MultiPointStreamData>;

Pair pointWithNormal(Point3f p, Point3f n) {
    Pair pair;
    pair.first = p;
    pair.second.normal() = n;
    return pair;
}

float unitWeight(const Point3f&, MultiPointStreamData& d) {
    const Point3f& n = d.normal();
    return (n[0] != 0 || n[1] != 0 || n[2] != 0) ? 1.f : -1.f;
}

struct Built {
    FEMTree tree{4096};
    std::vector<Sample> samples;
    std::vector<MultiPointStreamData> data;
    int accepted = 0;
    std::string log;
};

void build(Built& b, std::vector<Pair> pairs, int depth, bool merge) {
    MemoryInputPointStreamWithData<float, 3, MultiPointStreamData> stream(pairs.size(), pairs.data());
    testing::internal::CaptureStderr();
    b.accepted = FEMTreeInitializer<3, float>::Initialize(*b.tree.spaceRoot, stream, depth, b.samples, b.data, merge,
                                                          b.tree.nodeAllocator.get(), b.tree.nodeInitializer(),
                                                          unitWeight);
    b.log = testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(TreeInitializerTest, MergesPointsOfOneFinestCell) {
    Built b;
    build(b,
          {pointWithNormal(Point3f({0.1f, 0.1f, 0.1f}), Point3f({1, 0, 0})),
           pointWithNormal(Point3f({0.11f, 0.1f, 0.1f}), Point3f({0, 1, 0})),
           pointWithNormal(Point3f({0.9f, 0.9f, 0.9f}), Point3f({0, 0, 1}))},
          3, true);
    EXPECT_EQ(b.accepted, 3);
    ASSERT_EQ(b.samples.size(), 2u);
    EXPECT_EQ(b.samples[0].sample.weight, 2.f);
    EXPECT_FLOAT_EQ(b.samples[0].sample.weightedSum[0], 0.21f);
    EXPECT_EQ(b.data[0].normal()[0], 1.f);
    EXPECT_EQ(b.data[0].normal()[1], 1.f);
    EXPECT_EQ(b.samples[0].node->depth, 3);
    EXPECT_TRUE(b.log.empty());

    Built unmerged;
    build(unmerged,
          {pointWithNormal(Point3f({0.1f, 0.1f, 0.1f}), Point3f({1, 0, 0})),
           pointWithNormal(Point3f({0.11f, 0.1f, 0.1f}), Point3f({0, 1, 0}))},
          3, false);
    ASSERT_EQ(unmerged.samples.size(), 2u);
    EXPECT_EQ(unmerged.samples[1].sample.weightedSum[0], 0.11f);
}

TEST(TreeInitializerTest, CornerAndCentrePointsFollowTheChildRule) {
    Built b;
    build(b,
          {pointWithNormal(Point3f({1, 1, 1}), Point3f({1, 0, 0})),
           pointWithNormal(Point3f({0.5f, 0.5f, 0.5f}), Point3f({1, 0, 0}))},
          4, true);
    ASSERT_EQ(b.samples.size(), 2u);
    const RegularTreeNode* corner = b.samples[0].node;
    EXPECT_EQ(corner->offset[0], 15);
    EXPECT_EQ(corner->offset[1], 15);
    EXPECT_EQ(corner->offset[2], 15);
    const RegularTreeNode* centre = b.samples[1].node;
    // Child 0 at the first level, child 7 below: offsets 0111 in binary.
    EXPECT_EQ(centre->offset[0], 7);
    EXPECT_EQ(centre->offset[2], 7);
}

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
