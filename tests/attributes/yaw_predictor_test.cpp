// The yaw predictor on a tree model trained here through xgboost's C interface: the
// frontal head layout is 0 degrees and a layout with one side narrowed is 30.
#include <gtest/gtest.h>

#include <xgboost/c_api.h>

#include <cmath>
#include <limits>

#include "attribute_fixtures.h"
#include "attributes/yaw_predictor.h"
#include "geometry/point_set_fitting.h"
#include "test_support.h"

namespace {

using vantor_test::failsWithCheck;

const std::string kModel = "rotation_predictor/angle.model";

// Layout points in the 512 frame with the points right of the nose narrowed by `squeeze`.
std::vector<cv::Point2f> turnedLayout(float squeeze) {
    std::vector<cv::Point2f> points = attributes_test::headLandmarks(512, 1.0f, {0, 0});
    const float centre = points[30].x;
    for (cv::Point2f& p : points)
        if (p.x > centre) p.x = centre + (p.x - centre) * squeeze;
    return points;
}

std::vector<float> flat(const std::vector<cv::Point2f>& points) {
    std::vector<float> v;
    for (const cv::Point2f& p : points) {
        v.push_back(p.x);
        v.push_back(p.y);
    }
    return v;
}

#define XGB_OK(call) ASSERT_EQ((call), 0) << XGBGetLastError()

// Trains three rows (frontal: 0, turned: 30, every feature absent: 30) and stores the
// model as the resource. The turned row is the predictor's own alignment of the turned
// points, so its leaf is hit; the absent row teaches the split's default branch, which
// absent features follow, to lead to 30.
void trainModel(const std::string& file) {
    const std::vector<cv::Point2f> frontal = attributes_test::headLandmarks(512, 1.0f, {0, 0});
    std::vector<float> rows = flat(frontal);
    std::vector<cv::Point2f> turned;
    cv::transform(turnedLayout(0.5f), turned,
                  estimateAffineTransform(turnedLayout(0.5f), getCanonicLandmarks_head(cv::Size(512, 512)), false));
    const std::vector<float> turnedRow = flat(turned);
    rows.insert(rows.end(), turnedRow.begin(), turnedRow.end());
    rows.insert(rows.end(), 136, std::numeric_limits<float>::quiet_NaN());
    const float labels[] = {0.0f, 30.0f, 30.0f};
    DMatrixHandle train = nullptr;
    XGB_OK(XGDMatrixCreateFromMat(rows.data(), 3, 136, std::numeric_limits<float>::quiet_NaN(), &train));
    XGB_OK(XGDMatrixSetFloatInfo(train, "label", labels, 3));
    BoosterHandle booster = nullptr;
    XGB_OK(XGBoosterCreate(&train, 1, &booster));
    const std::pair<const char*, const char*> params[] = {{"objective", "reg:squarederror"}, {"max_depth", "1"},
                                                          {"eta", "1"},          {"lambda", "0"},
                                                          {"base_score", "0"},   {"min_child_weight", "0"},
                                                          {"nthread", "1"}};
    for (const auto& p : params) XGB_OK(XGBoosterSetParam(booster, p.first, p.second));
    XGB_OK(XGBoosterUpdateOneIter(booster, 0, train));
    XGB_OK(XGBoosterSaveModel(booster, file.c_str()));
    XGBoosterFree(booster);
    XGDMatrixFree(train);
}

class YawTest : public attributes_test::ResourceTest {
protected:
    void SetUp() override {
        trainModel(dir.file("trained.json"));
        putFile(kModel, dir.file("trained.json"));
    }
};

// Points moved, scaled and turned in the image plane.
std::vector<cv::Point2f> similar(const std::vector<cv::Point2f>& points, float scale, float degrees,
                                 cv::Point2f shift) {
    const float a = degrees * static_cast<float>(CV_PI) / 180.0f;
    std::vector<cv::Point2f> out;
    for (const cv::Point2f& p : points)
        out.emplace_back(scale * (std::cos(a) * p.x - std::sin(a) * p.y) + shift.x,
                         scale * (std::sin(a) * p.x + std::cos(a) * p.y) + shift.y);
    return out;
}

TEST_F(YawTest, AngleDoesNotDependOnPositionScaleOrInPlaneRotation) {
    const vantor::YRotationAnglePredictor predictor;
    const std::vector<cv::Point2f> frontal = attributes_test::headLandmarks(512, 1.0f, {0, 0});
    const std::vector<cv::Point2f> turned = turnedLayout(0.5f);
    EXPECT_NEAR(predictor.predictYRotationAngleByFacialLandmarks(frontal), 0.0f, 1e-4);
    EXPECT_NEAR(predictor.predictYRotationAngleByFacialLandmarks(turned), 30.0f, 1e-4);
    for (float degrees : {-20.0f, 0.0f, 35.0f}) {
        SCOPED_TRACE(degrees);
        EXPECT_NEAR(predictor.predictYRotationAngleByFacialLandmarks(similar(frontal, 0.3f, degrees, {700, 90})),
                    0.0f, 1e-4);
        EXPECT_NEAR(predictor.predictYRotationAngleByFacialLandmarks(similar(turned, 2.5f, degrees, {-40, 300})),
                    30.0f, 1e-4);
    }
}

// A NaN coordinate of any landmark, x or y, makes the least-squares alignment NaN, so
// every feature is absent: the prediction still runs and follows the default branch to
// the absent row's leaf. A frontal face with a NaN would give 0 if features were kept.
TEST_F(YawTest, MissingCoordinatesStillPredict) {
    const vantor::YRotationAnglePredictor predictor;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const int point : {0, 40, 67}) {
        for (const bool inX : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "point " << point << (inX ? " x" : " y"));
            std::vector<cv::Point2f> points = attributes_test::headLandmarks(512, 1.0f, {0, 0});
            (inX ? points[point].x : points[point].y) = nan;
            EXPECT_EQ(predictor.predictYRotationAngleByFacialLandmarks(points), 30.0f);
        }
    }
}

TEST_F(YawTest, CorrectionSwitchIsStrictlyAboveTheThreshold) {
    EXPECT_FALSE(vantor::isYRotationCorrectionNeeded(14.0f, 14.0f));
    EXPECT_FALSE(vantor::isYRotationCorrectionNeeded(-14.0f, 14.0f));
    EXPECT_FALSE(vantor::isYRotationCorrectionNeeded(std::numeric_limits<float>::quiet_NaN(), 14.0f));
    EXPECT_TRUE(vantor::isYRotationCorrectionNeeded(14.0001f, 14.0f));
    EXPECT_TRUE(vantor::isYRotationCorrectionNeeded(-14.0001f, 14.0f));
}

TEST_F(YawTest, BadModelsAndLandmarks) {
    {
        const vantor::YRotationAnglePredictor predictor;
        std::vector<cv::Point2f> points = turnedLayout(0.5f);
        points.pop_back();
        EXPECT_TRUE(failsWithCheck([&] { predictor.predictYRotationAngleByFacialLandmarks(points); },
                                   "srcNumberOfPoints == dstNumberOfPoints"));
    }
    std::string model;
    {
        std::ifstream in(dir.file("trained.json"), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        model = content.str();
    }
    put(kModel, model.substr(0, model.size() / 2));
    EXPECT_TRUE(failsWithCheck([] { vantor::YRotationAnglePredictor p; },
                               "The tree model is not in xgboost's JSON form"));
    std::filesystem::remove(path(kModel));
    EXPECT_TRUE(failsWithCheck([] { vantor::YRotationAnglePredictor p; }, "Check failed: modelResource->good()"));
}

// The trained model with one damage each: the check refuses what would end the
// process inside xgboost (a tree link out of range: SIGSEGV in the prediction), and a
// model the check passes but xgboost refuses still gives xgboost's own error.
TEST_F(YawTest, DamagedModelsFailChecksInsteadOfEndingTheProcess) {
    std::string model;
    {
        std::ifstream in(dir.file("trained.json"), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        model = content.str();
    }
    const auto replaced = [&](const std::string& from, const std::string& to) {
        const size_t at = model.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? model : model.substr(0, at) + to + model.substr(at + from.size());
    };
    const struct {
        std::string bytes;
        const char* message;
    } cases[] = {
        {replaced("\"left_children\":[1,", "\"left_children\":[2147483647,"),
         "The tree model has a child 2147483647 that is not one of the nodes 1 to 2 (tree 0, node 0)"},
        {replaced("\"num_trees\":\"1\"", "\"num_trees\":\"5\""), "The tree model counts 5 trees but holds 1"},
        {replaced("\"reg:squarederror\"", "\"reg:nonsense\""),
         "Check failed: XGBoosterLoadModelFromBuffer(booster, buffer.data(), length) == 0 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        put(kModel, c.bytes);
        EXPECT_TRUE(failsWithCheck(
            [] {
                const vantor::YRotationAnglePredictor predictor;
                predictor.predictYRotationAngleByFacialLandmarks(turnedLayout(0.5f));
            },
            c.message));
    }
}

}  // namespace
