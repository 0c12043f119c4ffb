/*
 * Checks the solver stage of the reconstruction. ReconstructImplicit is run on sampled spheres and
 * a torus, and the resulting ImplicitSurface must lie above its iso-value inside the shape and
 * below it outside, and match bit for bit on one and several threads. Its tree and coefficients
 * then feed two lower-level checks: corner values from GetCornerValues against direct point
 * evaluation, and _solveSlicedSystemGS against a Gauss-Seidel sweep written out with the depth's
 * matrix. The sphereSurface helper restores Depth but leaves PointWeight and the OpenMP thread
 * count as it set them.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "fixtures.h"
#include "poisson/fem_integrator.h"
#include "poisson/sparse_matrix.h"
#include "thread_count.h"
#include "poisson/parameters.h"
#include "poisson/evaluation.h"
#include "poisson/reconstruction.h"

using namespace poisson;

namespace {

// Runs the driver up to the iso-value on oriented points of a sphere at a given depth.
ImplicitSurface sphereSurface(int depth, int threads, float radius = 1.f, int count = 6000) {
    std::vector<Point3f> points, normals;
    // The centre is off the origin, and the sphere tests probe around this same point.
    poisson_test::spherePoints(count, radius, Point3f({0.25f, -0.5f, 2.f}), points, normals);
    std::vector<cv::Point3f> cloud, cvNormals;
    for (size_t i = 0; i < points.size(); i++) {
        cloud.emplace_back(points[i][0], points[i][1], points[i][2]);
        cvNormals.emplace_back(normals[i][0], normals[i][1], normals[i][2]);
    }
    const int savedDepth = Depth.value;
    Depth.value = depth;
    PointWeight.value = 2.f;
    omp_set_num_threads(threads);
    ImplicitSurface surface = ReconstructImplicit(cloud, cvNormals);
    Depth.value = savedDepth;
    return surface;
}

}  // namespace

TEST(SolverTest, SphereFunctionIsAboveTheIsoValueInsideAndBelowOutside) {
    ImplicitSurface s = sphereSurface(6, 2);
    const cv::Point3f c(0.25f, -0.5f, 2.f);
    EXPECT_GT(s.value(c), s.isoValue);
    // Along several directions: inside at 0.8 r, outside at 1.2 r and 1.4 r.
    const cv::Point3f dirs[] = {{1, 0, 0}, {0, -1, 0}, {0, 0, 1}, {0.577f, 0.577f, -0.577f}, {-0.6f, 0.8f, 0}};
    for (const cv::Point3f& d : dirs) {
        EXPECT_GT(s.value(c + 0.8f * d), s.isoValue) << d;
        EXPECT_LT(s.value(c + 1.2f * d), s.isoValue) << d;
        EXPECT_LT(s.value(c + 1.4f * d), s.isoValue) << d;
        // The crossing lies near the radius: bisect along the ray.
        float lo = 0.8f, hi = 1.2f;
        // Twenty halvings of an interval of width 0.4 leave about 0.4 / 2^20, roughly 4e-7, so lo
        // is the crossing to float precision.
        for (int k = 0; k < 20; k++) {
            float mid = 0.5f * (lo + hi);
            (s.value(c + mid * d) > s.isoValue ? lo : hi) = mid;
        }
        // The samples lie on radius 1, so the crossing must sit within 0.02 of it.
        EXPECT_NEAR(lo, 1.f, 0.02f) << d;
    }
}

TEST(SolverTest, TorusFunctionSeparatesTheTubeFromTheHoleAndTheOutside) {
    // Torus around the z axis: ring radius 1, tube radius 0.35.
    const float R = 1.f, r = 0.35f;
    std::vector<cv::Point3f> cloud, normals;
    const int nu = 160, nv = 60;
    for (int i = 0; i < nu; i++)
        for (int j = 0; j < nv; j++) {
            // Odd rings shift half a step in u, staggering the samples between neighbouring rings.
            const float u = 2 * float(M_PI) * (i + 0.5f * (j & 1)) / nu, v = 2 * float(M_PI) * j / nv;
            // The normal points away from the tube's centre circle, that is outward from the solid
            // torus.
            const cv::Point3f n(std::cos(v) * std::cos(u), std::cos(v) * std::sin(u), std::sin(v));
            cloud.emplace_back((R + r * std::cos(v)) * std::cos(u), (R + r * std::cos(v)) * std::sin(u), r * std::sin(v));
            normals.push_back(n);
        }
    const int savedDepth = Depth.value;
    Depth.value = 6;
    PointWeight.value = 2.f;
    omp_set_num_threads(2);
    ImplicitSurface s = ReconstructImplicit(cloud, normals);
    Depth.value = savedDepth;
    for (float angle : {0.f, 1.f, 2.5f, 4.f}) {
        const cv::Point3f radial(std::cos(angle), std::sin(angle), 0);
        EXPECT_GT(s.value(R * radial), s.isoValue) << angle;                // inside the tube
        EXPECT_LT(s.value((R - 2 * r) * radial), s.isoValue) << angle;      // towards the hole
        EXPECT_LT(s.value((R + 1.6f * r) * radial), s.isoValue) << angle;   // outside the ring
        EXPECT_LT(s.value(R * radial + cv::Point3f(0, 0, 1.6f * r)), s.isoValue) << angle;  // above
    }
    // The origin is the centre of the hole, at distance R from the tube's centre circle.
    EXPECT_LT(s.value(cv::Point3f(0, 0, 0)), s.isoValue);  // the hole
}

TEST(SolverTest, OneAndSeveralThreadsAgree) {
    // Every sum of the reconstruction takes its terms in an order that does not depend
    // on the thread count, so the coefficients and the iso-value agree bit for bit.
    ImplicitSurface one = sphereSurface(5, 1);
    ImplicitSurface several = sphereSurface(5, 3);
    ASSERT_EQ(one.solution.size(), several.solution.size());
    EXPECT_EQ(one.isoValue, several.isoValue);
    size_t differing = 0;
    // Counts every differing coefficient instead of stopping at the first.
    for (size_t i = 0; i < one.solution.size(); i++) differing += one.solution[i] != several.solution[i];
    EXPECT_EQ(differing, 0u);
}

TEST(EvaluationTest, CornerValuesMatchPointValuesAndTheirTables) {
    ImplicitSurface s = sphereSurface(5, 2);
    const FEMTree& tree = *s.tree;
    // Coarse coefficients are passed alongside the solution to every corner evaluation.
    DenseNodeData<float> coarse = tree.coarseCoefficients(s.solution);
    _Evaluator evaluator(tree.treeMaxDepth);
    _MultiThreadedEvaluator pointEvaluator(tree, s.solution, 1);
    ConstPointSupportKey1 key2;
    ConstCornerSupportKey1 key4;
    key2.set(tree.depthOffset + tree.treeMaxDepth);
    key4.set(tree.depthOffset + tree.treeMaxDepth);
    int checked = 0, interiorChecked = 0;
    for (const RegularTreeNode* n : tree.sortedNodes.nodeList) {
        if (n->children && FEMTree::IsActiveNode(n->children)) continue;  // leaves only
        if (!FEMTree::IsActiveWithFlag(n, FEMTree::SPACE_VALID_FLAG)) continue;
        int d, o[3], pd, po[3];
        tree._localDepthAndOffset(n, d, o);
        // A node at local depth 0 has no parent whose offsets could be read.
        if (d < 1) continue;
        tree._localDepthAndOffset(n->parent, pd, po);
        bool parentInterior = pd >= 0;
        // The parent counts as interior when each offset lies strictly between 0 and 2^pd - 1, so
        // it is in neither the first nor the last cell along any axis; only then is the table path
        // compared.
        for (int k = 0; k < 3; k++) parentInterior = parentInterior && po[k] > 0 && po[k] < (1 << pd) - 1;
        key2.getNeighbors(n);
        key4.getNeighbors(n);
        // Corners 0, 3 and 6, three of the eight.
        for (int c = 0; c < 8; c += 3) {
            Point<float, 4> narrow = GetCornerValues(tree, key2, n, c, &s.solution[0], &coarse[0], evaluator,
                                                     tree.treeMaxDepth, false);
            Point<float, 4> wide = GetCornerValues(tree, key4, n, c, &s.solution[0], &coarse[0], evaluator,
                                                   tree.treeMaxDepth, false);
            Point3f p;
            // Bit k of c picks the lower or upper face on axis k: corner 3 of the depth-2 node at
            // offset (1, 1, 1) lies at (2, 2, 1) / 4.
            for (int k = 0; k < 3; k++) p[k] = static_cast<float>(o[k] + ((c >> k) & 1)) / (1 << d);
            const float expected = pointEvaluator.pointValue(p, 0, n);
            // The tolerance is relative for large values and absolute near zero.
            EXPECT_NEAR(narrow[0], expected, 1e-4f * (1 + std::fabs(expected)));
            EXPECT_NEAR(wide[0], expected, 1e-4f * (1 + std::fabs(expected)));
            checked++;
            if (parentInterior) {
                Point<float, 4> table = GetCornerValues(tree, key4, n, c, &s.solution[0], &coarse[0], evaluator,
                                                        tree.treeMaxDepth, true);
                // The table path must agree with the wide key on all four components, to a looser
                // bound.
                for (int m = 0; m < 4; m++) EXPECT_NEAR(table[m], wide[m], 1e-3f * (1 + std::fabs(wide[m])));
                interiorChecked++;
            }
        }
    }
    // Minimum counts keep the test from passing with almost nothing checked.
    EXPECT_GT(checked, 100);
    EXPECT_GT(interiorChecked, 50);
}

TEST(SolverTest, SlicedRelaxationIsTheSlicebySliceSweepOnAnyThreadCount) {
    // The relaxation of the finest depth against its definition: sweeps over the slices
    // from the last to the first, each through its colours with gsIteration, on the
    // depth's whole matrix. Bit for bit, on one thread and on three.
    ImplicitSurface s = sphereSurface(6, 2);
    const FEMTree& tree = *s.tree;
    const int depth = tree.treeMaxDepth;
    FEMIntegrator::System<5, 1> F({0.0, 1.0});
    F.init(depth);
    PointEvaluator bsData(depth);
    // Finest-depth nodes occupy the global indices begin to end - 1 in sorted order.
    const int begin = tree._sNodesBegin(depth), end = tree._sNodesEnd(depth), n = end - begin;
    // Indexed by global node index, so entries below begin stay unused.
    std::vector<float> constraints(static_cast<size_t>(end), 0.f), start(static_cast<size_t>(end), 0.f);
    // A coarser solution whose part is taken off the constraints.
    std::vector<float> prolonged(static_cast<size_t>(begin), 0.f);
    // Arbitrary deterministic values for every coarser node.
    for (int i = 0; i < begin; i++) prolonged[i] = 0.5f * std::sin(0.23f * static_cast<float>(i));
    for (int i = begin; i < end; i++) {
        constraints[i] = std::sin(0.37f * static_cast<float>(i));
        start[i] = 0.01f * std::cos(0.11f * static_cast<float>(i));
    }
    const int iters = 3;

    std::vector<float> expected = start;
    {
        SystemCCStencil cc;
        SystemPCStencils pc;
        F.setStencil<false>(cc);
        F.setStencils<true>(pc);
        SparseMatrix<float, int> matrix;
        std::vector<float> diagonalR(n, 0.f), rhs(n, 0.f);
        // Builds the finest depth's matrix and reciprocal diagonal, and writes into rhs the part
        // the prolonged coarser solution contributes to each row.
        tree._getSliceMatrixAndProlongationConstraints(F, matrix, diagonalR.data(), bsData, depth, begin, end,
                                                       prolonged.data(), rhs.data(), cc, pc, nullptr);
        // The right-hand side is the constraint less that contribution.
        for (int r = 0; r < n; r++) rhs[r] = constraints[begin + r] - rhs[r];
        // Slices 0 to 2^depth: 65 at depth 6.
        const int slices = (1 << depth) + 1;
        for (int t = 0; t < iters; t++)
            for (int k = slices - 1; k >= 0; k--) {
                std::vector<std::vector<int>> colours;
                // Colour lists come back as indices local to the slice; shifting by the slice's
                // start less begin turns them into rows of the depth's matrix.
                tree._setMultiColorIndices(tree._sNodesBegin(depth, k), tree._sNodesEnd(depth, k), colours);
                for (auto& list : colours)
                    for (int& row : list) row += tree._sNodesBegin(depth, k) - begin;
                // A forward sweep through the slice's colours, updating the finest-depth part of
                // expected.
                matrix.gsIteration(colours, diagonalR.data(), rhs.data(), expected.data() + begin, true);
            }
    }
    for (int threads : {1, 3}) {
        // Sets the thread count for this pass only.
        poisson_test::ThreadCount scope(threads);
        std::vector<float> got = start;
        // The sliced solver reports the number of iterations it ran.
        EXPECT_EQ(tree._solveSlicedSystemGS(F, bsData, depth, got.data(), prolonged.data(), constraints.data(), iters, true,
                                            nullptr),
                  iters);
        for (int i = begin; i < end; i++) ASSERT_EQ(got[i], expected[i]) << "threads " << threads << " node " << i;
    }
}
