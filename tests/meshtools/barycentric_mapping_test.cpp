/*
 * Checks barycentric mapping between a face's 3D triangle and its UV triangle (pixel2point,
 * point2pixel, pixel2pixel), and surface helpers: ray-triangle intersection, signed volume,
 * bounding size, arc-length scales along a contour, and moving points along one contour to match
 * another. The mapping tests use one tilted face with a UV triangle in pixels and one face whose
 * UV area is zero. They expect bad input to return NaN, not to throw, with a logged "Wrong system"
 * line only for degenerate triangles.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mesh/mesh.h"
#include "meshtools/barycentric_mapping.h"
#include "meshtools/surface_measures.h"
#include "meshtools_fixtures.h"
#include "test_support.h"

using meshtools_test::Faces;
using Points = std::vector<cv::Point3f>;
using Uv = std::vector<cv::Point2d>;

namespace {

// One tilted 3D triangle with a UV triangle in pixels, and a second face whose UV
// triangle has zero area.
vantor::Mesh texturedMesh() {
    vantor::Mesh mesh("");
    mesh.vertices = {{0, 0, 0}, {2, 0, 1}, {0, 3, 0}, {1, 1, 1}};
    mesh.faces = {{0, 1, 2}, {1, 2, 3}};
    // Face 0's UV edges run 40 pixels along u and 60 along v; face 1's UV corners lie on one line.
    mesh.parametrization.uvMapping = {{{10, 20}, {50, 20}, {10, 80}}, {{0, 0}, {1, 1}, {2, 2}}};
    return mesh;
}

// A failed mapping returns NaN in every coordinate, not just in one.
bool allNaN(const cv::Point3f& p) { return std::isnan(p.x) && std::isnan(p.y) && std::isnan(p.z); }
bool allNaN(const cv::Point2d& p) { return std::isnan(p.x) && std::isnan(p.y); }

}  // namespace

TEST(BarycentricMapping, CornersAndCentroids) {
    const vantor::Mesh mesh = texturedMesh();
    const Uv& uv = mesh.parametrization.uvMapping[0];
    const Points corners = {mesh.vertices[0], mesh.vertices[1], mesh.vertices[2]};
    for (size_t k = 0; k < 3; ++k) {
        const cv::Point3f p = vantor::pixel2point(mesh, 0, uv[k]);
        EXPECT_NEAR(cv::norm(p - corners[k]), 0.0, 1e-5) << k;
        const cv::Point2d q = vantor::point2pixel(mesh, 0, corners[k]);
        EXPECT_NEAR(cv::norm(q - uv[k]), 0.0, 1e-4) << k;
    }
    // The centroid has a weight of one third at each corner, so it maps to the centroid on the
    // other side.
    const cv::Point2d uvCentroid = (uv[0] + uv[1] + uv[2]) / 3.0;
    const cv::Point3f centroid = (corners[0] + corners[1] + corners[2]) / 3.0f;
    EXPECT_NEAR(cv::norm(vantor::pixel2point(mesh, 0, uvCentroid) - centroid), 0.0, 1e-5);
    EXPECT_NEAR(cv::norm(vantor::point2pixel(mesh, 0, centroid) - uvCentroid), 0.0, 1e-4);

    const Uv other = {{0, 0}, {1, 0}, {0, 1}};
    const cv::Point2d mapped = vantor::pixel2pixel(uv, other, uvCentroid);
    EXPECT_NEAR(mapped.x, 1.0 / 3, 1e-6);
    EXPECT_NEAR(mapped.y, 1.0 / 3, 1e-6);
    EXPECT_NEAR(cv::norm(vantor::pixel2pixel(uv, other, uv[2]) - other[2]), 0.0, 1e-6);

    // Outside the triangle the weights extrapolate.
    const cv::Point3f beyond = vantor::pixel2point(mesh, 0, {90, 20});
    EXPECT_NEAR(cv::norm(beyond - cv::Point3f(4, 0, 2)), 0.0, 1e-5);
}

TEST(BarycentricMapping, PointAbovePlaneMapsByProjection) {
    const vantor::Mesh mesh = texturedMesh();
    // Unit normal of face 0 and a point on it (weights 0.25, 0.25).
    const cv::Point3f onFace = mesh.vertices[0] * 0.5f + mesh.vertices[1] * 0.25f + mesh.vertices[2] * 0.25f;
    cv::Point3f normal = (mesh.vertices[1] - mesh.vertices[0]).cross(mesh.vertices[2] - mesh.vertices[0]);
    normal *= 1.0f / static_cast<float>(cv::norm(normal));
    const cv::Point2d expected(10 + 40 * 0.25, 20 + 60 * 0.25);
    // Moving along the unit normal in either direction keeps the pixel, so the point is projected
    // onto the face's plane.
    for (float height : {0.0f, 0.5f, -3.0f}) {
        const cv::Point2d q = vantor::point2pixel(mesh, 0, onFace + normal * height);
        EXPECT_NEAR(cv::norm(q - expected), 0.0, 1e-4) << height;
    }
}

TEST(BarycentricMapping, FailureValues) {
    const vantor::Mesh mesh = texturedMesh();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::string log = meshtools_test::captureVerbose([&] {
        // Face index out of range for faces, or for the UV lists: NaN without a line.
        EXPECT_TRUE(allNaN(vantor::pixel2point(mesh, 2, {0, 0})));
        // This overload gets a UV list with one entry, so face 1 has no UVs.
        EXPECT_TRUE(allNaN(vantor::point2pixel(mesh.vertices, mesh.faces, {mesh.parametrization.uvMapping[0]}, 1,
                                               {0, 0, 0})));
        EXPECT_TRUE(allNaN(vantor::pixel2point(mesh, 0, {nan, 1})));
        EXPECT_TRUE(allNaN(vantor::point2pixel(mesh, 0, {0, 0, std::numeric_limits<float>::quiet_NaN()})));
        EXPECT_TRUE(allNaN(vantor::pixel2pixel({{0, 0}, {1, 0}, {0, 1}}, {{0, 0}, {1, 0}, {0, 1}}, {1, nan})));
    });
    // None of these cases logs "Wrong system".
    EXPECT_EQ(log.find("Wrong system"), std::string::npos) << log;

    // Zero-area source triangles: a "Wrong system: " line and NaN.
    log = meshtools_test::captureVerbose([&] { EXPECT_TRUE(allNaN(vantor::pixel2point(mesh, 1, {1, 1}))); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "Wrong system: ")) << log;
    vantor::Mesh flat = texturedMesh();
    flat.vertices = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};  // face 1 becomes a segment in 3D
    // point2pixel needs a 3D triangle with area; with every vertex on the x axis, face 1 has none.
    log = meshtools_test::captureVerbose([&] { EXPECT_TRUE(allNaN(vantor::point2pixel(flat, 1, {1, 1, 1}))); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "Wrong system: ")) << log;
    // pixel2pixel with a degenerate source logs the same text as a warning, not as an error.
    log = meshtools_test::captureVerbose(
        [&] { EXPECT_TRUE(allNaN(vantor::pixel2pixel({{0, 0}, {1, 1}, {2, 2}}, {{0, 0}, {1, 0}, {0, 1}}, {1, 0}))); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "Wrong system: ")) << log;
    EXPECT_FALSE(vantor_test::hasLogLine(log, 'E', "Wrong system: ")) << log;
}

TEST(SurfaceMeasures, RayIntersectsFace) {
    // Vertex 3 sits 1e-9 from vertex 0, so the face tiny has an edge far shorter than 1e-8.
    const Points v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1e-9f, 0, 0}};
    const std::vector<size_t> ccw = {0, 1, 2}, cw = {0, 2, 1}, tiny = {0, 3, 2};
    struct Case {
        const char* name;
        cv::Point3f origin, direction;
        std::vector<size_t> face;
        bool hit;
        cv::Point3f at;
    };
    // Both windings hit, the direction need not have unit length, only hits at or ahead of the
    // origin count, a point on an edge counts, and an origin inside the face hits at the origin
    // itself.
    const std::vector<Case> cases = {
        {"straight down", {0.25f, 0.25f, 2}, {0, 0, -1}, ccw, true, {0.25f, 0.25f, 0}},
        {"other winding", {0.25f, 0.25f, 2}, {0, 0, -1}, cw, true, {0.25f, 0.25f, 0}},
        {"from below", {0.25f, 0.25f, -2}, {0, 0, 3}, ccw, true, {0.25f, 0.25f, 0}},
        {"hit behind the origin", {0.25f, 0.25f, 2}, {0, 0, 1}, ccw, false, {}},
        {"parallel", {0.25f, 0.25f, 2}, {1, 0, 0}, ccw, false, {}},
        {"outside", {0.75f, 0.75f, 2}, {0, 0, -1}, ccw, false, {}},
        {"on an edge", {0.5f, 0.5f, 1}, {0, 0, -1}, ccw, true, {0.5f, 0.5f, 0}},
        {"origin in the face", {0.2f, 0.2f, 0}, {0, 1, 1}, ccw, true, {0.2f, 0.2f, 0}},
        {"edge below 1e-8", {0, 0.25f, 1}, {0, 0, -1}, tiny, false, {}},
    };
    for (const Case& c : cases) {
        // A sentinel far from any expected hit, so a missed write shows.
        cv::Point3f hit(-9, -9, -9);
        EXPECT_EQ(vantor::rayIntersectsFace(v, c.origin, c.direction, c.face, &hit), c.hit) << c.name;
        if (c.hit) {
            EXPECT_NEAR(cv::norm(hit - c.at), 0.0, 1e-6) << c.name;
        }
        // The overload without a hit pointer must agree.
        EXPECT_EQ(vantor::rayIntersectsFace(v, c.origin, c.direction, c.face), c.hit) << c.name << " without hit point";
    }
}

TEST(SurfaceMeasures, VolumeAndSize) {
    const Points cube = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    // Seen from outside, every face runs counter-clockwise, so the signed volume is +1; swapping
    // two corners of each face flips the sign.
    Faces outward = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                     {3, 7, 6}, {3, 6, 2}, {0, 4, 7}, {0, 7, 3}, {1, 2, 6}, {1, 6, 5}};
    EXPECT_NEAR(vantor::calcVolume(cube, outward), 1.0f, 1e-6);
    Faces inward = outward;
    for (auto& f : inward) std::swap(f[1], f[2]);
    EXPECT_NEAR(vantor::calcVolume(cube, inward), -1.0f, 1e-6);
    EXPECT_EQ(vantor::calcVolume(cube, {}), 0.0f);

    cv::Point3f size(-1, -1, -1);
    // The size is the extent of the axis-aligned bounds, so one point gives zero.
    vantor::findModelSize({{3, -2, 5}}, size);
    EXPECT_EQ(size, cv::Point3f(0, 0, 0));
    // Empty input also writes zeros over the -1 sentinel.
    vantor::findModelSize({}, size);
    EXPECT_EQ(size, cv::Point3f(0, 0, 0));
    // x from -1 to 3, y from -2 to 4 and z from 5 to 6 give (4, 6, 1).
    vantor::findModelSize({{3, -2, 5}, {-1, 0, 5}, {0, 4, 6}}, size);
    EXPECT_EQ(size, cv::Point3f(4, 6, 1));
}

TEST(SurfaceMeasures, ContourScales) {
    const Points line = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {3, 0, 0}};
    // Each scale is the arc length up to that point divided by the contour's total length.
    EXPECT_TRUE(vantor::getScales({}, line).empty());
    EXPECT_EQ(vantor::getScales({2}, line), std::vector<float>{0.0f});
    // Three segments of length 1 out of 3 give 0, 1/3, 2/3 and 1.
    const std::vector<float> s = vantor::getScales({0, 1, 2, 3}, line);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0], 0.0f);
    EXPECT_NEAR(s[1], 1.0 / 3, 1e-7);
    EXPECT_NEAR(s[2], 2.0 / 3, 1e-7);
    EXPECT_EQ(s[3], 1.0f);
    // The total length is 0: the first entry is 0 and the others are 0 / 0, which is NaN.
    const std::vector<float> same = vantor::getScales({3, 4, 3}, line);
    EXPECT_EQ(same[0], 0.0f);
    EXPECT_TRUE(std::isnan(same[1]) && std::isnan(same[2]));
}

TEST(SurfaceMeasures, RefindAlongContour) {
    const std::vector<size_t> indices = {0, 1, 2};
    const Points source = {{0, 0, 0}, {1, 0, 0}, {3, 0, 0}};
    Points target = {{0, 0, 0}, {2, 0, 0}, {3, 0, 0}};
    // Source point 1 lies at 1/3 of its contour's length of 3, so target point 1 moves to 1/3 of
    // the target's length, from (2, 0, 0) to (1, 0, 0); the end points stay.
    vantor::refindAlongContour(indices, source, target);
    EXPECT_NEAR(cv::norm(target[1] - cv::Point3f(1, 0, 0)), 0.0, 1e-6) << "a third of the way, as in the source";
    EXPECT_EQ(target[2], cv::Point3f(3, 0, 0));

    // Identical contours stay; two or fewer indices change nothing.
    Points bent = {{0, 0, 0}, {1, 1, 0}, {2, 0, 0}, {4, 0, 1}};
    const Points bentCopy = bent;
    vantor::refindAlongContour({0, 1, 2, 3}, bentCopy, bent);
    for (size_t i = 0; i < bent.size(); ++i) EXPECT_NEAR(cv::norm(bent[i] - bentCopy[i]), 0.0, 1e-6) << i;
    vantor::refindAlongContour({0, 3}, bentCopy, bent);
    EXPECT_EQ(bent, bentCopy);

    // A target contour of zero length has no segment to place a point in.
    Points collapsed = {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
    // All target points coincide, so the target contour has zero length.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::refindAlongContour(indices, source, collapsed); },
                                            "Check failed: flag "));
}
