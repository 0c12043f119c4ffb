#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <vector>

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

// The older overload on a 200 x 100 image whose texels hold their own coordinates
// (x, y, 7), so that every crop texel shows where it was read. The four corners of a
// square of half-side a have the mean at the centre and det(C)^(1/4) = a.
cv::Mat coordinateImage() {
    cv::Mat image(100, 200, CV_8UC3);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) image.at<cv::Vec3b>(y, x) = cv::Vec3b(x, y, 7);
    return image;
}

std::vector<cv::Point2f> squareCorners(cv::Point2f centre, float a) {
    return {centre + cv::Point2f(-a, -a), centre + cv::Point2f(a, -a), centre + cv::Point2f(-a, a),
            centre + cv::Point2f(a, a)};
}

TEST(Image2RoiFromStatistics, BoxInsideTheImageIsCroppedAndResizedBilinearly) {
    const cv::Mat image = coordinateImage();
    // Mean (50, 50) and a = 10: side 4 * 10 = 40, centre moved by (0.1, -0.05) * 200.
    const std::vector<cv::Point2f> landmarks = squareCorners({50, 50}, 10);
    cv::Mat roi;
    const std::string log = vantor_test::captureStderr([&] {
        vantor_test::VerboseLog verbose;
        roi = image2roi(image, landmarks, 0.1f, -0.05f, 4.0f, cv::Size(40, 40));
    });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "roi: [40 x 40 from (50, 20)]")) << log;
    ASSERT_EQ(roi.size(), cv::Size(40, 40));
    EXPECT_EQ(cv::norm(roi, image(cv::Rect(50, 20, 40, 40)), cv::NORM_INF), 0);

    // The same box as a 68 x 2 matrix of points, enlarged to 100 x 60: bilinear, not
    // bicubic (a step edge shows the difference).
    cv::Mat stepped = image.clone();
    stepped(cv::Rect(70, 0, 130, 100)).setTo(cv::Scalar(255, 255, 255));
    const cv::Mat points = cv::Mat(landmarks).reshape(1, 4);
    const cv::Mat enlarged = image2roi(stepped, points, 0.1f, -0.05f, 4.0f, cv::Size(100, 60));
    cv::Mat bilinear, bicubic;
    cv::resize(stepped(cv::Rect(50, 20, 40, 40)), bilinear, cv::Size(100, 60), 0, 0, cv::INTER_LINEAR);
    cv::resize(stepped(cv::Rect(50, 20, 40, 40)), bicubic, cv::Size(100, 60), 0, 0, cv::INTER_CUBIC);
    ASSERT_GT(cv::norm(bilinear, bicubic, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(enlarged, bilinear, cv::NORM_INF), 0);
}

TEST(Image2RoiFromStatistics, BoxLeavingTheImageReadsItsMirror) {
    const cv::Mat image = coordinateImage();
    struct Case {
        cv::Point2f centre;
        cv::Point topLeft;
    } cases[] = {{{10, 10}, {-10, -10}}, {{195, 95}, {175, 75}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.centre);
        const cv::Mat roi = image2roi(image, squareCorners(c.centre, 10), 0.0f, 0.0f, 4.0f, cv::Size(40, 40));
        ASSERT_EQ(roi.size(), cv::Size(40, 40));
        // Mirrored about the edge texel, which is not repeated: -k reads k and
        // 199 + k (99 + k) reads 199 - k (99 - k).
        const auto mirror = [](int v, int length) { return v < 0 ? -v : v >= length ? 2 * length - 2 - v : v; };
        for (int r = 0; r < 40; ++r)
            for (int col = 0; col < 40; ++col) {
                const cv::Vec3b expected(mirror(c.topLeft.x + col, 200), mirror(c.topLeft.y + r, 100), 7);
                ASSERT_EQ(roi.at<cv::Vec3b>(r, col), expected) << r << "," << col;
            }
    }
}

TEST(Image2RoiFromStatistics, BoxWithoutPixelsFails) {
    const cv::Mat image = coordinateImage();
    const std::vector<cv::Point2f> coincident(4, cv::Point2f(50, 50));
    const std::vector<cv::Point2f> line = {{10, 10}, {20, 20}, {30, 30}};
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { image2roi(image, coincident, 0, 0, 4.0f, cv::Size(8, 8)); },
                                            "Check failed: side >= 0.5 && side <= 4.0 * larger"));
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { image2roi(image, line, 0, 0, 4.0f, cv::Size(8, 8)); },
                                            "Check failed: side >= 0.5 && side <= 4.0 * larger"));
}

}  // namespace
