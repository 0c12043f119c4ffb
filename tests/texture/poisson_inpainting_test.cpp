/*
 * Exercises Poisson (membrane) inpainting of masked texels in 8-bit images of one, three and four
 * channels and in single-channel float images. Each test builds an image, usually a horizontal
 * ramp that a membrane fill reproduces exactly, blanks a rectangular hole given by a 255-valued
 * mask, and calls inpainting2D or inpainting2DFloat. Results are compared with the untouched ramp,
 * with a discrete Laplacian bound inside the hole, and with a copy taken before the call to show
 * texels outside the mask never change. Other cases cover an optional validity mask with a fill
 * weight and value, horizontal wrap, a reduced working size, and failures that must leave the
 * image as it was.
 */
#include "texture/poisson_inpainting.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "test_support.h"

namespace {

// A horizontal ramp 10 + 2x in every channel: harmonic, so a membrane fill of any hole
// reproduces it.
cv::Mat ramp(cv::Size size, int type) {
    cv::Mat image(size, type);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const double v = 10 + 2 * x;
            // Float images get only their first channel written, so the ramp is used as CV_32FC1
            // only.
            if (image.depth() == CV_32F) {
                image.at<float>(y, x) = static_cast<float>(v);
            } else {
                uchar* p = image.ptr<uchar>(y) + x * image.channels();
                // With widths up to 40 the ramp peaks at 10 + 2 * 39 = 88, so saturate_cast never
                // clips it.
                for (int c = 0; c < image.channels(); ++c) p[c] = cv::saturate_cast<uchar>(v);
            }
        }
    return image;
}

cv::Mat holeMask(cv::Size size, cv::Rect hole) {
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    mask(hole).setTo(255);
    return mask;
}

// Largest |discrete Laplacian| over the interior texels of the hole (first channel).
double maxLaplacian(const cv::Mat& image, cv::Rect hole) {
    cv::Mat plane;
    cv::extractChannel(image, plane, 0);
    plane.convertTo(plane, CV_64F);
    double worst = 0;
    // Starting one texel in from the hole's edge keeps all four neighbours inside the hole, so the
    // pixels around it never enter the measure.
    for (int y = hole.y + 1; y < hole.y + hole.height - 1; ++y)
        for (int x = hole.x + 1; x < hole.x + hole.width - 1; ++x) {
            const double l = plane.at<double>(y, x - 1) + plane.at<double>(y, x + 1) + plane.at<double>(y - 1, x) +
                             plane.at<double>(y + 1, x) - 4 * plane.at<double>(y, x);
            worst = std::max(worst, std::abs(l));
        }
    return worst;
}

}  // namespace

TEST(PoissonInpainting, HoleIsFilledSmoothlyAndOutsideKept) {
    for (int type : {CV_8UC1, CV_8UC3, CV_8UC4}) {
        const cv::Size size(40, 30);
        const cv::Rect hole(8, 5, 20, 18);
        const cv::Mat expected = ramp(size, type);
        cv::Mat image = expected.clone();
        // Zeroing the hole makes any texel the solver skips show up as an error of up to 88
        // against the ramp.
        image(hole).setTo(cv::Scalar::all(0));
        const cv::Mat before = image.clone();
        vantor::inpainting2D(image, holeMask(size, hole), size, nullptr, 1e-7f, cv::Scalar::all(255), false, false);
        EXPECT_LE(cv::norm(image, expected, cv::NORM_INF), 1.0) << type;
        // A harmonic ramp has Laplacian 0; the slack of 2 leaves room for rounding each filled
        // value to a whole 8-bit level.
        EXPECT_LE(maxLaplacian(image, hole), 2.0) << type;
        // Comparing with 0 yields 255 outside the hole and 0 inside, which serves as the norm's
        // mask.
        const cv::Mat outside = holeMask(size, hole) == 0;
        cv::Mat diff;
        cv::absdiff(image, before, diff);
        EXPECT_EQ(cv::norm(diff, cv::NORM_INF, outside), 0.0) << type;
    }
}

TEST(PoissonInpainting, EmptyMaskAndScreenedIsolatedHole) {
    const cv::Size size(12, 10);
    cv::Mat image = ramp(size, CV_8UC3);
    const cv::Mat original = image.clone();
    // An all-zero mask leaves nothing to solve, so the image must come back bit for bit.
    vantor::inpainting2D(image, cv::Mat::zeros(size, CV_8UC1), size, nullptr, 1e-7f, cv::Scalar::all(0), false, false);
    EXPECT_EQ(cv::norm(image, original, cv::NORM_INF), 0.0);

    // No valid texel anywhere: fill weight 1 gives exactly the fill value.
    const cv::Rect hole(2, 2, 6, 5);
    const cv::Mat invalid = cv::Mat::zeros(size, CV_8UC1);
    vantor::inpainting2D(image, holeMask(size, hole), size, &invalid, 1.0f, cv::Scalar(77, 88, 99), false, false);
    // filled is a view into image, so it shows what the call wrote.
    cv::Mat filled = image(hole);
    EXPECT_EQ(cv::norm(filled, cv::Mat(hole.size(), CV_8UC3, cv::Scalar(77, 88, 99)), cv::NORM_INF), 0.0);

    // With a tiny weight the isolated hole still solves (to the fill value) rather
    // than losing the weight and going singular.
    image = original.clone();
    vantor::inpainting2D(image, holeMask(size, hole), size, &invalid, 1e-7f, cv::Scalar(5, 6, 7), false, false);
    EXPECT_LE(cv::norm(image(hole), cv::Mat(hole.size(), CV_8UC3, cv::Scalar(5, 6, 7)), cv::NORM_INF), 1.0);
}

TEST(PoissonInpainting, UnsolvableSystemIsReportedAndImageKept) {
    const cv::Size size(12, 10);
    cv::Mat image = ramp(size, CV_8UC3);
    const cv::Mat original = image.clone();
    const cv::Mat invalid = cv::Mat::zeros(size, CV_8UC1);
    try {
        // A zero fill weight on a hole with no valid texel gives a singular system; -215 is
        // OpenCV's assertion error code.
        vantor::inpainting2D(image, holeMask(size, cv::Rect(2, 2, 6, 5)), size, &invalid, 0.0f, cv::Scalar::all(0),
                             false, false);
        ADD_FAILURE() << "no error";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, -215);
        EXPECT_EQ(e.err, "solver.info() == Eigen::Success");
        EXPECT_EQ(e.func, "inpainting2D");
    }
    // The failed solve must leave the input exactly as it was.
    EXPECT_EQ(cv::norm(image, original, cv::NORM_INF), 0.0);

    cv::Mat values = ramp(size, CV_32FC1);
    try {
        // The hole covers the whole image, so no known texel bounds it and the zero weight leaves
        // it singular.
        vantor::inpainting2DFloat(values, holeMask(size, cv::Rect(0, 0, 12, 10)), size, nullptr, 0.0f, 0.0f, false,
                                  false);
        ADD_FAILURE() << "no error";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.func, "inpainting2DFloat");
    }

    cv::Mat wide(size, CV_16UC1, cv::Scalar(0));
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] {
            vantor::inpainting2D(wide, holeMask(size, cv::Rect(1, 1, 2, 2)), size, nullptr, 1e-7f, cv::Scalar(), false,
                                 false);
        },
        "image.type() == (((0) & ((1 << 3) - 1)) + (((channelsCount)-1) << 3))"));
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::inpainting2DFloat(image, holeMask(size, cv::Rect(1, 1, 2, 2)), size, nullptr, 1, 0, false, false); },
        "Check failed: image.type() == CV_32FC1 "));
}

TEST(PoissonInpainting, WrapTakesBoundaryFromTheOppositeSide) {
    const cv::Size size(10, 4);
    cv::Mat image(size, CV_8UC1, cv::Scalar(0));
    image.col(size.width - 1).setTo(200);
    // Column 2 is 200 but not marked valid, so only column 9 counts as a known boundary.
    image.col(2).setTo(200);
    // Columns 0 and 1 are the hole; without wrap only column 2 bounds it.
    const cv::Mat mask = holeMask(size, cv::Rect(0, 0, 2, 4));
    cv::Mat valid(size, CV_8UC1, cv::Scalar(0));
    valid.col(size.width - 1).setTo(255);
    cv::Mat wrapped = image.clone();
    vantor::inpainting2D(wrapped, mask, size, &valid, 1.0f, cv::Scalar(0), true, false);
    cv::Mat plain = image.clone();
    vantor::inpainting2D(plain, mask, size, &valid, 1.0f, cv::Scalar(0), false, false);
    EXPECT_GT(wrapped.at<uchar>(1, 0), 40);
    // Without wrap no valid texel touches the hole, and weight 1 gives exactly the fill value 0;
    // with wrap column 9 sits left of column 0 and lifts it.
    EXPECT_EQ(plain.at<uchar>(1, 0), 0);
}

TEST(PoissonInpainting, ReducedWorkingSizeWritesOnlyMaskedTexels) {
    const cv::Size size(64, 48);
    cv::Mat image(size, CV_8UC3);
    cv::randu(image, 0, 255);
    const cv::Mat original = image.clone();
    const cv::Rect hole(20, 10, 25, 20);
    // The working size is a quarter of the image in each direction.
    vantor::inpainting2D(image, holeMask(size, hole), cv::Size(16, 12), nullptr, 1e-7f, cv::Scalar::all(0), false,
                         false);
    cv::Mat diff;
    cv::absdiff(image, original, diff);
    EXPECT_EQ(cv::norm(diff, cv::NORM_INF, holeMask(size, hole) == 0), 0.0);
    // A random image makes the fill differ from the old noise, which shows the hole was written.
    EXPECT_GT(cv::norm(diff, cv::NORM_INF, holeMask(size, hole)), 0.0);
}

TEST(PoissonInpainting, FloatImagesKeepFractions) {
    const cv::Size size(20, 8);
    cv::Mat values(size, CV_32FC1);
    for (int x = 0; x < size.width; ++x) values.col(x).setTo(0.25f * x);
    const cv::Mat expected = values.clone();
    const cv::Rect hole(4, 0, 10, 8);
    values(hole).setTo(-100.0f);
    vantor::inpainting2DFloat(values, holeMask(size, hole), size, nullptr, 1e-7f, 0.0f, false, false);
    EXPECT_LE(cv::norm(values, expected, cv::NORM_INF), 1e-3);
}

// Holes too large to factorise directly are solved coarse-to-fine; the result must
// still be the membrane fill.
TEST(PoissonInpainting, LargeHoleSolvedIteratively) {
    const cv::Size size(1040, 1040);
    const cv::Rect hole(4, 4, 1030, 1030);  // 1,060,900 unknowns
    cv::Mat image(size, CV_8UC1);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) image.at<uchar>(y, x) = static_cast<uchar>(20 + (x * 200) / 1039);
    const cv::Mat expected = image.clone();
    image(hole).setTo(0);
    vantor::inpainting2D(image, holeMask(size, hole), size, nullptr, 1e-7f, cv::Scalar::all(0), false, false);
    EXPECT_LE(cv::norm(image, expected, cv::NORM_INF), 2.0);
}
