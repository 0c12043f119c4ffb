/*
 * Tests the recoloring functions: per-pixel shifts under a mask, eye recoloring on a synthetic
 * 512-wide template, marker-based eye recoloring, haircut mean shifts, and writing a colour to
 * JSON. A NaN colour component means "leave this channel alone", and invalid inputs must fail a
 * check before any pixel is written. Failures are detected by capturing stderr around a call that
 * throws, and warnings by capturing stderr with verbose logging on.
 */
#include "texture/recoloring.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <sstream>

#include "pipeline/recoloring_eyes_parameters.h"
#include "test_support.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// An all-NaN colour is passed wherever a region should keep its current colour.
const cv::Scalar kNoColor(kNaN, kNaN, kNaN, kNaN);

// Tests that need glare, eyelid shadow or black-pixel skipping build their parameters from a JSON
// stream instead.
RecoloringEyesParameters defaultEyeParameters() { return RecoloringEyesParameters(std::string()); }

// The template eye: iris (40, 40, 40) within radius 100 of (255, 256), sclera
// (194, 194, 194) from radius 107, a black pupil within radius 20.
cv::Mat templateEye() {
    // The width is 512 because recolorEyes checks it: the 256-wide texture below fails that check.
    cv::Mat eye(512, 512, CV_8UC3, cv::Scalar::all(194));
    cv::circle(eye, cv::Point(255, 256), 100, cv::Scalar::all(40), cv::FILLED);
    // Drawn after the iris, so the pupil overwrites the iris centre.
    cv::circle(eye, cv::Point(255, 256), 20, cv::Scalar::all(0), cv::FILLED);
    return eye;
}

// Returns the captured stderr only if the body threw a std::exception. A call that does not throw
// gives an empty string, so hasLogLine on it fails the expectation.
std::string failureLog(const std::function<void()>& body) {
    bool thrown = false;
    const std::string log = vantor_test::captureStderr([&] {
        try {
            body();
        } catch (const std::exception&) {
            thrown = true;
        }
    });
    return thrown ? log : std::string();
}

}  // namespace

TEST(RecolorTexture, ShiftFollowsTheMaskAndKeepsAlpha) {
    for (int type : {CV_8UC3, CV_8UC4}) {
        SCOPED_TRACE(type);
        // The fourth scalar component only fills the alpha plane of the CV_8UC4 case.
        cv::Mat texture(1, 4, type, cv::Scalar(100, 100, 100, 77));
        const cv::Mat mask = (cv::Mat_<uchar>(1, 4) << 255, 128, 0, 255);
        // Byte index 3 * channels is the first channel of pixel 3: 100 + 40 = 140, so 250 + 40 =
        // 290 clamps to 255.
        texture.at<uchar>(0, 3 * texture.channels()) = 250;  // saturates upwards
        vantor::recolorTexture(texture, mask, cv::Scalar(40, -20, kNaN));
        std::vector<cv::Mat> planes;
        cv::split(texture, planes);
        EXPECT_EQ(planes[0].at<uchar>(0, 0), 140);
        EXPECT_EQ(planes[1].at<uchar>(0, 0), 80);
        EXPECT_EQ(planes[2].at<uchar>(0, 0), 100);  // NaN component: no change
        EXPECT_EQ(planes[0].at<uchar>(0, 1), 120);  // 40 * 128 / 255 = 20.08
        // -20 * 128 / 255 = -10.04 rounds to -10: 100 - 10 = 90.
        EXPECT_EQ(planes[1].at<uchar>(0, 1), 90);
        EXPECT_EQ(planes[0].at<uchar>(0, 2), 100);  // mask 0
        EXPECT_EQ(planes[0].at<uchar>(0, 3), 255);
        if (type == CV_8UC4) {
            for (int x = 0; x < 4; ++x) EXPECT_EQ(planes[3].at<uchar>(0, x), 77);
        }
    }
}

TEST(RecolorTexture, WrongInputsFailBeforeAnyPixelIsWritten) {
    cv::Mat texture(2, 2, CV_8UC3, cv::Scalar::all(9));
    EXPECT_TRUE(vantor_test::hasLogLine(
        failureLog([&] { vantor::recolorTexture(texture, cv::Mat(2, 3, CV_8UC1), cv::Scalar(1, 1, 1)); }), 'F',
        "Check failed: mask.size() == texture.size()"));
    EXPECT_TRUE(vantor_test::hasLogLine(
        failureLog([&] { vantor::recolorTexture(texture, cv::Mat(2, 2, CV_32FC1), cv::Scalar(1, 1, 1)); }), 'F',
        "mask.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))"));
    cv::Mat grey(2, 2, CV_8UC1, cv::Scalar(9));
    EXPECT_TRUE(vantor_test::hasLogLine(
        failureLog([&] { vantor::recolorTexture(grey, cv::Mat(2, 2, CV_8UC1), cv::Scalar(1, 1, 1)); }), 'F',
        "(texture.type() == CV_8UC3) || (texture.type() == CV_8UC4)"));
    // All three failing calls leave the 3-channel texture at 9 in every channel.
    EXPECT_EQ(cv::countNonZero(texture.reshape(1) != 9), 0);

    cv::Mat empty(0, 0, CV_8UC3);
    vantor_test::VerboseLog verbose;
    const std::string log =
        vantor_test::captureStderr([&] { vantor::recolorTexture(empty, cv::Mat(0, 0, CV_8UC1), cv::Scalar(1)); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "Empty texture!"));
}

// Grey iris colours need no dark-iris correction, so the iris and the sclera take the
// requested colours exactly; the black pupil stays black.
TEST(RecolorEyes, GreyIrisAndScleraColoursAreReached) {
    cv::Mat eye = templateEye();
    vantor::recolorEyes(eye, cv::Scalar(90, 90, 90, 0), cv::Scalar(200, 180, 170, 0), defaultEyeParameters());
    // Column 305 is radius 50, inside the iris. Pixel (10, 10) lies far beyond radius 107, in the
    // sclera.
    EXPECT_EQ(eye.at<cv::Vec3b>(256, 255 + 50), cv::Vec3b(90, 90, 90));
    EXPECT_EQ(eye.at<cv::Vec3b>(10, 10), cv::Vec3b(200, 180, 170));
    EXPECT_EQ(eye.at<cv::Vec3b>(256, 255), cv::Vec3b(0, 0, 0));
    // Between the radii the shift is a blend of the sclera shift (red 194 -> 170) and
    // the iris shift (red 194 + 50 = 244).
    EXPECT_EQ(templateEye().at<cv::Vec3b>(256, 255 + 104), cv::Vec3b(194, 194, 194));
    // Red is index 2 in BGR. Bounds 175 and 239 sit inside 170..244, so neither pure shift passes.
    const cv::Vec3b blended = eye.at<cv::Vec3b>(256, 255 + 104);
    EXPECT_GT(blended[2], 175);
    EXPECT_LT(blended[2], 239);
}

// Iris (20, 40, 80): m = 80, mean 46.67, gamma = (10^(80/46.67 - 1) - 1.2589) / 0.2589
// = 15.1, f = 1 - 0.7 = 0.3; D = (20 * 0.3 * (1 - 0.25^15.1), 40 * 0.3 * (1 - 0.5^15.1),
// 0) = (6, 12, 0), so the iris comes out as (20, 40, 80) - D = (14, 28, 80).
TEST(RecolorEyes, DarkIrisCorrectionDeepensTheWeakChannels) {
    cv::Mat eye = templateEye();
    vantor::recolorEyes(eye, cv::Scalar(20, 40, 80, 0), kNoColor, defaultEyeParameters());
    const cv::Vec3b iris = eye.at<cv::Vec3b>(256, 255 + 50);
    EXPECT_NEAR(iris[0], 14, 1);
    EXPECT_NEAR(iris[1], 28, 1);
    EXPECT_NEAR(iris[2], 80, 1);
    // With the sclera colour NaN, only the iris moves.
    EXPECT_EQ(eye.at<cv::Vec3b>(10, 10), cv::Vec3b(194, 194, 194));  // NaN sclera: no change
}

TEST(RecolorEyes, NaNColoursWithoutEffectsLeaveTheTexture) {
    cv::Mat eye = templateEye();
    vantor::recolorEyes(eye, kNoColor, kNoColor, defaultEyeParameters());
    // A zero infinity norm means every byte is identical.
    EXPECT_EQ(cv::norm(eye, templateEye(), cv::NORM_INF), 0.0);
}

TEST(RecolorEyes, ShadowGlareAndBlackPixels) {
    std::istringstream json(R"({"addGlare": true, "addEyelidShadow": true, "ignoreBlackPixels": true})");
    const RecoloringEyesParameters parameters(json);
    cv::Mat eye = templateEye();
    // Radius 60 lies inside the iris, so without ignoreBlackPixels this pixel would be shifted.
    eye.at<cv::Vec3b>(256, 255 + 60) = cv::Vec3b(0, 0, 0);  // a black iris pixel below the glare
    vantor::recolorEyes(eye, cv::Scalar(90, 90, 90, 0), kNoColor, parameters);
    EXPECT_EQ(eye.at<cv::Vec3b>(230, 230), cv::Vec3b(255, 255, 255));  // glare centre
    EXPECT_EQ(eye.at<cv::Vec3b>(256, 255 + 60), cv::Vec3b(0, 0, 0));   // black stays black
    // Straight above the centre the shadow is full (factor 0.2); below there is none.
    EXPECT_EQ(eye.at<cv::Vec3b>(256 - 150, 255), cv::Vec3b(39, 39, 39));  // 194 * 0.2 = 38.8
    EXPECT_EQ(eye.at<cv::Vec3b>(256 + 150, 255), cv::Vec3b(194, 194, 194));
    // Radius 50 below the centre: the iris reaches 90 with no shadow.
    EXPECT_EQ(eye.at<cv::Vec3b>(256 + 50, 255), cv::Vec3b(90, 90, 90));

    // The texture is left uninitialised because the width check fails before any pixel is read.
    cv::Mat small(256, 256, CV_8UC3);
    EXPECT_TRUE(vantor_test::hasLogLine(failureLog([&] { vantor::recolorEyes(small, kNoColor, kNoColor, parameters); }),
                                        'F', "Check failed: texture.cols == eyeTextureSize"));
}

TEST(RecolorEyesTindra, OnlyPixelsMarked170Change) {
    cv::Mat texture(2, 3, CV_8UC3, cv::Scalar(40, 40, 40));
    // The darker pixel is also marked 170, so it shows k depending on the pixel's own brightness.
    texture.at<cv::Vec3b>(1, 2) = cv::Vec3b(10, 10, 10);
    const cv::Mat mask = (cv::Mat_<uchar>(2, 3) << 170, 169, 255, 0, 171, 170);
    // A grey target needs no dark-iris correction: the shift is 100 - 40 = 60, scaled by
    // k = min(1, brightest * 2.5 / 255).
    vantor::recolorEyesTindra(texture, mask, cv::Scalar(100, 100, 100, 0), defaultEyeParameters());
    // 63.5 is rounded to 64.
    EXPECT_EQ(texture.at<cv::Vec3b>(0, 0), cv::Vec3b(64, 64, 64));  // k = 0.392: 40 + 23.5
    EXPECT_EQ(texture.at<cv::Vec3b>(1, 2), cv::Vec3b(16, 16, 16));  // k = 0.098: 10 + 5.9
    // Points are (x, y): their mask values 169, 255, 0 and 171 each miss 170 exactly.
    for (const cv::Point p : {cv::Point(1, 0), cv::Point(2, 0), cv::Point(0, 1), cv::Point(1, 1)})
        EXPECT_EQ(texture.at<cv::Vec3b>(p), cv::Vec3b(40, 40, 40)) << p;
}

TEST(RecolorHaircut, MeanMovesToTheHairColourAndGreyBecomesColour) {
    cv::Mat grey(4, 4, CV_8UC1, cv::Scalar(100));
    // A single-channel texture comes back as three channels, each now at the hair colour.
    vantor::recolorHaircut(grey, cv::Scalar(50, 60, 70));
    ASSERT_EQ(grey.type(), CV_8UC3);
    EXPECT_EQ(grey.at<cv::Vec3b>(2, 2), cv::Vec3b(50, 60, 70));

    // Lightening: a pixel may not pass its own last channel by more than 1/8 of the
    // excess. (100, 100, 100) + (20, 20, 20) = 120 > 100: 120 - 20 / 8 = 117.5.
    cv::Mat texture(1, 2, CV_8UC3, cv::Scalar(100, 100, 100));
    texture.at<cv::Vec3b>(0, 1) = cv::Vec3b(60, 60, 60);
    // The two pixels have mean 80, so both get the shift d = +20.
    vantor::recolorHaircut(texture, cv::Scalar(100, 100, 100));  // mean 80: d = +20
    EXPECT_EQ(texture.at<cv::Vec3b>(0, 0), cv::Vec3b(118, 118, 118));
    EXPECT_EQ(texture.at<cv::Vec3b>(0, 1), cv::Vec3b(78, 78, 78));  // 80 - 20 / 8 = 77.5

    cv::Mat untouched(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
    // One NaN component leaves every channel unchanged, not just the NaN one.
    vantor::recolorHaircut(untouched, cv::Scalar(kNaN, 10, 10));
    EXPECT_EQ(untouched.at<cv::Vec3b>(1, 1), cv::Vec3b(1, 2, 3));

    cv::Mat empty;
    vantor_test::VerboseLog verbose;
    EXPECT_TRUE(vantor_test::hasLogLine(
        vantor_test::captureStderr([&] { vantor::recolorHaircut(empty, cv::Scalar(1, 1, 1)); }), 'W', "Empty texture!"));
}

TEST(SaveColor8UC3, RoundsClampsAndReplaces) {
    Json::Value value("old");
    // -3 clamps to 0, 127.5 rounds to 128 and 300 clamps to 255.
    vantor::saveColor8UC3(value, cv::Scalar(-3, 127.5, 300));
    EXPECT_EQ(value["blue"].asInt(), 0);
    EXPECT_EQ(value["green"].asInt(), 128);
    EXPECT_EQ(value["red"].asInt(), 255);
    // The string "old" is replaced by an object holding exactly these three members.
    EXPECT_EQ(value.getMemberNames(), (std::vector<std::string>{"blue", "green", "red"}));
    vantor::saveColor8UC3(value, kNoColor);
    // No component goes below 0, so a sum of 0 means all three are 0 for a NaN colour.
    EXPECT_EQ(value["blue"].asInt() + value["green"].asInt() + value["red"].asInt(), 0);
    EXPECT_TRUE(value["red"].isInt());
}
