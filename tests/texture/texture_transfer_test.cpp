#include "texture/texture_transfer.h"

#include <gtest/gtest.h>

#include "mesh/mesh.h"
#include "texture/poisson_inpainting.h"
#include "test_support.h"

namespace {

const cv::Vec3b kDark(40, 80, 120);
const cv::Vec3b kLight(200, 160, 120);

// A checkerboard of `cell`-pixel squares; the red channel is 120 throughout.
cv::Mat checkerboard(int size, int cell) {
    cv::Mat image(size, size, CV_8UC3);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) image.at<cv::Vec3b>(y, x) = ((x / cell + y / cell) % 2) ? kLight : kDark;
    return image;
}

// The unit square in the z = 0 plane as two triangles, its UVs the square scaled by
// `scale` and moved by `offset` (pixels).
vantor::Mesh square(double scale, cv::Point2d offset) {
    vantor::Mesh mesh("");
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    mesh.faces = {{0, 1, 2}, {0, 2, 3}};
    for (const auto& face : mesh.faces) {
        std::vector<cv::Point2d> uv;
        for (size_t v : face) uv.emplace_back(mesh.vertices[v].x * scale + offset.x, mesh.vertices[v].y * scale + offset.y);
        mesh.parametrization.uvMapping.push_back(uv);
    }
    return mesh;
}

}  // namespace

// The source shows 8-pixel cells over 64 texels; the destination island covers 32
// texels at offset 16, so its cells are 4 texels wide.
TEST(TextureTransfer, CheckerboardBakedUnderMaskCodes) {
    vantor::Mesh source = square(64, {0, 0});
    source.parametrization.texture = checkerboard(64, 8);
    source.additionalTextures["extra.png"] = cv::Mat(64, 64, CV_8UC1, cv::Scalar(200));
    source.additionalTextures["other.png"] = cv::Mat(64, 64, CV_8UC1, cv::Scalar(200));
    source.additionalTextures["only_source.png"] = cv::Mat(64, 64, CV_8UC1, cv::Scalar(200));

    vantor::Mesh destination = square(32, {16, 16});
    destination.parametrization.texture = cv::Mat(64, 64, CV_8UC3, cv::Scalar(50, 50, 50));
    destination.additionalTextures["extra.png"] = cv::Mat(64, 64, CV_8UC1, cv::Scalar(7));
    destination.additionalTextures["other.png"] = cv::Mat(64, 64, CV_8UC3, cv::Scalar(7, 7, 7));

    cv::Mat mask(64, 64, CV_8UC1, cv::Scalar(255));
    mask(cv::Rect(16, 16, 4, 32)).setTo(85);   // kept
    mask(cv::Rect(20, 16, 4, 32)).setTo(100);  // transferred, never inpainted
    mask(cv::Rect(24, 16, 4, 32)).setTo(0);    // inpainted from transferred texels only
    mask(cv::Rect(40, 16, 4, 32)).setTo(170);  // main texture only

    cv::Mat filled;
    const std::string log = vantor_test::captureStderr([&] {
        vantor_test::VerboseLog verbose;
        vantor::transferTexture(source, mask, destination, filled, nullptr, 0);
    });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "Mismatched additional textures!"));

    const cv::Mat& texture = destination.parametrization.texture;
    const cv::Mat& extra = destination.additionalTextures["extra.png"];
    for (int y = 16; y < 48; ++y) {
        for (int x = 16; x < 48; ++x) {
            const uchar code = mask.at<uchar>(y, x);
            SCOPED_TRACE(::testing::Message() << "texel " << x << "," << y << " code " << int(code));
            if (code == 85) {
                EXPECT_EQ(texture.at<cv::Vec3b>(y, x), cv::Vec3b(50, 50, 50));
                EXPECT_EQ(extra.at<uchar>(y, x), 7);
                EXPECT_EQ(filled.at<uchar>(y, x), 0);
                continue;
            }
            if (code == 0) {
                EXPECT_EQ(filled.at<uchar>(y, x), 0);
                EXPECT_EQ(extra.at<uchar>(y, x), 200);  // inpainted from the transferred 200s
                EXPECT_NEAR(texture.at<cv::Vec3b>(y, x)[2], 120, 1);
                continue;
            }
            EXPECT_EQ(filled.at<uchar>(y, x), 255);
            EXPECT_EQ(extra.at<uchar>(y, x), code == 170 ? 7 : 200);
            // Texel centres one texel or more from a cell edge see one colour.
            const double u = (x + 0.5 - 16) / 4, v = (y + 0.5 - 16) / 4;
            if (std::abs(u - std::round(u)) * 4 < 1.0 || std::abs(v - std::round(v)) * 4 < 1.0) continue;
            const cv::Vec3b expected = ((int(u) + int(v)) % 2) ? kLight : kDark;
            const cv::Vec3b got = texture.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], expected[c], 2);
        }
    }
    // Outside the island (code 255): nothing transferred, filled by the reduced pass.
    EXPECT_EQ(filled.at<uchar>(2, 2), 0);
    EXPECT_GT(texture.at<cv::Vec3b>(2, 2)[2], 60);  // filled, not left cleared
    EXPECT_EQ(cv::countNonZero(destination.additionalTextures["other.png"].reshape(1) != 7), 0);
    EXPECT_EQ(destination.additionalTextures.count("only_source.png"), 0u);
}

TEST(TextureTransfer, GrowthReachesTexelsBesideTheIsland) {
    vantor::Mesh source = square(64, {0, 0});
    source.parametrization.texture = checkerboard(64, 8);
    for (size_t grow : {size_t(0), size_t(2)}) {
        vantor::Mesh destination = square(32, {16, 16});
        destination.parametrization.texture = cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(0));
        cv::Mat filled;
        vantor::transferTexture(source, cv::Mat(64, 64, CV_8UC1, cv::Scalar(255)), destination, filled, nullptr, grow);
        EXPECT_EQ(filled.at<uchar>(30, 49) != 0, grow == 2);
        EXPECT_EQ(filled.at<uchar>(30, 50) != 0, grow == 2);
        EXPECT_EQ(filled.at<uchar>(30, 51), 0);
    }
}

// The source is a strip across the seam of a cylindrical band: band columns 40..103
// (period 64), its left square at u 88..104 (colour B), its right square at u 40..56
// (colour A), which continue each other across the seam at u 104 = 40. Columns 56..87
// (C) and left of the band (D) belong to no face. The destination square spans the
// seam in 3D; its two triangles get source corners 95.5 and 47.5, which the repair
// brings to 31.5 and 47.5, and samples left of 40 are read one period to the right.
TEST(TextureTransfer, SeamOfTheWrapBandIsCrossedOnTheShortWay) {
    const cv::Vec3b a(200, 40, 40), b(40, 200, 40), c(40, 40, 200), d(0, 0, 0);
    vantor::Mesh source("");
    source.vertices = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 1, 0}};
    source.faces = {{0, 1, 4}, {0, 4, 3}, {1, 2, 5}, {1, 5, 4}};
    for (size_t f = 0; f < source.faces.size(); ++f) {
        const double u0 = f < 2 ? 88.0 : 40.0, x0 = f < 2 ? 0.0 : 1.0;
        std::vector<cv::Point2d> uv;
        for (size_t v : source.faces[f])
            uv.emplace_back(u0 + 16.0 * (source.vertices[v].x - x0), 16.0 * source.vertices[v].y);
        source.parametrization.uvMapping.push_back(uv);
    }
    source.parametrization.texture = cv::Mat(16, 112, CV_8UC3, cv::Scalar(d[0], d[1], d[2]));
    source.parametrization.texture(cv::Rect(40, 0, 16, 16)).setTo(cv::Scalar(a[0], a[1], a[2]));
    source.parametrization.texture(cv::Rect(56, 0, 32, 16)).setTo(cv::Scalar(c[0], c[1], c[2]));
    source.parametrization.texture(cv::Rect(88, 0, 16, 16)).setTo(cv::Scalar(b[0], b[1], b[2]));
    source.parametrization.texture(cv::Rect(104, 0, 8, 16)).setTo(cv::Scalar(a[0], a[1], a[2]));  // one period on

    vantor::Mesh destination("");
    destination.vertices = {{0.5f, 0.25f, 0}, {1.5f, 0.25f, 0}, {1.5f, 0.75f, 0}, {0.5f, 0.75f, 0}};
    destination.faces = {{0, 1, 2}, {0, 2, 3}};
    for (const auto& face : destination.faces) {
        std::vector<cv::Point2d> uv;
        for (size_t v : face)
            uv.emplace_back(32.0 * (destination.vertices[v].x - 0.5), 64.0 * (destination.vertices[v].y - 0.25));
        destination.parametrization.uvMapping.push_back(uv);
    }
    destination.parametrization.texture = cv::Mat(32, 32, CV_8UC3, cv::Scalar::all(9));

    const cv::Rect band(40, 0, 64, 16);
    cv::Mat filled;
    vantor::transferTexture(source, cv::Mat(32, 32, CV_8UC1, cv::Scalar(255)), destination, filled, &band, 0);
    ASSERT_EQ(cv::countNonZero(filled), 32 * 32);
    // Texel column j reads the source at 31.5 + (j + 0.5) / 2: left of 40 (j <= 16) one
    // period on, in B, then in A. Within two source texels (four columns) of the seam
    // the bicubic sampler also sees the texels beyond the band's ends.
    const cv::Mat& texture = destination.parametrization.texture;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            if (x >= 13 && x <= 20) continue;
            ASSERT_EQ(texture.at<cv::Vec3b>(y, x), x < 13 ? b : a) << x << "," << y;
        }
}

// Texels the transfer cannot reach (code 255, no face) are filled by the second pass,
// which solves on a grid whose longer side is 256: 256 x 128 for a 1024 x 512 texture.
// The result must be what that solve gives from the transferred texels, and differ from
// solves on other grids.
TEST(TextureTransfer, SecondInpaintingWorksAtALongerSideOf256) {
    vantor::Mesh source = square(64, {0, 0});
    source.parametrization.texture = checkerboard(64, 8);
    vantor::Mesh destination = square(300, {100, 60});
    destination.parametrization.texture = cv::Mat(512, 1024, CV_8UC3, cv::Scalar::all(9));
    const cv::Mat mask(512, 1024, CV_8UC1, cv::Scalar(255));
    cv::Mat filled;
    vantor::transferTexture(source, mask, destination, filled, nullptr, 0);
    const cv::Mat& result = destination.parametrization.texture;
    const cv::Mat unfilled = filled == 0;
    ASSERT_GT(cv::countNonZero(unfilled), 0);
    ASSERT_GT(cv::countNonZero(filled), 0);

    // Before the second pass: the transferred texels, the rest cleared to black.
    cv::Mat before(result.size(), result.type(), cv::Scalar::all(0));
    result.copyTo(before, filled);
    const auto solvedAt = [&](cv::Size working) {
        cv::Mat image = before.clone();
        vantor::inpainting2D(image, unfilled, working, &filled, 1e-7f, cv::Scalar::all(0), false, false);
        return image;
    };
    EXPECT_EQ(cv::norm(result, solvedAt(cv::Size(256, 128)), cv::NORM_INF), 0);
    EXPECT_GT(cv::norm(result, solvedAt(cv::Size(256, 256)), cv::NORM_INF), 0);
    EXPECT_GT(cv::norm(result, solvedAt(cv::Size(128, 64)), cv::NORM_INF), 0);
}

TEST(TextureTransfer, MaskMustMatchTheDestinationTexture) {
    vantor::Mesh source = square(64, {0, 0});
    source.parametrization.texture = checkerboard(64, 8);
    vantor::Mesh destination = square(32, {16, 16});
    destination.parametrization.texture = cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(9));
    cv::Mat filled;
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::transferTexture(source, cv::Mat(64, 64, CV_8UC3), destination, filled, nullptr, 0); },
        "inputMask.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))"));
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::transferTexture(source, cv::Mat(32, 64, CV_8UC1), destination, filled, nullptr, 0); },
        "inputMask.size() == textureSize"));
    EXPECT_EQ(cv::countNonZero(destination.parametrization.texture.reshape(1) != 9), 0);
}

TEST(TextureTransfer, UvListFormMovesBetweenLayouts) {
    const vantor::Mesh from = square(64, {0, 0});
    const vantor::Mesh to = square(32, {16, 16});
    const cv::Mat initial = checkerboard(64, 8);
    cv::Mat transformed(64, 64, CV_8UC3, cv::Scalar::all(0));
    vantor::transferTexture(from.parametrization.uvMapping, initial, to.parametrization.uvMapping, transformed);
    // Sampled at the texel centre without a half-texel shift: texel (x, y) reads the
    // source at 2 * (x + 0.5 - 16); a centre texel of each cell is unambiguous.
    for (int cy = 0; cy < 8; ++cy)
        for (int cx = 0; cx < 8; ++cx) {
            const int x = 16 + cx * 4 + 1, y = 16 + cy * 4 + 1;
            const cv::Vec3b expected = ((cx + cy) % 2) ? kLight : kDark;
            const cv::Vec3b got = transformed.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], expected[c], 2) << x << "," << y;
        }
    EXPECT_NEAR(transformed.at<cv::Vec3b>(1, 1)[2], 120, 2);  // inpainted outside the island
    cv::Mat grey(64, 64, CV_8UC1);
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::transferTexture(from.parametrization.uvMapping, initial, to.parametrization.uvMapping, grey); },
        "transformedTexture.type() == initialTexture.type()"));
}
