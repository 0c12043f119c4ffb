#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "meshtools/laplacian_smoothing.h"
#include "meshtools_fixtures.h"
#include "test_support.h"

using meshtools_test::Faces;
using Points = std::vector<cv::Point3f>;

namespace {

// A square fan: centre 0 with the ring 1..4 around it, plus vertex 5 in no face.
Points fanVertices() { return {{0.2f, 0.1f, 1}, {-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}, {7, 7, 7}}; }
const Faces kFan = {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 1}};

void expectNear(const cv::Point3f& a, const cv::Point3f& b, const std::string& what) {
    EXPECT_NEAR(a.x, b.x, 1e-6) << what;
    EXPECT_NEAR(a.y, b.y, 1e-6) << what;
    EXPECT_NEAR(a.z, b.z, 1e-6) << what;
}

}  // namespace

TEST(LaplacianSmoothing, ZeroPassesStillLog) {
    Points v = fanVertices();
    const std::string log = meshtools_test::captureVerbose([&] { vantor::LaplacianSmooth(v, kFan, 0, true); });
    EXPECT_EQ(v, fanVertices());
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "Laplacian smoothing...")) << log;
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "done.")) << log;
}

TEST(LaplacianSmoothing, OnePassByHand) {
    // Fixed border: the ring is the border (its edges lie in one face each), only the
    // centre moves, to the ring's mean. The unused vertex never moves.
    Points v = fanVertices();
    vantor::LaplacianSmooth(v, kFan, 1, true);
    expectNear(v[0], {0, 0, 0}, "centre");
    for (size_t i = 1; i < 6; ++i) EXPECT_EQ(v[i], fanVertices()[i]) << i;

    // Free border: ring vertex 1 (neighbours 0, 2, 4) also moves, using the centre's
    // position from before the pass.
    v = fanVertices();
    vantor::LaplacianSmooth(v, kFan, 1, false);
    expectNear(v[0], {0, 0, 0}, "centre");
    expectNear(v[1], cv::Point3f(0.2f + 1 - 1, 0.1f - 1 + 1, 1) * (1.0f / 3), "ring vertex 1");
    EXPECT_EQ(v[5], cv::Point3f(7, 7, 7));

    // Two passes with the border fixed: the centre stays at the ring's mean.
    v = fanVertices();
    vantor::LaplacianSmooth(v, kFan, 2, true);
    expectNear(v[0], {0, 0, 0}, "centre after two passes");
}

TEST(LaplacianSmoothing, EdgeInMoreThanTwoFacesIsNoBorder) {
    // Two closed tetrahedra sharing edge 0-1, which so lies in four faces; no edge lies
    // in one face only, so the border flag changes nothing and 0 and 1 move.
    const Points start = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, -1, 0}, {0, 0, -1}};
    const Faces faces = {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}, {0, 4, 1}, {0, 1, 5}, {1, 4, 5}, {0, 5, 4}};
    Points fixed = start, free = start;
    vantor::LaplacianSmooth(fixed, faces, 2, true);
    vantor::LaplacianSmooth(free, faces, 2, false);
    EXPECT_EQ(fixed, free);
    EXPECT_NE(fixed[0], start[0]);
    EXPECT_NE(fixed[1], start[1]);
}

TEST(LaplacianSmoothing, SimultaneousUpdateIndependentOfOrder) {
    std::vector<cv::Point3f> vertices;
    Faces faces;
    meshtools_test::grid(4, 3, [](size_t i, size_t j) { return static_cast<float>((i * 3 + j * 5) % 4); }, vertices,
                         faces);
    // The same mesh with its vertices numbered backwards.
    const size_t n = vertices.size();
    Points reversed(vertices.rbegin(), vertices.rend());
    Faces reversedFaces = faces;
    for (auto& f : reversedFaces) {
        for (size_t& i : f) i = n - 1 - i;
    }
    for (bool fixBorder : {false, true}) {
        Points a = vertices, b = reversed;
        vantor::LaplacianSmooth(a, faces, 3, fixBorder);
        vantor::LaplacianSmooth(b, reversedFaces, 3, fixBorder);
        for (size_t i = 0; i < n; ++i) expectNear(a[i], b[n - 1 - i], "vertex " + std::to_string(i));
    }
}

TEST(LaplacianSmoothing, RepeatedCornerIsOwnNeighbour) {
    // Face (0, 0, 1): vertex 0 lists itself twice and 1 once.
    Points v = {{3, 0, 0}, {0, 0, 0}};
    vantor::LaplacianSmooth(v, {{0, 0, 1}}, 1, false);
    expectNear(v[0], {2, 0, 0}, "(3 + 3 + 0) / 3");
    expectNear(v[1], {3, 0, 0}, "vertex 1 sees vertex 0 once");

    std::vector<std::vector<size_t>> lists = {{9}, {}, {}};
    vantor::computeVerticesNeighborhoods({{0, 0, 1}, {2, 1, 0}}, lists);
    EXPECT_EQ(lists, (std::vector<std::vector<size_t>>{{9, 0, 1, 2}, {0, 2}, {0, 1}}));
}
