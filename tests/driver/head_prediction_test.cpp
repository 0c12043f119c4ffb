/*
 * Checks the driver's head-prediction helpers one at a time, each against small inputs with
 * hand-worked results. The helpers covered are hair-colour validity, the choice of colour handed
 * to the network, the mask blend of bald and hair textures, the haircut plan per subtype, and
 * watermark stamping into the head texture. Only the watermark test touches the file system,
 * through a temporary resource folder.
 */
#include "driver/head_prediction.h"

#include <limits>

#include <gtest/gtest.h>

namespace {

// A quiet NaN marks a colour component left unset in a request.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(HeadPrediction, HairColourValidity) {
    struct Case {
        cv::Scalar color;
        bool valid;
    };
    // From these cases, a colour is valid when its first component is not negative and the norm of
    // all four components is at least 1.
    const Case cases[] = {
        {{30, 40, 50, 0}, true},
        {{0, 0, 1, 0}, true},         // norm exactly 1
        {{0, 0, 0.99, 0}, false},     // too dark to be a measure
        {{0, 0, 0, 0}, false},
        {{-1, 200, 200, 0}, false},   // negative first component: no hair found
        {{0, 0, 0, 5}, true},         // the fourth component counts in the norm
    };
    for (const Case& c : cases) {
        // Puts the colour into any failure message so the failing row can be told apart.
        SCOPED_TRACE(c.color);
        EXPECT_EQ(vantor::isHairColorValid(c.color), c.valid);
    }
}

TEST(HeadPrediction, RequestedColourGoesToTheNetworkOnlyWhenComplete) {
    const cv::Scalar measured(1, 2, 3, 0);
    // A NaN in the fourth component still counts as a complete request, so the request is passed
    // through.
    const cv::Scalar fourthNaN = vantor::networkHairColor(cv::Scalar(10, 20, 30, kNaN), measured);
    EXPECT_EQ(fourthNaN[0], 10);  // only the first three components decide
    EXPECT_EQ(fourthNaN[2], 30);
    EXPECT_EQ(vantor::networkHairColor(cv::Scalar(10, kNaN, 30, 0), measured), measured);
    EXPECT_EQ(vantor::networkHairColor(cv::Scalar::all(kNaN), measured), measured);
    EXPECT_EQ(vantor::networkHairColor(cv::Scalar(10, 20, 30, 0), measured), cv::Scalar(10, 20, 30, 0));
}

// Each column has its own mask value; the blend is rounded and the mask clamped.
TEST(HeadPrediction, HairBlendClampsTheMask) {
    // Bald is (100, 0, 252) and hair is (0, 200, 0). At mask 0.5 the result is (50, 100, 126). At
    // mask 0.25 it is (75, 50, 189), e.g. 252 * 0.75 = 189.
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
    // A mask one column narrower than the textures must be refused with an exception.
    EXPECT_ANY_THROW(vantor::blendHairTexture(bald, hair, cv::Mat(1, 4, CV_32FC1, cv::Scalar(0))));
}

}  // namespace

#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/pipeline_config.h"
#include "face_networks.h"
#include "pipeline/head_pipeline_parameters.h"
#include "pipeline/internal_parameters.h"
#include "test_support.h"

namespace {

TEST(HeadPrediction, HaircutPlanTable) {
    struct Case {
        const char* name;
        HeadPipelineSubtype subtype;
        std::vector<std::string> haircuts;
        std::vector<std::string> library;
        bool generated;
        bool templateStage;
    };
    const Case cases[] = {
        // Bust subtypes have hair of their own: requested haircuts are ignored.
        {"bust, generated only", BUST_STATIC, {"base/generated"}, {}, false, false},
        {"bust, library", BUST_STATIC, {"short", "long"}, {}, false, false},
        // head/mobile fits its template: the template stage runs without library haircuts.
        {"head, generated only", HEAD_MOBILE, {"base/generated"}, {}, true, true},
        {"head, mixed", HEAD_MOBILE, {"short", "base\\generated", "set/long"}, {"short", "set/long"}, true, true},
        {"head, none", HEAD_MOBILE, {}, {}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The haircuts are set after initDefaultParams so the subtype's defaults cannot overwrite
        // them.
        HeadPipelineParameters params{std::string()};
        params.initDefaultParams(c.subtype);
        params.haircuts = c.haircuts;
        const HeadPipelineInternalParameters internal(c.subtype);
        const vantor::HaircutPlan plan = vantor::planHaircuts(params, internal);
        EXPECT_EQ(plan.library, c.library);
        EXPECT_EQ(plan.generated, c.generated);
        EXPECT_EQ(plan.templateStage, c.templateStage);
    }
}

// The default watermark and each named one are stamped; without the switch the texture
// stays as it was.
TEST(HeadPrediction, WatermarksFollowTheParameters) {
    vantor_test::TempDir dir;
    face_test::ResourceFolder resources(dir.path());
    // Writes a 4 x 4 white logo and a 128 x 128 mask whose one white pixel lies at row 10, column
    // candidateX. The expected stamp positions below hold for the columns 10 and 100 used.
    const auto put = [&](const std::string& folder, int candidateX) {
        std::filesystem::create_directories(dir.file(folder));
        cv::Mat logo(4, 4, CV_8UC4, cv::Scalar::all(255));
        cv::Mat mask(128, 128, CV_8UC1, cv::Scalar::all(0));
        mask.at<uchar>(10, candidateX) = 255;
        ASSERT_TRUE(cv::imwrite(dir.file(folder + "/logo.png"), logo));
        ASSERT_TRUE(cv::imwrite(dir.file(folder + "/mask.png"), mask));
    };
    put("watermarks", 10);
    put("watermarks/right", 100);

    // Returns the bounding box of the non-zero pixels in the first channel, or an empty Rect when
    // nothing was stamped.
    const auto whiteColumns = [](const cv::Mat& texture) {
        cv::Mat grey;
        cv::extractChannel(texture, grey, 0);
        cv::Mat points;
        cv::findNonZero(grey, points);
        return points.empty() ? cv::Rect() : cv::boundingRect(points);
    };
    HeadPipelineParameters params{std::string()};
    cv::Mat texture(512, 512, CV_8UC3, cv::Scalar::all(0));
    vantor::finishHeadTexture(texture, params);
    // The reshape to one channel lets countNonZero count every byte of the 3-channel texture.
    EXPECT_EQ(cv::countNonZero(texture.reshape(1)), 0);

    params.withWatermarks = true;
    vantor::finishHeadTexture(texture, params);
    const cv::Rect first = whiteColumns(texture);
    // A width of 4 is the logo's width, so exactly one logo was stamped.
    EXPECT_EQ(first.width, 4);
    EXPECT_LT(first.x, 60);

    // Clears the first stamp so the named watermark is measured on its own.
    texture.setTo(cv::Scalar::all(0));
    params.watermarks = {"right"};
    vantor::finishHeadTexture(texture, params);
    const cv::Rect second = whiteColumns(texture);
    EXPECT_EQ(second.width, 4);
    EXPECT_GT(second.x, 300);
}

}  // namespace
