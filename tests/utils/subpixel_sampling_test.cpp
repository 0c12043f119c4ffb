/*
 * Exercises two subpixel samplers and two contour helpers. getInterpolatedValue takes 8-bit images
 * of up to four channels and returns a Vec4d, and getInterpolatedFloatValue takes single-channel
 * float images. The sampler cases pin the bicubic weights on a step, constancy everywhere, exact
 * reads at integer positions, mask renormalisation, NaN results, and the type checks. The contour
 * cases use a square ring with a hole.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "test_support.h"
#include "utils/subpixel_sampling.h"

using vantor_test::failsWithCheck;

namespace {

// Four columns 0, 0, 100, 100 on every row.
cv::Mat stepImage() {
    cv::Mat image(5, 4, CV_8UC1);
    for (int y = 0; y < image.rows; ++y) {
        image.at<uchar>(y, 0) = 0;
        image.at<uchar>(y, 1) = 0;
        image.at<uchar>(y, 2) = 100;
        image.at<uchar>(y, 3) = 100;
    }
    return image;
}

// A filled 10 by 10 square with a 4 by 4 hole, on a 20 by 20 canvas.
cv::Mat ring() {
    cv::Mat mask = cv::Mat::zeros(20, 20, CV_8UC1);
    mask(cv::Rect(5, 5, 10, 10)).setTo(255);
    mask(cv::Rect(8, 8, 4, 4)).setTo(0);
    return mask;
}

}  // namespace

TEST(SubpixelSampling, BicubicWeightsOnAStep) {
    const cv::Mat image = stepImage();
    cv::Mat floats;
    image.convertTo(floats, CV_32F);
    struct Case {
        float x, expected;
    };
    // At x = 0.5 the taps read columns 0, 0, 0 and 2 after clamping. Only column 2 holds 100, and
    // its weight at distance 1.5 is -0.09375, giving -9.375. x = 2.5 mirrors this to 109.375, so
    // the kernel overshoots rather than clamping.
    const Case cases[] = {{1.5f, 50.0f}, {0.5f, -9.375f}, {2.0f, 100.0f}, {1.0f, 0.0f}, {2.5f, 109.375f}};
    for (const Case& c : cases) {
        // The 8-bit and float samplers must agree to 1e-4 on the same data.
        EXPECT_NEAR(getInterpolatedValue(image, {c.x, 2}, nullptr)[0], c.expected, 1e-4) << c.x;
        EXPECT_NEAR(getInterpolatedFloatValue(floats, {c.x, 2}, nullptr), c.expected, 1e-4) << c.x;
    }
    // Left of the image the columns read are 0, 0, 0, 1 after clamping.
    cv::Mat ramp = (cv::Mat_<uchar>(1, 3) << 10, 30, 50);
    // The three taps on column 0 sum to 1.09375, so the result undershoots 10 to 8.125.
    EXPECT_NEAR(getInterpolatedValue(ramp, {-0.5f, 0}, nullptr)[0], 1.09375 * 10 - 0.09375 * 30, 1e-4);
}

TEST(SubpixelSampling, ConstantImagesGiveTheConstantAnywhere) {
    const cv::Mat image(6, 7, CV_8UC3, cv::Scalar(11, 22, 33));
    const cv::Mat floats(6, 7, CV_32FC1, cv::Scalar(0.25));
    const cv::Mat open(6, 7, CV_8UC1, cv::Scalar(1));
    // The points include negative and far out-of-range coordinates, so edge clamping must keep the
    // constant on every side. A mask of all ones must change nothing.
    for (const cv::Point2f p : {cv::Point2f(0, 0), cv::Point2f(2.3f, 4.7f), cv::Point2f(-3.2f, 1.5f),
                                cv::Point2f(10.5f, 20.25f), cv::Point2f(6, 5)}) {
        for (const cv::Mat* mask : {static_cast<const cv::Mat*>(nullptr), &open}) {
            const cv::Vec4d v = getInterpolatedValue(image, p, mask);
            EXPECT_NEAR(v[0], 11, 1e-4);
            EXPECT_NEAR(v[1], 22, 1e-4);
            EXPECT_NEAR(v[2], 33, 1e-4);
            // The fourth component is 0 for a three-channel image.
            EXPECT_EQ(v[3], 0);
            EXPECT_NEAR(getInterpolatedFloatValue(floats, p, mask), 0.25f, 1e-6);
        }
    }
}

TEST(SubpixelSampling, IntegerPositionsReadThePixel) {
    cv::Mat image(5, 6, CV_8UC4);
    cv::randu(image, 0, 256);
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            const cv::Vec4d v = getInterpolatedValue(image, cv::Point2f(x, y), nullptr);
            const cv::Vec4b p = image.at<cv::Vec4b>(y, x);
            // The comparison is exact, so at integer positions the weights must select the pixel
            // with no rounding drift.
            for (int c = 0; c < 4; ++c) EXPECT_EQ(v[c], p[c]);
        }
    }
}

TEST(SubpixelSampling, MasksRenormaliseAndNaNsPropagate) {
    const cv::Mat image = stepImage();
    cv::Mat floats;
    image.convertTo(floats, CV_32F);
    // Only columns 0 and 1 admitted: the result is their (zero) value.
    cv::Mat leftOnly = cv::Mat::zeros(image.size(), CV_8UC1);
    leftOnly.colRange(0, 2).setTo(1);
    EXPECT_NEAR(getInterpolatedValue(image, {1.5f, 2}, &leftOnly)[0], 0, 1e-6);
    // Only columns 2 and 3: the step's top value.
    const cv::Mat rightOnly = 1 - leftOnly;
    EXPECT_NEAR(getInterpolatedValue(image, {1.5f, 2}, &rightOnly)[0], 100, 1e-4);

    const cv::Mat closed = cv::Mat::zeros(image.size(), CV_8UC1);
    // With every tap masked out there is no weight to renormalise by, and all four components come
    // back NaN.
    const cv::Vec4d none = getInterpolatedValue(image, {1.5f, 2}, &closed);
    for (int c = 0; c < 4; ++c) EXPECT_TRUE(std::isnan(none[c])) << c;
    EXPECT_TRUE(std::isnan(getInterpolatedFloatValue(floats, {1.5f, 2}, &closed)));

    // A NaN coordinate gives NaN in the image's three channels while the unused fourth stays 0.
    // Here x is NaN for the 8-bit sampler and y for the float one.
    const cv::Vec4d nan = getInterpolatedValue(image, {NAN, 1}, nullptr);
    EXPECT_TRUE(std::isnan(nan[0]) && std::isnan(nan[1]) && std::isnan(nan[2]));
    EXPECT_EQ(nan[3], 0);
    EXPECT_TRUE(std::isnan(getInterpolatedFloatValue(floats, {1, NAN}, nullptr)));
}

TEST(SubpixelSampling, RefusesUnsupportedImages) {
    // The expected texts carry the type macro as the preprocessor expands it, so rewording a check
    // breaks these cases even when behaviour is unchanged.
    EXPECT_TRUE(failsWithCheck([] { getInterpolatedValue(cv::Mat(3, 3, CV_16UC1), {1, 1}, nullptr); },
                               "image.type() == (((0) & ((1 << 3) - 1)) + (((channelsCount)-1) << 3)) (2 vs. 0)"));
    EXPECT_TRUE(failsWithCheck([] { getInterpolatedValue(cv::Mat(3, 3, CV_8UC(5)), {1, 1}, nullptr); },
                               "channelsCount <= 4 (5 vs. 4)"));
    EXPECT_TRUE(failsWithCheck([] { getInterpolatedFloatValue(cv::Mat(3, 3, CV_8UC1), {1, 1}, nullptr); },
                               "image.type() == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3)) (0 vs. 5)"));
}

TEST(Contours, OuterContoursLeaveHolesOut) {
    cv::Mat mask = ring();
    // The stray entry shows that the call replaces the list rather than appending to it.
    std::vector<std::vector<cv::Point>> contours = {{cv::Point(1, 1)}};
    findOuterContours(mask, contours, cv::CHAIN_APPROX_SIMPLE, cv::Point(0, 0));
    ASSERT_EQ(contours.size(), 1u);
    EXPECT_EQ(cv::boundingRect(contours[0]), cv::Rect(5, 5, 10, 10));

    // Foreground value 1, not 255, still yields a contour.
    mask(cv::Rect(17, 17, 2, 2)).setTo(1);
    // The offset (100, 0) is added to every returned point.
    findOuterContours(mask, contours, cv::CHAIN_APPROX_SIMPLE, cv::Point(100, 0));
    ASSERT_EQ(contours.size(), 2u);
    std::vector<cv::Rect> boxes = {cv::boundingRect(contours[0]), cv::boundingRect(contours[1])};
    // The boxes are sorted by x so the checks do not rely on contour order.
    std::sort(boxes.begin(), boxes.end(), [](const cv::Rect& a, const cv::Rect& b) { return a.x < b.x; });
    EXPECT_EQ(boxes[0], cv::Rect(105, 5, 10, 10));
    EXPECT_EQ(boxes[1], cv::Rect(117, 17, 2, 2));

    cv::Mat empty = cv::Mat::zeros(8, 8, CV_8UC1);
    // An all-zero mask leaves the list empty, clearing what the previous call left.
    findOuterContours(empty, contours, cv::CHAIN_APPROX_NONE, cv::Point());
    EXPECT_TRUE(contours.empty());
}

TEST(Contours, MaskToContourListsOuterAndInnerBoundaries) {
    const cv::Mat mask = ring();
    // The seed point must not survive, since every returned point is checked against the mask.
    std::vector<cv::Point2f> points = {cv::Point2f(-1, -1)};
    mask2contour(mask, points);
    // Outer boundary: the 36 edge pixels of the 10 by 10 square. Inner: the 20
    // pixels around the hole, traced as the hole's neighbours on the square.
    int outer = 0, inner = 0;
    for (const cv::Point2f& p : points) {
        // A point is outer when it lies on row or column 5 or 14, the square's edges.
        const bool onOuter = p.x == 5 || p.x == 14 || p.y == 5 || p.y == 14;
        outer += onOuter;
        inner += !onOuter;
        EXPECT_NE(mask.at<uchar>(cvRound(p.y), cvRound(p.x)), 0);
    }
    EXPECT_EQ(outer, 36);
    // The outer count must be exact, while the inner boundary only has a lower bound.
    EXPECT_GE(inner, 16);
}
