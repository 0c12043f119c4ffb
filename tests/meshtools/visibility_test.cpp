#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/pose_rt.h"
#include "geometry/pinhole_camera.h"
#include "geometry/pose.h"
#include "mesh/mesh.h"
#include "mesh/mesh_measures.h"
#include "meshtools/mesh_rendering.h"
#include "meshtools/orthogonal_visibility.h"
#include "meshtools_fixtures.h"
#include "test_support.h"

namespace {

using Faces = std::vector<std::vector<size_t>>;

PinholeCamera camera128() {
    const cv::Mat K = (cv::Mat_<double>(3, 3) << 100, 0, 64, 0, 100, 48, 0, 0, 1);
    return PinholeCamera(K, cv::Mat(), PoseRT(), cv::Size(128, 96));
}

// A grid of cols x rows squares (two triangles each) in the plane z, centred on the
// optical axis; face normals point towards the camera (-z), so the normal tests
// below are switched off with thresholds of -2.
void addGrid(vantor::Mesh& mesh, float z, float halfWidth, float halfHeight, size_t cols, size_t rows) {
    const size_t base = mesh.vertices.size();
    for (size_t r = 0; r <= rows; ++r)
        for (size_t c = 0; c <= cols; ++c)
            mesh.vertices.emplace_back(-halfWidth + 2 * halfWidth * c / cols, -halfHeight + 2 * halfHeight * r / rows, z);
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c) {
            const size_t i = base + r * (cols + 1) + c;
            mesh.faces.push_back({i, i + cols + 2, i + 1});
            mesh.faces.push_back({i, i + cols + 1, i + cols + 2});
        }
}

struct View {
    cv::Rect rect;
    cv::Mat mask, faces, depth;
};

View render(const vantor::Mesh& mesh, const PinholeCamera& camera) {
    View v;
    vantor::renderMesh(mesh, camera, PoseRT(), v.rect, &v.mask, &v.faces, &v.depth);
    return v;
}

// A 6 x 4 grid at z = 3 (faces 0 ... 47) behind a 2 x 2 occluder at z = 2 (faces 48 ...
// 55) that hides the grid's middle.
vantor::Mesh occludedScene() {
    vantor::Mesh mesh("");
    addGrid(mesh, 3.f, 1.5f, 1.f, 6, 4);
    addGrid(mesh, 2.f, 0.25f, 0.34f, 2, 2);
    vantor::computeVerticesNormals(mesh.vertices, mesh.faces, mesh.verticesNormals);
    return mesh;
}

}  // namespace

TEST(ComputeVisibility, OccludedFacesAndTheDepthEdgeFilter) {
    const PinholeCamera camera = camera128();
    const vantor::Mesh mesh = occludedScene();
    const View v = render(mesh, camera);
    ASSERT_EQ(cv::countNonZero(v.mask), 6600);
    const Pose pose{PoseRT()};
    std::vector<unsigned char> visible, keepBorder;
    vantor::computeVisibility(mesh, camera, pose, v.faces, v.mask, v.depth, v.rect, visible, keepBorder, -2.f,
                              -2.f, 0.1f, 0.5f, false, 0.f, 0);
    ASSERT_EQ(visible.size(), mesh.faces.size());
    // Grid cells 2 and 3 of rows 1 and 2 (x in [-0.5, 0.5], y in [-0.5, 0.5]) lie
    // wholly behind the occluder's shadow (|x| < 0.375, |y| < 0.51 at z = 3) for the
    // most part; the outer columns are free.
    for (size_t row = 0; row < 4; ++row)
        for (size_t col = 0; col < 6; ++col)
            for (size_t k = 0; k < 2; ++k) {
                const size_t f = 2 * (row * 6 + col) + k;
                if (col == 0 || col == 5 || row == 0 || row == 3) {
                    EXPECT_EQ(visible[f], 255) << f;
                }
            }
    for (size_t f : {2 * (1 * 6 + 2) + 0, 2 * (1 * 6 + 3) + 1, 2 * (2 * 6 + 2) + 0, 2 * (2 * 6 + 3) + 1})
        EXPECT_EQ(visible[f], 0) << f;
    for (size_t f = 48; f < 56; ++f) EXPECT_EQ(visible[f], 255) << f;
    EXPECT_EQ(keepBorder, visible);

    // Without a depth tolerance only pixels showing the face itself count: the same
    // outcome here. A mask that covers nothing scores nothing.
    std::vector<unsigned char> strict, strictBorder;
    vantor::computeVisibility(mesh, camera, pose, v.faces, v.mask, v.depth, v.rect, strict, strictBorder, -2.f,
                              -2.f, 0.f, 0.5f, false, 0.f, 0);
    EXPECT_EQ(strict, visible);
    std::vector<unsigned char> masked, maskedBorder;
    vantor::computeVisibility(mesh, camera, pose, v.faces, v.mask, v.depth, v.rect, masked, maskedBorder, -2.f,
                              -2.f, 0.1f, 0.5f, false, 0.f, 0, cv::Mat::zeros(camera.imageSize, CV_8UC1));
    EXPECT_EQ(masked, std::vector<unsigned char>(mesh.faces.size(), 0));
    EXPECT_EQ(cv::countNonZero(v.mask), 6600) << "the caller's mask is left unchanged";

    // The occluder's faces all touch its silhouette, a depth jump of 1.
    std::vector<unsigned char> filtered, filteredBorder;
    vantor::computeVisibility(mesh, camera, pose, v.faces, v.mask, v.depth, v.rect, filtered, filteredBorder, -2.f,
                              -2.f, 0.1f, 0.5f, true, 0.5f, 0);
    for (size_t f = 48; f < 56; ++f) EXPECT_EQ(filtered[f], 0) << f;
    EXPECT_EQ(filtered[0], 255);
    EXPECT_EQ(filteredBorder, visible);

    const std::string log = meshtools_test::captureVerbose([&] {
        std::vector<unsigned char> a, b;
        vantor::computeVisibility(mesh, camera, pose, v.faces, v.mask, cv::Mat(), v.rect, a, b, -2.f, -2.f, 0.f,
                                  0.f, true, 0.5f, 0);
    });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "cannot filter border faces without rendered depth")) << log;
}

TEST(ComputeVisibility, BorderDistanceAndNormalTests) {
    const PinholeCamera camera = camera128();
    const Pose pose{PoseRT()};
    struct Case {
        cv::Point3f corner;      // replaces the first vertex
        float normalLength;      // of every mesh normal
        float minNormalZ;
        unsigned char expected;  // visibleFaces and visibleFacesKeepBorder of the one face
    };
    // Corner x = 4.0 in pixels at z = 2 is (4 - 64) / 50; 4.5 lies inside.
    const Case cases[] = {
        {{-1.2f, -0.2f, 2.f}, 1.f, -2.f, 0},    // x = 4.0: on the border margin
        {{-1.19f, -0.2f, 2.f}, 1.f, -2.f, 255}, // x = 4.5
        {{0.f, -0.01f, 0.05f}, 1.f, -2.f, 0},   // nearer than 0.1
        {{0.f, -0.2f, 2.f}, 1.f, 0.5f, 0},      // normal z -1 below the threshold
        {{0.f, -0.2f, 2.f}, 1.01f, 0.5f, 255},  // a normal that is not unit is ignored
    };
    for (const Case& c : cases) {
        vantor::Mesh mesh("");
        mesh.vertices = {c.corner, {0.2f, 0.2f, 2.f}, {-0.2f, 0.2f, 2.f}};
        mesh.faces = {{0, 1, 2}};
        mesh.verticesNormals.assign(3, cv::Point3f(0, 0, -c.normalLength));
        const View v = render(mesh, camera);
        std::vector<unsigned char> visible, keepBorder;
        vantor::computeVisibility(mesh, camera, pose, v.faces, v.mask, v.depth, v.rect, visible, keepBorder,
                                  c.minNormalZ, c.minNormalZ, 0.1f, 0.5f, false, 0.f, 0);
        EXPECT_EQ(visible, std::vector<unsigned char>{c.expected}) << c.corner;
        EXPECT_EQ(keepBorder, std::vector<unsigned char>{c.expected}) << c.corner;
    }
    // Entries the caller lowered stay lowered; an empty view gives zeros.
    vantor::Mesh mesh = occludedScene();
    const View v = render(mesh, camera);
    std::vector<unsigned char> visible(mesh.faces.size(), 255), keepBorder;
    visible[0] = 0;
    vantor::computeVisibility(mesh, camera, pose, v.faces, v.mask, v.depth, v.rect, visible, keepBorder, -2.f, -2.f,
                              0.1f, 0.f, false, 0.f, 0);
    EXPECT_EQ(visible[0], 0);
    EXPECT_EQ(keepBorder[0], 0);
    EXPECT_EQ(visible[1], 255);
    std::vector<unsigned char> none, noneBorder;
    vantor::computeVisibility(mesh, camera, pose, v.faces, v.mask, v.depth, cv::Rect(0, 0, 0, 5), none, noneBorder,
                              -2.f, -2.f, 0.1f, 0.f, false, 0.f, 0);
    EXPECT_EQ(none, std::vector<unsigned char>(mesh.faces.size(), 0));
    EXPECT_EQ(noneBorder, none);
}

// ---------------------------------------------------------------------------------------

namespace {

// Orthographic view along +z: a triangle is front-facing when its corners run
// clockwise in x, y (normal z < 0).
std::vector<size_t> runOrthogonal(const std::vector<cv::Point3f>& vertices, const Faces& faces,
                                  std::vector<bool>* culled = nullptr) {
    std::vector<size_t> counts(faces.size(), 0);
    vantor::computeOrthogonalVisibility(vertices, faces, counts, culled);
    return counts;
}

}  // namespace

TEST(OrthogonalVisibility, CullingAndOcclusion) {
    struct Case {
        const char* name;
        std::vector<cv::Point3f> vertices;
        Faces faces;
        std::vector<size_t> expected;
    };
    const Case cases[] = {
        {"front-facing", {{0, 0, 1}, {0, 1, 1}, {1, 0, 1}}, {{0, 1, 2}}, {1}},
        {"back-facing", {{0, 0, 1}, {0, 1, 1}, {1, 0, 1}}, {{0, 2, 1}}, {0}},
        {"apart", {{0, 0, 1}, {0, 1, 1}, {1, 0, 1}, {5, 0, 9}, {5, 1, 9}, {6, 0, 9}}, {{0, 1, 2}, {3, 4, 5}}, {1, 1}},
        {"nearer hides farther",
         {{0, 0, 1}, {0, 1, 1}, {1, 0, 1}, {0.2f, 0.1f, 2}, {0.2f, 0.6f, 2}, {0.7f, 0.1f, 2}},
         {{0, 1, 2}, {3, 4, 5}},
         {1, 0}},
        {"farther listed first",
         {{0.2f, 0.1f, 2}, {0.2f, 0.6f, 2}, {0.7f, 0.1f, 2}, {0, 0, 1}, {0, 1, 1}, {1, 0, 1}},
         {{0, 1, 2}, {3, 4, 5}},
         {0, 1}},
        {"crossing planes",
         {{0, 0, 1}, {0, 1, 1}, {1, 0, 3}, {0, 0, 3}, {0, 1, 3}, {1, 0, 1}},
         {{0, 1, 2}, {3, 4, 5}},
         {0, 0}},
        {"shared edge", {{0, 0, 1}, {0, 1, 1}, {1, 0, 1}, {1, 1, 5}}, {{0, 1, 2}, {1, 3, 2}}, {1, 1}},
        {"shared interior vertex, overlapping",
         {{0, 0, 1}, {0, 1, 1}, {1, 0, 1}, {0.2f, 0.9f, 3}, {0.9f, 0.2f, 3}},
         {{0, 1, 2}, {0, 3, 4}},
         {1, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(runOrthogonal(c.vertices, c.faces), c.expected) << c.name;
}

TEST(OrthogonalVisibility, SilhouetteVerticesAndCulledFlags) {
    // Two front faces meet at vertex 0, which also belongs to a back-facing face, so it
    // is a silhouette vertex and the pair is tested. Touching only at it hides nothing.
    std::vector<cv::Point3f> vertices = {{0, 0, 1},  {0, 1, 1},  {1, 0, 1}, {-1, 0, 2},
                                         {0, -1, 2}, {-1, -1, 5}, {0.5f, 0.5f, 2}, {0.2f, 0.8f, 3}};
    Faces faces = {{0, 1, 2}, {0, 4, 3}, {0, 3, 4}};
    EXPECT_EQ(runOrthogonal(vertices, faces), (std::vector<size_t>{1, 1, 0}));
    // Pointing into the first face's angle at the shared vertex, the farther one is hidden.
    faces[1] = {0, 7, 6};
    std::vector<size_t> counts = runOrthogonal(vertices, faces);
    EXPECT_EQ(counts[0], 1);
    EXPECT_EQ(counts[1], 0);

    // All three corners flagged culls a face whatever its orientation; two do not.
    std::vector<cv::Point3f> single = {{0, 0, 1}, {0, 1, 1}, {1, 0, 1}};
    std::vector<bool> flags = {true, true, true};
    EXPECT_EQ(runOrthogonal(single, {{0, 1, 2}}, &flags), std::vector<size_t>{0});
    flags = {true, false, true};
    EXPECT_EQ(runOrthogonal(single, {{0, 1, 2}}, &flags), std::vector<size_t>{1});

    // Counters accumulate across calls; the culled face's counter stays.
    std::vector<size_t> accumulated = {5, 7};
    vantor::computeOrthogonalVisibility(single, {{0, 1, 2}, {0, 2, 1}}, accumulated, nullptr);
    EXPECT_EQ(accumulated, (std::vector<size_t>{6, 7}));

    std::vector<size_t> wrong(3, 0);
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::computeOrthogonalVisibility(single, {{0, 1, 2}}, wrong, nullptr); },
        "Check failed: visibilityAccumulator.size() == faces.size() (3 vs. 1)"));
    std::vector<bool> shortFlags = {true};
    std::vector<size_t> one(1, 0);
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::computeOrthogonalVisibility(single, {{0, 1, 2}}, one, &shortFlags); },
        "Check failed: alreadyCulledVertices->size() == vertices_camera.size() (1 vs. 3)"));
}

TEST(OrthogonalVisibility, OcclusionCodesAndIntervalContainer) {
    const std::vector<cv::Point2d> t = {{0, 0}, {0, 1}, {1, 0}}, s = {{0.2, 0.1}, {0.2, 0.6}, {0.7, 0.1}};
    const cv::Vec4f nearPlane(0, 0, -1, 1), farPlane(0, 0, -1, 2);  // z = 1 and z = 2
    EXPECT_EQ(vantor::checkTrianglesOcclusionByPlanes(t, nearPlane, s, farPlane, nullptr), 0);
    EXPECT_EQ(vantor::checkTrianglesOcclusionByPlanes(t, farPlane, s, nearPlane, nullptr), 1);
    EXPECT_EQ(vantor::checkTrianglesOcclusionByPlanes(t, cv::Vec4f(1, 0, 0, 0), s, farPlane, nullptr), 2);

    vantor::UVBoundingBox a({{0, 0}, {1, 2}, {2, 1}}, 0), b({{0, 1.5}, {1, 3}, {2, 3}}, 1),
        c({{0, 2}, {1, 3}, {2, 4}}, 2);
    vantor::VLineSegment sa(&a), sb(&b), sc(&c);
    EXPECT_EQ(sa.length, 2);
    vantor::IntervalContainerNaive container;
    std::vector<vantor::VLineSegment*> found;
    container.findIntersections(&sa, found);
    EXPECT_TRUE(found.empty());
    container.insertInterval(&sa);
    container.insertInterval(&sc);
    container.findIntersections(&sb, found);
    EXPECT_EQ(found, (std::vector<vantor::VLineSegment*>{&sa, &sc}));
    found.clear();
    // [0, 2] and [2, 4] only touch.
    EXPECT_TRUE(container.deleteInterval(&sa));
    EXPECT_FALSE(container.deleteInterval(&sa));
    container.insertInterval(&sa);
    container.deleteInterval(&sc);
    container.findIntersections(&sc, found);
    EXPECT_TRUE(found.empty());
}
