#include "driver/head_prediction.h"

#include <limits>

#include <gtest/gtest.h>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(HeadPrediction, HairColourValidity) {
    struct Case {
        cv::Scalar color;
        bool valid;
    };
    const Case cases[] = {
        {{30, 40, 50, 0}, true},
        {{0, 0, 1, 0}, true},         // norm exactly 1
        {{0, 0, 0.99, 0}, false},     // too dark to be a measure
        {{0, 0, 0, 0}, false},
        {{-1, 200, 200, 0}, false},   // negative first component: no hair found
        {{0, 0, 0, 5}, true},         // the fourth component counts in the norm
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.color);
        EXPECT_EQ(vantor::isHairColorValid(c.color), c.valid);
    }
}

TEST(HeadPrediction, RequestedColourGoesToTheNetworkOnlyWhenComplete) {
    const cv::Scalar measured(1, 2, 3, 0);
    const cv::Scalar fourthNaN = vantor::networkHairColor(cv::Scalar(10, 20, 30, kNaN), measured);
    EXPECT_EQ(fourthNaN[0], 10);  // only the first three components decide
    EXPECT_EQ(fourthNaN[2], 30);
    EXPECT_EQ(vantor::networkHairColor(cv::Scalar(10, kNaN, 30, 0), measured), measured);
    EXPECT_EQ(vantor::networkHairColor(cv::Scalar::all(kNaN), measured), measured);
    EXPECT_EQ(vantor::networkHairColor(cv::Scalar(10, 20, 30, 0), measured), cv::Scalar(10, 20, 30, 0));
}

// Each column has its own mask value; the blend is rounded and the mask clamped.
TEST(HeadPrediction, HairBlendClampsTheMask) {
    cv::Mat bald(1, 5, CV_8UC3, cv::Scalar(100, 0, 252));
    cv::Mat hair(1, 5, CV_8UC3, cv::Scalar(0, 200, 0));
    cv::Mat mask = (cv::Mat_<float>(1, 5) << 1.7f, -0.2f, 0.5f, 0.25f, 1.0f);
    const cv::Mat texture = vantor::blendHairTexture(bald, hair, mask);
    ASSERT_EQ(texture.type(), CV_8UC3);
    EXPECT_EQ(texture.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 200, 0));      // 1.7 counts as 1
    EXPECT_EQ(texture.at<cv::Vec3b>(0, 1), cv::Vec3b(100, 0, 252));    // -0.2 counts as 0
    EXPECT_EQ(texture.at<cv::Vec3b>(0, 2), cv::Vec3b(50, 100, 126));
    EXPECT_EQ(texture.at<cv::Vec3b>(0, 3), cv::Vec3b(75, 50, 189));
    EXPECT_EQ(texture.at<cv::Vec3b>(0, 4), cv::Vec3b(0, 200, 0));
    EXPECT_ANY_THROW(vantor::blendHairTexture(bald, hair, cv::Mat(1, 4, CV_32FC1, cv::Scalar(0))));
}

}  // namespace
