#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fitting/mesh_regularization.h"
#include "fitting/similarity_alignment.h"
#include "fitting/sparse_ldlt.h"
#include "fitting_fixtures.h"
#include "test_support.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

void expectNear(const std::vector<cv::Point3f>& actual, const std::vector<cv::Point3f>& expected, double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) EXPECT_LE(cv::norm(actual[i] - expected[i]), tolerance) << i;
}

// A similarity of the template, so that the alignments have something to undo.
std::vector<cv::Point3f> movedCopy(const std::vector<cv::Point3f>& points) {
    std::vector<cv::Point3f> out;
    applyTransform(points, out, 1.5f, PoseRT((cv::Mat_<double>(3, 1) << 0.2, 0.4, -0.1), (cv::Mat_<double>(3, 1) << 1, 2, 3)));
    return out;
}

}  // namespace

TEST(MeshRegularization, NaNAndNegativeWeightsOnAHandWorkedTriangle) {
    // Vertex 0 (NaN weight) keeps its displacement (2, 0, 0), vertex 1 (negative) returns
    // to the template, vertex 2 (weight 1) is solved: with smoothness 1 the links to 0
    // and 1 weigh 1 / 1^2 and 1 / sqrt(2)^2, so
    //     1 d2 + 1 (d2 - (2, 0, 0)) + 0.5 (d2 - 0) = 1 (0, 0, 3)  =>  d2 = (0.8, 0, 1.2).
    const std::vector<cv::Point3f> T = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    std::vector<cv::Point3f> V = {{2, 0, 0}, {1, 5, 5}, {0, 1, 3}};
    regularizeMesh(T, V, {kNaN, -1.0f, 1.0f}, {{0, 1, 2}}, ALIGN_NONE, 1.0f, 0.0f, 0.0001f);
    expectNear(V, {{2, 0, 0}, {1, 0, 0}, {0.8f, 1, 1.2f}}, 1e-5);

    // -infinity is negative too; a weight of 0 interpolates from the neighbours alone.
    V = {{2, 0, 0}, {1, 5, 5}, {0, 1, 3}};
    regularizeMesh(T, V, {kNaN, -std::numeric_limits<float>::infinity(), 0.0f}, {{0, 1, 2}}, ALIGN_NONE, 1.0f, 0.0f,
                   0.0001f);
    // 1 (d2 - (2, 0, 0)) + 0.5 d2 = 0  =>  d2 = (4/3, 0, 0).
    expectNear(V, {{2, 0, 0}, {1, 0, 0}, {4.0f / 3, 1, 0}}, 1e-5);
}

TEST(MeshRegularization, AllFixedOrAllKeptVertices) {
    const fitting_test::TriangleMesh mesh = fitting_test::icosphere(1);
    const std::vector<cv::Point3f> moved = movedCopy(mesh.vertices);
    const size_t n = mesh.vertices.size();

    struct Case {
        const char* what;
        float weight;
        AlignType align;
        std::vector<cv::Point3f> expected;
    };
    const Case cases[] = {
        {"negative, no alignment: the template", -1.0f, ALIGN_NONE, mesh.vertices},
        {"negative, template aligned onto the vertices", -1.0f, ALIGN_TEMPLATE_TO_VERTICES, moved},
        {"NaN, no alignment: unchanged", kNaN, ALIGN_NONE, moved},
        {"NaN, vertices aligned onto the template", kNaN, ALIGN_VERTICES_TO_TEMPLATE, mesh.vertices},
        {"positive, vertices equal the aligned template", 1.0f, ALIGN_TEMPLATE_TO_VERTICES, moved},
        {"unknown align value: as no alignment", kNaN, static_cast<AlignType>(7), moved},
    };
    for (const Case& c : cases) {
        std::vector<cv::Point3f> V = moved;
        const std::vector<cv::Point3f> templateCopy = mesh.vertices;
        regularizeMesh(templateCopy, V, std::vector<float>(n, c.weight), mesh.faces, c.align, 1e-6f, 0.001f, 0.0001f);
        expectNear(V, c.expected, 1e-4);
        EXPECT_EQ(templateCopy, mesh.vertices) << c.what;
    }
}

TEST(MeshRegularization, StrongSmoothingPullsFreeVerticesToTheKnownDisplacement) {
    // Half the sphere fixed at a displacement of (0, 0, 0.5) (NaN weights), the other
    // half free with a tiny data weight: a very large smoothness carries the fixed
    // displacement across.
    const fitting_test::TriangleMesh mesh = fitting_test::icosphere(2);
    std::vector<cv::Point3f> V = mesh.vertices;
    std::vector<float> weights(V.size(), 1e-3f);
    for (size_t i = 0; i < V.size(); ++i) {
        if (mesh.vertices[i].x > 0) {
            V[i].z += 0.5f;
            weights[i] = kNaN;
        }
    }
    regularizeMesh(mesh.vertices, V, weights, mesh.faces, ALIGN_NONE, 1e3f, 0.0f, 0.0001f);
    for (size_t i = 0; i < V.size(); ++i) EXPECT_NEAR(V[i].z - mesh.vertices[i].z, 0.5, 1e-3) << i;
}

TEST(MeshRegularization, DuplicatedSeamVerticesMoveTogether) {
    // Two triangles that touch only through a duplicated vertex (2 and 3): with a
    // positive neighbourhood threshold they are linked with the largest weight.
    const std::vector<cv::Point3f> T = {{0, 0, 0}, {1, 0, 0}, {0.5f, 1, 0}, {0.5f, 1, 0}, {1, 2, 0}, {0, 2, 0}};
    std::vector<cv::Point3f> V = T;
    V[2].z = 1.0f;
    regularizeMesh(T, V, std::vector<float>(6, 1.0f), {{0, 1, 2}, {3, 4, 5}}, ALIGN_NONE, 1e-6f, 0.001f, 0.0001f);
    EXPECT_NEAR(V[2].z, V[3].z, 3e-3);
    EXPECT_GT(V[3].z, 0.4f);
}

TEST(MeshRegularization, FailedChecks) {
    const std::vector<cv::Point3f> T = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}};
    std::vector<cv::Point3f> V = T;
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { regularizeMesh({{0, 0, 0}}, V, {1, 1, 1, 1}, {}, ALIGN_NONE, 1, 0, 0.0001f); },
        "vertices.size() == templateVertices.size() (4 vs. 1)"));
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { regularizeMesh(T, V, {1}, {}, ALIGN_NONE, 1, 0, 0.0001f); },
                                            "vertices.size() == verticesWeights.size() (4 vs. 1)"));
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { regularizeMesh(T, V, {1, 1, 1, 1}, {{0, 0, 1}}, ALIGN_NONE, 1, 0, 0.0001f); },
        "Check failed: vertexIndex != neighborIndex "));
    // Vertex 3 is free with weight 0 and has no neighbours: the system is singular.
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { regularizeMesh(T, V, {1, 1, 1, 0}, {{0, 1, 2}}, ALIGN_NONE, 1, 0, 0.0001f); },
        "Check failed: solver.info() == Eigen::Success "));
}

TEST(MeshRegularization, SupernodalAgreesWithTheSimplicialReference) {
    // A sphere pulled towards a bumpy copy of itself; every seventh vertex is free (weight
    // 0) and follows its neighbours.
    const fitting_test::TriangleMesh sphere = fitting_test::icosphere(5, 0.1f);
    std::vector<cv::Point3f> target = sphere.vertices;
    std::vector<float> weights(target.size(), 1.0f);
    for (size_t i = 0; i < target.size(); ++i) {
        const cv::Point3f& p = target[i];
        target[i] = p * (1.0f + 0.1f * std::sin(40.0f * p.x) * std::cos(30.0f * p.y));
        if (i % 7 == 0) weights[i] = 0.0f;
    }
    std::vector<cv::Point3f> supernodal = target, reference = target;
    regularizeMesh(sphere.vertices, supernodal, weights, sphere.faces, ALIGN_NONE, 1e-5f, 0.01f, 1e-4f);
    {
        const SparseLdlt::ScopedMethod simplicial(SparseLdlt::Method::kSimplicial);
        regularizeMesh(sphere.vertices, reference, weights, sphere.faces, ALIGN_NONE, 1e-5f, 0.01f, 1e-4f);
    }
    double worst = 0;
    for (size_t i = 0; i < reference.size(); ++i) worst = std::max(worst, cv::norm(supernodal[i] - reference[i]));
    // 1e-4 of the sphere's size (0.2).
    EXPECT_LT(worst, 2e-5) << worst;
    EXPECT_GT(worst, 0.0);  // the two factorisations really ran
}
