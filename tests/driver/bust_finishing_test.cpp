#include "driver/bust_finishing.h"

#include <cmath>

#include <gtest/gtest.h>

#include "mesh/mesh.h"

namespace {

// Open tube of radius 0.05 around the y axis from y = -0.3 to 0.3. With `doubledSeam`
// the first vertex of every ring appears twice (same position, two indices), so every
// horizontal cut crosses two coincident edges and its cap cannot be built.
void tube(bool doubledSeam, vantor::Mesh& mesh) {
    const int segments = 8;
    const int rows = 13;
    const int ring = doubledSeam ? segments + 1 : segments;
    mesh.vertices.clear();
    mesh.faces.clear();
    for (int r = 0; r < rows; ++r) {
        const float y = -0.3f + 0.05f * r;
        for (int s = 0; s < ring; ++s) {
            const int k = doubledSeam ? std::max(0, s - 1) : s;
            const double angle = 2.0 * CV_PI * k / segments;
            mesh.vertices.emplace_back(0.05f * std::cos(angle), y, 0.05f * std::sin(angle));
        }
    }
    for (int r = 0; r + 1 < rows; ++r) {
        for (int s = 0; s < ring; ++s) {
            const size_t a = r * ring + s, b = r * ring + (s + 1) % ring;
            const size_t c = a + ring, d = b + ring;
            mesh.faces.push_back({a, d, b});
            mesh.faces.push_back({a, c, d});
        }
    }
}

TEST(BustFinishing, CutFindsAGapNearTheNeckAndCapsIt) {
    vantor::Mesh mesh("");
    tube(false, mesh);
    const size_t facesBefore = mesh.faces.size();
    const float t = vantor::cutBustBottom(mesh, 0.25f, cv::Point2d(0.5, 0.5));
    // First attempt: the vertex-free window [0.2484, 0.2486] around 0.2485.
    EXPECT_NEAR(t, 0.2485f, 1e-6f);
    EXPECT_NE(mesh.faces.size(), facesBefore);
    // The tube beyond the plane y = t (towards the shoulders) is gone; the hole is capped there.
    float lowest = 1.f, highest = -1.f;
    for (const cv::Point3f& v : mesh.vertices) {
        lowest = std::min(lowest, v.y);
        highest = std::max(highest, v.y);
    }
    EXPECT_NEAR(highest, t, 1e-5f);
    EXPECT_NEAR(lowest, -0.3f, 1e-5f);
}

TEST(BustFinishing, CutThatNeverSucceedsStopsAtTheBound) {
    vantor::Mesh mesh("");
    tube(true, mesh);
    const std::vector<cv::Point3f> before = mesh.vertices;
    const auto faces = mesh.faces;
    try {
        vantor::cutBustBottom(mesh, 0.25f, cv::Point2d(0.5, 0.5), 7);
        FAIL() << "the cut cannot succeed on this mesh";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cutting the bottom of the bust failed after 7 attempts");
    }
    EXPECT_EQ(mesh.faces, faces);
    ASSERT_EQ(mesh.vertices.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_LT(cv::norm(mesh.vertices[i] - before[i]), 1e-6);
    }
}

TEST(BustFinishing, CurvedBottomTable) {
    // cutY 0.25: a = (y - 0.15) / 0.1.
    struct Case {
        cv::Point3f in;
        float dy;
    };
    const Case cases[] = {
        {{0.f, 0.25f, 0.f}, 0.05f},        // centre line, a = 1
        {{0.f, 0.40f, 0.f}, 0.05f},        // a above 1 counts as 1
        {{0.09f, 0.25f, 0.f}, 0.025f},     // |x| = 0.09: weight 0.5
        {{-0.09f, 0.30f, 0.f}, 0.025f},
        {{0.f, 0.20f, 0.f}, 0.0125f},      // a = 0.5
        {{0.18f, 0.25f, 0.f}, 0.05f * 0.25f * 8.f / 32.f},  // r = 2: 0.25 * 8 / 32
        {{0.f, 0.15f, 0.f}, 0.f},          // a = 0
        {{0.f, -0.2f, 0.f}, 0.f},          // a < 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::vector<cv::Point3f> v{c.in};
        vantor::curveBustBottom(v, 0.25f);
        EXPECT_NEAR(v[0].y - c.in.y, c.dy, 2e-6f);
        EXPECT_EQ(v[0].x, c.in.x);
        EXPECT_EQ(v[0].z, c.in.z);
    }
}

}  // namespace
