/*
 * Checks the depth-map helpers: conversion between millimetre ushort depth and metre float depth,
 * the invalid-depth mask, depth edges, a confidence value and per-column medians. Each test builds
 * tiny matrices by hand and compares exact results. Wrong input types or sizes must fail with an
 * OpenCV assertion that names the function.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cv_assert_support.h"
#include "geometry/depth_maps.h"

using vantor_test::failsWithCvError;

TEST(DepthMaps, UnitConversions) {
    const cv::Mat millimetres = (cv::Mat_<ushort>(1, 2) << 0, 1500);
    const cv::Mat metres = depth2float(millimetres);
    // A zero millimetre reading becomes NaN in metres, and 1500 mm becomes 1.5 m.
    EXPECT_TRUE(std::isnan(metres.at<float>(0)));
    EXPECT_FLOAT_EQ(metres.at<float>(1), 1.5f);
    // Float input comes back with the same data pointer, so no new buffer is made for depth that
    // is already in metres.
    EXPECT_EQ(depth2float(metres).data, metres.data);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The four values are NaN, a normal depth, a negative depth and one past the ushort range. 70
    // m would be 70000 mm, so it saturates at 65535, while NaN and -0.2 m both become 0.
    const cv::Mat depth = (cv::Mat_<float>(1, 4) << nan, 1.5f, -0.2f, 70.0f);
    const cv::Mat back = depth2ushort(depth);
    EXPECT_EQ(back.type(), CV_16UC1);
    EXPECT_EQ(cv::norm(back, cv::Mat((cv::Mat_<ushort>(1, 4) << 0, 1500, 0, 65535)), cv::NORM_INF), 0);
    EXPECT_TRUE(std::isnan(depth.at<float>(0)));  // the input is untouched

    EXPECT_TRUE(failsWithCvError([] { depth2float(cv::Mat::zeros(2, 2, CV_8U)); },
                                 "srcDepth.type() == (((2) & ((1 << 3) - 1)) + (((1)-1) << 3))", "depth2float"));
    EXPECT_TRUE(failsWithCvError([] { depth2ushort(cv::Mat::zeros(2, 2, CV_16U)); },
                                 "depth32F.type() == " + vantor_test::kCv32FC1Text, "depth2ushort"));
}

TEST(DepthMaps, InvalidDepthMask) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const cv::Mat depth = (cv::Mat_<float>(1, 3) << nan, 0.0f, 1.0f);
    const cv::Mat none = cv::Mat::zeros(1, 3, CV_8U);
    // Only the NaN pixel is flagged as 255. A float depth of zero counts as valid here, unlike a
    // zero ushort reading below.
    EXPECT_EQ(cv::norm(getInvalidDepthMask(depth, none), cv::Mat((cv::Mat_<uchar>(1, 3) << 255, 0, 0))), 0);
    const cv::Mat registered = (cv::Mat_<uchar>(1, 3) << 255, 0, 0);
    // The registration mask is set at the NaN pixel, so that pixel is no longer reported and the
    // mask comes back empty.
    EXPECT_EQ(cv::countNonZero(getInvalidDepthMask(depth, registered)), 0);
    const cv::Mat ushortDepth = (cv::Mat_<ushort>(1, 3) << 0, 5, 7);
    EXPECT_EQ(cv::norm(getInvalidDepthMask(ushortDepth, none), cv::Mat((cv::Mat_<uchar>(1, 3) << 255, 0, 0))), 0);

    EXPECT_TRUE(failsWithCvError([&] { getInvalidDepthMask(depth, cv::Mat()); }, "!registrationMask.empty()",
                                 "getInvalidDepthMask"));
    EXPECT_TRUE(failsWithCvError([&] { getInvalidDepthMask(depth, cv::Mat::zeros(2, 3, CV_8U)); },
                                 "registrationMask.size() == depthMat.size()", "getInvalidDepthMask"));
}

TEST(DepthMaps, EdgesConfidenceAndColumnMedians) {
    cv::Mat step(3, 4, CV_32F, cv::Scalar(1.0f));
    // Columns 0 and 1 hold depth 1 and columns 2 and 3 hold depth 2, a jump of 1 between columns 1
    // and 2.
    step.colRange(2, 4).setTo(2.0f);
    cv::Mat edges;
    findDepthEdges(step, 0.5f, edges);
    // The pixels on both sides of the jump are marked, and the same pattern holds in every row.
    const cv::Mat expected = (cv::Mat_<uchar>(1, 4) << 0, 255, 255, 0);
    for (int r = 0; r < 3; ++r) EXPECT_EQ(cv::norm(edges.row(r), expected), 0) << r;
    // A threshold equal to the jump finds no edge, so the jump has to be larger than the
    // threshold.
    findDepthEdges(step, 1.0f, edges);
    EXPECT_EQ(cv::countNonZero(edges), 0);

    EXPECT_EQ(depth2Confidence(3.5f), 1.0f);

    cv::Mat medians;
    // Column 0 holds 5, 1, 3, 2 and column 1 holds 0, 0, 9, 9. The medians 3 and 9 show that an
    // even count takes the upper of the two middle values.
    computeMedianPerColumn((cv::Mat_<float>(4, 2) << 5, 0, 1, 0, 3, 9, 2, 9), medians);
    EXPECT_EQ(medians.size(), cv::Size(2, 1));
    EXPECT_EQ(medians.at<float>(0), 3);
    EXPECT_EQ(medians.at<float>(1), 9);
    computeMedianPerColumn((cv::Mat_<uchar>(3, 1) << 5, 1, 3), medians);
    EXPECT_EQ(medians.type(), CV_8UC1);
    EXPECT_EQ(medians.at<uchar>(0), 3);
    computeMedianPerColumn(cv::Mat(), medians);
    EXPECT_TRUE(medians.empty());
    // Double matrices are refused with an OpenCV exception.
    EXPECT_THROW(computeMedianPerColumn(cv::Mat::zeros(2, 2, CV_64F), medians), cv::Exception);
}
