/*
 * Checks the geometric measures of a mesh: face normals and planes, vertex normals weighted by
 * area, the normal of one vertex, centre of mass and signed volume, centroids of open surfaces,
 * height, bounding box, mean point, scaling, and barycentric coordinates. Small hand-built point
 * sets and the unit cube give results that can be worked out by hand. Failed assertions are
 * checked by their cv::Exception fields or by the text of the check.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "mesh/mesh.h"
#include "mesh/mesh_measures.h"
#include "mesh_fixtures.h"
#include "test_support.h"

using vantor::Mesh;

namespace {

// Compares each coordinate within the tolerance and labels failures with `what`.
void expectNear(const cv::Point3f& actual, const cv::Point3f& expected, float tolerance, const std::string& what) {
    EXPECT_NEAR(actual.x, expected.x, tolerance) << what;
    EXPECT_NEAR(actual.y, expected.y, tolerance) << what;
    EXPECT_NEAR(actual.z, expected.z, tolerance) << what;
}

// A degenerate face gives a plane whose four coefficients are all NaN.
bool allNaN(const cv::Vec4f& v) { return std::isnan(v[0]) && std::isnan(v[1]) && std::isnan(v[2]) && std::isnan(v[3]); }

}  // namespace

TEST(MeshMeasures, TriangleNormalAndPlane) {
    const std::vector<cv::Point3f> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 2}};
    // Counter-clockwise in the xy plane gives +z. The plane is (a, b, c, d) with d = 0 because the
    // face passes through the origin.
    EXPECT_EQ(vantor::computeFaceNormal(v, {0, 1, 2}), cv::Point3f(0, 0, 1));
    EXPECT_EQ(vantor::face2plane(v, {0, 1, 2}), cv::Vec4f(0, 0, 1, 0));
    EXPECT_EQ(vantor::computeFaceNormal(v, {2, 1, 0}), cv::Point3f(0, 0, -1));
    EXPECT_EQ(vantor::face2plane(v, {2, 1, 0}), cv::Vec4f(0, 0, -1, 0));
    // The plane x = 0 through (0,0,2): normal (1,0,0) or its opposite, d = 0.
    EXPECT_EQ(vantor::face2plane(v, {0, 3, 2}), cv::Vec4f(-1, 0, 0, 0));
    // A face that repeats one vertex has no plane.
    EXPECT_TRUE(allNaN(vantor::face2plane(v, {1, 1, 1})));
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::computeFaceNormal(v, {0, 1}); },
                                            "face.size() == triangleVerticesCount (2 vs. 3)"));
}

TEST(MeshMeasures, VertexNormalsWeightByAreaAndMarkLooseVerticesNaN) {
    // Two triangles sharing the edge 0-1: one in the plane z = 0 (area 1), one in the
    // plane y = 0 (area 0.5).
    const std::vector<cv::Point3f> v = {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {0, 0, -1}, {5, 5, 5}, {0, 9, 0}};
    // The one-entry vector is resized to one normal per vertex.
    std::vector<cv::Point3f> normals(1, cv::Point3f(7, 7, 7));
    // Face (0, 1, 2) has cross product (0, 0, 2), and face (0, 1, 3) has (0, 1, 0), each twice its
    // area. Their sum (0, 1, 2) normalises to the shared normal. The four-index face adds nothing,
    // so vertex 5, found only there, is NaN like the unused vertex 4.
    vantor::computeVerticesNormals(v, {{0, 1, 2}, {0, 1, 3}, {0, 1, 5, 2}}, normals);
    ASSERT_EQ(normals.size(), v.size());
    const cv::Point3f shared = cv::Point3f(0, 1, 2) * static_cast<float>(1 / std::sqrt(5.0));
    expectNear(normals[0], shared, 1e-6f, "shared vertex 0");
    expectNear(normals[1], shared, 1e-6f, "shared vertex 1");
    expectNear(normals[2], cv::Point3f(0, 0, 1), 1e-6f, "vertex of the larger triangle");
    expectNear(normals[3], cv::Point3f(0, 1, 0), 1e-6f, "vertex of the smaller triangle");
    EXPECT_TRUE(std::isnan(normals[4].x));
    EXPECT_TRUE(std::isnan(normals[5].z)) << "a vertex of a quad only";
}

TEST(MeshMeasures, ComputeVertexNormalOfOneVertex) {
    Mesh mesh = mesh_test::makeMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {4, 4, 4}}, {{0, 1, 2}});
    const std::vector<cv::Point3f> faceNormals = {{0, 0, 3}};
    // Face normal (0, 0, 3) comes back normalised as (0, 0, 1).
    EXPECT_EQ(mesh.computeVertexNormal(faceNormals, 1), cv::Point3f(0, 0, 1));
    try {
        // Vertex 3 is in no face, so the assertion on vertex2faces fires.
        mesh.computeVertexNormal(faceNormals, 3);
        FAIL() << "a vertex in no face has no normal";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, cv::Error::StsAssert);
        EXPECT_EQ(e.err, "!vertex2faces[vertexIndex].empty()");
    }
    // An index past the last vertex also throws.
    EXPECT_THROW(mesh.computeVertexNormal(faceNormals, 4), cv::Exception);
}

TEST(MeshMeasures, CubeCentreOfMassAndVolumeWhereverPlaced) {
    for (const cv::Point3f& offset : {cv::Point3f(0, 0, 0), cv::Point3f(10, -20, 3.5f)}) {
        Mesh cube = mesh_test::unitCube(offset);
        cv::Point3f centre;
        float volume = 0;
        vantor::calcCenterOfMass(cube.vertices, cube.faces, centre, &volume);
        expectNear(centre, offset + cv::Point3f(0.5f, 0.5f, 0.5f), 1e-4f, "centre");
        EXPECT_NEAR(volume, 1.0f, 1e-4f);
        // For a closed mesh, getCentroid(false) matches the centre of mass.
        expectNear(cube.getCentroid(false), centre, 1e-6f, "closed mesh centroid");

        // Reversing every face flips the sign of the volume but leaves the centre where it was.
        for (std::vector<size_t>& face : cube.faces) std::swap(face[1], face[2]);
        vantor::calcCenterOfMass(cube.vertices, cube.faces, centre, &volume);
        expectNear(centre, offset + cv::Point3f(0.5f, 0.5f, 0.5f), 1e-4f, "reversed centre");
        EXPECT_NEAR(volume, -1.0f, 1e-4f);
    }

    Mesh withQuad = mesh_test::unitCube();
    // The quad is reported and skipped, so the centre is the cube's own.
    withQuad.faces.push_back({0, 1, 2, 3});
    cv::Point3f centre;
    const std::string log =
        captureVerbose([&] { vantor::calcCenterOfMass(withQuad.vertices, withQuad.faces, centre, nullptr); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "Wrong data structure!"));
    expectNear(centre, cv::Point3f(0.5f, 0.5f, 0.5f), 1e-4f, "quad skipped");
}

TEST(MeshMeasures, CentroidOfOpenSurfaces) {
    // Triangles weighted by |(b - a).(c - a)|: 1 for the first, 2 for the second.
    Mesh open = mesh_test::makeMesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {3, 0, 0}, {2, 2, 0}, {1, 0, 0}},
                                    {{0, 1, 2}, {3, 4, 5}});
    const cv::Point3f first(2.0f / 3, 1.0f / 3, 0);
    const cv::Point3f second(2.0f, 2.0f / 3, 0);
    expectNear(open.getCentroid(false), (first * 1 + second * 2) * (1.0f / 3), 1e-6f, "weighted");
    // The mean of the six vertices is x = 8 / 6 and y = 3 / 6.
    expectNear(open.getCentroid(true), cv::Point3f(8.0f / 6, 0.5f, 0), 1e-6f, "vertex mean");

    // A right angle at the first corner gives zero weight: the vertex mean is used
    // instead of a non-finite point.
    Mesh rightAngle = mesh_test::makeMesh({{0, 0, 0}, {3, 0, 0}, {0, 3, 0}}, {{0, 1, 2}});
    const cv::Point3f centroid = rightAngle.getCentroid(false);
    expectNear(centroid, cv::Point3f(1, 1, 0), 1e-6f, "zero weights");

    // A quad is reported as an error, and the vertex mean (0.5, 0.5, 0) is returned.
    Mesh withQuad = mesh_test::makeMesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2, 3}});
    const std::string log = captureVerbose([&] {
        expectNear(withQuad.getCentroid(false), cv::Point3f(0.5f, 0.5f, 0), 1e-6f, "quad");
    });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "Wrong data structure!"));

    Mesh empty("");
    try {
        // With no vertices, getCentroid fails its assertion whatever the argument.
        empty.getCentroid(true);
        FAIL() << "no vertices, no centroid";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.err, "!vertices.empty()");
        EXPECT_EQ(e.func, "getCentroid");
    }
}

TEST(MeshMeasures, ExtentMeanAndScaling) {
    Mesh mesh = mesh_test::makeMesh({{0, 0, -1}, {1, 2, 3}, {-1, 5, 0}}, {});
    // The height is the spread of the dot products with the given vector, which is not normalised.
    // The z values -1, 3 and 0 times 2 give -2, 6 and 0, so the height is 8.
    EXPECT_EQ(mesh.getHeight(cv::Vec3f(0, 0, 2)), 8.0f);
    Mesh empty("");
    EXPECT_EQ(empty.getHeight(cv::Vec3f(0, 0, 1)), 0.0f);

    cv::Point3f low;
    cv::Point3f high;
    std::vector<cv::Point3f> corners(2);
    // The two-entry corners vector is resized to eight. Corner 1 is (low x, low y, high z), and
    // corner 6 is (high x, high y, low z).
    mesh.computeBoundingBox(&low, &high, &corners);
    EXPECT_EQ(low, cv::Point3f(-1, 0, -1));
    EXPECT_EQ(high, cv::Point3f(1, 5, 3));
    ASSERT_EQ(corners.size(), 8u);
    EXPECT_EQ(corners[1], cv::Point3f(-1, 0, 3));
    EXPECT_EQ(corners[6], cv::Point3f(1, 5, -1));

    const cv::Point3d mean = vantor::meanPoint(mesh.vertices);
    EXPECT_DOUBLE_EQ(mean.x, 0.0);
    EXPECT_DOUBLE_EQ(mean.y, 7.0 / 3);
    EXPECT_DOUBLE_EQ(mean.z, 2.0 / 3);
    EXPECT_EQ(vantor::meanPoint({}), cv::Point3d(0, 0, 0));

    std::vector<cv::Point3f> points = {{0, 0, 0}, {2, 2, 2}};
    const std::vector<cv::Point3f> original = points;
    // A negative factor is logged, and the next check shows the points unchanged.
    std::string log = captureVerbose([&] { vantor::scaleModel(points, -1.0f); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "Wrong scale: -1"));
    // A factor this close to one leaves every coordinate equal.
    vantor::scaleModel(points, 1.0000005f);
    EXPECT_EQ(points, original);
    // Scaling is about the points' mean (1, 1, 1): (0, 0, 0) goes to (-1, -1, -1) and (2, 2, 2) to
    // (3, 3, 3).
    vantor::scaleModel(points, 2.0f);
    EXPECT_EQ(points, (std::vector<cv::Point3f>{{-1, -1, -1}, {3, 3, 3}}));
    // About the pivot (3, 3, 3) with factor 0.5, the point -1 becomes 3 + 0.5 * (-4) = 1, and the
    // pivot stays where it is.
    vantor::scaleModelPivot(points, 0.5f, cv::Point3f(3, 3, 3));
    EXPECT_EQ(points, (std::vector<cv::Point3f>{{1, 1, 1}, {3, 3, 3}}));

    std::vector<cv::Point3f> faceCorners;
    // Cube face 2 is {4, 5, 6}.
    vantor::getFaceVertices(mesh_test::unitCube(), 2, faceCorners);
    EXPECT_EQ(faceCorners, (std::vector<cv::Point3f>{{0, 0, 1}, {1, 0, 1}, {1, 1, 1}}));
}

TEST(MeshMeasures, BarycentricCoordinates) {
    const std::vector<cv::Point3f> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    cv::Point3f corner(1, 0, 0);
    // Each weight belongs to one corner, so the point at corner 1 gets (0, 1, 0).
    expectNear(vantor::findBarycentricCoordinates(v, {0, 1, 2}, corner), cv::Point3f(0, 1, 0), 1e-5f, "corner");
    cv::Point3f centroid(1.0f / 3, 1.0f / 3, 0);
    expectNear(vantor::findBarycentricCoordinates(v, {0, 1, 2}, centroid), cv::Point3f(1.0f / 3, 1.0f / 3, 1.0f / 3),
               1e-5f, "centroid");
    cv::Point3f above(0.25f, 0.25f, 0.05f);
    // A point slightly off the plane is projected onto it first: (0.25, 0.25) gets weights (0.5,
    // 0.25, 0.25).
    expectNear(vantor::findBarycentricCoordinates(v, {0, 1, 2}, above), cv::Point3f(0.5f, 0.25f, 0.25f), 1e-5f,
               "projection");
    cv::Point3f far(0.25f, 0.25f, 0.2f);
    // A point this far from the plane is refused with an exception.
    EXPECT_THROW(vantor::findBarycentricCoordinates(v, {0, 1, 2}, far), cv::Exception);
}
