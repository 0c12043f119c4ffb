// Both eye recolouring stages on a synthetic 2048 x 2048 avatar texture.
#include "stages/eye_recoloring.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "pipeline/head_pipeline_parameters.h"
#include "resources/resource_manager.h"
#include "test_support.h"

namespace {

using vantor_test::failsWithCheck;

// Single-precision NaN; every channel of kUnset below is built from it.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// All four channels are NaN. The stages read this as "no colour given". The V2 cases show that one
// NaN channel in the sclera parameter is already enough to count as unset.
const cv::Scalar kUnset(kNaN, kNaN, kNaN, kNaN);

class EyeRecoloringTest : public ::testing::Test {
protected:
    void SetUp() override {
        // cv::imwrite does not create folders. Making the deepest V2 folder also creates
        // templates/head, so putImage can write both the V1 and the V2 files.
        std::filesystem::create_directories(dir.file("templates/head/parametric_eyes_texture_v2"));
        manager = std::make_unique<vantor::ResourceManagerFilesystem>(dir.path(), nullptr);
        // The resource manager is registered globally. TearDown clears it before the fixture's
        // manager is destroyed, so no later test reaches a freed pointer.
        vantor::ResourceManager::initializeResourceManager(manager.get());
    }
    void TearDown() override { vantor::ResourceManager::initializeResourceManager(nullptr); }
    // A failed ASSERT_TRUE returns only from this helper, not from the calling test.
    void putImage(const std::string& name, const cv::Mat& image) { ASSERT_TRUE(cv::imwrite(dir.file(name), image)); }

    vantor_test::TempDir dir;
    std::unique_ptr<vantor::ResourceManagerFilesystem> manager;
    HeadPipelineParameters parameters{std::string()};
    // Every channel starts at 80, so the tests can count changed channel values with a plain !=
    // 80.
    cv::Mat texture{2048, 2048, CV_8UC3, cv::Scalar(80, 80, 80)};
};

TEST_F(EyeRecoloringTest, V1PastesTheEyeTextureThroughTheLens) {
    // Eye texture pixel (x, y) = (x / 2, y / 2, 100), so a sample tells where it was
    // taken. NaN colours leave it as it is.
    cv::Mat eye(512, 512, CV_8UC3);
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x) eye.at<cv::Vec3b>(y, x) = cv::Vec3b(x / 2, y / 2, 100);
    putImage("templates/head/template_eyes.png", eye);
    struct Case {
        cv::Point texel;
        cv::Vec3b expected;
    };
    // Texels in the mask but outside both lens radii still change. They receive this fixed sample
    // instead of keeping 80.
    const cv::Vec3b probe(128, 65, 100);  // column 256, row 131
    // Offsets from an eye centre are scaled by the lens and added to the eye texture's centre,
    // 256. For example, radius 10 times 2.142857 is 21.4, rounded to 21, giving column 277 and
    // first channel 277 / 2 = 138.
    const Case cases[] = {
        {{100, 100}, probe},                // far from both eyes
        {{1724, 1656}, probe},              // 151 from eye 1
        {{1724, 1505}, {128, 128, 100}},    // eye 1's centre: the texture's centre
        {{1734, 1505}, {138, 128, 100}},    // radius 10: lens 2.142857, 21.4 -> 21
        {{1834, 1505}, {205, 128, 100}},    // radius 110: lens 1.404762, 154.5 -> 155
        {{1724, 1655}, {128, 178, 100}},    // radius 150: lens 0.6666667, 100
        {{1375, 1784}, {128, 117, 100}},    // eye 2, 10 above: -21
    };
    cv::Mat mask(2048, 2048, CV_8UC1, cv::Scalar(0));
    // Only the case texels are in the mask, so no other texel may be written.
    for (const Case& c : cases) mask.at<uchar>(c.texel) = 255;
    putImage("templates/head/template_eyes_mask.png", mask);

    // Both colours are unset, so the V1 test checks the pasted samples as they come from the eye
    // texture.
    vantor::runRecolorEyesV1("templates/head", parameters, texture, kUnset, kUnset, false, false);
    for (const Case& c : cases) EXPECT_EQ(texture.at<cv::Vec3b>(c.texel), c.expected) << c.texel;
    // Seven texels times three channels. None of the expected colours has a channel equal to 80,
    // so all 21 channel values must differ.
    EXPECT_EQ(cv::countNonZero(texture.reshape(1) != 80), 3 * 7);  // only the eye texels changed
}

TEST_F(EyeRecoloringTest, V2ShiftsTheIrisAndBlendsTheSclera) {
    cv::Mat mask(2048, 2048, CV_8UC1, cv::Scalar(0));
    // Mask 255 marks an iris texel. Mask values 1 and 128 are sclera texels with different blend
    // weights.
    mask.at<uchar>(10, 10) = 255;
    mask.at<uchar>(10, 11) = 1;
    mask.at<uchar>(10, 12) = 128;
    putImage("templates/head/parametric_eyes_texture_v2/template_eyes_mask.png", mask);
    const std::string folder = "templates/head/parametric_eyes_texture_v2";

    struct Case {
        cv::Scalar scleraParameter, scleraArgument;
        cv::Vec3b sclera1, sclera128;
    };
    // A measured grey 100 is brightened to 191.25; a parameter with one NaN is unset; a
    // colour already bright enough keeps its value.
    const Case cases[] = {
        {kUnset, {100, 100, 100}, {191, 191, 191}, {135, 135, 135}},
        {{200, 200, kNaN, 0}, {100, 100, 100}, {191, 191, 191}, {135, 135, 135}},
        {kUnset, {200, 210, 220}, {200, 209, 219}, {140, 145, 150}},
        {{30, 40, 50, 0}, {100, 100, 100}, {30, 40, 50}, {55, 60, 65}},
    };
    for (const Case& c : cases) {
        // The stage writes into the texture in place, so each case starts again from the grey
        // texture.
        texture.setTo(cv::Scalar(80, 80, 80));
        // A fully set parameter (case 4) replaces the sclera argument. One NaN channel (case 2)
        // falls back to the brightened argument.
        parameters.eyeScleraColor = c.scleraParameter;
        // Grey iris 100 brightened to 127.5: no extra shift, d = 127.5 - (38.25, 38.25, 41.38);
        // the iris texel moves by d * 2.5 * 80 / 255.
        vantor::runRecolorEyesV2(folder, parameters, texture, c.scleraArgument, cv::Scalar(100, 100, 100, 0));
        // 89.25 * 2.5 * 80 / 255 = 70, so 80 becomes 150. The third channel's 86.12 gives about
        // 67.5, so it becomes 148.
        EXPECT_EQ(texture.at<cv::Vec3b>(10, 10), cv::Vec3b(150, 150, 148));
        EXPECT_EQ(texture.at<cv::Vec3b>(10, 11), c.sclera1) << c.scleraArgument;
        // Mask 128 gives a value between the sclera colour and the texture's 80, for example 135
        // between 80 and 191.
        EXPECT_EQ(texture.at<cv::Vec3b>(10, 12), c.sclera128) << c.scleraArgument;
        EXPECT_EQ(cv::countNonZero(texture.reshape(1) != 80), 9);  // mask 0 keeps its colour
    }
}

TEST_F(EyeRecoloringTest, V2NanShiftIsLoggedAndTheIrisKeepsThePlainDifference) {
    cv::Mat mask(2048, 2048, CV_8UC1, cv::Scalar(0));
    mask.at<uchar>(0, 0) = 255;
    putImage("templates/head/parametric_eyes_texture_v2/template_eyes_mask.png", mask);
    texture.at<cv::Vec3b>(0, 0) = cv::Vec3b(255, 255, 255);  // L = 1
    parameters.eyeIrisColor = cv::Scalar(-10, 100, 100, 0);    // a negative base gives a NaN power
    // The stage's error log goes to stderr and is captured here, so its lines can be matched.
    const std::string log = vantor_test::captureStderr([&] {
        vantor::runRecolorEyesV2("templates/head/parametric_eyes_texture_v2", parameters, texture,
                                 cv::Scalar(200, 200, 200), cv::Scalar(1, 1, 1));
    });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "Wrong color shift: ")) << log;
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', " computed from color: [-10, 100, 100, 0]")) << log;
    // 255 + (-10 - 38.25) saturates at 206.75 -> 207; the others add positive shifts.
    EXPECT_EQ(texture.at<cv::Vec3b>(0, 0), cv::Vec3b(207, 255, 255));
}

TEST_F(EyeRecoloringTest, V2ChecksLeaveTheTextureUnchanged) {
    const std::string folder = "templates/head/parametric_eyes_texture_v2";
    const std::string maskName = "templates/head/parametric_eyes_texture_v2/template_eyes_mask.png";
    // Every failing call below must leave the texture equal to this copy.
    const cv::Mat before = texture.clone();
    struct Case {
        cv::Mat mask;
        cv::Scalar sclera, iris;
        const char* expected;
    };
    const cv::Mat good(2048, 2048, CV_8UC1, cv::Scalar(255));
    // The cases cover a wrong mask size, a wrong mask type, a zero sclera and a zero iris. Each
    // should fail a different check.
    const Case cases[] = {
        {cv::Mat(1024, 2048, CV_8UC1, cv::Scalar(255)), {1, 1, 1}, {1, 1, 1},
         "Check failed: eyesMask.size() == cv::Size(2048, 2048)"},
        {cv::Mat(2048, 2048, CV_8UC3, cv::Scalar::all(255)), {1, 1, 1}, {1, 1, 1},
         "Check failed: eyesMask.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))"},
        {good, {0, 0, 0}, {1, 1, 1}, "Check failed: valueOld > 0.0"},
        {good, {1, 1, 1}, {0, 0, 0}, "Check failed: v > 0.0"},
    };
    for (const Case& c : cases) {
        putImage(maskName, c.mask);
        EXPECT_TRUE(failsWithCheck([&] { vantor::runRecolorEyesV2(folder, parameters, texture, c.sclera, c.iris); },
                                   c.expected))
            << c.expected;
        EXPECT_EQ(cv::countNonZero(texture.reshape(1) != before.reshape(1)), 0);
    }
    // With a valid mask restored, only the texture size is wrong in the last call.
    putImage(maskName, good);
    cv::Mat small(1024, 1024, CV_8UC3, cv::Scalar::all(80));
    // A 1024-pixel texture against the 2048 mask must throw and leave every channel at 80.
    EXPECT_THROW(vantor::runRecolorEyesV2(folder, parameters, small, {1, 1, 1}, {1, 1, 1}), std::exception);
    EXPECT_EQ(cv::countNonZero(small.reshape(1) != 80), 0);
}

}  // namespace
