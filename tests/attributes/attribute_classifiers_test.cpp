// The race, age and gender classifiers on small networks whose scores are known: either
// constants or the mean R, G and B of the normalised crop.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <json/value.h>

#include "attribute_fixtures.h"
#include "attributes/attribute_classifiers.h"
#include "test_support.h"

namespace {

using attributes_test::constantClassifier;
using attributes_test::headLandmarks;
using attributes_test::layoutText;
using vantor_test::failsWithCheck;

// Resource names under the root that ResourceTest installs. The default constructors read the
// network from these names, and for age and gender also the layout, so each test writes the files
// before it builds a classifier.
const std::string kRaceNet = "race_classification/network/model_rounded.bin";
const std::string kAgeNet = "age_classification/network/model_rounded.bin";
const std::string kAgeLayout = "age_classification/canonic_landmarks.csv";
const std::string kGenderNet = "gender_classification/network/model_rounded.bin";
const std::string kGenderLayout = "gender_classification/canonic_landmarks.csv";

// Normalised value of an 8-bit channel value.
float normalised(int v) { return v * 2.0f / 255.0f - 1.0f; }

// One photo and one landmark set shared by the tests. Call putLayouts before constructing an age
// or gender classifier, because both read their layout when built.
class ClassifierTest : public attributes_test::ResourceTest {
protected:
    void putLayouts() {
        // Defined in a 256 frame: stored halved, in the 128 frame.
        const std::string layout = layoutText(256, 256, getCanonicLandmarks_head(cv::Size(256, 256)));
        // Age and gender get the same layout, so their crops share the 128 size and one crop can
        // feed either network.
        put(kAgeLayout, layout);
        put(kGenderLayout, layout);
    }
    // An 800 x 800 photo of one colour whose landmarks are the head layout at twice the
    // race crop's scale, so that every crop lies inside the photo.
    const cv::Mat photo = cv::Mat(800, 800, CV_8UC3, cv::Scalar(10, 100, 200));
    // Each point is the 256 head layout times 2 plus 100. The race transform maps it back onto the
    // layout exactly, since (2p + 100) * 0.5 - 50 = p. The crop's far corner (256, 256) comes from
    // photo point (612, 612), which lies inside the 800 photo.
    const std::vector<cv::Point2f> landmarks = headLandmarks(256, 2.0f, {100, 100});
};

// Identity weights with zero biases make each score the normalised mean of one colour plane, so
// the order of the scores shows the channel order of the network's input.
TEST_F(ClassifierTest, CropIsRgbInMinusOneToOneOnTheLayout) {
    // Scores = the normalised mean red, green and blue: an input in BGR order would
    // rank blue first.
    put(kRaceNet, attributes_test::classifierNetwork(cv::Mat::eye(3, 3, CV_32F), {0, 0, 0}, dir));
    vantor::RaceClassifierCNN race;
    cv::Mat roi;
    cv::Ptr<cv::Mat> scores = cv::makePtr<cv::Mat>();
    cv::Ptr<cv::Mat> transform = cv::makePtr<cv::Mat>();
    // predict returns the winning class index. The scores here are about 0.57, -0.22 and -0.92, so
    // the index is 0.
    EXPECT_EQ(race.predict(photo, landmarks, roi, scores, transform), 0);
    EXPECT_EQ(roi.size(), cv::Size(256, 256));
    // The returned crop keeps the photo's BGR order: compared plane by plane with a patch of the
    // uniform photo, no element differs.
    EXPECT_EQ(cv::countNonZero(roi.reshape(1) != photo(cv::Rect(0, 0, 256, 256)).clone().reshape(1)), 0);
    ASSERT_EQ(scores->size(), cv::Size(3, 1));
    // The network's dense layer works to about 1e-4.
    EXPECT_NEAR(scores->at<float>(0), normalised(200), 1e-3);
    EXPECT_NEAR(scores->at<float>(1), normalised(100), 1e-3);
    EXPECT_NEAR(scores->at<float>(2), normalised(10), 1e-3);
    // Photo to crop: scale 0.5, shift -50.
    const cv::Mat expected = (cv::Mat_<double>(2, 3) << 0.5, 0, -50, 0, 0.5, -50);
    // The transform comes back as a 2 x 3 double affine matrix from photo to crop.
    ASSERT_EQ(transform->type(), CV_64F);
    EXPECT_LT(cv::norm(*transform, expected, cv::NORM_INF), 1e-3) << *transform;
    EXPECT_EQ(race.getClassNames(), (std::vector<std::string>{"white", "black", "asian"}));

    // Swapped weights pick the class of the largest of blue, green, red in turn.
    cv::Mat blueFirst = (cv::Mat_<float>(3, 3) << 0, 0, 1, 0, 1, 0, 1, 0, 0);
    // The rows pick blue, green and red, so the scores are about -0.92, -0.22 and 0.57, and index
    // 2 wins.
    put(kRaceNet, attributes_test::classifierNetwork(blueFirst, {0, 0, 0}, dir));
    // A new classifier is built because the network file is read at construction. predictROI takes
    // a ready 256 x 256 crop instead of a photo and landmarks.
    vantor::RaceClassifierCNN swapped;
    EXPECT_EQ(swapped.predictROI(cv::Mat(256, 256, CV_8UC3, cv::Scalar(10, 100, 200)), nullptr), 2);
}

// Each case writes a layout file and builds an age classifier. The landmarks must come out as the
// head layout at 128, whether the file's frame is 256 or about 128.
TEST_F(ClassifierTest, AgeAndGenderLayoutsAreRescaledToTheir128Frame) {
    struct Case {
        float width, height;
        float scale;  // applied to the 256 layout written
        bool square;
    };
    // 127.6 and 128.2 both round to 128: used as written.
    const Case cases[] = {{256, 256, 1.0f, true}, {127.6f, 128.2f, 0.5f, true}, {128, 129, 0.5f, false}};
    // The constructor also loads the age network, so one must exist even though its scores go
    // unused.
    put(kAgeNet, constantClassifier({0, 1}, dir));
    const cv::Mat layout256 = getCanonicLandmarks_head(cv::Size(256, 256));
    const cv::Mat expected = getCanonicLandmarks_head(cv::Size(128, 128));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        put(kAgeLayout, layoutText(c.width, c.height, layout256 * c.scale));
        if (!c.square) {
            // The non-square frame is rejected inside the constructor, before any prediction.
            EXPECT_TRUE(failsWithCheck([] { vantor::AgeClassifierCNN age; },
                                       "Check failed: width == height Relolution of canonic landmarks is supposed "
                                       "to be square"));
            continue;
        }
        vantor::AgeClassifierCNN age;
        ASSERT_EQ(age.getCanonicLandmarks().size(), cv::Size(2, 68));
        EXPECT_LT(cv::norm(age.getCanonicLandmarks(), expected, cv::NORM_INF), 1e-4);
        EXPECT_EQ(age.getResolution(), 128);
    }
}

// Race scores 0.25, 0.9 and 0.9 tie at indices 1 and 2, and index 1 must win. The age and gender
// pairs tie at index 0.
TEST_F(ClassifierTest, EqualScoresGoToTheLowerIndex) {
    putLayouts();
    put(kRaceNet, constantClassifier({0.25f, 0.9f, 0.9f}, dir));
    put(kAgeNet, constantClassifier({0.5f, 0.5f}, dir));
    put(kGenderNet, constantClassifier({0.5f, 0.5f}, dir));
    cv::Mat roi;
    vantor::RaceClassifierCNN race;
    EXPECT_EQ(race.predict(photo, landmarks, roi, nullptr, nullptr), 1);
    vantor::AgeClassifierCNN age;
    // Filled with -1 so the check below shows that both scores were written.
    cv::Ptr<cv::Vec<float, 2> > pair = cv::makePtr<cv::Vec<float, 2> >(-1.0f, -1.0f);
    EXPECT_EQ(age.predict(photo, landmarks, roi, pair, nullptr), 0);
    EXPECT_EQ(roi.size(), cv::Size(128, 128));
    // The 128 crop from age is reused for gender, which accepts it because both read the same
    // layout.
    EXPECT_EQ(*pair, cv::Vec2f(0.5f, 0.5f));
    vantor::GenderClassifierCNN gender;
    EXPECT_EQ(gender.predictROI(roi, nullptr), 0);
}

// Race, age and gender write their keys into one object, overwrite the existing race value and
// leave "other" alone. The 8 members are race, race_confidence, races, age, age_confidence,
// gender, gender_confidence and other.
TEST_F(ClassifierTest, ModelInformationKeys) {
    putLayouts();
    put(kRaceNet, constantClassifier({0.25f, 0.9f, 0.9f}, dir));
    put(kAgeNet, constantClassifier({0.3f, 0.7f}, dir));
    put(kGenderNet, constantClassifier({0.9f, 0.1f}, dir));
    Json::Value info(Json::objectValue);
    info["race"] = "old";
    info["other"] = 5;
    vantor::classifyRace(photo, landmarks, info);
    vantor::classifyAge(photo, landmarks, info);
    vantor::classifyGender(photo, landmarks, &info, nullptr);

    EXPECT_EQ(info["race"].asString(), "black");
    // The single-precision score widened, not the decimal 0.9.
    EXPECT_EQ(info["race_confidence"].asDouble(), static_cast<double>(0.9f));
    EXPECT_NE(info["race_confidence"].asDouble(), 0.9);
    ASSERT_TRUE(info["races"].isObject());
    // JsonCpp lists object members sorted by key, which gives asian, black, white.
    EXPECT_EQ(info["races"].getMemberNames(), (std::vector<std::string>{"asian", "black", "white"}));
    EXPECT_EQ(info["races"]["white"].asDouble(), static_cast<double>(0.25f));
    EXPECT_EQ(info["races"]["black"].asDouble(), info["race_confidence"].asDouble());
    EXPECT_EQ(info["races"]["asian"].asDouble(), static_cast<double>(0.9f));
    // Age index 1 of (0.3, 0.7) reads not_child, and gender index 0 of (0.9, 0.1) reads female.
    EXPECT_EQ(info["age"].asString(), "not_child");
    EXPECT_EQ(info["age_confidence"].asDouble(), static_cast<double>(0.7f));
    EXPECT_EQ(info["gender"].asString(), "female");
    EXPECT_EQ(info["gender_confidence"].asDouble(), static_cast<double>(0.9f));
    EXPECT_EQ(info["other"].asInt(), 5);
    EXPECT_EQ(info.size(), 8u);
}

// With no object to fill, the winning index still comes back through the pointer: 1 for (0.1,
// 0.9).
TEST_F(ClassifierTest, GenderIndexAndNothingReported) {
    putLayouts();
    put(kGenderNet, constantClassifier({0.1f, 0.9f}, dir));
    int index = -1;
    vantor::classifyGender(photo, landmarks, nullptr, &index);
    EXPECT_EQ(index, 1);
    // With nothing to report the network still runs: one of the wrong width fails.
    put(kGenderNet, constantClassifier({0.1f, 0.9f, 0.3f}, dir));
    EXPECT_TRUE(failsWithCheck([&] { vantor::classifyGender(photo, landmarks, nullptr, nullptr); },
                               "Check failed: scores.size() == cv::Size(2, 1)"));
}

// Race has no layout file yet still compares the point count with its canonic landmarks. Here 67
// points fail for race and 69 fail for age.
TEST_F(ClassifierTest, BadInputsAndNetworks) {
    putLayouts();
    put(kRaceNet, constantClassifier({0, 1, 2}, dir));
    put(kAgeNet, constantClassifier({0, 1}, dir));
    vantor::RaceClassifierCNN race;
    vantor::AgeClassifierCNN age;
    cv::Mat roi;
    std::vector<cv::Point2f> short67(landmarks.begin(), landmarks.end() - 1);
    std::vector<cv::Point2f> long69 = landmarks;
    long69.push_back({1, 1});
    const char* countCheck = "Check failed: static_cast<int>(landmarks.size()) == canonicLandmarks.rows";
    EXPECT_TRUE(failsWithCheck([&] { race.predict(photo, short67, roi, nullptr, nullptr); }, countCheck));
    EXPECT_TRUE(failsWithCheck([&] { age.predict(photo, long69, roi, nullptr, nullptr); }, countCheck));
    const cv::Mat grey(800, 800, CV_8UC1, cv::Scalar(9));
    EXPECT_TRUE(failsWithCheck([&] { race.predict(grey, landmarks, roi, nullptr, nullptr); },
                               "Check failed: image.type() == CV_8UC3"));
    EXPECT_TRUE(failsWithCheck([&] { race.predictROI(cv::Mat(128, 128, CV_8UC3), nullptr); },
                               "Check failed: imageROI.size() == sz imageROI must be resized to [256 x 256]"));

    // A network with four scores for three classes.
    put(kRaceNet, constantClassifier({0, 1, 2, 3}, dir));
    vantor::RaceClassifierCNN wide;
    // Recorded so the test can show that a prediction failing its score-size check leaves OpenCV's
    // thread count as it was.
    const int threads = cv::getNumThreads();
    EXPECT_TRUE(failsWithCheck([&] { wide.predict(photo, landmarks, roi, nullptr, nullptr); },
                               "Check failed: scores.size() == cv::Size(classNames.size(), 1)"));
    EXPECT_EQ(cv::getNumThreads(), threads);

    // Network files: missing, empty, and read from a plain file.
    put(kRaceNet, "");
    // An empty file fails to load as a network. A removed file fails earlier, when it is opened.
    EXPECT_TRUE(failsWithCheck([] { vantor::RaceClassifierCNN r; },
                               "Could not load the net from race_classification/network/model_rounded.bin"));
    std::filesystem::remove(path(kRaceNet));
    EXPECT_TRUE(failsWithCheck([] { vantor::RaceClassifierCNN r; }, "Could not open file for reading"));
    put("plain.bin", constantClassifier({0, 3, 2}, dir));
    // This constructor takes a full path instead of a resource name. Scores (0, 3, 2) give index
    // 1.
    vantor::RaceClassifierCNN fromFile(path("plain.bin"), false);
    EXPECT_EQ(fromFile.predictROI(cv::Mat(256, 256, CV_8UC3, cv::Scalar(1, 2, 3)), nullptr), 1);
}

TEST_F(ClassifierTest, BadLayoutFiles) {
    put(kGenderNet, constantClassifier({0, 1}, dir));
    const cv::Mat layout = getCanonicLandmarks_head(cv::Size(128, 128));
    // 68 rows in all: the layout is one point short.
    put(kGenderLayout, layoutText(128, 128, layout.rowRange(0, 67)));
    // Reading fails at the 68th point, which the file lacks.
    EXPECT_TRUE(failsWithCheck([] { vantor::GenderClassifierCNN g; }, "Check failed: stream.good()"));
    put(kGenderLayout, layoutText(0, 0, layout));
    // A zero width is rejected even though all 68 points are present.
    EXPECT_TRUE(failsWithCheck([] { vantor::GenderClassifierCNN g; }, "Check failed: width > 0"));
    // From plain files, the layout is read first.
    put("layout.csv", layoutText(128, 128, layout));
    put("net.bin", constantClassifier({0, 1}, dir));
    // The layout is already in the 128 frame, so it comes back unchanged.
    vantor::GenderClassifierCNN fromFiles(path("net.bin"), path("layout.csv"), false);
    EXPECT_LT(cv::norm(fromFiles.getCanonicLandmarks(), layout, cv::NORM_INF), 1e-4);
    // net.bin exists, so this failure comes from the missing layout file.
    EXPECT_TRUE(failsWithCheck([&] { vantor::GenderClassifierCNN g(path("net.bin"), path("none.csv"), false); },
                               "Check failed: fin.is_open()"));
}

}  // namespace
