/*
 * Checks convertColorSpace, which rewrites an 8-bit, 3-channel BGR image in place from Adobe RGB
 * or Display P3 codes into codes on the sRGB curve, along with the transfer curves it exposes. The
 * conversion is checked four ways: against fixed expected codes, on greys and primaries, and
 * against referencePixel over a random image; it must also leave other spaces, pixel types and
 * pixels outside a region alone.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "test_support.h"
#include "utils/color_conversion.h"

namespace {

cv::Vec3b convertPixel(cv::Vec3b bgr, cv::ICCProfileColorSpace space) {
    // cv::Scalar takes the channels in B, G, R order, the same as the Vec3b.
    cv::Mat image(1, 1, CV_8UC3, cv::Scalar(bgr[0], bgr[1], bgr[2]));
    convertColorSpace(image, space);
    return image.at<cv::Vec3b>(0, 0);
}

// The conversion written directly, in double precision: decode, matrix, sRGB curve,
// nearest code.
cv::Vec3b referencePixel(cv::Vec3b bgr, cv::ICCProfileColorSpace space) {
    const bool adobe = space == cv::ICC_ADOBE_RGB_1998;
    double linear[3];
    for (int c = 0; c < 3; ++c) {
        // Adobe codes decode with the pure power 563/256, and Display P3 codes with the piecewise
        // sRGB curve.
        const double x = bgr[2 - c] / 255.0;  // r, g, b
        linear[c] = adobe ? std::pow(x, 563.0 / 256.0)
                          : (x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4));
    }
    // Each row sums to about 1 (for the first Adobe row, 1.39822 - 0.3983 - 0.0000640 ≈ 0.99986),
    // so equal r, g and b stay nearly equal.
    const double adobeM[3][3] = {{1.39822, -0.3983, -6.39558e-5}, {1.06317e-4, 0.999914, 1.81422e-6},
                                 {3.3306e-5, -0.0429381, 1.04297}};
    const double p3M[3][3] = {{1.2249, -0.2247, 0}, {-0.042, 1.0419, 0}, {-0.0197, -0.0786, 1.0979}};
    const double(*m)[3] = adobe ? adobeM : p3M;
    cv::Vec3b out;
    for (int row = 0; row < 3; ++row) {
        double y = m[row][0] * linear[0] + m[row][1] * linear[1] + m[row][2] * linear[2];
        // Clamping is needed: pure Adobe blue gives 1.04297 for blue and -0.0000640 for red, and
        // these clamp to 1 and 0, which keeps the primaries at 255 and 0.
        y = std::min(std::max(y, 0.0), 1.0);
        const double code = y <= 0.0031308 ? 12.92 * y : 1.055 * std::pow(y, 1 / 2.4) - 0.055;
        // Row 0 is red, so it is written to index 2 to restore BGR order.
        out[2 - row] = static_cast<uchar>(std::lround(code * 255));
    }
    return out;
}

}  // namespace

TEST(ColorConversion, MatchesTheReferenceValues) {
    struct Case {
        cv::ICCProfileColorSpace space;
        cv::Vec3b in, out;
    };
    const Case cases[] = {
        {cv::ICC_DISPLAY_P3, {64, 128, 192}, {47, 124, 203}},
        {cv::ICC_DISPLAY_P3, {0, 0, 0}, {0, 0, 0}},
        {cv::ICC_DISPLAY_P3, {255, 255, 255}, {255, 255, 255}},
        {cv::ICC_ADOBE_RGB_1998, {64, 128, 192}, {57, 129, 212}},
        {cv::ICC_ADOBE_RGB_1998, {10, 20, 30}, {2, 12, 27}},
        {cv::ICC_ADOBE_RGB_1998, {1, 1, 1}, {0, 0, 0}},
        {cv::ICC_ADOBE_RGB_1998, {2, 2, 2}, {0, 0, 0}},
        {cv::ICC_ADOBE_RGB_1998, {50, 50, 50}, {46, 46, 46}},
        {cv::ICC_ADOBE_RGB_1998, {128, 128, 128}, {129, 129, 129}},
        {cv::ICC_ADOBE_RGB_1998, {254, 254, 254}, {254, 254, 254}},
        {cv::ICC_ADOBE_RGB_1998, {255, 255, 255}, {255, 255, 255}},
        {cv::ICC_ADOBE_RGB_1998, {0, 0, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(convertPixel(c.in, c.space), c.out) << c.space << " " << c.in;
    }
}

TEST(ColorConversion, GreysAndPrimariesBehave) {
    // Every Display P3 grey from 0 to 255 must come back as the same code.
    for (int v = 0; v < 256; ++v) {
        const cv::Vec3b grey(v, v, v);
        EXPECT_EQ(convertPixel(grey, cv::ICC_DISPLAY_P3), grey) << v;
    }
    for (const cv::ICCProfileColorSpace space : {cv::ICC_ADOBE_RGB_1998, cv::ICC_DISPLAY_P3}) {
        EXPECT_EQ(convertPixel({255, 0, 0}, space), cv::Vec3b(255, 0, 0));
        EXPECT_EQ(convertPixel({0, 255, 0}, space), cv::Vec3b(0, 255, 0));
        EXPECT_EQ(convertPixel({0, 0, 255}, space), cv::Vec3b(0, 0, 255));
    }
}

TEST(ColorConversion, EveryCodeIsWithinOneOfTheDirectComputation) {
    cv::Mat image(64, 64, CV_8UC3);
    // randu's upper bound is exclusive, so all codes from 0 to 255 can occur.
    cv::randu(image, 0, 256);
    for (const cv::ICCProfileColorSpace space : {cv::ICC_ADOBE_RGB_1998, cv::ICC_DISPLAY_P3}) {
        cv::Mat converted = image.clone();
        convertColorSpace(converted, space);
        int exact = 0;
        for (int y = 0; y < image.rows; ++y) {
            for (int x = 0; x < image.cols; ++x) {
                const cv::Vec3b expected = referencePixel(image.at<cv::Vec3b>(y, x), space);
                const cv::Vec3b got = converted.at<cv::Vec3b>(y, x);
                for (int c = 0; c < 3; ++c) {
                    // ASSERT stops at the first channel that is off by more than one, so a single
                    // report names the pixel.
                    ASSERT_LE(std::abs(int(got[c]) - int(expected[c])), 1) << space << " at " << x << "," << y;
                    exact += got[c] == expected[c];
                }
            }
        }
        // Off by one only where a value falls on a code boundary within rounding.
        EXPECT_GT(exact, image.total() * 3 * 99 / 100);
    }
}

TEST(ColorConversion, LeavesOtherImagesAndSpacesAlone) {
    cv::Mat image(4, 4, CV_8UC3);
    cv::randu(image, 0, 256);
    const cv::Mat original = image.clone();
    convertColorSpace(image, cv::ICC_NONE);
    EXPECT_EQ(cv::norm(image, original, cv::NORM_INF), 0);

    const std::string log = vantor_test::captureStderr(
        [&] { convertColorSpace(image, static_cast<cv::ICCProfileColorSpace>(3)); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "Unknown icc profile color space!"));
    EXPECT_EQ(cv::norm(image, original, cv::NORM_INF), 0);

    for (const int type : {CV_8UC1, CV_8UC4, CV_16UC3, CV_32FC3}) {
        // Only CV_8UC3 is converted; 1- and 4-channel images and other depths pass through
        // unchanged even with a real space.
        cv::Mat other(4, 4, type, cv::Scalar(10, 20, 30, 40));
        const cv::Mat before = other.clone();
        convertColorSpace(other, cv::ICC_ADOBE_RGB_1998);
        EXPECT_EQ(cv::norm(other, before, cv::NORM_INF), 0) << type;
    }
}

TEST(ColorConversion, ConvertsARegionOfInterestOnly) {
    cv::Mat whole(6, 8, CV_8UC3, cv::Scalar(64, 128, 192));
    // The view is 3 wide and 4 tall at (2, 1), and its rows are not contiguous in memory, so the
    // conversion must follow the view's row step.
    cv::Mat region = whole(cv::Rect(2, 1, 3, 4));
    convertColorSpace(region, cv::ICC_ADOBE_RGB_1998);
    for (int y = 0; y < whole.rows; ++y) {
        for (int x = 0; x < whole.cols; ++x) {
            const bool inside = x >= 2 && x < 5 && y >= 1 && y < 5;
            EXPECT_EQ(whole.at<cv::Vec3b>(y, x), inside ? cv::Vec3b(57, 129, 212) : cv::Vec3b(64, 128, 192));
        }
    }
}

TEST(ColorConversion, TransferCurves) {
    // Negative input is clamped to 0.
    EXPECT_EQ(linearAdobeRGB(-0.5f), 0.0f);
    EXPECT_EQ(linearAdobeRGB(0.0f), 0.0f);
    EXPECT_EQ(linearAdobeRGB(1.0f), 1.0f);
    EXPECT_NEAR(linearAdobeRGB(0.5f), std::pow(0.5, 563.0 / 256.0), 1e-7);
    // 0.04045 is still on the linear part of the sRGB decode.
    EXPECT_FLOAT_EQ(linearsRGB(0.04045f), 0.04045f / 12.92f);
    EXPECT_NEAR(linearsRGB(0.5f), 0.2140411, 1e-6);
    // 0.002 is below 0.0031308, so it takes the linear part of the encode.
    EXPECT_FLOAT_EQ(gammasRGB(0.002f), 0.002f * 12.92f);
    for (const float x : {0.01f, 0.2f, 0.5f, 0.9f, 1.0f}) EXPECT_NEAR(gammasRGB(linearsRGB(x)), x, 1e-6) << x;
}
