#include "stages/texture_filling.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>

#include "mesh/mesh.h"
#include "test_support.h"

namespace {

using vantor::getParameterizationAngle;

constexpr double kTwoPi = 6.283185307179586;

TEST(ParameterizationAngle, EndsAndJoinsOfThePieces) {
    for (int n : {256, 512, 100}) {
        SCOPED_TRACE(n);
        const float margin = static_cast<float>((n * 190) / 512);
        EXPECT_EQ(getParameterizationAngle(0.f, n), 0.f);
        EXPECT_NEAR(getParameterizationAngle(static_cast<float>(n - 1), n), -kTwoPi * (n - 1) / n, 1e-5);
        // The outer and middle pieces meet without a jump on both sides.
        for (float join : {margin, static_cast<float>(n) - margin - 1.f}) {
            const float below = getParameterizationAngle(join - 1e-3f, n);
            const float at = getParameterizationAngle(join, n);
            const float above = getParameterizationAngle(join + 1e-3f, n);
            EXPECT_NEAR(below, at, 1e-4);
            EXPECT_NEAR(above, at, 1e-4);
        }
        // Strictly decreasing, with more columns per radian in the middle.
        for (int x = 1; x < n; ++x) EXPECT_LT(getParameterizationAngle(x, n), getParameterizationAngle(x - 1, n));
        const float side = getParameterizationAngle(0.f, n) - getParameterizationAngle(1.f, n);
        const float middle = getParameterizationAngle(n / 2.f, n) - getParameterizationAngle(n / 2.f + 1.f, n);
        EXPECT_LT(middle, side);
    }
    // 256 columns: margin 95 maps to 104.5 of 256 columns of the turn.
    EXPECT_NEAR(getParameterizationAngle(95.f, 256), -kTwoPi * 104.5 / 256, 1e-6);
    EXPECT_NEAR(getParameterizationAngle(160.f, 256), -kTwoPi * (256 - 1 - 104.5) / 256, 1e-6);
}

// A source whose every column has its own colour, so the wrapped strips can be traced.
cv::Mat columnCodedImage(int rows, int cols) {
    cv::Mat image(rows, cols, CV_8UC3);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) image.at<cv::Vec3b>(r, c) = cv::Vec3b(c % 256, c / 256, r % 256);
    return image;
}

TEST(FillTexture, WrapsTheSidesAndPadsTopAndBottom) {
    const cv::Mat source = columnCodedImage(512, 512);
    cv::Mat texture;
    vantor_test::VerboseLog verbose;
    const std::string log = vantor_test::captureStderr([&] { vantor::fillTexture(texture, source, false, 0.1f, 20, false); });
    // 51 columns on each side (51.2 and 460.8 rounded), 3 x 20 extra rows.
    ASSERT_EQ(texture.size(), cv::Size(614, 572));
    EXPECT_FALSE(vantor_test::hasLogLine(log, 'I', "geometric median time: "));
    const cv::Rect inner(51, 20, 512, 512);
    EXPECT_EQ(cv::norm(texture(inner), source, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(texture(cv::Rect(0, 20, 51, 512)), source.colRange(461, 512), cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(texture(cv::Rect(563, 20, 51, 512)), source.colRange(0, 51), cv::NORM_INF), 0);
    for (int r = 0; r < 20; ++r) {
        EXPECT_EQ(cv::norm(texture.row(r), texture.row(20), cv::NORM_INF), 0) << r;
        EXPECT_EQ(cv::norm(texture.row(532 + r), texture.row(531), cv::NORM_INF), 0) << r;
    }
    EXPECT_EQ(cv::countNonZero(texture.rowRange(552, 572).reshape(1)), 0);

    // Padded to 1024: the result is not square (logged) and grows by 410 black rows and columns.
    cv::Mat padded;
    const std::string paddedLog =
        vantor_test::captureStderr([&] { vantor::fillTexture(padded, source, false, 0.1f, 20, true); });
    EXPECT_TRUE(vantor_test::hasLogLine(paddedLog, 'E', "not-square texture"));
    ASSERT_EQ(padded.size(), cv::Size(1024, 982));
    EXPECT_EQ(cv::norm(padded(cv::Rect(0, 0, 614, 572)), texture, cv::NORM_INF), 0);
    EXPECT_EQ(cv::countNonZero(padded.colRange(614, 1024).reshape(1)), 0);
    EXPECT_EQ(cv::countNonZero(padded.rowRange(572, 982).reshape(1)), 0);
}

TEST(FillTexture, HeadLayoutIsSquareAndFillsWithTheBottomMedian) {
    cv::Mat source(512, 512, CV_8UC3, cv::Scalar(200, 100, 50));
    source.rowRange(510, 512).setTo(cv::Scalar(10, 20, 30));
    source.at<cv::Vec3b>(511, 7) = cv::Vec3b(255, 255, 255);  // one outlier the median ignores
    cv::Mat texture;
    vantor_test::VerboseLog verbose;
    const std::string log =
        vantor_test::captureStderr([&] { vantor::fillTexture(texture, source, true, 0.1875f, 64, true); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "geometric median time: "));
    EXPECT_FALSE(vantor_test::hasLogLine(log, 'E', "not-square texture"));
    ASSERT_EQ(texture.size(), cv::Size(1024, 1024));
    // The predicted texture sits at (96, 64); the fill band is rows 640..703 of 704 columns.
    EXPECT_EQ(cv::norm(texture(cv::Rect(96, 64, 512, 512)), source, cv::NORM_INF), 0);
    const cv::Mat band = texture(cv::Rect(0, 640, 704, 64));
    EXPECT_EQ(cv::norm(band, cv::Mat(band.size(), CV_8UC3, cv::Scalar(10, 20, 30)), cv::NORM_INF), 0);
    EXPECT_EQ(cv::countNonZero(texture.colRange(704, 1024).reshape(1)), 0);

    // A source already as wide as the padding: logged and left unpadded.
    cv::Mat wide(64, 1000, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    cv::Mat result;
    const std::string wideLog =
        vantor_test::captureStderr([&] { vantor::fillTexture(result, wide, false, 0.1f, 4, true); });
    EXPECT_TRUE(vantor_test::hasLogLine(wideLog, 'E', "invalid pad: -176"));
    EXPECT_EQ(result.size(), cv::Size(1200, 76));
    EXPECT_EQ(result.type(), CV_8UC4);
}

TEST(ComputeNormalMap, SlopesAndTheirMagnitude) {
    // Constant image: both slopes at their offset, blue saturated; invertY flips green.
    for (int type : {CV_8UC1, CV_8UC3, CV_8UC4}) {
        SCOPED_TRACE(type);
        const cv::Mat image(10, 12, type, cv::Scalar::all(90));
        for (bool invert : {false, true}) {
            cv::Mat normal;
            vantor::computeNormalMap(image, normal, invert);
            ASSERT_EQ(normal.type(), CV_8UC3);
            ASSERT_EQ(normal.size(), image.size());
            const cv::Vec3b expected(255, invert ? 128 : 127, 127);
            for (int r = 0; r < normal.rows; ++r)
                for (int c = 0; c < normal.cols; ++c) ASSERT_EQ(normal.at<cv::Vec3b>(r, c), expected);
        }
    }
    // A horizontal ramp of 10 per column: the x slope is 127 + 0.2 * 8 * 10 inside.
    cv::Mat ramp(9, 9, CV_8UC1);
    for (int c = 0; c < 9; ++c) ramp.col(c).setTo(10 * c);
    cv::Mat normal;
    vantor::computeNormalMap(ramp, normal, false);
    EXPECT_EQ(normal.at<cv::Vec3b>(4, 4), cv::Vec3b(255, 127, 143));

    // Slopes far below their offset give a small magnitude: a steep falling diagonal.
    cv::Mat falling(7, 7, CV_8UC1);
    for (int r = 0; r < 7; ++r)
        for (int c = 0; c < 7; ++c) falling.at<uchar>(r, c) = static_cast<uchar>(255 - 20 * (r + c));
    vantor::computeNormalMap(falling, normal, false);
    // Sobel of a slope of -20: -160 * 0.2 + 127 = 95; blue = 5 * sqrt(2 * 95^2) saturates.
    EXPECT_EQ(normal.at<cv::Vec3b>(3, 3), cv::Vec3b(255, 95, 95));

    cv::Mat unsupported(4, 4, CV_16UC1, cv::Scalar(1));
    EXPECT_THROW(vantor::computeNormalMap(unsupported, normal, true), std::exception);
}

TEST(ResizeMeshTexture, ScalesUvsAndEveryTexture) {
    vantor::Mesh mesh("");
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh.faces = {{0, 1, 2}};
    mesh.parametrization.uvMapping = {{{10, 20}, {30.5, 40}, {0, 0}}};
    mesh.parametrization.texture = cv::Mat(100, 200, CV_8UC3, cv::Scalar(1, 2, 3));
    mesh.additionalTextures["normal_map.png"] = cv::Mat(50, 50, CV_8UC3, cv::Scalar(4, 5, 6));

    vantor::resizeMeshTexture(mesh, cv::Size(400, 50));
    EXPECT_EQ(mesh.parametrization.texture.size(), cv::Size(400, 50));
    EXPECT_EQ(mesh.additionalTextures["normal_map.png"].size(), cv::Size(400, 50));
    const std::vector<cv::Point2d> expected{{20, 10}, {61, 20}, {0, 0}};
    EXPECT_EQ(mesh.parametrization.uvMapping[0], expected);

    // Same size: UVs unchanged.
    vantor::resizeMeshTexture(mesh, cv::Size(400, 50));
    EXPECT_EQ(mesh.parametrization.uvMapping[0], expected);

    // No texture: refused before anything changes.
    mesh.parametrization.texture = cv::Mat();
    EXPECT_THROW(vantor::resizeMeshTexture(mesh, cv::Size(10, 10)), std::exception);
    EXPECT_EQ(mesh.parametrization.uvMapping[0], expected);
}

}  // namespace
