#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

#include "fitting/blendshape_transfer.h"
#include "fitting_fixtures.h"

namespace {

using Deltas = std::vector<std::vector<cv::Point3f>>;

// Two smooth delta fields over a template's vertices.
Deltas smoothDeltas(const std::vector<cv::Point3f>& vertices) {
    Deltas deltas(2);
    for (const cv::Point3f& p : vertices) {
        deltas[0].push_back(cv::Point3f(0.01f * p.y, 0.02f * p.x * p.x, -0.005f));
        deltas[1].push_back(cv::Point3f(0.0f, 0.03f * p.z, 0.01f * p.x));
    }
    return deltas;
}

TEST(BlendshapeTransfer, IdenticalMeshTakesTheTemplateDeltas) {
    const auto t = fitting_test::icosphere(2, 0.1f);
    const Deltas deltas = smoothDeltas(t.vertices);
    Deltas out;
    transferBlendshapeDeltas(t.vertices, t.faces, t.vertices, t.faces, deltas, out);
    EXPECT_EQ(out, deltas);
}

TEST(BlendshapeTransfer, SurfacePointsInterpolateAndOffSurfacePointsAreSmoothedTowardsZero) {
    // Template: one triangle. Mesh: its corner 0, a point inside it, a point 1 mm
    // inside the 0.001 limit off the plane, a free vertex linked to two surface
    // vertices, an isolated free vertex and a free pair coincident within 1e-4.
    const std::vector<cv::Point3f> tv = {{0, 0, 0}, {0.1f, 0, 0}, {0, 0.1f, 0}};
    const std::vector<std::vector<size_t>> tf = {{0, 1, 2}};
    const Deltas deltas = {{{1, 0, 0}, {0, 2, 0}, {0, 0, 4}}};
    const std::vector<cv::Point3f> v = {
        {0, 0, 0},                 // 0: corner 0
        {0.02f, 0.03f, 0},         // 1: inside, weights beta 0.2, gamma 0.3
        {0.05f, 0.02f, 0.0005f},   // 2: 0.5 mm above the triangle
        {0.05f, 0.05f, 0.05f},     // 3: free, neighbours 0 and 1
        {1, 1, 1},                 // 4: free and isolated
        {2, 2, 2},                 // 5: free pair, tied together ...
        {2, 2, 2.00005f},          // 6: ... and to corner-mapped vertex 7
        {0.1f, 0, 0},              // 7: corner 1
    };
    const std::vector<std::vector<size_t>> f = {{0, 1, 3}, {5, 6, 7}};
    Deltas out;
    transferBlendshapeDeltas(v, f, tv, tf, deltas, out);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), v.size());
    EXPECT_EQ(out[0][0], cv::Point3f(1, 0, 0));
    EXPECT_EQ(out[0][7], cv::Point3f(0, 2, 0));
    const cv::Point3f inside = out[0][1];
    EXPECT_NEAR(inside.x, 0.5, 1e-5);
    EXPECT_NEAR(inside.y, 0.4, 1e-5);
    EXPECT_NEAR(inside.z, 1.2, 1e-5);
    EXPECT_NEAR(out[0][2].x, 0.3, 1e-4);
    EXPECT_NEAR(out[0][2].y, 1.0, 1e-4);
    EXPECT_NEAR(out[0][2].z, 0.8, 1e-4);
    EXPECT_EQ(out[0][4], cv::Point3f(0, 0, 0));

    // Vertex 3: (1000 + w0 + w1) D = w0 delta(0) + w1 delta(1).
    const double w0 = 1.0 / (0.0075), w1 = 1.0 / (0.03 * 0.03 + 0.02 * 0.02 + 0.0025);
    const double denom = 1000 + w0 + w1;
    EXPECT_NEAR(out[0][3].x, (w0 * 1 + w1 * 0.5) / denom, 1e-4);
    EXPECT_NEAR(out[0][3].z, (w1 * 1.2) / denom, 1e-4);
    EXPECT_GT(std::abs(out[0][3].x), 0.1);
    EXPECT_LT(out[0][3].x, 1.0f);
    // The far triangle: 5 and 6 are coupled by 100000008, so they agree closely.
    EXPECT_NEAR(out[0][5].y, out[0][6].y, 1e-3);
    EXPECT_GT(out[0][5].y, 0.0f);
}

TEST(BlendshapeTransfer, EmptySetsAndPolygons) {
    Deltas out;
    const auto t = fitting_test::icosphere(1, 0.1f);
    out.assign(2, {});
    transferBlendshapeDeltas(t.vertices, t.faces, t.vertices, t.faces, {}, out);
    EXPECT_TRUE(out.empty());

    // A quad reached by the interpolation is refused.
    const std::vector<cv::Point3f> qv = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    EXPECT_THROW(transferBlendshapeDeltas({{0.3f, 0.3f, 0}}, {}, qv, {{0, 1, 2, 3}}, {qv}, out), std::exception);
}

}  // namespace
