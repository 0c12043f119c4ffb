/*
 * Tests the FEM-tree steps that assemble the Poisson system: divergence constraints from a normal
 * field, point interpolation weights and their constraints, and the system matrix. Each case
 * builds an octree around a few points with buildFinalTree, which finalises it for multigrid and
 * sets both validity-flag passes before any FEM call. Results are compared with FEMIntegrator
 * integrals, with PointEvaluator values summed by hand, and with the system stencil. One case also
 * requires bit-identical constraints on one and on three threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <tuple>

#include "fixtures.h"
#include "poisson/fem_integrator.h"
#include "poisson/fem_tree.h"
#include "poisson/interpolation.h"
#include "poisson/tree_initializer.h"
#include "thread_count.h"

using namespace poisson;

namespace {

// A tree refined to `depth` around the given points and finalised with full depth
// `fullDepth`, keeping every subtree.
void buildFinalTree(FEMTree& tree, const std::vector<Point3f>& points, int depth, int fullDepth,
                    std::vector<Sample>& samples) {
    poisson_test::buildTree(tree, points, depth, samples);
    // The keep-predicate returns true for every node. Both validity passes run after finalisation,
    // on the final node list.
    tree.finalizeForMultigrid(fullDepth, [](const RegularTreeNode*) { return true; }, nullptr, nullptr);
    tree._setFEM1ValidityFlags();
    tree._setFEM2ValidityFlags();
}

// Linear search over the sorted nodes by local depth and offset. It returns nullptr when no node
// matches.
const RegularTreeNode* nodeAt(const FEMTree& tree, int depth, int x, int y, int z) {
    for (const RegularTreeNode* n : tree.sortedNodes.nodeList) {
        int d, o[3];
        tree._localDepthAndOffset(n, d, o);
        if (d == depth && o[0] == x && o[1] == y && o[2] == z) return n;
    }
    return nullptr;
}

}  // namespace

namespace {
using DivergenceF = FEMIntegrator::Constraint<5, 1, 7, 0, 3>;
DivergenceF divergence() {
    DivergenceF F;
    // Three weights are set to 1, one under each first index 0, 1 and 2. init must be called with
    // a depth before integrating.
    F.weights[0][4][0] = F.weights[1][2][0] = F.weights[2][1][0] = 1.0;
    return F;
}
// Casts each integral component to float before multiplying, so the reference is computed in float
// like the constraint vector.
float dot(const Point3d& s, const Point3f& v) {
    return static_cast<float>(s[0]) * v[0] + static_cast<float>(s[1]) * v[1] + static_cast<float>(s[2]) * v[2];
}
}  // namespace

TEST(DivergenceTest, OneCoefficientReachesSameFinerAndCoarserFunctionsAsTheirIntegrals) {
    FEMTree tree(4096);
    std::vector<Sample> samples;
    // A single centre point with depth and full depth both 4 gives a tree complete to depth 4.
    buildFinalTree(tree, {Point3f({0.5f, 0.5f, 0.5f})}, 4, 4, samples);  // complete to depth 4
    const Point3f v({0.3f, -1.f, 2.f});
    DivergenceF F = divergence();
    F.init(3);

    // A single field coefficient at an interior depth-3 node.
    const RegularTreeNode* fieldNode = nodeAt(tree, 3, 3, 4, 4);
    ASSERT_NE(fieldNode, nullptr);
    NormalField field;
    field[fieldNode] = v;
    std::vector<float> constraints(tree.sortedNodes.nodeList.size(), 0.f);
    // Spreads the one field coefficient into every solution function it overlaps, down to depth 4.
    tree._addFEMConstraints(F, field, constraints.data(), 4);

    const int of[3] = {3, 4, 4};
    // F is initialised for the depth of the solution functions being read: 3 for same-depth and
    // coarser functions, 4 for finer ones.
    F.init(3);
    // Same depth: solution functions 2..4 along x around it.
    for (int x : {2, 3, 4, 5}) {
        const RegularTreeNode* n = nodeAt(tree, 3, x, 4, 4);
        const int o[3] = {x, 4, 4};
        EXPECT_NEAR(constraints[n->nodeData.index], dot(F.ccIntegrate(o, of), v), 1e-5f) << x;
    }
    // Coarser depth 2: the parent-child integral.
    for (int x : {1, 2}) {
        // Depth-2 functions at x = 1 and 2, with y and z halved from (4, 4) to (2, 2), overlap the
        // field function.
        const RegularTreeNode* n = nodeAt(tree, 2, x, 2, 2);
        const int o[3] = {x, 2, 2};
        EXPECT_NEAR(constraints[n->nodeData.index], dot(F.pcIntegrate(o, of), v), 1e-5f) << x;
    }
    // Finer depth 4: the field function is the parent of these solution functions.
    F.init(4);
    for (int x : {6, 7, 8}) {
        // At depth 4 the overlapping children sit at x = 6 to 8 along the line (y, z) = (8, 9).
        const RegularTreeNode* n = nodeAt(tree, 4, x, 8, 9);
        const int o[3] = {x, 8, 9};
        EXPECT_NEAR(constraints[n->nodeData.index], dot(F.cpIntegrate(o, of), v), 1e-5f) << x;
    }
    // Far away nothing arrives.
    EXPECT_EQ(constraints[nodeAt(tree, 3, 8, 8, 8)->nodeData.index], 0.f);

    // maxDepth is clamped to the tree; the result does not change.
    std::vector<float> again(constraints.size(), 0.f);
    // A maxDepth of 40 is clamped to the tree, so the result is identical.
    tree._addFEMConstraints(F, field, again.data(), 40);
    EXPECT_EQ(again, constraints);
}

TEST(InterpolationTest, PointsCarryDepthScaledWeightsUpTheTree) {
    FEMTree tree(4096);
    std::vector<Sample> samples;
    const Point3f a({0.3001f, 0.3001f, 0.3001f}), b({0.3005f, 0.3003f, 0.3002f});
    // The two points fall into the same depth-8 cell, leaving one sample, and full depth 3 keeps
    // the tree shallow above it.
    buildFinalTree(tree, {a, b}, 8, 3, samples);
    ASSERT_EQ(samples.size(), 1u);  // one finest cell
    const float W = 3.f;
    SparseNodeData<DualPointInfo> data =
        tree._densifyInterpolationInfoAndSetDualConstraints(samples, ConstraintDual{0.5f, W}, 1);
    const RegularTreeNode* leaf = samples[0].node;
    ASSERT_EQ(tree._localDepth(leaf), 8);
    const DualPointInfo* p8 = data(leaf);
    const DualPointInfo* p7 = data(leaf->parent);
    ASSERT_NE(p8, nullptr);
    ASSERT_NE(p7, nullptr);
    // The weight scales as 2^depth, giving 512 at depth 8 and 256 at depth 7. dualValue is 0.5 · W
    // · weight. The position is the mean of a and b and is the same in the parent.
    EXPECT_FLOAT_EQ(p8->weight, 512.f);
    EXPECT_FLOAT_EQ(p8->dualValue, 0.5f * W * 512.f);
    EXPECT_FLOAT_EQ(p7->weight, 256.f);
    EXPECT_FLOAT_EQ(p7->dualValue, 0.5f * W * 256.f);
    for (int k = 0; k < 3; k++) {
        EXPECT_FLOAT_EQ(p8->position[k], 0.5f * (a[k] + b[k]));
        EXPECT_FLOAT_EQ(p7->position[k], p8->position[k]);
    }
    ApproximatePointInterpolationInfo info(std::move(data), true, ConstraintDual{0.5f, W}, SystemDual{W});
    size_t begin, end;
    // range gives the half-open interval of point indices for a node. A node without points yields
    // [0, 0).
    info.range(leaf, begin, end);
    EXPECT_EQ(end, begin + 1);
    const RegularTreeNode* empty = nodeAt(tree, 3, 7, 7, 7);
    info.range(empty, begin, end);
    EXPECT_EQ(begin, 0u);
    EXPECT_EQ(end, 0u);

    // The evaluator: first indices from the point; corner functions at a cell centre 1/8.
    PointEvaluator evaluator(4);
    PointEvaluator::State state;
    // 0.3 · 2^2 = 1.2 lies in cell 1, so the first index is 1.
    evaluator.initEvaluationState(Point3d({0.3, 0.3, 0.3}), 2, state);
    EXPECT_EQ(state.firstIndex[0], 1);
    // 0.4375 = 3.5/8 is the centre of cell 3 at depth 3. The corner function (3, 4, 3) is 0.5 on
    // each axis there, giving 0.5³ = 0.125.
    evaluator.initEvaluationState(Point3d({0.4375, 0.4375, 0.4375}), 3, state);  // centre of cell 3
    const int corner[3] = {3, 4, 3};
    EXPECT_NEAR(state.value(corner), 0.125, 1e-12);
}

// Every node's point reaches the functions of the 2 x 2 x 2 nodes from its own offsets on:
// the constraints are those sums (summed here in double, node by node), and the same bits
// on one and on three threads.
TEST(InterpolationTest, ConstraintsAreEachFunctionsPointSumsOnAnyThreadCount) {
    FEMTree tree(4096);
    std::vector<Sample> samples;
    std::vector<Point3f> points, normals;
    // 400 points on a sphere of radius 0.3 around the centre, refined to depth 6 with full depth
    // 3.
    poisson_test::spherePoints(400, 0.3f, Point3f({0.5f, 0.5f, 0.5f}), points, normals);
    const int depth = 6;
    buildFinalTree(tree, points, depth, 3, samples);
    const float W = 2.f;
    ApproximatePointInterpolationInfo info(
        tree._densifyInterpolationInfoAndSetDualConstraints(samples, ConstraintDual{0.5f, W}, 1), true,
        ConstraintDual{0.5f, W}, SystemDual{W});
    const size_t n = tree.sortedNodes.nodeList.size();

    // The reference: for every node with a point, its value at each solution function whose
    // offsets are the node's or one more on some axes.
    std::map<std::tuple<int, int, int, int>, const RegularTreeNode*> at;
    // Maps (depth, x, y, z) to its node so each point's eight neighbouring functions can be looked
    // up.
    for (const RegularTreeNode* node : tree.sortedNodes.nodeList) {
        int d, o[3];
        tree._localDepthAndOffset(node, d, o);
        at[std::make_tuple(d, o[0], o[1], o[2])] = node;
    }
    std::vector<double> expected(n, 0.0);
    PointEvaluator evaluator(depth);
    int terms = 0;
    for (const RegularTreeNode* node : tree.sortedNodes.nodeList) {
        int d, o[3];
        tree._localDepthAndOffset(node, d, o);
        // Only nodes within [0, depth] that are active and space-valid contribute points.
        if (d < 0 || d > depth || !IsSpaceValidActiveNode(node)) continue;
        size_t b, e;
        info.range(node, b, e);
        for (size_t p = b; p < e; p++) {
            PointEvaluator::State state;
            const Point3f& x = info[p].position;
            evaluator.initEvaluationState(Point3d({x[0], x[1], x[2]}), d, o, state);
            for (int c = 0; c < 8; c++) {
                // Bits 0, 1 and 2 of c add 1 to the x, y and z offsets. Functions missing from the
                // tree or not valid solution nodes are skipped.
                const int fo[3] = {o[0] + (c & 1), o[1] + ((c >> 1) & 1), o[2] + (c >> 2)};
                const auto f = at.find(std::make_tuple(d, fo[0], fo[1], fo[2]));
                if (f == at.end() || !IsValidSolutionNode(f->second)) continue;
                expected[f->second->nodeData.index] += state.value(fo) * info[p].dualValue;
                terms++;
            }
        }
    }
    // Guards against a trivial reference that could pass by matching zeros.
    ASSERT_GT(terms, 1000);

    std::vector<float> got[2];
    const int threads[2] = {1, 3};
    for (int t = 0; t < 2; t++) {
        // ThreadCount sets the worker count for this block only.
        poisson_test::ThreadCount scope(threads[t]);
        DenseNodeData<float> constraints(n);
        tree.addInterpolationConstraints(constraints, depth, info);
        got[t].assign(constraints.data(), constraints.data() + n);
    }
    for (size_t i = 0; i < n; i++) {
        // Relative tolerance of 1e-5, with an absolute floor of 1e-5 near zero. memcmp requires
        // the same float bits from both thread counts.
        EXPECT_NEAR(got[0][i], expected[i], 1e-5 * std::max(1.0, std::fabs(expected[i]))) << "node " << i;
        EXPECT_EQ(std::memcmp(&got[0][i], &got[1][i], sizeof(float)), 0) << "node " << i;
    }
}

TEST(SystemMatrixTest, InteriorRowsAreTheStencilAndBoundaryRowsStayInRange) {
    FEMTree tree(4096);
    std::vector<Sample> samples;
    buildFinalTree(tree, {Point3f({0.5f, 0.5f, 0.5f})}, 4, 4, samples);
    // System with weights {0, 1}, assembled for depth 3. Row indices are node indices minus the
    // first index of depth 3.
    FEMIntegrator::System<5, 1> F({0.0, 1.0});
    SparseMatrix m = tree.systemMatrix(F, 3, nullptr);
    F.init(3);
    SystemCCStencil cc;
    F.setStencil<false>(cc);
    const int begin = tree._sNodesBegin(3);
    const RegularTreeNode* interior = nodeAt(tree, 3, 3, 4, 5);
    const int row = interior->nodeData.index - begin;
    // An interior row has the 3 × 3 × 3 = 27 entries. Its first entry is the diagonal, equal to
    // the stencil's middle value cc[13], and the whole row sums to 0.
    ASSERT_EQ(m.rowSize(row), 27u);
    EXPECT_EQ(m.begin(row)[0].column, row);
    EXPECT_EQ(m.begin(row)[0].value, static_cast<float>(cc[13]));
    float sum = 0;
    for (const auto* e = m.begin(row); e != m.end(row); e++) sum += e->value;
    EXPECT_NEAR(sum, 0.f, 1e-5f);

    // A corner function has only its in-range neighbours.
    const RegularTreeNode* corner = nodeAt(tree, 3, 0, 0, 0);
    // The functions at offsets 0 and 8 lie at the ends of resolution 8, so each keeps only 2 × 2 ×
    // 2 = 8 neighbours.
    EXPECT_EQ(m.rowSize(corner->nodeData.index - begin), 8u);
    const RegularTreeNode* far = nodeAt(tree, 3, 8, 8, 8);
    ASSERT_NE(far, nullptr);
    EXPECT_EQ(m.rowSize(far->nodeData.index - begin), 8u);
    // Asking for depth 9 beyond the tree throws std::out_of_range.
    EXPECT_THROW(tree.systemMatrix(F, 9, nullptr), std::out_of_range);
}
