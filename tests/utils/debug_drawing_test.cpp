/*
 * Checks the debug helpers. drawSegmentation draws a mask's outline or fill onto a 3-channel copy
 * of an image. computeBackwardGradient3d turns a 3-D float volume into per-voxel backward
 * differences. printMatInfo logs a single line. Assertion failures are checked through
 * expectAssertion.
 */
#include <gtest/gtest.h>

#include "core/check.h"
#include "test_support.h"
#include "utils/debug_drawing.h"

namespace {

// It expects a cv::Exception with the StsAssert code and the given function name; an empty text
// skips the message check. Other exception types are not caught here.
void expectAssertion(const std::function<void()>& body, const std::string& function, const std::string& text) {
    try {
        body();
        ADD_FAILURE() << "no exception";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, cv::Error::StsAssert);
        EXPECT_EQ(e.func, function);
        if (!text.empty()) {
            EXPECT_EQ(e.err, text);
        }
    }
}

}  // namespace

TEST(DebugDrawing, SegmentationOutlineOnAGreyCopy) {
    const cv::Mat grey(12, 12, CV_8UC1, cv::Scalar(50));
    cv::Mat mask = cv::Mat::zeros(12, 12, CV_8UC1);
    mask(cv::Rect(3, 4, 5, 6)).setTo(255);
    const cv::Mat maskBefore = mask.clone();

    // Thickness 1 draws the rectangle's border pixels: columns 3 and 7 and rows 4 and 9, within x
    // 3 to 7 and y 4 to 9.
    const cv::Mat drawn = drawSegmentation(grey, mask, cv::Scalar(0, 0, 255), 1);
    ASSERT_EQ(drawn.type(), CV_8UC3);
    for (int y = 0; y < 12; ++y) {
        for (int x = 0; x < 12; ++x) {
            const bool inRect = x >= 3 && x <= 7 && y >= 4 && y <= 9;
            const bool onEdge = inRect && (x == 3 || x == 7 || y == 4 || y == 9);
            EXPECT_EQ(drawn.at<cv::Vec3b>(y, x), onEdge ? cv::Vec3b(0, 0, 255) : cv::Vec3b(50, 50, 50)) << x << "," << y;
        }
    }
    EXPECT_EQ(cv::countNonZero(mask != maskBefore), 0);
    EXPECT_EQ(grey.at<uchar>(4, 3), 50);

    // A thickness of -1 fills the outline.
    const cv::Mat filled = drawSegmentation(drawn, mask, cv::Scalar(1, 2, 3), -1);
    EXPECT_EQ(filled.at<cv::Vec3b>(6, 5), cv::Vec3b(1, 2, 3));
    EXPECT_EQ(drawn.at<cv::Vec3b>(6, 5), cv::Vec3b(50, 50, 50));  // the input is copied, not drawn on

    // An empty mask fails the precondition that both inputs be non-empty.
    expectAssertion([&] { drawSegmentation(grey, cv::Mat(), cv::Scalar(), 1); }, "drawSegmentation",
                    "!image.empty() && !mask.empty()");
}

TEST(DebugDrawing, BackwardGradientOfAVolume) {
    const int sizes[] = {2, 2, 2};
    cv::Mat volume(3, sizes, CV_32FC1);
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            // The value i + 2j + 3k makes each backward difference constant, at 1, 2 and 3 along
            // the three axes.
            for (int k = 0; k < 2; ++k) volume.at<float>(i, j, k) = static_cast<float>(i + 2 * j + 3 * k);
        }
    }
    const cv::Mat gradient = computeBackwardGradient3d(volume);
    ASSERT_EQ(gradient.dims, 3);
    EXPECT_EQ(gradient.type(), CV_32FC3);
    EXPECT_EQ(gradient.at<cv::Vec3f>(1, 1, 1), cv::Vec3f(1, 2, 3));
    // At index 0 on an axis there is no earlier voxel, so that component is 0; for example (1, 0,
    // 1) gives (1, 0, 3).
    EXPECT_EQ(gradient.at<cv::Vec3f>(0, 0, 0), cv::Vec3f(0, 0, 0));
    EXPECT_EQ(gradient.at<cv::Vec3f>(1, 0, 1), cv::Vec3f(1, 0, 3));
    EXPECT_EQ(gradient.at<cv::Vec3f>(0, 1, 0), cv::Vec3f(0, 2, 0));

    const cv::Mat bytes(3, sizes, CV_8UC1);
    // Only the function name is checked for an 8-bit volume.
    expectAssertion([&] { computeBackwardGradient3d(bytes); }, "computeBackwardGradient3d", "");
    expectAssertion([&] { computeBackwardGradient3d(cv::Mat(4, 4, CV_32FC1, cv::Scalar(1))); },
                    "computeBackwardGradient3d", "volume.dims == 3");
}

TEST(DebugDrawing, MatInfoIsOneLogLine) {
    const int saved = FLAGS_minloglevel;
    // INFO lines are enabled only for this call, and the old level is restored before the
    // expectation, so a failed check does not leave the process logging INFO.
    FLAGS_minloglevel = google::GLOG_INFO;
    const std::string log = vantor_test::captureStderr([] { printMatInfo(cv::Mat(480, 640, CV_8UC3)); });
    FLAGS_minloglevel = saved;
    // Size is printed as rows x cols, and depth 0 is CV_8U.
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "dims: 2\tsize: 480x640;\tchannels: 3;\tdepth: 0"));
}
