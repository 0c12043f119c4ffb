// The kit's network files, run through the program's own runners and classifiers:
// the face-editing classifiers, the haircut classifier and its class list, the race,
// age and gender classifiers, and the yaw model.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

#include "attributes/attribute_classifiers.h"
#include "attributes/hair_classification.h"
#include "attributes/yaw_predictor.h"
#include "cnn/face_edit_runners.h"
#include "face/canonical_landmarks.h"
#include "kit_tree.h"
#include "kit_writer.h"
#include "networks.h"
#include "resources/resource_manager.h"
#include "test_support.h"

namespace {

// The network files of a full kit written into a temporary folder that is installed as
// the resource root.
class KitNetworks : public ::testing::Test {
protected:
    void write(bool featuresPresent) {
        kit::KitContents contents;
        contents.full = true;
        contents.featuresPresent = featuresPresent;
        kit::KitWriter writer(dir.path());
        kit::writeNetworks(writer, contents);
        vantor::ResourceManager::initializeResourceManager(&manager);
    }
    ~KitNetworks() override { vantor::ResourceManager::initializeResourceManager(nullptr); }

    vantor_test::TempDir dir;
    vantor::ResourceManagerFilesystem manager{dir.path(), nullptr};
};

// A 256 x 256 crop around the face of the sample portrait, and a plain grey image.
std::vector<cv::Mat> testImages(int side) {
    const cv::Mat photo = cv::imread(VANTOR_SAMPLE_PORTRAIT, cv::IMREAD_COLOR);
    EXPECT_FALSE(photo.empty());
    cv::Mat crop;
    const int s = std::min(photo.cols, photo.rows);
    cv::resize(photo(cv::Rect((photo.cols - s) / 2, (photo.rows - s) / 2, s, s)), crop, cv::Size(side, side), 0, 0,
               cv::INTER_AREA);
    return {crop, cv::Mat(side, side, CV_8UC3, cv::Scalar::all(128))};
}

TEST_F(KitNetworks, FaceEditingClassifiersReportAbsentByDefaultAndPresentInTheTestVariant) {
    struct Case {
        bool featuresPresent;
        float detection;  // the program reports the feature when -score > 0
    };
    for (const Case& c : {Case{false, 1.0f}, Case{true, -1.0f}}) {
        SCOPED_TRACE(c.featuresPresent);
        write(c.featuresPresent);
        const std::vector<cv::Mat> images = testImages(256);
        const std::vector<cv::Mat> faces = testImages(512);
        for (const cv::Mat& image : images) {
            EXPECT_EQ(vantor::mxnet_classify_glasses("deep_learning/glasses_detection_net.bin", image, nullptr),
                      c.detection);
            EXPECT_EQ(vantor::mxnet_classify_glasses("deep_learning/beard_classify_net.bin", image, nullptr),
                      c.detection);
        }
        // The removal check accepts in both variants.
        EXPECT_EQ(vantor::mxnet_classify_glasses_err("deep_learning/glasses_check_net.bin", faces[0], faces[1],
                                                     nullptr),
                  1.0f);
    }
}

TEST_F(KitNetworks, HaircutClassFollowsTheHairFractionOfTheMask) {
    write(false);
    vantor::HairClassifierCNN classifier;
    EXPECT_EQ(classifier.getHaircutDictionary(), (std::vector<std::string>{"bald", "short", "medium", "long"}));
    struct Case {
        int hairRows;  // rows of 256 marked as hair, from the top
        const char* expected;
    };
    // Fractions 0, 0.1, 0.19, 0.3, 0.5, 1; class boundaries lie at 0.07, 0.185, 0.35.
    const Case cases[] = {{0, "bald"},     {26, "short"}, {49, "medium"},
                          {77, "medium"},  {128, "long"}, {256, "long"}};
    const cv::Mat image = testImages(256)[0];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hairRows);
        cv::Mat mask(256, 256, CV_8UC1, cv::Scalar(0));
        mask.rowRange(0, c.hairRows).setTo(255);
        cv::Ptr<cv::Mat> scores = cv::makePtr<cv::Mat>();
        EXPECT_EQ(classifier.classify(image, mask, scores, nullptr), c.expected);
        ASSERT_EQ(scores->size(), cv::Size(4, 1));
        // The designed scores, through the classifier's normalised exponential.
        const float f = c.hairRows / 256.0f;
        std::vector<double> e;
        double sum = 0;
        for (float centre : kit::haircutHairFractions()) {
            e.push_back(std::exp(2 * centre * f - centre * centre + 1));
            sum += e.back();
        }
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(scores->at<float>(k), e[static_cast<size_t>(k)] / sum, 1e-5) << k;
    }
}

TEST_F(KitNetworks, AttributeClassifiersGiveTheirConstantAnswers) {
    write(false);
    vantor::RaceClassifierCNN race;
    vantor::AgeClassifierCNN age;
    vantor::GenderClassifierCNN gender;
    // The age and gender layouts are the head layout in the 128 frame.
    const cv::Mat layout128 = getCanonicLandmarks_head(cv::Size(128, 128));
    EXPECT_LT(cv::norm(age.getCanonicLandmarks(), layout128, cv::NORM_INF), 1e-3);
    EXPECT_LT(cv::norm(gender.getCanonicLandmarks(), layout128, cv::NORM_INF), 1e-3);

    for (const cv::Mat& image : testImages(256)) {
        cv::Ptr<cv::Mat> raceScores = cv::makePtr<cv::Mat>();
        EXPECT_EQ(race.predictROI(image, raceScores), 0);
        ASSERT_EQ(raceScores->total(), 3u);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(raceScores->at<float>(k), 1.0f / 3, 1e-6);

        cv::Mat small;
        cv::resize(image, small, cv::Size(128, 128), 0, 0, cv::INTER_AREA);
        cv::Ptr<cv::Vec<float, 2>> ageScores = cv::makePtr<cv::Vec<float, 2>>();
        EXPECT_EQ(age.getClassNames()[static_cast<size_t>(age.predictROI(small, ageScores))], "not_child");
        EXPECT_NEAR((*ageScores)[0], 0.2f, 1e-6);
        EXPECT_NEAR((*ageScores)[1], 0.8f, 1e-6);
        // A tie: the lower index, "female".
        EXPECT_EQ(gender.getClassNames()[static_cast<size_t>(gender.predictROI(small, nullptr))], "female");
    }
}

TEST_F(KitNetworks, YawModelRecoversTheTurnOfSyntheticAndCanonicalLandmarks) {
    write(false);
    vantor::YRotationAnglePredictor predictor;
    struct Case {
        float yaw;
        float scale;
        cv::Point2f offset;  // the predictor aligns the landmarks first
    };
    const Case cases[] = {{0, 1, {0, 0}}, {30, 1, {0, 0}}, {-30, 1, {0, 0}}, {30, 2.5f, {100, -40}},
                          {-30, 0.4f, {7, 300}}, {15, 1, {0, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.yaw);
        std::vector<cv::Point2f> points = kit::yawedLandmarks(c.yaw);
        for (cv::Point2f& p : points) p = p * c.scale + c.offset;
        EXPECT_NEAR(predictor.predictYRotationAngleByFacialLandmarks(points), c.yaw, 5.0f);
    }
    // The program's own head layout, at two frames.
    for (int side : {512, 300}) {
        const cv::Mat layout = getCanonicLandmarks_head(cv::Size(side, side));
        std::vector<cv::Point2f> points;
        for (int i = 0; i < layout.rows; ++i) points.emplace_back(layout.at<float>(i, 0), layout.at<float>(i, 1));
        EXPECT_NEAR(predictor.predictYRotationAngleByFacialLandmarks(points), 0.0f, 5.0f) << side;
    }
}

TEST(KitYawModel, FitIsDeterministic) { EXPECT_EQ(kit::yawModel(), kit::yawModel()); }

}  // namespace
