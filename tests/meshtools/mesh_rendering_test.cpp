/*
 * Tests renderMesh, which rasterises a textured mesh seen through a pinhole camera and pose. It
 * returns the covered pixel rectangle and, on request, a mask, per-pixel face index, depth and
 * colour image, each the size of that rectangle. The tests cover projected bounds, background
 * values, depth ordering and ties, independence from winding, skipping of degenerate or
 * behind-camera faces, clipping to the image with untouched outputs when nothing is visible, and
 * the precondition checks, including which of them depend on the colour output being requested.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "geometry/pinhole_camera.h"
#include "core/pose_rt.h"
#include "mesh/mesh.h"
#include "meshtools/mesh_rendering.h"
#include "meshtools_fixtures.h"
#include "test_support.h"

namespace {

// 64 x 48 pixels, focal length 50, principal point at the image centre.
PinholeCamera testCamera(cv::Size size = cv::Size(64, 48)) {
    // fx = fy = 50 with the principal point at (w/2, h/2); no distortion coefficients and an
    // identity pose.
    const cv::Mat K = (cv::Mat_<double>(3, 3) << 50, 0, size.width / 2.0, 0, 50, size.height / 2.0, 0, 0, 1);
    return PinholeCamera(K, cv::Mat(), PoseRT(), size);
}

// A square of side 2 facing the camera at depth z, two triangles, with UVs covering a
// 64 x 64 texture whose left half is (10, 20, 30) and right half (200, 150, 100).
vantor::Mesh texturedPlane(float z, float halfWidth = 1.f, float halfHeight = 0.625f) {
    // Corners run (-,-), (+,-), (+,+), (-,+); negative y projects towards the top image rows.
    vantor::Mesh mesh("");
    mesh.vertices = {{-halfWidth, -halfHeight, z}, {halfWidth, -halfHeight, z}, {halfWidth, halfHeight, z},
                     {-halfWidth, halfHeight, z}};
    mesh.faces = {{0, 1, 2}, {0, 2, 3}};
    // UVs are in texel units and span the whole 64 by 64 texture, split along the same diagonal as
    // the faces.
    mesh.parametrization.uvMapping = {{{0, 0}, {64, 0}, {64, 64}}, {{0, 0}, {64, 64}, {0, 64}}};
    cv::Mat texture(64, 64, CV_8UC3, cv::Scalar(10, 20, 30));
    // Columns 32 to 63 form the right half.
    texture(cv::Rect(32, 0, 32, 64)).setTo(cv::Scalar(200, 150, 100));
    mesh.parametrization.texture = texture;
    return mesh;
}

// One render's outputs; each matrix covers only rect, not the full image.
struct Rendered {
    cv::Rect rect;
    cv::Mat mask, faces, depth, image;
};

// Requests all four optional outputs.
Rendered renderAll(const vantor::Mesh& mesh, const PinholeCamera& camera, const PoseRT& pose = PoseRT()) {
    Rendered r;
    vantor::renderMesh(mesh, camera, pose, r.rect, &r.mask, &r.faces, &r.depth, &r.image);
    return r;
}

// Float matrices are compared element by element with NaN equal to NaN, because the background
// depth is NaN; other types must match exactly.
bool sameMats(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    if (a.depth() == CV_32F) {
        for (int r = 0; r < a.rows; ++r)
            for (int c = 0; c < a.cols; ++c) {
                const float x = a.at<float>(r, c), y = b.at<float>(r, c);
                if (!(x == y || (std::isnan(x) && std::isnan(y)))) return false;
            }
        return true;
    }
    return cv::norm(a, b, cv::NORM_INF) == 0;
}

}  // namespace

TEST(RenderMesh, PlaneGivesItsDepthEverywhereAndTextureColours) {
    const vantor::Mesh mesh = texturedPlane(2.f);
    const Rendered r = renderAll(mesh, testCamera());
    // x in [-1, 1] at z = 2 projects to 32 -+ 25, y in [-0.625, 0.625] to 24 -+ 15.625.
    EXPECT_EQ(r.rect, cv::Rect(7, 8, 50, 32));
    // The square covers the whole rectangle, so every pixel below is foreground.
    ASSERT_EQ(r.mask.size(), r.rect.size());
    EXPECT_EQ(r.mask.type(), CV_8UC1);
    EXPECT_EQ(r.faces.type(), CV_32SC1);
    EXPECT_EQ(r.depth.type(), CV_32FC1);
    EXPECT_EQ(r.image.type(), CV_8UC3);
    for (int y = 0; y < r.rect.height; ++y) {
        for (int x = 0; x < r.rect.width; ++x) {
            ASSERT_EQ(r.mask.at<uchar>(y, x), 255) << x << "," << y;
            ASSERT_NEAR(r.depth.at<float>(y, x), 2.f, 1e-5) << x << "," << y;
            const int face = r.faces.at<int>(y, x);
            ASSERT_TRUE(face == 0 || face == 1);
        }
    }
    // Far from the texture's seam the colour is the texel's own.
    EXPECT_EQ(r.image.at<cv::Vec3b>(15, 5), cv::Vec3b(10, 20, 30));
    // Rect column 5 is image x 12, plane x = -0.8 and texel u of about 6, on the left; column 44
    // is image x 51, x = 0.76 and u of about 56, on the right.
    EXPECT_EQ(r.image.at<cv::Vec3b>(15, 44), cv::Vec3b(200, 150, 100));
    // Upper-right pixels belong to face 0 (corners 0, 1, 2), lower-left ones to face 1.
    EXPECT_EQ(r.faces.at<int>(2, 47), 0);
    EXPECT_EQ(r.faces.at<int>(27, 2), 1);
}

TEST(RenderMesh, BackgroundValuesAndUnusedVertexWidensTheRectangle) {
    // The face square is 0.75 wide and projects to x 22.6 to 41.4 and y 14.6 to 33.4.
    vantor::Mesh mesh = texturedPlane(2.f, 0.375f, 0.375f);
    mesh.vertices.push_back({-1.f, -0.625f, 2.f});  // used by no face
    const Rendered r = renderAll(mesh, testCamera());
    // The unused vertex projects to (7, 8.375), so the rectangle is taken over all vertices and
    // spans image x 7 to 42 and y 8 to 34.
    EXPECT_EQ(r.rect, cv::Rect(7, 8, 35, 26));
    // Pixel (0, 0) of the rectangle lies outside the square.
    EXPECT_EQ(r.mask.at<uchar>(0, 0), 0);
    EXPECT_EQ(r.faces.at<int>(0, 0), -1);
    EXPECT_TRUE(std::isnan(r.depth.at<float>(0, 0)));
    EXPECT_EQ(r.image.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(r.mask.at<uchar>(20, 30), 255);
    // The covered span is 18.75 pixels in each direction, and 18 by 18 pixels are expected to be
    // covered.
    EXPECT_EQ(cv::countNonZero(r.mask), 18 * 18);
}

TEST(RenderMesh, ReversedWindingAndImageOnlyRenderTheSame) {
    const PinholeCamera camera = testCamera();
    vantor::Mesh mesh = texturedPlane(2.f);
    // Turn the square a little so that depth varies across it.
    PoseRT pose;
    pose.setRvec(0.2, -0.3, 0.1);
    const Rendered front = renderAll(mesh, camera, pose);
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        // Swapping corners 1 and 2 in both faces and UVs reverses the winding while keeping each
        // corner's UV, so the output must not depend on face orientation.
        std::swap(mesh.faces[f][1], mesh.faces[f][2]);
        std::swap(mesh.parametrization.uvMapping[f][1], mesh.parametrization.uvMapping[f][2]);
    }
    const Rendered back = renderAll(mesh, camera, pose);
    EXPECT_EQ(front.rect, back.rect);
    EXPECT_TRUE(sameMats(front.mask, back.mask));
    EXPECT_TRUE(sameMats(front.faces, back.faces));
    EXPECT_TRUE(sameMats(front.depth, back.depth));
    EXPECT_TRUE(sameMats(front.image, back.image));

    cv::Rect rect;
    cv::Mat image;
    // Only the colour output is requested; the rectangle and image must still match the full
    // render.
    vantor::renderMesh(mesh, camera, pose, rect, nullptr, nullptr, nullptr, &image);
    EXPECT_EQ(rect, back.rect);
    EXPECT_TRUE(sameMats(image, back.image));
}

TEST(RenderMesh, NearerFaceWinsAndEqualDepthKeepsTheEarlierFace) {
    const PinholeCamera camera = testCamera();
    // At depth 3, half sizes 1.5 and 0.9375 project to the same 50 by 32 rectangle as the depth-2
    // plane.
    vantor::Mesh mesh = texturedPlane(3.f, 1.5f, 0.9375f);
    // A smaller occluder at z = 2 after the far square, then an exact copy of face 0.
    const size_t base = mesh.vertices.size();
    for (const cv::Point3f& p : {cv::Point3f(-0.2f, -0.2f, 2.f), cv::Point3f(0.2f, -0.2f, 2.f),
                                 cv::Point3f(0.2f, 0.2f, 2.f)})
        mesh.vertices.push_back(p);
    mesh.faces.push_back({base, base + 1, base + 2});
    // Face 3 repeats face 0 at the same depth; face 0 must keep every pixel, so a later face wins
    // only when it is strictly nearer.
    mesh.faces.push_back(mesh.faces[0]);
    mesh.parametrization.uvMapping.push_back(mesh.parametrization.uvMapping[0]);
    mesh.parametrization.uvMapping.push_back(mesh.parametrization.uvMapping[0]);
    const Rendered r = renderAll(mesh, camera);
    int occluderPixels = 0;
    for (int y = 0; y < r.rect.height; ++y) {
        for (int x = 0; x < r.rect.width; ++x) {
            const int face = r.faces.at<int>(y, x);
            ASSERT_NE(face, 3) << "a coincident later face never wins";
            if (face == 2) {
                ++occluderPixels;
                ASSERT_NEAR(r.depth.at<float>(y, x), 2.f, 1e-5);
            } else {
                ASSERT_NEAR(r.depth.at<float>(y, x), 3.f, 1e-5);
            }
        }
    }
    // The occluder projects to a right triangle with 10-pixel legs, about 50 pixels.
    EXPECT_GT(occluderPixels, 20);
    // The occluder's centre pixel: image (32, 24) lies inside it.
    EXPECT_EQ(r.faces.at<int>(24 - r.rect.y, 33 - r.rect.x), 2);
}

TEST(RenderMesh, SkipsDegenerateFacesAndSurfaceBehindTheCamera) {
    const PinholeCamera camera = testCamera();
    vantor::Mesh mesh = texturedPlane(2.f);
    // A face with two corners 1e-9 apart, and a face behind the camera that still
    // projects into the image (its corners mirror through the centre).
    const size_t base = mesh.vertices.size();
    mesh.vertices.push_back({0.f, 0.f, 1.f});
    // In front of the plane, but its two corners 1e-9 apart make it a sliver.
    mesh.vertices.push_back({1e-9f, 0.f, 1.f});
    mesh.vertices.push_back({0.f, 0.3f, 1.f});
    // At z = -2 the projection mirrors x and y, so this triangle would land inside the image if
    // depth were ignored.
    mesh.vertices.push_back({0.5f, 0.3f, -2.f});
    mesh.vertices.push_back({-0.5f, 0.3f, -2.f});
    mesh.vertices.push_back({0.f, -0.3f, -2.f});
    mesh.faces.push_back({base, base + 1, base + 2});
    mesh.faces.push_back({base + 3, base + 4, base + 5});
    // The extra faces need UV triples to satisfy the face-per-UV check.
    for (int k = 0; k < 2; ++k) mesh.parametrization.uvMapping.push_back(mesh.parametrization.uvMapping[0]);
    const Rendered r = renderAll(mesh, camera);
    for (int y = 0; y < r.rect.height; ++y)
        for (int x = 0; x < r.rect.width; ++x) {
            // Neither extra face may claim a pixel or change the plane's depth of 2.
            ASSERT_LE(r.faces.at<int>(y, x), 1);
            ASSERT_NEAR(r.depth.at<float>(y, x), 2.f, 1e-5);
        }
}

TEST(RenderMesh, RectangleIsClippedToTheImage) {
    const PinholeCamera camera = testCamera();
    struct Case {
        cv::Point3f shift;
        cv::Rect expected;
        bool empty;
    };
    // A shift of 5 at depth 2 moves the plane 125 pixels sideways, fully out of view. The
    // rectangle is clamped to the image edge with zero width or height, and the other axis keeps
    // its extent; a shift of 1 moves x 25 pixels, leaving columns 0 to 31.
    const Case cases[] = {
        {{-5.f, 0.f, 0.f}, cv::Rect(0, 8, 0, 32), true},   // entirely left of the image
        {{5.f, 0.f, 0.f}, cv::Rect(64, 8, 0, 32), true},   // right
        {{0.f, -5.f, 0.f}, cv::Rect(7, 0, 50, 0), true},   // above
        {{0.f, 5.f, 0.f}, cv::Rect(7, 48, 50, 0), true},   // below
        {{-1.f, 0.f, 0.f}, cv::Rect(0, 8, 32, 32), false}, // partly outside on the left
    };
    for (const Case& c : cases) {
        vantor::Mesh mesh = texturedPlane(2.f);
        for (cv::Point3f& p : mesh.vertices) p += c.shift;
        Rendered r;
        // Filled 2 by 2 with 7s, so the test can tell whether an empty render touched the outputs.
        const cv::Mat sentinel(2, 2, CV_8UC1, cv::Scalar(7));
        r.mask = sentinel.clone();
        r.faces = sentinel.clone();
        r.depth = sentinel.clone();
        r.image = sentinel.clone();
        // The warning "Empty rendered rect!" should be logged only for the empty cases.
        const std::string log = meshtools_test::captureVerbose(
            [&] { vantor::renderMesh(mesh, camera, PoseRT(), r.rect, &r.mask, &r.faces, &r.depth, &r.image); });
        EXPECT_EQ(r.rect, c.expected) << c.shift;
        EXPECT_EQ(vantor_test::hasLogLine(log, 'W', "Empty rendered rect!"), c.empty) << log;
        if (c.empty) {
            for (const cv::Mat* m : {&r.mask, &r.faces, &r.depth, &r.image}) EXPECT_TRUE(sameMats(*m, sentinel));
        } else {
            EXPECT_EQ(r.mask.size(), c.expected.size());
            // In the partly visible case, every pixel of the clipped rectangle is covered.
            EXPECT_EQ(cv::countNonZero(r.mask), c.expected.area());
        }
    }
}

TEST(RenderMesh, CubeShowsItsNearSideFromAnyAngle) {
    // Unit cube centred at z = 3; every face textured in one colour.
    vantor::Mesh cube("");
    // Bits 0, 1 and 2 of i pick the x, y and z side of corner i; z is 2.5 or 3.5.
    for (int i = 0; i < 8; ++i)
        cube.vertices.emplace_back((i & 1) ? 0.5f : -0.5f, (i & 2) ? 0.5f : -0.5f, (i & 4) ? 3.5f : 2.5f);
    // Faces come in pairs per side: the near side z = 2.5, then z = 3.5, y = -0.5, y = +0.5, x =
    // -0.5 and x = +0.5.
    cube.faces = {{0, 1, 3}, {0, 3, 2}, {4, 7, 5}, {4, 6, 7}, {0, 4, 5}, {0, 5, 1},
                  {2, 3, 7}, {2, 7, 6}, {0, 2, 6}, {0, 6, 4}, {1, 5, 7}, {1, 7, 3}};
    cube.parametrization.texture = cv::Mat(8, 8, CV_8UC3, cv::Scalar(40, 80, 120));
    // One UV triple, reused for every face, inside a single-colour texture.
    cube.parametrization.uvMapping.assign(12, {{1, 1}, {7, 1}, {7, 7}});
    const PinholeCamera camera = testCamera();
    const Rendered front = renderAll(cube, camera);
    // Seen straight on, only the two faces at z = 2.5 are visible.
    EXPECT_EQ(front.rect, cv::Rect(22, 14, 20, 20));
    // The near side projects to 32 +- 10 by 24 +- 10, so it fills the rectangle at depth 2.5.
    for (int y = 0; y < front.rect.height; ++y)
        for (int x = 0; x < front.rect.width; ++x) {
            ASSERT_EQ(front.mask.at<uchar>(y, x), 255);
            ASSERT_LE(front.faces.at<int>(y, x), 1);
            ASSERT_NEAR(front.depth.at<float>(y, x), 2.5f, 1e-5);
            ASSERT_EQ(front.image.at<cv::Vec3b>(y, x), cv::Vec3b(40, 80, 120));
        }
    // Turned about y around its centre, the cube shows two sides; no pixel is nearer
    // than the nearest corner or farther than the farthest visible corner.
    PoseRT toCentre, turn, back;
    toCentre.setTvec(0, 0, -3);
    turn.setRvec(0, 0.5, 0);
    back.setTvec(0, 0, 3);
    const float nearest = 3 - 0.5f * (std::cos(0.5f) + std::sin(0.5f));
    const float farthest = 3 + 0.5f * (std::cos(0.5f) - std::sin(0.5f));
    // The cube centre is moved to the origin, turned 0.5 rad about y, then moved back to depth 3.
    const Rendered turned = renderAll(cube, camera, back * turn * toCentre);
    // Face index / 2 gives the cube side, since each side is two consecutive faces.
    std::set<int> seen;
    for (int y = 0; y < turned.rect.height; ++y)
        for (int x = 0; x < turned.rect.width; ++x) {
            if (!turned.mask.at<uchar>(y, x)) continue;
            seen.insert(turned.faces.at<int>(y, x) / 2);
            const float d = turned.depth.at<float>(y, x);
            ASSERT_GT(d, nearest - 1e-4f);
            ASSERT_LT(d, farthest + 1e-4f);
        }
    EXPECT_EQ(seen, (std::set<int>{0, 5}));  // the front side and the +x side
}

TEST(RenderMesh, Preconditions) {
    const PinholeCamera camera = testCamera();
    cv::Rect rect;
    vantor::Mesh empty("");
    // A camera with zero image size fails the first check.
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::renderMesh(texturedPlane(2.f), testCamera(cv::Size(0, 0)), PoseRT(), rect); },
        "Check failed: !camera.imageSize.empty() "));
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::renderMesh(empty, camera, PoseRT(), rect); },
                                            "Check failed: !mesh.vertices.empty() "));
    // One vertex but no faces gets past the vertex check to the face check.
    empty.vertices = {{0, 0, 2}};
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::renderMesh(empty, camera, PoseRT(), rect); },
                                            "Check failed: !mesh.faces.empty() "));
    vantor::Mesh quad = texturedPlane(2.f);
    // Face 1 now has four corners.
    quad.faces[1].push_back(1);
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::renderMesh(quad, camera, PoseRT(), rect); },
                                            "Check failed: mesh.faces[faceIndex].size() == 3 (4 vs. 3)"));

    // A four-channel texture fails only the colour pass, after the other outputs are filled.
    vantor::Mesh bgra = texturedPlane(2.f);
    // A four-channel texture is type 24 (CV_8UC4), not the required 16 (CV_8UC3).
    cv::cvtColor(bgra.parametrization.texture, bgra.parametrization.texture, cv::COLOR_BGR2BGRA);
    Rendered r;
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::renderMesh(bgra, camera, PoseRT(), r.rect, &r.mask, &r.faces, &r.depth, &r.image); },
        "Check failed: mesh.parametrization.texture.type() == (((0) & ((1 << 3) - 1)) + (((3)-1) << 3)) (24 vs. 16)"));
    // The mask was already filled before the colour check failed, and the image was allocated as
    // CV_8UC3 but left zero.
    EXPECT_EQ(cv::countNonZero(r.mask), r.rect.area());
    EXPECT_EQ(r.image.type(), CV_8UC3);
    EXPECT_EQ(cv::countNonZero(r.image.reshape(1)), 0);
    vantor::Mesh noUv = texturedPlane(2.f);
    noUv.parametrization.uvMapping.clear();
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::renderMesh(noUv, camera, PoseRT(), r.rect, nullptr, nullptr, nullptr, &r.image); },
        "Check failed: mesh.faces.size() == mesh.parametrization.uvMapping.size() (2 vs. 0)"));
    // Without a colour render the texture is never looked at.
    EXPECT_NO_THROW(vantor::renderMesh(noUv, camera, PoseRT(), r.rect, &r.mask));
}
