// Portrait relighting with a network whose output is the constant colour (0, 128, 255).
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "attribute_fixtures.h"
#include "attributes/relighting.h"
#include "test_support.h"

namespace {

using vantor_test::failsWithCheck;

const std::string kNet = "relighting/net_small_qntz.bin";
const cv::Vec3b kRelit(0, 128, 255);  // planes -1, 0, +1 written as blue, green, red

class RelightTest : public attributes_test::ResourceTest {
protected:
    // Each test starts with the network stored at kNet, so every relit image should come out as
    // kRelit.
    void SetUp() override { put(kNet, cnn_test::hairNetwork({60.0f, 0.0f, -60.0f})); }
};

TEST_F(RelightTest, NetworkSizeImageBecomesTheRelitImage) {
    cv::Mat image(256, 256, CV_8UC3, cv::Scalar(10, 20, 30));
    cv::randu(image, 0, 256);
    vantor::relightPortrait(image);
    ASSERT_EQ(image.type(), CV_8UC3);
    // reshape(1) turns each channel into its own column, so one count compares all three channels
    // of every pixel.
    EXPECT_EQ(cv::countNonZero(image.reshape(1) != cv::Mat(256, 256, CV_8UC3, cv::Scalar(kRelit)).reshape(1)), 0);
}

TEST_F(RelightTest, DifferenceIsClampedNotWrapped) {
    // A bright dot on black and a black dot on white, at twice the network size: the
    // low-resolution difference pushes the dots past 255 and below 0.
    cv::Mat dark(512, 512, CV_8UC3, cv::Scalar(0, 0, 0));
    dark.at<cv::Vec3b>(100, 100) = cv::Vec3b(255, 255, 255);
    vantor::relightPortrait(dark);
    EXPECT_EQ(dark.at<cv::Vec3b>(100, 100)[1], 255);
    EXPECT_EQ(dark.at<cv::Vec3b>(100, 100)[2], 255);
    // Far from the dot, the image is the plain relit colour.
    EXPECT_EQ(dark.at<cv::Vec3b>(400, 400), kRelit);

    cv::Mat light(512, 512, CV_8UC3, cv::Scalar(255, 255, 255));
    light.at<cv::Vec3b>(100, 100) = cv::Vec3b(0, 0, 0);
    vantor::relightPortrait(light);
    EXPECT_EQ(light.at<cv::Vec3b>(100, 100)[0], 0);
    EXPECT_EQ(light.at<cv::Vec3b>(100, 100)[1], 0);
    EXPECT_EQ(light.at<cv::Vec3b>(400, 400), kRelit);
}

TEST_F(RelightTest, NonSquareCorrectionStaysAligned) {
    // Left half 0, right half 200: each half away from the edge ends at the relit colour.
    cv::Mat image(200, 600, CV_8UC3, cv::Scalar(0, 0, 0));
    image.colRange(300, 600).setTo(cv::Scalar(200, 200, 200));
    vantor::relightPortrait(image);
    ASSERT_EQ(image.size(), cv::Size(600, 200));
    for (const cv::Point p : {cv::Point(20, 20), cv::Point(580, 180), cv::Point(250, 100), cv::Point(350, 100)}) {
        const cv::Vec3b v = image.at<cv::Vec3b>(p);
        // A tolerance of 2 allows for rounding during resampling.
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(v[c], kRelit[c], 2) << p << " channel " << c;
    }
}

TEST_F(RelightTest, WrongTypesAndAMissingNetworkLeaveTheImage) {
    struct Case {
        cv::Mat image;
        const char* text;
    };
    const Case cases[] = {
        {cv::Mat(8, 8, CV_8UC1, cv::Scalar(1)), "(0 vs. 16)"},
        {cv::Mat(8, 8, CV_8UC4, cv::Scalar(1)), "(24 vs. 16)"},
        {cv::Mat(), "(0 vs. 16)"},
    };
    for (const Case& c : cases) {
        cv::Mat image = c.image;
        EXPECT_TRUE(failsWithCheck([&] { vantor::relightPortrait(image); },
                                   std::string("Check failed: image.type() == (((0) & ((1 << 3) - 1)) + "
                                               "(((3)-1) << 3)) ") +
                                       c.text));
    }
    // Without the network file, the call has to fail with a plain message and leave the pixels
    // unchanged.
    std::filesystem::remove(path(kNet));
    cv::Mat image(64, 64, CV_8UC3, cv::Scalar(1, 2, 3));
    EXPECT_TRUE(
        vantor_test::failsPlainly([&] { vantor::relightPortrait(image); }, "resource '" + kNet + "' is missing"));
    EXPECT_EQ(image.at<cv::Vec3b>(10, 10), cv::Vec3b(1, 2, 3));
}

}  // namespace
