#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "face/canonical_landmarks.h"
#include "test_support.h"

namespace {

TEST(CanonicLandmarks, TablesAtTheirOwnFrameAndScaled) {
    const cv::Mat head = getCanonicLandmarks_head(cv::Size(512, 512));
    ASSERT_EQ(head.type(), CV_32FC1);
    ASSERT_EQ(head.size(), cv::Size(2, 68));
    // Rows of the table, first, middle and last, and the table's extremes.
    EXPECT_EQ(head.at<float>(0, 0), 178.919f);
    EXPECT_EQ(head.at<float>(0, 1), 198.128f);
    EXPECT_EQ(head.at<float>(8, 0), 256.238f);
    EXPECT_EQ(head.at<float>(8, 1), 322.037f);
    EXPECT_EQ(head.at<float>(33, 1), 246.140f);
    EXPECT_EQ(head.at<float>(67, 0), 247.537f);
    EXPECT_EQ(head.at<float>(67, 1), 271.485f);

    const cv::Mat face = getCanonicLandmarks_face(cv::Size(256, 256));
    ASSERT_EQ(face.size(), cv::Size(2, 68));
    EXPECT_EQ(face.at<float>(0, 0), 82.90023f);
    EXPECT_EQ(face.at<float>(1, 1), 123.085335f);
    EXPECT_EQ(face.at<float>(41, 0), 103.366005f);
    EXPECT_EQ(face.at<float>(67, 1), 155.82014f);

    const cv::Mat doubled = getCanonicLandmarks_head(cv::Size(1024, 1024));
    EXPECT_FLOAT_EQ(doubled.at<float>(8, 0), 512.476f);
    EXPECT_FLOAT_EQ(doubled.at<float>(8, 1), 644.074f);
    const cv::Mat halved = getCanonicLandmarks_head(cv::Size(256, 256));
    const cv::Mat faceDoubled = getCanonicLandmarks_face(cv::Size(512, 512));
    for (int i = 0; i < 68; ++i)
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(doubled.at<float>(i, k), static_cast<float>(head.at<float>(i, k) * 2.0));
            EXPECT_EQ(halved.at<float>(i, k), static_cast<float>(head.at<float>(i, k) * 0.5));
            EXPECT_EQ(faceDoubled.at<float>(i, k), static_cast<float>(face.at<float>(i, k) * 2.0));
        }
    // The subject's right eye (36-41) lies on the image's left, the left eye (42-47) on its right.
    EXPECT_LT(head.at<float>(36, 0), head.at<float>(45, 0));
}

TEST(CanonicLandmarks, NonSquareSizeFails) {
    EXPECT_TRUE(vantor_test::failsWithCheck([] { getCanonicLandmarks_head(cv::Size(512, 256)); },
                                            "Check failed: resolution.width == resolution.height (512 vs. 256) "));
    EXPECT_TRUE(vantor_test::failsWithCheck([] { getCanonicLandmarks_face(cv::Size(100, 101)); },
                                            "Check failed: resolution.width == resolution.height "));
}

TEST(Image2Roi, LandmarksOnTheLayoutKeepThePhotoAndFillOutsideGreyAndWhite) {
    const cv::Mat layout = getCanonicLandmarks_head(cv::Size(256, 256));
    // A photo smaller than the ROI with a smooth pattern (bicubic keeps it exactly at
    // the identity) and a second image of labels.
    cv::Mat photo(100, 150, CV_8UC3), labels(100, 150, CV_8UC1);
    for (int y = 0; y < photo.rows; ++y)
        for (int x = 0; x < photo.cols; ++x) {
            photo.at<cv::Vec3b>(y, x) = cv::Vec3b(x, y, (x + y) / 2);
            labels.at<uchar>(y, x) = (x / 10 + y / 10) % 2 ? 10 : 20;
        }
    cv::Mat secondRoi, transform;
    const cv::Mat roi = image2roi(photo, layout, layout, &labels, &secondRoi, &transform, cv::Size(256, 200));
    ASSERT_EQ(roi.size(), cv::Size(256, 200));
    ASSERT_EQ(transform.type(), CV_64FC1);
    EXPECT_LT(cv::norm(transform, cv::Mat(cv::Matx23d(1, 0, 0, 0, 1, 0)), cv::NORM_INF), 1e-4);
    EXPECT_LE(cv::norm(roi(cv::Rect(0, 0, 148, 98)), photo(cv::Rect(0, 0, 148, 98)), cv::NORM_INF), 1);
    EXPECT_EQ(roi.at<cv::Vec3b>(150, 200), cv::Vec3b(127, 127, 127));
    EXPECT_EQ(roi.at<cv::Vec3b>(10, 180), cv::Vec3b(127, 127, 127));
    ASSERT_EQ(secondRoi.size(), cv::Size(256, 200));
    EXPECT_EQ(cv::norm(secondRoi(cv::Rect(0, 0, 148, 98)), labels(cv::Rect(0, 0, 148, 98)), cv::NORM_INF), 0);
    EXPECT_EQ(secondRoi.at<uchar>(150, 200), 255);

    // Without a second output nothing is warped for it, and the transform is optional.
    cv::Mat untouched;
    image2roi(photo, layout, layout, &labels, nullptr, nullptr, cv::Size(64, 64));
    image2roi(photo, layout, layout, nullptr, &untouched, nullptr, cv::Size(64, 64));
    EXPECT_TRUE(untouched.empty());
}

TEST(Image2Roi, MovedLandmarksAreBroughtOntoTheLayout) {
    const cv::Mat layout = getCanonicLandmarks_head(cv::Size(512, 512));
    // The photo's landmarks: the layout halved and moved by (30, 40).
    cv::Mat landmarks = layout * 0.5;
    landmarks.col(0) += 30.0f;
    landmarks.col(1) += 40.0f;
    cv::Mat photo(400, 400, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::circle(photo, cv::Point(30 + 128, 40 + 128), 20, cv::Scalar(255, 255, 255), cv::FILLED);
    cv::Mat transform;
    const cv::Mat roi = image2roi(photo, landmarks, layout, nullptr, nullptr, &transform, cv::Size(512, 512));
    EXPECT_LT(cv::norm(transform, cv::Mat(cv::Matx23d(2, 0, -60, 0, 2, -80)), cv::NORM_INF), 1e-3);
    // The disc lands at the frame's centre, twice as large.
    EXPECT_EQ(roi.at<cv::Vec3b>(256, 256), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(roi.at<cv::Vec3b>(256, 256 + 36), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(roi.at<cv::Vec3b>(256, 256 + 44), cv::Vec3b(0, 0, 0));
}

}  // namespace
