/*
 * Tests placing meshes in space: project3d with a PoseRT, projectToMeshlabSystem, the canonic
 * poses built from directions or planes, and textureBackgroundSphere. Expected positions come from
 * applying project3dPoints to the vertices from before the call, so each test checks that the mesh
 * moved by exactly the pose the function returned, and known rotations are also checked with
 * hand-worked values. Floats are compared within expectNear tolerances.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "geometry/rigid_transform.h"
#include "mesh/background_sphere.h"
#include "mesh/mesh.h"
#include "mesh_fixtures.h"
#include "test_support.h"

using vantor::Mesh;
using Points = std::vector<cv::Point3f>;

namespace {

// Compares component by component and labels any failure with what.
void expectNear(const cv::Point3f& a, const cv::Point3f& b, float tolerance, const std::string& what = "") {
    EXPECT_NEAR(a.x, b.x, tolerance) << what;
    EXPECT_NEAR(a.y, b.y, tolerance) << what;
    EXPECT_NEAR(a.z, b.z, tolerance) << what;
}

// ASSERT_EQ returns from this helper on a size mismatch, so the loop never indexes past the
// shorter vector.
void expectNear(const Points& a, const Points& b, float tolerance) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) expectNear(a[i], b[i], tolerance, "point " + std::to_string(i));
}

// Applies a pose to a single point.
cv::Point3f apply(const PoseRT& pose, const cv::Point3f& p) {
    cv::Point3f out;
    project3dPoints(p, pose, out);
    return out;
}

// An open mesh with normals, UVs and a blendshape.
Mesh placedMesh() {
    Mesh mesh = mesh_test::makeMesh({{1, 2, 3}, {3, 2, 3}, {1, 5, 3}, {2, 2, 7}}, {{0, 1, 2}, {0, 3, 1}});
    mesh.verticesNormals = {{0, 0, 1}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
    mesh.parametrization.uvMapping = {{{1, 1}, {2, 2}, {3, 3}}, {{4, 4}, {5, 5}, {6, 6}}};
    mesh.blendshapes["b"] = Points(4, cv::Point3f(1, 0, 0));
    return mesh;
}

}  // namespace

TEST(MeshPlacement, Project3dMovesVerticesAndTurnsNormalsOnly) {
    const Mesh mesh = placedMesh();
    Mesh out("");
    // A default pose changes neither vertices nor normals.
    mesh.project3d(PoseRT(), out);
    EXPECT_EQ(out.vertices, mesh.vertices);
    EXPECT_EQ(out.verticesNormals, mesh.verticesNormals);

    PoseRT shift;
    shift.setTvec(1, -2, 0.5);
    mesh.project3d(shift, out);
    // Translation (1,-2,0.5) takes (1,2,3) to (2,0,3.5); normals, blendshapes and UVs are left as
    // they were.
    EXPECT_EQ(out.vertices[0], cv::Point3f(2, 0, 3.5f));
    EXPECT_EQ(out.verticesNormals, mesh.verticesNormals);
    EXPECT_EQ(out.blendshapes, mesh.blendshapes);
    EXPECT_EQ(out.parametrization.uvMapping, mesh.parametrization.uvMapping);

    PoseRT turn;
    // A quarter turn about z maps (x,y,z) to (-y,x,z), so vertex 1, (3,2,3), becomes (-2,3,3), and
    // the shift makes it (-2,3,13).
    turn.setRvec(0, 0, CV_PI / 2);
    turn.setTvec(0, 0, 10);
    Mesh inPlace = mesh;
    inPlace.verticesNormals.clear();
    // The in-place overload leaves an empty normal list empty.
    inPlace.project3d(turn);
    expectNear(inPlace.vertices[1], cv::Point3f(-2, 3, 13), 1e-5f);
    EXPECT_TRUE(inPlace.verticesNormals.empty());
    mesh.project3d(turn, out);
    // Normal 2, (1,0,0), turns to (0,1,0) with no translation added.
    expectNear(out.verticesNormals[2], cv::Point3f(0, 1, 0), 1e-6f, "normals are rotated, not moved");
}

TEST(MeshPlacement, ProjectToMeshlabSystemReturnsThePoseItApplied) {
    for (DeviceOrientation orientation : {DEVICE_ORIENTATION_PORTRAIT, DEVICE_ORIENTATION_LANDSCAPE_LEFT}) {
        Mesh mesh = placedMesh();
        const Points before = mesh.vertices;
        const cv::Point3f centroid = mesh.getCentroid(false);
        // The plane x = 1 holds vertices 0 and 2.
        cv::Vec4f plane(1, 0, 0, -1);
        PoseRT pose;
        // After the call, vertices 0 and 2 still satisfy the plane passed by pointer, so the plane
        // is given in the new frame, and the applied pose is reported through the last argument.
        mesh.projectToMeshlabSystem(orientation, &plane, &pose);

        expectNear(apply(pose, centroid), cv::Point3f(0, 0, 0), 1e-5f, "centroid at the origin");
        expectNear(mesh.getCentroid(false), cv::Point3f(0, 0, 0), 1e-5f, "new centroid");
        Points moved;
        project3dPoints(before, pose, moved);
        expectNear(moved, mesh.vertices, 1e-5f);
        for (size_t v : {0, 2}) {
            const cv::Point3f& p = mesh.vertices[v];
            EXPECT_NEAR(plane[0] * p.x + plane[1] * p.y + plane[2] * p.z + plane[3], 0.0f, 1e-5f) << v;
        }
        // Blendshapes are not moved with the vertices.
        EXPECT_EQ(mesh.blendshapes["b"][0], cv::Point3f(1, 0, 0));
    }
}

TEST(MeshPlacement, CanonicPoseTurnsOneDirectionOntoAnother) {
    const Mesh mesh = mesh_test::makeMesh({{0, 2, 3}, {2, 2, 3}, {1, 1, 3}, {1, 3, 3}}, {});
    // The mean of the four vertices is (1,2,3); the z direction is turned onto y, so (1,2,4),
    // which is mean + (0,0,1), lands on (0,1,0) through a rotation of -pi/2 about x.
    const PoseRT quarter = mesh.getCanonicPose(cv::Point3d(0, 0, 5), cv::Point3d(0, 1, 0));
    expectNear(apply(quarter, cv::Point3f(1, 2, 3)), cv::Point3f(0, 0, 0), 1e-6f, "mean to origin");
    expectNear(apply(quarter, cv::Point3f(1, 2, 4)), cv::Point3f(0, 1, 0), 1e-6f, "z onto y");
    EXPECT_NEAR(quarter.getRvec().at<double>(0), -CV_PI / 2, 1e-12);

    // Parallel and opposite directions: no rotation, and a half turn.
    const PoseRT same = mesh.getCanonicPose(cv::Point3d(0, 2, 0), cv::Point3d(0, 1, 0));
    EXPECT_LT(cv::norm(same.getRvec()), 1e-12);
    expectNear(apply(same, cv::Point3f(1, 3, 3)), cv::Point3f(0, 1, 0), 1e-6f, "parallel");
    // Opposite directions need a half turn: (1,1,3) lies at mean + (0,-1,0) and lands on (0,1,0).
    const PoseRT opposite = mesh.getCanonicPose(cv::Point3d(0, -1, 0), cv::Point3d(0, 1, 0));
    EXPECT_NEAR(cv::norm(opposite.getRvec()), CV_PI, 1e-9);
    expectNear(apply(opposite, cv::Point3f(1, 1, 3)), cv::Point3f(0, 1, 0), 1e-6f, "opposite");
    expectNear(apply(opposite, cv::Point3f(1, 2, 3)), cv::Point3f(0, 0, 0), 1e-6f, "opposite keeps the mean");

    // A direction of length 1e-7 counts as zero and throws cv::Exception carrying the failed check
    // text.
    try {
        mesh.getCanonicPose(cv::Point3d(0, 0, 1e-7), cv::Point3d(0, 1, 0));
        FAIL() << "a zero direction has no orientation";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.err, "norm(currentVerticalDirection) > eps");
    }

    Mesh moving = mesh;
    // projectToCanonicPose moves the mesh and returns the pose it applied.
    const PoseRT applied = moving.projectToCanonicPose(cv::Point3d(0, 0, 1), cv::Point3d(1, 0, 0));
    Points expected;
    project3dPoints(mesh.vertices, applied, expected);
    expectNear(moving.vertices, expected, 1e-6f);
}

TEST(MeshPlacement, CanonicPoseFromPlanes) {
    // Vertices 0 to 2 lie on z = 1.
    Mesh mesh = mesh_test::makeMesh({{0, 0, 1}, {4, 0, 1}, {0, 2, 1}, {1, 1, 5}}, {});
    const Points before = mesh.vertices;
    PoseRT pose;
    const std::string log = captureVerbose(
        [&] { pose = mesh.projectToCanonicPose(cv::Vec4f(0, 0, 1, -1), cv::Vec4f(0, 1, 0, 0)); });
    EXPECT_FALSE(vantor_test::hasLogLine(log, 'E', "Invalid transform to canonic plane"));
    for (size_t v = 0; v < 3; ++v) EXPECT_NEAR(mesh.vertices[v].y, 0.0f, 1e-5f) << v;
    Points expected;
    project3dPoints(before, pose, expected);
    expectNear(mesh.vertices, expected, 1e-5f);

    // Planes whose normals are already parallel.
    Mesh flat = mesh_test::makeMesh({{0, 0, 1}, {4, 0, 1}, {0, 2, 1}}, {});
    flat.projectToCanonicPose(cv::Vec4f(0, 0, 1, -1), cv::Vec4f(0, 0, 1, 2));
    // The plane z = 1 is carried onto z + 2 = 0, so every point ends at z = -2.
    for (const cv::Point3f& p : flat.vertices) EXPECT_NEAR(p.z, -2.0f, 1e-5f);
}

TEST(MeshPlacement, BackgroundSphereTexture) {
    cv::Mat image(200, 400, CV_8UC3);
    cv::randu(image, 0, 255);
    // Vertices lie on the unit sphere, and two lie just below and just above y = 0 near (-1,0,0),
    // on either side of the seam.
    Mesh sphere = mesh_test::makeMesh(
        {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, -1}, {-1, -0.01f, 0}, {-1, 0.01f, 0}, {0, -1, 0}},
        {{0, 1, 2}, {0, 1, 3}, {4, 5, 2}, {0, 6, 2}});
    sphere.verticesNormals = Points(7, cv::Point3f(0, 0, 1));
    sphere.parametrization.uvMapping = {{{9, 9}}};
    Mesh copy = sphere;
    copy.parametrization.texture = cv::Mat(200, 500, CV_8UC3, cv::Scalar::all(3));
    // cv::Mat assignment shares pixel data, so the sphere starts with copy's buffer; the later
    // check on copy shows the function gives the sphere new pixels instead of writing into the
    // shared ones.
    sphere.parametrization.texture = copy.parametrization.texture;

    // Besides texture and UVs, the call rotates vertices and normals, as the final checks show.
    vantor::textureBackgroundSphere(image, sphere);

    const cv::Mat& texture = sphere.parametrization.texture;
    ASSERT_EQ(texture.size(), cv::Size(500, 200));
    EXPECT_EQ(cv::norm(texture(cv::Rect(0, 0, 400, 200)), image, cv::NORM_INF), 0);
    // Columns 400 to 499 repeat the image's first 100 columns.
    EXPECT_EQ(cv::norm(texture(cv::Rect(400, 0, 100, 200)), image(cv::Rect(0, 0, 100, 200)), cv::NORM_INF), 0);
    EXPECT_EQ(copy.parametrization.texture.at<cv::Vec3b>(0, 0), cv::Vec3b(3, 3, 3)) << "a copy keeps its pixels";

    const auto& uv = sphere.parametrization.uvMapping;
    // The single stub triple is replaced by one UV triple per face.
    ASSERT_EQ(uv.size(), 4u);
    for (const auto& face : uv) EXPECT_EQ(face.size(), 3u);
    EXPECT_NEAR(uv[0][0].x, 250, 1e-9);  // (1, 0, 0)
    EXPECT_NEAR(uv[0][0].y, 100, 1e-9);
    EXPECT_NEAR(uv[0][1].x, 350, 1e-4);  // (0, 1, 0)
    EXPECT_NEAR(uv[0][2].y, 0, 1e-9);    // (0, 0, 1)
    EXPECT_NEAR(uv[1][2].y, 200, 1e-9);  // (0, 0, -1)
    // Across the seam: azimuths near -pi and pi both end near 450.
    EXPECT_NEAR(uv[2][0].x, 450, 1.0);
    EXPECT_NEAR(uv[2][1].x, 450, 1.0);
    // Between azimuth -pi/2 and 0: left alone.
    EXPECT_NEAR(uv[3][1].x, 150, 1e-4);

    expectNear(sphere.vertices[2], cv::Point3f(0, 1, 0), 1e-6f, "the pole points along +y");
    expectNear(sphere.verticesNormals[0], cv::Point3f(0, 1, 0), 1e-6f, "normals turn too");
}
