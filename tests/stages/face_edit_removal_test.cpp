// Smile, glasses and stubble removal with crafted classifier and removal networks.
#include "stages/face_edit_removal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../cnn/runner_networks.h"
#include "face/canonical_landmarks.h"
#include "resources/resource_manager.h"
#include "test_support.h"

namespace {

using namespace cnn_test;
using vantor_test::failsWithCheck;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(SmileByLandmarksTest, LinearScoreAgainstTheThreshold) {
    // All 68 points are at the origin, so the score is the bias alone.
    cv::Mat column(68, 1, CV_32FC2, cv::Scalar(0, 0));
    // Only the bias: 3.91809e-06.
    EXPECT_FALSE(vantor::checkSmileByLandmarks(column, 1.0f));
    // A 3.9e-06 score passes threshold 0 but not threshold 1, so the score must exceed the
    // threshold.
    EXPECT_TRUE(vantor::checkSmileByLandmarks(column, 0.0f));
    // Left mouth corner 100 to the left: + 1.58954; moved up as well: + 2.68984 more.
    column.at<cv::Vec2f>(48) = cv::Vec2f(-100, 0);
    EXPECT_TRUE(vantor::checkSmileByLandmarks(column, 1.58f));
    EXPECT_FALSE(vantor::checkSmileByLandmarks(column, 1.59f));
    // 1.58954 + 2.68984 = 4.27938, which lies between the two thresholds tried next.
    column.at<cv::Vec2f>(48) = cv::Vec2f(-100, -100);
    EXPECT_TRUE(vantor::checkSmileByLandmarks(column, 4.27f));
    EXPECT_FALSE(vantor::checkSmileByLandmarks(column, 4.28f));
    // Any layout of the 68 points reads the same.
    EXPECT_TRUE(vantor::checkSmileByLandmarks(column.reshape(2, 1), 4.27f));
    // A two-column single-channel matrix fails the type check. The expected text is CV_32FC2
    // expanded: (5 & 7) + (1 << 3) = 13.
    EXPECT_TRUE(failsWithCheck([] { vantor::checkSmileByLandmarks(cv::Mat(68, 2, CV_32FC1, cv::Scalar(0)), 1.0f); },
                               "Check failed: landmarks.type() == (((5) & ((1 << 3) - 1)) + (((2)-1) << 3))"));
}

// d is the distance to the nearest image edge. The cases match weight 1 up to d = 8, then 1 - (d -
// 8) / 8 (d = 9 gives 0.875, d = 15 gives 0.125), with a floor of 0.001 from d = 16 inward.
TEST(FaceEditBlendingWeightsTest, BandAlongTheEdges) {
    const cv::Mat w = vantor::faceEditBlendingWeights(512);
    ASSERT_EQ(w.type(), CV_32FC1);
    ASSERT_EQ(w.size(), cv::Size(512, 512));
    struct Case {
        int row, col;
        float weight;
    };
    const Case cases[] = {
        {0, 0, 1.0f},        {8, 300, 1.0f},      {300, 503, 1.0f},  // d <= 8
        {9, 300, 0.875f},    {300, 502, 0.875f},  {15, 15, 0.125f},
        {16, 200, 0.001f},   {256, 256, 0.001f},  {511, 40, 1.0f}, {3, 100, 1.0f},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(w.at<float>(c.row, c.col), c.weight) << c.row << "," << c.col;
}

// A classifier whose score is its last bias (zero weights everywhere).
std::string constantClassifier(float score) {
    NetBuilder n;
    for (int k = 0; k < 8; ++k) n.conv(3, 3, 1, 256, 1, false);
    // With zero weights over the 3 * 3 * 256 * 256 inputs, this layer outputs only its zero
    // biases.
    Record& fc = n.dense(3, 3, std::vector<float>(3 * 3 * 256 * 256, 0.0f), {0, 0, 0});
    fc.in_w = fc.in_h = 256;
    // The last layer also has zero weights, so its single output is score, whatever the image.
    n.dense(3, 1, {0, 0, 0}, {score});
    return n.bytes();
}

// The same constant construction, with a first layer of 6 and single-valued layers. It is written
// as glasses_check_net.bin below.
std::string constantPairClassifier(float score) {
    NetBuilder n;
    n.conv(6, 1, 1, 256, 1, false);
    for (int k = 1; k < 8; ++k) n.conv(1, 1, 1, 256, 1, false);
    Record& fc = n.dense(1, 1, std::vector<float>(256 * 256, 0.0f), {0});
    fc.in_w = fc.in_h = 256;
    n.dense(1, 1, {0}, {score});
    return n.bytes();
}

class FaceEditTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir.file("deep_learning"));
        manager = std::make_unique<vantor::ResourceManagerFilesystem>(dir.path(), nullptr);
        vantor::ResourceManager::initializeResourceManager(manager.get());
        // A fine checkerboard, which the blend visibly smooths inside the crop.
        face.create(512, 512, CV_8UC3);
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 512; ++x)
                face.at<cv::Vec3b>(y, x) = ((x / 4 + y / 4) % 2) ? cv::Vec3b(200, 190, 180) : cv::Vec3b(20, 30, 40);
        // Landmarks on the canonical layout: the crop is the face region's centre
        // enlarged 1.8 times, so the region's corners lie outside it.
        landmarks = getCanonicLandmarks_head(cv::Size(512, 512)).reshape(2, 68).clone();
    }
    void TearDown() override { vantor::ResourceManager::initializeResourceManager(nullptr); }
    void put(const std::string& name, const std::string& bytes) { writeFile(dir.file("deep_learning/" + name), bytes); }

    vantor_test::TempDir dir;
    std::unique_ptr<vantor::ResourceManagerFilesystem> manager;
    cv::Mat face, landmarks;
};

// Compares every channel value. Both matrices must have the same size and channel count.
bool same(const cv::Mat& a, const cv::Mat& b) { return cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0; }

TEST_F(FaceEditTest, NothingRequestedTouchesNothing) {
    const cv::Mat before = face.clone();
    bool smile = false, glasses = false, stubble = false;
    vantor_test::VerboseLog verbose;
    const std::string log = vantor_test::captureStderr(
        [&] { vantor::imageSmileAndGlassesRemove(face, landmarks, smile, glasses, stubble); });
    // With no flag requested, not even a score line is logged, so no network was run.
    EXPECT_EQ(log, "");
    EXPECT_TRUE(same(face, before));
}

TEST_F(FaceEditTest, GlassesAndStubbleFlagsFollowTheClassifiers) {
    struct Case {
        const char* label;
        float detection, acceptance, stubbleScore;
        bool wantGlasses, wantStubble, glasses, stubble, changed;
    };
    // A classifier score below 0 means present (NaN too); the check network accepts
    // above 0. No removal network exists for a feature that was not found.
    const Case cases[] = {
        {"no glasses", 5.0f, 1.0f, 0.0f, true, false, false, false, false},
        {"glasses rejected by the check", -5.0f, 0.0f, 0.0f, true, false, false, false, false},
        {"glasses removed", -5.0f, 1.0f, 0.0f, true, false, true, false, true},
        {"NaN score is present", kNaN, 1.0f, 0.0f, true, false, true, false, true},
        {"no stubble", 0.0f, 0.0f, 0.0f, false, true, false, false, false},
        {"stubble removed", 0.0f, 0.0f, -3.0f, false, true, false, true, true},
        {"rejected glasses keep the stubble", -5.0f, -1.0f, -3.0f, true, true, false, true, true},
    };
    for (const Case& c : cases) {
        // The folder is rebuilt for each case, so networks written for an earlier case cannot be
        // found.
        std::filesystem::remove_all(dir.file("deep_learning"));
        std::filesystem::create_directories(dir.file("deep_learning"));
        put("glasses_detection_net.bin", constantClassifier(c.detection));
        put("beard_classify_net.bin", constantClassifier(c.stubbleScore));
        // NaN > 0 is false, so the NaN case also gets the removal and check networks.
        if (c.wantGlasses && !(c.detection > 0.0f)) {
            put("glasses_removal_net.bin", removalNetwork({0.5f, -0.25f, 0}, {0, 0, 0}));
            put("glasses_check_net.bin", constantPairClassifier(c.acceptance));
        }
        // The beard removal network exists only when the stubble score is negative, which is the
        // only case where removal is expected.
        if (c.wantStubble && c.stubbleScore < 0.0f) put("beard_removal_net.bin", removalNetwork({0, 0.5f, 0}, {0, 0, 0}));

        cv::Mat region = face.clone();
        // The flags go in as requests and come back true only for features that were removed.
        bool smile = false, glasses = c.wantGlasses, stubble = c.wantStubble;
        vantor_test::VerboseLog verbose;
        const std::string log = vantor_test::captureStderr(
            [&] { vantor::imageSmileAndGlassesRemove(region, landmarks, smile, glasses, stubble); });
        EXPECT_FALSE(smile) << c.label;
        EXPECT_EQ(glasses, c.glasses) << c.label;
        EXPECT_EQ(stubble, c.stubble) << c.label;
        EXPECT_EQ(vantor_test::hasLogLine(log, 'I', "Glasses were removed!"), c.glasses) << c.label;
        EXPECT_EQ(vantor_test::hasLogLine(log, 'I', "Stubble was removed!"), c.stubble) << c.label;
        if (c.wantGlasses) EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "Glasses value : ")) << c.label;
        if (c.wantStubble) EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "Stubble value : ")) << c.label;
        // The image changes only when some removal ran. The case "rejected glasses keep the
        // stubble" changes it through the stubble network alone.
        EXPECT_EQ(!same(region, face), c.changed) << c.label;
        // The region's corners lie outside the crop and never change.
        for (const cv::Point p : {cv::Point(0, 0), cv::Point(511, 0), cv::Point(0, 511), cv::Point(511, 511)})
            EXPECT_EQ(region.at<cv::Vec3b>(p), face.at<cv::Vec3b>(p)) << c.label;
    }
}

TEST_F(FaceEditTest, SmileFollowsTheLandmarkScore) {
    put("smile_removal_net.bin", headNetwork(16, {0, 0, 0}));
    // The canonical layout is a neutral face; pulling the mouth corners out and up makes
    // a smile.
    cv::Mat smiling = landmarks.clone();
    // Landmarks 48 and 54 are the mouth corners. Moving them 30 outward and 30 up raises the
    // linear smile score.
    smiling.at<cv::Vec2f>(48) += cv::Vec2f(-30, -30);
    smiling.at<cv::Vec2f>(54) += cv::Vec2f(30, -30);
    struct Case {
        const cv::Mat* points;
        bool smile;
    };
    for (const Case& c : {Case{&landmarks, false}, Case{&smiling, true}}) {
        cv::Mat region = face.clone();
        // smile goes in as a request and must come back false for the neutral layout.
        bool smile = true, glasses = false, stubble = false;
        vantor_test::VerboseLog verbose;
        const std::string log = vantor_test::captureStderr(
            [&] { vantor::imageSmileAndGlassesRemove(region, *c.points, smile, glasses, stubble); });
        EXPECT_EQ(smile, c.smile);
        EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "Smile value : ")) << log;
        EXPECT_EQ(vantor_test::hasLogLine(log, 'I', "Smile was detected!"), c.smile);
        EXPECT_EQ(vantor_test::hasLogLine(log, 'I', "Smile was removed!"), c.smile);
        // The region changes only when a smile was detected and removed.
        EXPECT_EQ(!same(region, face), c.smile);
    }
}

}  // namespace
