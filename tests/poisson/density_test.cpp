/*
 * Tests how sample density is estimated on an FEMTree and then used for splat depths, splat
 * weights and a normal field. Each tree is built from points paired with normals through
 * FEMTreeInitializer and then renumbered. The density estimator is either set from the samples or
 * filled by hand over 3x3x3 windows, so the expected depth follows from known values. Splat tests
 * weight each node's vector by its cell volume, 0.5^(3·depth), to check that splatted mass is kept
 * and how it is shared between depths. The last tests check HasNormalDataFunctor, which answers
 * for a node from the field entries in its subtree.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.h"
#include "poisson/fem_tree.h"
#include "poisson/tree_initializer.h"

using namespace poisson;

namespace {

using Pair = std::pair<Point3f, MultiPointStreamData>;

// Weight function for the initializer. It normalises the stored normal in place and returns 1, or
// returns -1 for a zero-length normal, which the plane-patch test uses to reject a point.
float unitWeight(const Point3f&, MultiPointStreamData& d) {
    float l = std::sqrt(d.normal()[0] * d.normal()[0] + d.normal()[1] * d.normal()[1] + d.normal()[2] * d.normal()[2]);
    if (l == 0) return -1;
    d.normal() /= l;
    return 1;
}

// Pairs each point with its normal in a memory stream and lets the initializer refine the tree to
// depth around them, filling samples and data. It then renumbers the nodes before any per-node
// data is attached.
void build(FEMTree& tree, const std::vector<Point3f>& points, const std::vector<Point3f>& normals, int depth,
           std::vector<Sample>& samples, std::vector<MultiPointStreamData>& data) {
    std::vector<Pair> pairs(points.size());
    for (size_t i = 0; i < points.size(); i++) {
        pairs[i].first = points[i];
        pairs[i].second.normal() = normals[i];
    }
    MemoryInputPointStreamWithData<float, 3, MultiPointStreamData> stream(pairs.size(), pairs.data());
    FEMTreeInitializer<3, float>::Initialize(*tree.spaceRoot, stream, depth, samples, data, true,
                                             tree.nodeAllocator.get(), tree.nodeInitializer(), unitWeight);
    tree.renumberNodes();
}

// Fills the density of the 3x3x3 window around the depth-d node holding p with `value`.
RegularTreeNode* fillWindow(FEMTree& tree, DensityEstimator& density, const Point3f& p, int depth, float value) {
    // leaf with a depth refines the tree down to that depth at p. The loop climbs back when the
    // leaf found is deeper, so node ends exactly at depth.
    RegularTreeNode* node = tree.leaf(p, depth);
    while (tree._localDepth(node) > depth) node = node->parent;
    PointSupportKey2 key;
    key.set(depth);
    // getNeighbors<true> is given the allocator and initializer, so it can create missing
    // neighbours and the window is complete before values are set.
    auto& window = key.getNeighbors<true>(node, tree.nodeAllocator.get(), tree.nodeInitializer());
    // Reserved after the window is fetched, so the count includes any nodes that the fetch
    // created.
    density.reserveIndices(tree.nodeCount.load());
    for (RegularTreeNode* n : window.neighbors) density[n] = value;
    return node;
}

// Sums one component of the field over every node reached from spaceRoot, each weighted by its
// cell volume 0.5^(3·local depth); nodes without an entry add nothing. For example, a depth-2 node
// with value 4 adds 4/64 = 0.0625.
double fieldMass(const FEMTree& tree, const NormalField& field, int axis) {
    double mass = 0;
    for (const RegularTreeNode* n = tree.spaceRoot; n; n = tree.spaceRoot->nextNode(n)) {
        const Point3f* v = field(n);
        if (v) mass += (*v)[axis] * std::pow(0.5, 3 * tree._localDepth(n));
    }
    return mass;
}

}  // namespace

TEST(DensityTest, ScaleValueAndTheWorkedLeafSplat) {
    EXPECT_DOUBLE_EQ(DensityScaleValue(), 1.6842105263157894);
    FEMTree tree(4096);
    std::vector<Sample> samples;
    std::vector<MultiPointStreamData> data;
    // 0.375 is the centre of cell 1 on each axis at depth 2, where cells are 0.25 wide; 0.625,
    // used below, is the centre of the next cell along x.
    build(tree, {Point3f({0.375f, 0.375f, 0.375f})}, {Point3f({0, 0, 1})}, 2, samples, data);
    auto density = tree.setDensityEstimator(samples, 2, 1.f, 1);
    const RegularTreeNode* leaf = samples[0].node;
    ASSERT_NE((*density)(leaf), nullptr);
    EXPECT_NEAR(*(*density)(leaf), 0.7105263f, 1e-6f);
    const RegularTreeNode* face = tree.leaf(Point3f({0.625f, 0.375f, 0.375f}));
    ASSERT_EQ(face->depth, 2);  // created by the splat
    ASSERT_NE((*density)(face), nullptr);
    EXPECT_NEAR(*(*density)(face), 0.1184211f, 1e-6f);
}

// With 16 around p at depth 5 the expected sample depth is 7 with weight 4^-7. With 0.25 at depth
// 5 and 4 one level up, the depth falls between the two levels, at 4.5.
TEST(DensityTest, SampleDepthFromTheEstimate) {
    FEMTree tree(4096);
    const Point3f p({0.41f, 0.52f, 0.63f});
    DensityEstimator density(5, 1);
    RegularTreeNode* node = fillWindow(tree, density, p, 5, 16.f);
    ConstPointSupportKey2 key;
    key.set(8);
    float depth, weight;
    tree._getSampleDepthAndWeight(density, node, p, key, depth, weight);
    EXPECT_NEAR(depth, 7.f, 1e-5f);
    EXPECT_NEAR(weight, std::pow(4.0, -7), 1e-10);

    // Below one sample per node: interpolate with the coarser estimate.
    DensityEstimator sparse(5, 1);
    // The same tree is reused so that node stays valid for the second call; only the estimator
    // differs.
    fillWindow(tree, sparse, p, 5, 0.25f);
    fillWindow(tree, sparse, p, 4, 4.f);
    tree._getSampleDepthAndWeight(sparse, node, p, key, depth, weight);
    EXPECT_NEAR(depth, 4.5f, 1e-5f);
}

TEST(DensityTest, AdaptiveSplatSharesTheSampleBetweenTwoDepthsAndKeepsItsMass) {
    const Point3f p({0.41f, 0.52f, 0.63f});
    const Point3f v({0, 0, 1});
    struct Case {
        float bias;
        float expectedDepth;  // where the finer share lands
        double fineShare;
    };
    // Bias -0.75 puts a quarter of the mass at depth 7, bias 0 puts all of it at 7, bias 5 all at
    // 8, and bias -9 all at depth 0.
    for (const Case& c : {Case{-0.75f, 7, 0.25}, Case{0.f, 7, 1.0}, Case{5.f, 8, 1.0}, Case{-9.f, 0, 1.0}}) {
        FEMTree tree(4096);
        // The density is filled at depth 5 only, so the depth-8 refinement is what lets the finer
        // cases land below the window.
        tree.leaf(p, 8);  // the tree reaches depth 8 at p
        DensityEstimator density(5, 1);
        fillWindow(tree, density, p, 5, 16.f);
        NormalField field;
        ConstPointSupportKey2 densityKey;
        PointSupportKey2 dataKey;
        densityKey.set(8);
        dataKey.set(8);
        float weight = tree._splatPointData(density, p, v, field, densityKey, dataKey, 0, 8, 3, c.bias);
        // The returned weight is the same 4^-7 as in the previous test for this density, whatever
        // the bias.
        EXPECT_NEAR(weight, std::pow(4.0, -7), 1e-10);
        double fine = 0, total = 0;
        for (const RegularTreeNode* n = tree.spaceRoot; n; n = tree.spaceRoot->nextNode(n)) {
            const Point3f* e = field(n);
            if (!e) continue;
            double mass = (*e)[2] * std::pow(0.5, 3 * tree._localDepth(n));
            total += mass;
            if (tree._localDepth(n) == c.expectedDepth) fine += mass;
        }
        // note: at depth 0 the window reaches outside the cube, where no node takes a share.
        if (c.expectedDepth > 0) {
            EXPECT_NEAR(total, weight, 1e-4 * weight) << c.bias;
        }
        EXPECT_GT(total, 0);
        // fine is checked as a fraction of total rather than of weight, so this check also holds
        // in the depth-0 case.
        EXPECT_NEAR(fine, c.fineShare * total, 1e-4 * total) << c.bias;
    }
}

TEST(DensityTest, NormalFieldOfAPlanePatchKeepsTheSplattedMass) {
    std::vector<Point3f> points, normals;
    for (int i = 0; i < 40; i++)
        for (int j = 0; j < 40; j++) {
            // 1600 samples on a 40x40 grid in the plane z = 0.5, with normals of length 2 that
            // unitWeight scales to 1; one extra point has a zero normal.
            points.push_back(Point3f({0.3f + 0.01f * i, 0.3f + 0.01f * j, 0.5f}));
            normals.push_back(Point3f({0, 0, 2}));
        }
    points.push_back(Point3f({0.6f, 0.6f, 0.6f}));
    normals.push_back(Point3f({0, 0, 0}));  // rejected by the weight function
    FEMTree tree(4096);
    std::vector<Sample> samples;
    std::vector<MultiPointStreamData> data;
    // Stderr is captured and discarded so that the build's diagnostics stay out of the test log.
    testing::internal::CaptureStderr();
    build(tree, points, normals, 7, samples, data);
    testing::internal::GetCapturedStderr();
    auto density = tree.setDensityEstimator(samples, 5, 1.5f, 1);
    float pointWeightSum = 0;
    NormalField field = tree.setNormalField(samples, data, density.get(), pointWeightSum);
    EXPECT_GT(pointWeightSum, 0.f);
    double sampleWeight = 0;
    for (const Sample& s : samples) sampleWeight += s.sample.weight;
    // The field's z-mass must equal pointWeightSum times the summed sample weights, to within
    // 0.1%. The x-mass stays zero because every kept normal points along z.
    EXPECT_NEAR(fieldMass(tree, field, 2), pointWeightSum * sampleWeight, 1e-3 * pointWeightSum * sampleWeight);
    EXPECT_NEAR(fieldMass(tree, field, 0), 0, 1e-6);

    // Trimming test: true where normal data lives.
    HasNormalDataFunctor hasData(field);
    EXPECT_TRUE(hasData(tree.spaceRoot));
    // This leaf lies far from the patch, so no field data is below it.
    EXPECT_FALSE(hasData(tree.leaf(Point3f({0.05f, 0.05f, 0.95f}))));
}

TEST(DensityTest, HasNormalDataLooksAtEveryDescendant) {
    FEMTree tree(4096);
    RegularTreeNode* deep = tree.leaf(Point3f({0.3f, 0.3f, 0.3f}), 3);
    tree.renumberNodes();
    NormalField field;
    // Every node gets a zero vector, so the false result on the next check shows that zero entries
    // count as no data.
    for (RegularTreeNode* n = tree.spaceRoot; n; n = tree.spaceRoot->nextNode(n)) field[n] = Point3f({0, 0, 0});
    HasNormalDataFunctor hasData(field);
    EXPECT_FALSE(hasData(tree.spaceRoot));
    // A nonzero z of any size, even -1e-30, makes deep and all its ancestors report true.
    field[deep] = Point3f({0, 0, -1e-30f});
    EXPECT_TRUE(hasData(tree.spaceRoot));
    EXPECT_TRUE(hasData(deep->parent->parent));
    // childIndex() ^ 1 flips bit 0, choosing the sibling of deep's parent across x. No nonzero
    // entry lies in that subtree, so it reports false.
    EXPECT_FALSE(hasData(deep->parent->parent->children + (deep->parent->childIndex() ^ 1)));
}
