// Hair segmentation and haircut classification on networks with constant outputs, and
// the hair and brow colours on small images whose medians and darkest pixels are known.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <cmath>
#include <map>

#include "attribute_fixtures.h"
#include "attributes/hair_classification.h"
#include "attributes/hair_color.h"
#include "attributes/hair_segmentation.h"
#include "test_support.h"

namespace {

using attributes_test::headLandmarks;
using attributes_test::layoutText;
using vantor_test::failsWithCheck;

// Resource names under the fixture's root. The segmenter reads its layout, and the classifier its
// word list, at construction.
const std::string kSegNet = "hair_resources/hair_segmentation/network/model.bin";
const std::string kSegLayout = "hair_resources/hair_segmentation/canonic_landmarks.csv";
const std::string kClassNet = "hair_resources/hair_classification/network/model.bin";
const std::string kClassList = "hair_resources/hair_classification/haircuts_list.txt";

// ---- segmentation

class HairSegmentationTest : public attributes_test::ResourceTest {};

// Unlike the age and gender layouts, the frame is truncated, not rounded, and the points are
// scaled to 256: the 512 case halves every point.
TEST_F(HairSegmentationTest, LayoutFrameIsTruncatedAndRescaledTo256) {
    struct Case {
        float width, height;
        int side;  // of the head layout written
    };
    // 256.7 and 256.2 both truncate to 256: used as written.
    const Case cases[] = {{512, 512, 512}, {256, 256, 256}, {256.7f, 256.2f, 256}};
    const cv::Mat expected = getCanonicLandmarks_head(cv::Size(256, 256));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        put(kSegLayout, layoutText(c.width, c.height, getCanonicLandmarks_head(cv::Size(c.side, c.side))));
        // No network is written, yet construction succeeds, because the segmenter needs its
        // network only when it segments.
        vantor::HairSegmenterCNN segmenter;
        EXPECT_LT(cv::norm(segmenter.getCanonicLandmarks(), expected, cv::NORM_INF), 1e-4);
        EXPECT_EQ(segmenter.getResolution(), 256);
    }
    put(kSegLayout, layoutText(256, 255, expected));
    EXPECT_TRUE(failsWithCheck([] { vantor::HairSegmenterCNN s; }, "Check failed: width == height"));
    // A frame followed by a single point fails while reading the rest of the 68.
    put(kSegLayout, "256 256\n1 2\n");
    EXPECT_TRUE(failsWithCheck([] { vantor::HairSegmenterCNN s; }, "Check failed: stream.good()"));
    // Construction from paths fails when a file cannot be opened.
    EXPECT_TRUE(failsWithCheck([] { vantor::HairSegmenterCNN s("net.bin", "absent.csv"); },
                               "Could not open file for reading"));
}

TEST_F(HairSegmentationTest, CropMaskAndTransform) {
    put(kSegLayout, layoutText(256, 256, getCanonicLandmarks_head(cv::Size(256, 256))));
    put(kSegNet, cnn_test::hairNetwork({0.25f}));
    vantor::HairSegmenterCNN segmenter;
    // The face at the photo's top-left corner: the crop reaches 40 pixels past it.
    const cv::Mat photo(400, 400, CV_8UC3, cv::Scalar(10, 20, 30));
    // Points shifted by -40 put the layout 40 pixels up and left of the photo. The crop transform
    // is therefore a pure shift of +40, and the crop's first 40 rows and columns fall outside the
    // photo.
    const std::vector<cv::Point2f> landmarks = headLandmarks(256, 1.0f, {-40, -40});
    cv::Mat roi, mask;
    cv::Ptr<cv::Mat> transform = cv::makePtr<cv::Mat>();
    // Set to 3 so the check below shows that segment restores OpenCV's thread count after running.
    cv::setNumThreads(3);
    segmenter.segment(photo, landmarks, roi, mask, transform, false);
    EXPECT_EQ(cv::getNumThreads(), 3);
    ASSERT_EQ(roi.size(), cv::Size(256, 256));
    // Crop pixel (5, 5) comes from photo point (-35, -35), off the photo, and is filled with 127.
    // Pixel (200, 200) comes from (160, 160) and keeps the photo colour.
    EXPECT_EQ(roi.at<cv::Vec3b>(5, 5), cv::Vec3b(127, 127, 127));
    EXPECT_EQ(roi.at<cv::Vec3b>(200, 200), cv::Vec3b(10, 20, 30));
    ASSERT_EQ(mask.type(), CV_8UC1);
    EXPECT_EQ(cv::countNonZero(mask != 64), 0);  // round(255 * 0.25)
    const cv::Mat expected = (cv::Mat_<double>(2, 3) << 1, 0, 40, 0, 1, 40);
    EXPECT_LT(cv::norm(*transform, expected, cv::NORM_INF), 1e-4) << *transform;

    cv::Mat floats;
    // With true, the mask comes back as the raw single-precision output, 0.25 everywhere, instead
    // of the 8-bit 64.
    segmenter.segmentROI(roi, floats, true);
    ASSERT_EQ(floats.type(), CV_32FC1);
    EXPECT_EQ(cv::countNonZero(floats != 0.25f), 0);
}

// No network is written here, so every input check must fail before the network is needed.
TEST_F(HairSegmentationTest, BadInputs) {
    put(kSegLayout, layoutText(256, 256, getCanonicLandmarks_head(cv::Size(256, 256))));
    vantor::HairSegmenterCNN segmenter;
    const cv::Mat photo(300, 300, CV_8UC3, cv::Scalar(1, 2, 3));
    std::vector<cv::Point2f> landmarks = headLandmarks(256, 1.0f, {0, 0});
    cv::Mat roi, mask;
    landmarks.pop_back();
    EXPECT_TRUE(failsWithCheck([&] { segmenter.segment(photo, landmarks, roi, mask, nullptr, false); },
                               "Check failed: static_cast<int>(landmarks.size()) == canonicLandmarks.rows"));
    landmarks = headLandmarks(256, 1.0f, {0, 0});
    // One- and four-channel photos are both rejected; only 8-bit BGR is accepted.
    for (int type : {CV_8UC1, CV_8UC4}) {
        EXPECT_TRUE(failsWithCheck(
            [&] { segmenter.segment(cv::Mat(300, 300, type, cv::Scalar(0)), landmarks, roi, mask, nullptr, false); },
            "Check failed: image.type() == CV_8UC3"));
    }
    // segmentROI needs a crop that is already at the 256 resolution.
    EXPECT_TRUE(failsWithCheck([&] { segmenter.segmentROI(cv::Mat(128, 128, CV_8UC3), mask, false); },
                               "Check failed: imageROI.size() == cv::Size(resolution, resolution)"));
    // No network resource: told by its name, and OpenCV's thread count is restored.
    cv::setNumThreads(3);
    EXPECT_TRUE(vantor_test::failsPlainly([&] { segmenter.segment(photo, landmarks, roi, mask, nullptr, false); },
                                          "resource '" + kSegNet + "' is missing"));
    EXPECT_EQ(cv::getNumThreads(), 3);
}

// ---- classification

class HaircutTest : public attributes_test::ResourceTest {
protected:
    // Both match the 256 resolution that classify checks, and the mask is 255 everywhere.
    const cv::Mat crop = cv::Mat(256, 256, CV_8UC3, cv::Scalar(40, 50, 60));
    const cv::Mat mask = cv::Mat(256, 256, CV_8UC1, cv::Scalar(255));
};

TEST_F(HaircutTest, DictionaryWordsAndSoftmax) {
    // Words are split on any whitespace, so a line holding two words yields two entries.
    put(kClassList, "short\nlong  bald\n");
    // The fixture's zero weights make the raw scores equal to the biases 0, 2 and 1.
    put(kClassNet, attributes_test::haircutClassifier({0.0f, 2.0f, 1.0f}));
    vantor::HairClassifierCNN classifier;
    EXPECT_EQ(classifier.getHaircutDictionary(), (std::vector<std::string>{"short", "long", "bald"}));
    cv::Ptr<cv::Mat> probabilities = cv::makePtr<cv::Mat>();
    std::map<std::string, float> byName = {{"short", 0.9f}, {"other", 0.5f}};
    EXPECT_EQ(classifier.classify(crop, mask, probabilities, &byName), "long");
    // The softmax denominator is the sum of the exponentials plus a small term, about 1 + 7.389 +
    // 2.718 = 11.107.
    const double s = 1 + std::exp(2.0) + std::exp(1.0) + 1.1920928955078125e-07;
    ASSERT_EQ(probabilities->size(), cv::Size(3, 1));
    EXPECT_NEAR(probabilities->at<float>(0), 1 / s, 1e-6);
    EXPECT_NEAR(probabilities->at<float>(1), std::exp(2.0) / s, 1e-6);
    EXPECT_NEAR(probabilities->at<float>(2), std::exp(1.0) / s, 1e-6);
    // An existing key keeps the larger value; new keys are added; others stay.
    EXPECT_EQ(byName.size(), 4u);
    EXPECT_EQ(byName["short"], 0.9f);
    EXPECT_EQ(byName["long"], probabilities->at<float>(1));
    EXPECT_EQ(byName["bald"], probabilities->at<float>(2));
    EXPECT_EQ(byName["other"], 0.5f);
}

TEST_F(HaircutTest, TiesGoToTheFirstWordAndRepeatedNamesKeepTheLargerProbability) {
    // Word "a" sits at indices 0 and 2. Index 2 holds the largest bias, 3, so the answer is "a",
    // and byName keeps the index-2 probability for "a", which exceeds b's.
    put(kClassList, "a b a c");
    put(kClassNet, attributes_test::haircutClassifier({1.0f, 1.0f, 3.0f, 1.0f}));
    vantor::HairClassifierCNN repeated;
    std::map<std::string, float> byName;
    EXPECT_EQ(repeated.classify(crop, mask, nullptr, &byName), "a");
    EXPECT_GT(byName["a"], byName["b"]);

    put(kClassList, "x y z");
    // Three equal biases give 1/3 each, and the first word wins.
    put(kClassNet, attributes_test::haircutClassifier({0.5f, 0.5f, 0.5f}));
    vantor::HairClassifierCNN equal;
    cv::Ptr<cv::Mat> probabilities = cv::makePtr<cv::Mat>();
    EXPECT_EQ(equal.classify(crop, mask, probabilities, nullptr), "x");
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(probabilities->at<float>(i), 1.0 / 3, 1e-6);
}

TEST_F(HaircutTest, BadDictionariesAndInputs) {
    // A list of only whitespace yields no words and is rejected at construction.
    put(kClassList, " \n ");
    EXPECT_TRUE(failsWithCheck([] { vantor::HairClassifierCNN c; }, "Check failed: !haircutDictionary.empty()"));
    EXPECT_TRUE(failsWithCheck([] { vantor::HairClassifierCNN c("n.bin", "absent.txt"); },
                               "Could not open file for reading"));

    put(kClassList, "short long bald");
    // Four scores for three words pass construction and are caught only when classifying, with
    // both sizes in the message.
    put(kClassNet, attributes_test::haircutClassifier({0.0f, 2.0f, 1.0f, 4.0f}));
    vantor::HairClassifierCNN classifier;
    EXPECT_TRUE(failsWithCheck([&] { classifier.classify(crop, mask, nullptr, nullptr); },
                               "Check failed: score.size() == haircutDictionarySize [4 x 1] != [3 x 1]"));
    // Crop and mask must each be square at the resolution. The message lists rows, columns and
    // resolution.
    EXPECT_TRUE(failsWithCheck([&] { classifier.classify(crop.rowRange(0, 255), mask, nullptr, nullptr); },
                               "Check failed: image.rows == resolution && image.cols == resolution 255 256 256"));
    EXPECT_TRUE(failsWithCheck([&] { classifier.classify(crop, mask.colRange(0, 128), nullptr, nullptr); },
                               "Check failed: hairMask.rows == resolution && hairMask.cols == resolution 256 128 "
                               "256"));
    EXPECT_TRUE(failsWithCheck([&] { classifier.classify(crop, cv::Mat(256, 256, CV_32FC1), nullptr, nullptr); },
                               "Check failed: hairMask.type() == CV_8UC1"));
}

// ---- colours

// A 10 x 10 crop whose first `hair` pixels (row by row) have mask 251 and colour
// `colour`; the rest have mask 250 and colour (0, 0, 0).
struct HairCrop {
    cv::Mat image = cv::Mat(10, 10, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::Mat mask = cv::Mat(10, 10, CV_8UC1, cv::Scalar(250));
    HairCrop(int hair, cv::Vec3b colour) {
        for (int i = 0; i < hair; ++i) {
            image.at<cv::Vec3b>(i / 10, i % 10) = colour;
            // Mask 251 counts as hair and 250 does not; if the 250 pixels counted, the 80 black
            // pixels would pull every median to black.
            mask.at<uchar>(i / 10, i % 10) = 251;
        }
    }
};

// A result of -1 in every channel means no estimate. No hair gives none, and with correction on,
// 19 hair pixels still give none while 20 give a colour.
TEST(HairColor, SelectionMediansAndBrightness) {
    const cv::Scalar none(-1, -1, -1, 0);
    EXPECT_EQ(vantor::estimateHairColor(HairCrop(0, {10, 20, 30}).image, HairCrop(0, {}).mask, false), none);
    EXPECT_EQ(vantor::estimateHairColor(HairCrop(19, {10, 20, 30}).image, HairCrop(19, {}).mask, true), none);
    const HairCrop twenty(20, {10, 20, 30});
    EXPECT_EQ(vantor::estimateHairColor(twenty.image, twenty.mask, false), cv::Scalar(10, 20, 30, 0));
    // Brightness 30 is below 35: the HSV value 30 becomes round(30 * 0.95f) = 28.
    EXPECT_EQ(vantor::estimateHairColor(twenty.image, twenty.mask, true), cv::Scalar(9, 19, 28, 0));

    // Red 255 in 12 of 20 pixels: no red median. Corrected, the brightness is that of
    // green (50, factor 0.968) and red enters the pixel as 255, whose HSV value becomes
    // round(255 * 0.968) = 247.
    HairCrop red(20, {40, 50, 255});
    for (int i = 12; i < 20; ++i) red.image.at<cv::Vec3b>(i / 10, i % 10)[2] = 100;
    // A channel without a median is reported as -1, while the other channels keep their medians.
    EXPECT_EQ(vantor::estimateHairColor(red.image, red.mask, false), cv::Scalar(40, 50, -1, 0));
    EXPECT_EQ(vantor::estimateHairColor(red.image, red.mask, true), cv::Scalar(39, 46, 247, 0));

    // 60 % zeros in the blue plane: the median is 1, never 0.
    HairCrop zeros(20, {0, 80, 90});
    for (int i = 12; i < 20; ++i) zeros.image.at<cv::Vec3b>(i / 10, i % 10)[0] = 70;
    EXPECT_EQ(vantor::estimateHairColor(zeros.image, zeros.mask, false), cv::Scalar(1, 80, 90, 0));

    // The mask must match the crop's size, and an empty crop is rejected.
    EXPECT_TRUE(failsWithCheck([&] { vantor::estimateHairColor(twenty.image, twenty.mask.colRange(0, 5), true); },
                               "Check failed: image.size() == hairMask.size()"));
    EXPECT_TRUE(failsWithCheck([&] { vantor::estimateHairColor(cv::Mat(), cv::Mat(), true); },
                               "Check failed: !image.empty()"));
}

// The factor runs linearly from 0.95 at value 35 to 1.09 at 150 and is held at those ends outside
// the range. At 92.5, halfway, it is 1.02.
TEST(HairColor, LuminanceFactor) {
    struct Case {
        float value, factor;
    };
    for (const Case& c : {Case{0, 0.95f}, Case{35, 0.95f}, Case{92.5f, 1.02f}, Case{150, 1.09f}, Case{200, 1.09f}})
        EXPECT_NEAR(vantor::calcLuminanceCoeff(c.value, 0.95f, 1.09f, 35, 150), c.factor, 1e-6) << c.value;
}

// Landmarks with both brows on one image row: brow 17..21 covers x = 10..15 of row 5,
// brow 22..26 lies off the image.
std::vector<cv::Point2f> browLandmarks() {
    // Every point starts at (-50, -50), off the image, so only the five points of brow 17..21 can
    // reach pixels.
    std::vector<cv::Point2f> points(68, cv::Point2f(-50, -50));
    const float xs[] = {10, 12, 13, 14, 15};
    for (int i = 0; i < 5; ++i) points[static_cast<size_t>(17 + i)] = cv::Point2f(xs[i], 5.2f);
    return points;
}

TEST(BrowsColor, DarkestThirdOfTheBrowPixels) {
    cv::Mat photo(20, 30, CV_8UC3, cv::Scalar(200, 200, 200));
    for (int k = 0; k < 6; ++k) {
        const uchar v = static_cast<uchar>(10 * (k + 1));
        // Pixel x = 15 - k gets grey 10 (k + 1), from 10 at x = 15 up to 60 at x = 10, on a 200
        // background.
        photo.at<cv::Vec3b>(5, 15 - k) = cv::Vec3b(v, v, v);
    }
    // Grey 10..60: k = 2, threshold 30, the mean of 10, 20 and 30.
    EXPECT_EQ(vantor::estimateBrowsColor(photo, browLandmarks()), cv::Scalar(20, 20, 20, 0));
    // With every brow point off the image there are no brow pixels, and the result is all zeros.
    EXPECT_EQ(vantor::estimateBrowsColor(photo, std::vector<cv::Point2f>(68, cv::Point2f(-50, -50))),
              cv::Scalar(0, 0, 0, 0));

    std::vector<cv::Point2f> short67 = browLandmarks();
    short67.pop_back();
    // Exactly 68 points are required.
    EXPECT_TRUE(failsWithCheck([&] { vantor::estimateBrowsColor(photo, short67); },
                               "Check failed: landmarks.size() == 68 (67 vs. 68) Expected to work with dlib "
                               "landmarks."));
    // A single-channel photo fails the 8-bit three-channel check. The message shows the type macro
    // expanded, 0 against 16.
    EXPECT_TRUE(failsWithCheck(
        [&] { vantor::estimateBrowsColor(cv::Mat(20, 30, CV_8UC1, cv::Scalar(0)), browLandmarks()); },
        "Check failed: faceImg.type() == (((0) & ((1 << 3) - 1)) + (((3)-1) << 3)) (0 vs. 16)"));
}

}  // namespace
