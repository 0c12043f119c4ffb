/*
 * Tests vantor::renderMeshWithTransparency, which composites textured layers front to back. It
 * covers pixels hit only by fully transparent texels versus pixels not hit, the three shading
 * modes, and identical output for face counts of 65535 and 65536. It also covers the warning
 * fallback for three-channel textures, the error and untouched outputs when nothing is in view,
 * and the check on an empty mesh. Helpers build a 64 x 48 camera, squares facing it with all UVs
 * inside one single-coloured texture block, the block texture, and a reader for one fixed image
 * pixel.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "core/pose_rt.h"
#include "geometry/pinhole_camera.h"
#include "mesh/mesh.h"
#include "meshtools/mesh_rendering.h"
#include "meshtools_fixtures.h"
#include "test_support.h"

namespace {

PinholeCamera camera64() {
    // fx = fy = 50 and principal point (32, 24).
    const cv::Mat K = (cv::Mat_<double>(3, 3) << 50, 0, 32, 0, 50, 24, 0, 0, 1);
    return PinholeCamera(K, cv::Mat(), PoseRT(), cv::Size(64, 48));
}

// Adds a square of half-side `half` facing the camera at depth z, with UVs on the
// texture column block `block` (each block is 8 texels wide and one colour).
void addSquare(vantor::Mesh& mesh, float z, float half, int block, bool reversed = false) {
    const size_t base = mesh.vertices.size();
    mesh.vertices.push_back({-half, -half, z});
    mesh.vertices.push_back({half, -half, z});
    mesh.vertices.push_back({half, half, z});
    mesh.vertices.push_back({-half, half, z});
    // u = 8 * block + 4 and v = 4 are the centre texel of the block, so every point of the square
    // samples one colour.
    const double u = 8.0 * block + 4;
    std::vector<std::vector<size_t>> faces = {{base, base + 1, base + 2}, {base, base + 2, base + 3}};
    for (std::vector<size_t>& f : faces) {
        // Swapping two corners reverses the winding; the expected colours are the same either way.
        if (reversed) std::swap(f[1], f[2]);
        mesh.faces.push_back(f);
        mesh.parametrization.uvMapping.push_back({{u, 4}, {u, 4}, {u, 4}});
    }
}

// Texture of 8 x 8 blocks side by side, one BGRA colour each.
cv::Mat blocks(const std::vector<cv::Vec4b>& colours) {
    cv::Mat texture(8, 8 * static_cast<int>(colours.size()), CV_8UC4);
    for (size_t i = 0; i < colours.size(); ++i)
        texture(cv::Rect(8 * static_cast<int>(i), 0, 8, 8)).setTo(cv::Scalar(colours[i][0], colours[i][1],
                                                                                colours[i][2], colours[i][3]));
    return texture;
}

// Image pixel (34, 24): near the centre, off the squares' diagonals (a pixel on a
// shared edge sees both of its faces).
cv::Vec4b centre(const cv::Mat& image, const cv::Rect& rect) { return image.at<cv::Vec4b>(24 - rect.y, 34 - rect.x); }

}  // namespace

TEST(RenderMeshWithTransparency, CompositesLayersFrontToBack) {
    const PinholeCamera camera = camera64();
    struct Case {
        cv::Vec4b nearColour, farColour;
        cv::Vec4b expected;
    };
    // Two half-transparent layers: alpha (1 - (127/255)^2) 255 = 191.75; colour weights
    // 128/255 and 127/255 * 128/255.
    const double w1 = 128 / 255.0, w2 = 127 / 255.0 * 128 / 255.0;
    auto mix = [&](double a, double b) { return cv::saturate_cast<uchar>(w1 * a + w2 * b); };
    const Case cases[] = {
        {{200, 100, 50, 128}, {200, 100, 50, 128}, {mix(200, 200), mix(100, 100), mix(50, 50), 192}},
        {{10, 20, 30, 128}, {250, 0, 100, 128}, {mix(10, 250), mix(20, 0), mix(30, 100), 192}},
        {{10, 20, 30, 255}, {250, 0, 100, 128}, {10, 20, 30, 255}},   // opaque front hides the back
        {{10, 20, 30, 0}, {250, 0, 100, 255}, {250, 0, 100, 255}},    // alpha 0 leaves no trace
    };
    for (const Case& c : cases) {
        for (bool reversed : {false, true}) {
            vantor::Mesh mesh("");
            // The far square is listed first: the order of the lists does not matter.
            addSquare(mesh, 3.f, 0.6f, 1, reversed);
            addSquare(mesh, 2.f, 0.4f, 0, reversed);
            mesh.parametrization.texture = blocks({c.nearColour, c.farColour});
            cv::Rect rect;
            cv::Mat mask, image;
            vantor::renderMeshWithTransparency(mesh, camera, PoseRT(), rect, mask, image);
            ASSERT_EQ(image.type(), CV_8UC4);
            ASSERT_EQ(mask.size(), rect.size());
            EXPECT_EQ(centre(image, rect), c.expected) << c.nearColour << " reversed " << reversed;
            // The image-centre pixel is marked as covered even when the near layer has alpha 0.
            EXPECT_EQ(mask.at<uchar>(24 - rect.y, 32 - rect.x), 255);
        }
    }
}

TEST(RenderMeshWithTransparency, TransparentOnlyPixelsAndMissedPixels) {
    vantor::Mesh mesh("");
    // One triangle: the rectangle's lower-left corner lies inside its box but not in it.
    mesh.vertices = {{-0.5f, -0.5f, 2.f}, {0.5f, -0.5f, 2.f}, {0.5f, 0.5f, 2.f}};
    mesh.faces = {{0, 1, 2}};
    mesh.parametrization.uvMapping = {{{4, 4}, {4, 4}, {4, 4}}};
    mesh.parametrization.texture = blocks({{90, 90, 90, 0}});
    cv::Rect rect;
    cv::Mat mask, image;
    vantor::renderMeshWithTransparency(mesh, camera64(), PoseRT(), rect, mask, image);
    // A missed pixel: mask 0 and an all-zero pixel.
    EXPECT_EQ(mask.at<uchar>(rect.height - 1, 0), 0);
    EXPECT_EQ(image.at<cv::Vec4b>(rect.height - 1, 0), cv::Vec4b(0, 0, 0, 0));
    // A pixel hit only by alpha-0 texels is marked in the mask but keeps an all-zero colour.
    EXPECT_EQ(mask.at<uchar>(0, rect.width - 1), 255);
    EXPECT_EQ(image.at<cv::Vec4b>(0, rect.width - 1), cv::Vec4b(0, 0, 0, 0));
}

TEST(RenderMeshWithTransparency, ShadingFollowsTheAngleToTheRay) {
    vantor::Mesh mesh("");
    addSquare(mesh, 0.f, 0.5f, 0);
    mesh.parametrization.texture = blocks({{200, 200, 200, 255}});
    // Tilted by 60 degrees about y and moved to z = 3.
    PoseRT tilt, move;
    tilt.setRvec(0, M_PI / 3, 0);
    move.setTvec(0, 0, 3);
    // The tilt is applied first, then the move, so the square rotates about its own centre before
    // moving to z = 3.
    const PoseRT pose = move * tilt;
    cv::Rect rect;
    cv::Mat mask, image;
    std::vector<int> centres;
    for (vantor::ShadingParam shading : {vantor::NO_SHADING, vantor::FLAT_SHADING, vantor::SMOOTH_SHADING}) {
        vantor::renderMeshWithTransparency(mesh, camera64(), pose, rect, mask, image, shading);
        // Blue channel only; the texture is grey, so one channel shows the shading factor.
        centres.push_back(centre(image, rect)[0]);
        EXPECT_EQ(centre(image, rect)[3], 255);
    }
    EXPECT_EQ(centres[0], 200);
    // Ray (0.05, 0.01, 1): s = sqrt(|n.r| |r|) with |n.r| about cos 60 degrees.
    const cv::Vec3d ray(2.5 / 50, 0.5 / 50, 1), normal(std::sin(M_PI / 3), 0, std::cos(M_PI / 3));
    const double s = std::sqrt(std::fabs(ray.dot(normal)) * cv::norm(ray));
    EXPECT_NEAR(centres[1], 200 * s, 1.0);
    EXPECT_EQ(centres[2], centres[1]);  // a flat square: vertex normals equal the face normal
}

TEST(RenderMeshWithTransparency, IndexWidthDoesNotChangeTheResult) {
    // 65535 and 65536 faces: the two squares plus degenerate faces that never draw.
    cv::Mat images[2];
    for (int extra = 0; extra < 2; ++extra) {
        vantor::Mesh mesh("");
        addSquare(mesh, 3.f, 0.6f, 1);
        addSquare(mesh, 2.f, 0.4f, 0);
        mesh.parametrization.texture = blocks({{10, 20, 30, 128}, {250, 0, 100, 128}});
        const size_t total = 65535 + static_cast<size_t>(extra);
        // Degenerate faces pad the total to 65535 or 65536, the second of which no longer fits an
        // unsigned 16-bit index.
        mesh.faces.resize(total, {0, 0, 0});
        mesh.parametrization.uvMapping.resize(total, {{4, 4}, {4, 4}, {4, 4}});
        cv::Rect rect;
        cv::Mat mask;
        vantor::renderMeshWithTransparency(mesh, camera64(), PoseRT(), rect, mask, images[extra]);
        EXPECT_GT(cv::countNonZero(mask), 100);
    }
    // Both renders must be identical in every pixel.
    EXPECT_EQ(cv::norm(images[0], images[1], cv::NORM_INF), 0);
}

TEST(RenderMeshWithTransparency, OpaqueTextureFallsBackAndEmptyViewLeavesOutputs) {
    vantor::Mesh mesh("");
    addSquare(mesh, 2.f, 0.4f, 0);
    // Three channels carry no alpha, so the call warns and the image comes back three-channel with
    // the texture colour at its centre.
    mesh.parametrization.texture = cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::Rect rect;
    cv::Mat mask, image;
    std::string log = meshtools_test::captureVerbose(
        [&] { vantor::renderMeshWithTransparency(mesh, camera64(), PoseRT(), rect, mask, image); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "Texture don't have transparency! Use renderMesh() function!"))
        << log;
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "Overall time: ")) << log;
    EXPECT_EQ(image.type(), CV_8UC3);
    EXPECT_EQ(image.at<cv::Vec3b>(rect.height / 2, rect.width / 2), cv::Vec3b(1, 2, 3));

    // With an alpha channel added, the same call now takes the transparent path.
    cv::cvtColor(mesh.parametrization.texture, mesh.parametrization.texture, cv::COLOR_BGR2BGRA);
    // The square moves to x around -10 at z = 2, over 200 pixels left of the image.
    for (cv::Point3f& p : mesh.vertices) p.x -= 10;
    // Kept to prove the empty render leaves the image unchanged.
    const cv::Mat before = image.clone();
    log = meshtools_test::captureVerbose(
        [&] { vantor::renderMeshWithTransparency(mesh, camera64(), PoseRT(), rect, mask, image); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "Empty rendered rect!")) << log;
    EXPECT_EQ(rect.x, 0);
    EXPECT_EQ(rect.width, 0);
    EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0);

    // An empty mesh with a valid texture must fail the vertex check.
    vantor::Mesh empty("");
    empty.parametrization.texture = mesh.parametrization.texture;
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::renderMeshWithTransparency(empty, camera64(), PoseRT(), rect, mask, image); },
        "Check failed: !mesh.vertices.empty() "));
}
