/*
 * Checks two helpers for 68-point landmark sets. mirrorLandmarks reflects x about a given width
 * and moves each point to the index of its left-right counterpart. drawLandmarks paints the
 * points, and optionally their indices, onto a colour image. The inputs come from distinctPoints,
 * whose y value 20 + i identifies the source index of any output row. Drawn pixels are compared
 * against a mask of 3 x 3 squares around the rounded points, and both helpers are given wrong
 * shapes to show they fail.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "face/danv2_inference.h"
#include "face/landmark_drawing.h"
#include "test_support.h"

namespace {

using vantor_test::failsWithCheck;

// 68 distinct points: point i at (10 + 3 i + 0.25, 20 + i).
cv::Mat distinctPoints() {
    cv::Mat points(68, 2, CV_32F);
    for (int i = 0; i < 68; ++i) {
        points.at<float>(i, 0) = 10.0f + 3.0f * i + 0.25f;
        // Integer y steps of 1 let any row's y minus 20 give back its source index; x steps of 3
        // keep the drawn marks apart.
        points.at<float>(i, 1) = 20.0f + i;
    }
    return points;
}

TEST(LandmarkMirroring, TwiceIsIdentityAndAxisPointsStay) {
    const cv::Mat points = distinctPoints();
    cv::Mat once, twice;
    vantor::mirrorLandmarks(points, 300, once);
    // Mirroring twice restores the input only if the index permutation is its own inverse and x
    // maps to 300 - x; float rounding is allowed 1e-4.
    vantor::mirrorLandmarks(once, 300, twice);
    ASSERT_EQ(once.size(), landmarksSize);
    EXPECT_EQ(once.type(), CV_32F);
    EXPECT_LE(cv::norm(twice, points, cv::NORM_INF), 1e-4);

    // Midline points keep their index and only have x reflected: point 8 at x 34.25 stays at index
    // 8 with x 265.75.
    for (int i : {8, 27, 28, 29, 30, 33, 51, 57, 62, 66}) {
        SCOPED_TRACE(i);
        EXPECT_FLOAT_EQ(once.at<float>(i, 0), 300.0f - points.at<float>(i, 0));
        EXPECT_FLOAT_EQ(once.at<float>(i, 1), points.at<float>(i, 1));
    }
    // Anatomical counterparts: the input's point lands at the listed output index.
    const std::vector<std::pair<int, int>> moves = {{0, 16},  {17, 26}, {31, 35}, {36, 45}, {39, 42},
                                                    {40, 47}, {41, 46}, {48, 54}, {55, 59}, {60, 64}, {65, 67}};
    // For each pair, the input point at the first index must appear, reflected, at the second
    // index.
    for (const auto& move : moves) {
        SCOPED_TRACE(move.first);
        EXPECT_FLOAT_EQ(once.at<float>(move.second, 0), 300.0f - points.at<float>(move.first, 0));
        EXPECT_FLOAT_EQ(once.at<float>(move.second, 1), points.at<float>(move.first, 1));
    }
    // Every output row is written exactly once: the y values are a permutation.
    std::vector<int> seen(68, 0);
    // y - 20 maps each output row back to its input index; if a row were written twice, another
    // would be missing and the counts would not all be one.
    for (int i = 0; i < 68; ++i) ++seen[static_cast<int>(once.at<float>(i, 1)) - 20];
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 68);
}

TEST(LandmarkMirroring, RejectsOtherShapesAndElementTypes) {
    cv::Mat out;
    // The short matrix, the 1 x 68 two-channel layout and the transposed 2 x 68 matrix all fail
    // the size check, so mirroring accepts only 68 x 2.
    for (const cv::Mat& bad : {cv::Mat(67, 2, CV_32F, cv::Scalar(0)), cv::Mat(1, 68, CV_32FC2, cv::Scalar(0)),
                               cv::Mat(2, 68, CV_32F, cv::Scalar(0))})
        EXPECT_TRUE(failsWithCheck([&] { vantor::mirrorLandmarks(bad, 10, out); },
                                   "Check failed: landmarks.size() == landmarksSize "));
    // A byte matrix of the right shape holds too few bytes to be read as floats.
    EXPECT_TRUE(failsWithCheck([&] { vantor::mirrorLandmarks(cv::Mat(68, 2, CV_8U, cv::Scalar(0)), 10, out); },
                               "Check failed: landmarks.depth() == 5 (0 vs. 5) "));
}

TEST(LandmarkDrawing, MarksOnlyNearThePointsAndAcceptsBothLayouts) {
    const cv::Mat points = distinctPoints();
    cv::Mat image(120, 240, CV_8UC3, cv::Scalar::all(0));
    // false leaves the index text out, so only the point marks are drawn.
    vantor::drawLandmarks(image, points, cv::Scalar(0, 255, 0), false, 0.3);
    cv::Mat near(image.size(), CV_8U, cv::Scalar(0));
    for (int i = 0; i < 68; ++i) {
        const cv::Point p(cvRound(points.at<float>(i, 0)), cvRound(points.at<float>(i, 1)));
        // Each point is allowed a 3 x 3 square centred on its rounded position; a green pixel
        // farther than one pixel from every point counts as outside.
        cv::rectangle(near, cv::Rect(p.x - 1, p.y - 1, 3, 3), cv::Scalar(255), cv::FILLED);
    }
    cv::Mat drawn;
    cv::inRange(image, cv::Scalar(0, 255, 0), cv::Scalar(0, 255, 0), drawn);
    // More than 68 green pixels means the marks cover more than one pixel each.
    EXPECT_GT(cv::countNonZero(drawn), 68);
    cv::Mat outside = drawn & ~near;
    EXPECT_EQ(cv::countNonZero(outside), 0);
    cv::Mat other;
    cv::inRange(image, cv::Scalar(0, 0, 0), cv::Scalar(0, 0, 0), other);
    // Every pixel is either exact green or exact black, so drawing leaves no blended edge colours.
    EXPECT_EQ(cv::countNonZero(other) + cv::countNonZero(drawn), image.rows * image.cols);

    // The same points as 1 x 68 two-channel floats draw the same image.
    cv::Mat again(image.size(), image.type(), cv::Scalar::all(0));
    // reshape(2, 1) views the same 136 floats as one row of 68 two-channel points, which drawing
    // accepts where mirroring does not.
    vantor::drawLandmarks(again, points.reshape(2, 1), cv::Scalar(0, 255, 0), false, 0.3);
    EXPECT_EQ(cv::norm(again, image, cv::NORM_INF), 0.0);

    // With indices, text reaches beyond the rings.
    cv::Mat numbered(image.size(), image.type(), cv::Scalar::all(0));
    vantor::drawLandmarks(numbered, points, cv::Scalar(0, 255, 0), true, 0.3);
    cv::inRange(numbered, cv::Scalar(0, 255, 0), cv::Scalar(0, 255, 0), drawn);
    // With indices enabled, some green pixels now lie outside every 3 x 3 square.
    EXPECT_GT(cv::countNonZero(drawn & ~near), 0);

    // A 67-row matrix makes drawing throw.
    EXPECT_THROW(vantor::drawLandmarks(image, cv::Mat(67, 2, CV_32F, cv::Scalar(0)), cv::Scalar(255), false, 1.0),
                 std::exception);
}

}  // namespace
