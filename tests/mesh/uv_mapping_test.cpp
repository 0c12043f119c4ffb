/*
 * Checks how fillUvMapping turns a patch-based parametrization into per-face UVs. The camera
 * projects each face's corners, which are moved from the patch's image offset to its texture
 * offset and kept only if every corner lies inside the patch image; otherwise the face gets a
 * fallback UV and loses its patch. Also checks the table from image index to patches.
 */
#include <gtest/gtest.h>

#include <limits>

#include "mesh/mesh.h"
#include "mesh_fixtures.h"
#include "test_support.h"

using vantor::Mesh;

namespace {

// Marks a face with no patch in faceIndex2patchIndex.
const size_t kNoPatch = std::numeric_limits<size_t>::max();

// Points at z = 1 project to 100 times their x and y.
PinholeCamera scalingCamera() {
    // Focal length 100 with the principal point at 0, so a vertex (x, y, 1) projects to (100x,
    // 100y).
    const cv::Mat K = (cv::Mat_<double>(3, 3) << 100, 0, 0, 0, 100, 0, 0, 0, 1);
    return PinholeCamera(K, cv::Mat(), PoseRT(), cv::Size(1000, 1000));
}

}  // namespace

TEST(UvMapping, FacesTakeUvsFromTheirPatchOrTheFallback) {
    // Vertex 0 projects to (20, 20), vertex 1 to (30, 20), vertex 2 to (20, 59), vertex 3 to (7.5,
    // 20) and vertex 4 to (500, 500).
    Mesh mesh = mesh_test::makeMesh({{0.2f, 0.2f, 1}, {0.3f, 0.2f, 1}, {0.2f, 0.59f, 1}, {0.075f, 0.2f, 1}, {5, 5, 1}},
                                    {{0, 1, 2}, {0, 1, 2}, {0, 3, 4}, {1, 0, 2}});
    mesh.parametrization.camera = scalingCamera();
    mesh.parametrization.texture = cv::Mat(512, 512, CV_8UC3);
    Patch patch;
    patch.imageOffset = cv::Point2f(10, 10);
    patch.textureOffset = cv::Point(200, 300);
    patch.image = cv::Mat(50, 50, CV_8UC3);
    mesh.parametrization.patches = {patch};
    mesh.parametrization.faceIndex2patchIndex = {0, kNoPatch, 0, 0};

    const std::string log = captureVerbose([&] { mesh.fillUvMapping(); });
    const auto& uv = mesh.parametrization.uvMapping;
    ASSERT_EQ(uv.size(), 4u);
    ASSERT_EQ(uv[0].size(), 3u);
    // UV = projection - imageOffset + textureOffset: (20 - 10 + 200, 20 - 10 + 300) = (210, 310).
    EXPECT_NEAR(uv[0][0].x, 210, 1e-3);
    EXPECT_NEAR(uv[0][0].y, 310, 1e-3);
    EXPECT_NEAR(uv[0][1].x, 220, 1e-3);
    EXPECT_NEAR(uv[0][2].y, 349, 1e-3) << "dy = 49, the last row, is inside";
    // A face without a patch gets (0, 511), column 0 of the last row of the 512-row texture, at
    // every corner.
    EXPECT_EQ(uv[1], std::vector<cv::Point2d>(3, cv::Point2d(0, 511)));
    // Face 2's second corner has dx = -2.5: the whole face falls back and loses its patch.
    EXPECT_EQ(uv[2], std::vector<cv::Point2d>(3, cv::Point2d(0, 511)));
    EXPECT_EQ(mesh.parametrization.faceIndex2patchIndex, (std::vector<size_t>{0, kNoPatch, kNoPatch, 0}));
    // The logged point is vertex 3's position inside the patch: (7.5 - 10, 20 - 10).
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "projected vertex is outside of its texture patch: [-2.5, 10] [50 x 50]"));
    EXPECT_NEAR(uv[3][0].x, 220, 1e-3) << "corner order is kept";

    // The same result on one thread.
    Mesh serial = mesh;
    serial.parametrization.faceIndex2patchIndex = {0, kNoPatch, 0, 0};
    serial.parametrization.uvMapping.clear();
    const int threads = cv::getNumThreads();
    // Forces one thread and restores the old count afterwards, so later tests are not affected.
    cv::setNumThreads(1);
    serial.fillUvMapping();
    cv::setNumThreads(threads);
    EXPECT_EQ(serial.parametrization.uvMapping, uv);

    Mesh wrong = mesh;
    wrong.parametrization.faceIndex2patchIndex.pop_back();
    wrong.parametrization.uvMapping = {{{1, 1}}};
    try {
        wrong.fillUvMapping();
        FAIL() << "a short patch table is refused";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.err, "parametrization.faceIndex2patchIndex.size() == faces.size()");
        EXPECT_EQ(e.func, "fillUvMapping");
    }
    // The failed check leaves the old mapping in place.
    EXPECT_EQ(wrong.parametrization.uvMapping.size(), 1u);

    Mesh empty("");
    empty.fillUvMapping();
    // A mesh with no faces gets an empty mapping without failing.
    EXPECT_TRUE(empty.parametrization.uvMapping.empty());
}

TEST(UvMapping, ImageIndexTableAndMasks) {
    PatchBasedParametrization param;
    param.patches.resize(3);
    param.patches[0].imageIndex = 2;
    param.patches[1].imageIndex = 0;
    param.patches[2].imageIndex = 2;
    const std::string log = captureVerbose([&] { param.fillImageIndex2patchesIndices(); });
    // The table grows to the largest imageIndex plus one, lists patch indices in ascending order
    // and leaves unused images empty; growing it logs a warning.
    EXPECT_EQ(param.imageIndex2patchesIndices, (std::vector<std::vector<size_t>>{{1}, {}, {0, 2}}));
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "Resized imageIndex2patchesIndices!"));
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { param.computePatchesMasks(); }, "Check failed: false"));
}
