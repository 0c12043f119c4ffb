#include "stages/hair_mask_processing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "../attributes/attribute_fixtures.h"
#include "attributes/hair_color.h"
#include "test_support.h"

namespace {

using vantor_test::failsWithCheck;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

double maxAbsDiff(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    double mx = 0;
    cv::minMaxLoc(diff, nullptr, &mx);
    return mx;
}

bool sameBits(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() &&
           cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0;
}

TEST(ProcessPredictedHairTest, ChecksScaleSizesAndTypes) {
    struct Case {
        cv::Mat mask, multipliers;
        float scale;
        const char* expected;
    };
    const cv::Mat m(4, 4, CV_32FC1, cv::Scalar(0.5));
    const Case cases[] = {
        {m.clone(), m.clone(), 0.0f, "Check failed: scale > 0.0f"},
        {m.clone(), cv::Mat(4, 5, CV_32FC1, cv::Scalar(1)), 1.05f,
         "Check failed: predictedHairMask.size() == predictedHairMultipliers.size()"},
        {cv::Mat(4, 4, CV_64FC1, cv::Scalar(0.5)), m.clone(), 1.05f,
         "Check failed: predictedHairMask.type() == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3))"},
        {m.clone(), cv::Mat(4, 4, CV_8UC1, cv::Scalar(1)), 1.05f,
         "Check failed: predictedHairMultipliers.type() == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3))"},
    };
    for (const Case& c : cases) {
        cv::Mat mask = c.mask, multipliers = c.multipliers, haircut;
        EXPECT_TRUE(failsWithCheck(
            [&] { vantor::processPredictedHair(mask, multipliers, haircut, false, c.scale); }, c.expected))
            << c.expected;
    }
}

TEST(ProcessPredictedHairTest, ExpansionKeepsMaskTimesMultiplier) {
    struct Case {
        float m, k, mask, multiplier;
    };
    const Case cases[] = {
        {0.5f, 1.2f, 0.525f, 1.2f * 0.5f / 0.525f},  // about 1.142857
        {2.0f, 1.3f, 1.0f, 1.3f},                    // g = 1, m' = 1
        {0.98f, 1.0f, 1.0f, 0.98f},                  // 1.029 capped at 1
        {0.0f, 1.7f, 0.0f, 0.0f},
        {-0.2f, 1.7f, 0.0f, 0.0f},
        {kNaN, 0.8f, 1.0f, 0.8f},  // NaN counts as hair, g = 1
    };
    const int n = static_cast<int>(sizeof(cases) / sizeof(cases[0]));
    cv::Mat mask(3, n, CV_32FC1, cv::Scalar(0)), multipliers(3, n, CV_32FC1, cv::Scalar(0)), haircut;
    for (int j = 0; j < n; ++j) {
        mask.at<float>(0, j) = cases[j].m;
        multipliers.at<float>(0, j) = cases[j].k;
    }
    mask.row(2).setTo(0.9f);  // last row, cleared without the rotation network
    multipliers.row(2).setTo(1.0f);
    vantor::processPredictedHair(mask, multipliers, haircut, false, 1.05f);
    for (int j = 0; j < n; ++j) {
        EXPECT_NEAR(mask.at<float>(0, j), cases[j].mask, 1e-6) << j;
        EXPECT_NEAR(multipliers.at<float>(0, j), cases[j].multiplier, 1e-5) << j;
    }
    EXPECT_NEAR(multipliers.at<float>(0, 0), 1.142857f, 1e-5);
    EXPECT_EQ(cv::countNonZero(mask.row(2)), 0);
    EXPECT_EQ(cv::countNonZero(multipliers.row(2)), 0);
    // Without the rotation network the haircut mask is the processed mask exactly.
    EXPECT_TRUE(sameBits(haircut, mask));
    EXPECT_NE(haircut.data, mask.data);
}

TEST(ProcessPredictedHairTest, SolidTopBandTakesTheColumnMaximumBelow) {
    cv::Mat mask(512, 3, CV_32FC1, cv::Scalar(0)), multipliers(512, 3, CV_32FC1, cv::Scalar(1)), haircut;
    // Column 0: the band is rows 0..99; row 100 lies below it and must not spread.
    mask.at<float>(100, 0) = 0.9f;
    mask.at<float>(99, 0) = 0.3f;
    mask.at<float>(50, 0) = 0.6f;
    mask.at<float>(20, 0) = 0.2f;
    // Column 1: negative values in the band are lifted to 0.
    mask.col(1).rowRange(0, 100).setTo(-0.5f);
    // Column 2: a value at the band's top row spreads nowhere.
    mask.at<float>(0, 2) = 0.4f;
    vantor::processPredictedHair(mask, multipliers, haircut, false, 1.05f);
    for (int i = 0; i < 512; ++i) {
        float expected = 0.0f;
        if (i <= 50) expected = 0.63f;
        else if (i <= 99) expected = 0.315f;
        else if (i == 100) expected = 0.945f;
        EXPECT_NEAR(mask.at<float>(i, 0), expected, 1e-6) << i;
        EXPECT_EQ(mask.at<float>(i, 1), 0.0f) << i;
        EXPECT_NEAR(mask.at<float>(i, 2), i == 0 ? 0.42f : 0.0f, 1e-6) << i;
    }
    // The multipliers follow: 0.3 raised to 0.315 keeps 0.3 times 1 of hair.
    EXPECT_NEAR(multipliers.at<float>(60, 0), 0.3f / 0.315f, 1e-6);
    EXPECT_EQ(multipliers.at<float>(10, 1), 0.0f);
}

TEST(ProcessPredictedHairTest, MasksBelow413RowsHaveNoSolidTop) {
    cv::Mat mask(412, 2, CV_32FC1, cv::Scalar(0)), multipliers(412, 2, CV_32FC1, cv::Scalar(1)), haircut;
    mask.at<float>(300, 0) = 0.4f;
    mask.at<float>(0, 1) = -0.3f;
    vantor::processPredictedHair(mask, multipliers, haircut, false, 1.05f);
    EXPECT_EQ(cv::countNonZero(mask.col(0)), 1);
    EXPECT_NEAR(mask.at<float>(300, 0), 0.42f, 1e-6);
    EXPECT_EQ(mask.at<float>(0, 1), 0.0f);
    EXPECT_EQ(multipliers.at<float>(0, 1), 0.0f);
}

TEST(HairMaskTest, BinarisationThreshold) {
    cv::Mat mask = (cv::Mat_<float>(1, 6) << 0.42856f, 0.42857f, 0.9f, kNaN, -1.0f, 7.0f);
    vantor::binarizeMaskByThreshold(mask, 0.42857f);
    const cv::Mat expected = (cv::Mat_<float>(1, 6) << 0, 1, 1, 1, 0, 1);
    EXPECT_TRUE(sameBits(mask, expected)) << mask;
}

TEST(HairMaskTest, BaldTestLooksForARowFullyOfHair) {
    cv::Mat mask(5, 6, CV_32FC1, cv::Scalar(0));
    EXPECT_TRUE(vantor::checkBaldHeadInBinarizedMask(mask));
    mask.row(3).setTo(1.0f);
    mask.at<float>(3, 5) = 0.0f;
    EXPECT_TRUE(vantor::checkBaldHeadInBinarizedMask(mask));  // one texel short
    mask.row(0).setTo(1.0f);
    EXPECT_FALSE(vantor::checkBaldHeadInBinarizedMask(mask));
    EXPECT_TRUE(vantor::checkBaldHeadInBinarizedMask(cv::Mat(0, 6, CV_32FC1)));
}

// A 40 x 40 head: hair over rows 0..15 and two side locks (rows 16..29), the face and
// the neck open to the bottom (624 texels).
cv::Mat headMask() {
    cv::Mat mask(40, 40, CV_32FC1, cv::Scalar(0));
    mask.rowRange(0, 16).setTo(1.0f);
    mask(cv::Rect(0, 16, 12, 14)).setTo(1.0f);
    mask(cv::Rect(28, 16, 12, 14)).setTo(1.0f);
    return mask;
}

TEST(HairMaskTest, ExtraAreasFilledByHalfAndSize) {
    cv::Mat mask = headMask();
    mask(cv::Rect(10, 4, 2, 2)).setTo(0.0f);    // upper hole: filled
    mask(cv::Rect(3, 22, 2, 2)).setTo(0.0f);    // small lower hole (4 / 624): filled
    mask(cv::Rect(29, 18, 9, 10)).setTo(0.0f);  // large hole (90 / 624) across the middle row
    mask(cv::Rect(2, 34, 2, 2)).setTo(1.0f);    // a second hair region: removed
    vantor::colorExtraAreasInBinarizedMask(mask);

    // The large hole is filled texel by texel in the upper half (rows 18, 19) and kept below.
    cv::Mat expected = headMask();
    expected(cv::Rect(29, 20, 9, 8)).setTo(0.0f);
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 40; ++j) EXPECT_EQ(mask.at<float>(i, j), expected.at<float>(i, j)) << i << "," << j;
}

TEST(ProcessPredictedHairTest, RotationNetworkLeavesABaldHeadAfterExpansion) {
    cv::Mat mask(8, 8, CV_32FC1, cv::Scalar(0.2)), multipliers(8, 8, CV_32FC1, cv::Scalar(1)), haircut;
    mask(cv::Rect(0, 0, 7, 8)).setTo(0.8f);  // no row entirely of hair
    vantor::processPredictedHair(mask, multipliers, haircut, true, 1.05f);
    EXPECT_NEAR(mask.at<float>(7, 0), 0.84f, 1e-6);  // the last row is kept
    EXPECT_NEAR(mask.at<float>(7, 7), 0.21f, 1e-6);
    EXPECT_TRUE(sameBits(haircut, mask));
}

TEST(ProcessPredictedHairTest, RotationNetworkRebuildsTheBorderAndSmooths) {
    // Hair 0.8 over rows 0..39, 0.2 below: after expansion 0.84 and 0.21; the border
    // texels are row 39. Window rows 29..49 from the mask, a ramp from the binarised 1
    // at row 4 to 0.84 at row 29, the rest below filled from the mask.
    const int rows = 60, cols = 8;
    cv::Mat mask(rows, cols, CV_32FC1, cv::Scalar(0.2)), multipliers(rows, cols, CV_32FC1, cv::Scalar(1)), haircut;
    mask.rowRange(0, 40).setTo(0.8f);
    vantor::processPredictedHair(mask, multipliers, haircut, true, 1.05f);

    cv::Mat outline(rows, cols, CV_32FC1), binary(rows, cols, CV_32FC1, cv::Scalar(0));
    binary.rowRange(0, 40).setTo(1.0f);
    for (int i = 0; i < rows; ++i) {
        float v = 0.21f;
        if (i < 4) v = 1.0f;
        else if (i < 29) v = 1.0f + (0.84f - 1.0f) * static_cast<float>(i - 4) / 25.0f;
        else if (i < 40) v = 0.84f;
        outline.row(i).setTo(v);
    }
    cv::Mat expectedMask, expectedHaircut;
    cv::boxFilter(outline, expectedMask, -1, cv::Size(10, 10), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
    cv::boxFilter(binary, expectedHaircut, -1, cv::Size(7, 7), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
    expectedMask.row(rows - 1).setTo(0.0f);
    expectedHaircut.row(rows - 1).setTo(0.0f);
    EXPECT_LT(maxAbsDiff(mask, expectedMask), 1e-5);
    EXPECT_LT(maxAbsDiff(haircut, expectedHaircut), 1e-6);
    // Spot values: row 0's window reflects onto rows 0..5, row 5 already on the ramp.
    EXPECT_NEAR(mask.at<float>(0, 0), (9.0f + (1.0f - 0.16f / 25.0f)) / 10.0f, 1e-6);
    EXPECT_NEAR(haircut.at<float>(39, 3), 4.0f / 7.0f, 1e-6);
}

// Hair colour and haircut from the segmentation and classification networks of the
// default resources, with constant outputs.
class ComputeHairColorTest : public attributes_test::ResourceTest {
protected:
    void SetUp() override {
        put("hair_resources/hair_segmentation/canonic_landmarks.csv",
            attributes_test::layoutText(256, 256, getCanonicLandmarks_head(cv::Size(256, 256))));
    }
    // A uniform photo whose 256 x 256 crop lies inside it.
    const cv::Mat photo = cv::Mat(400, 400, CV_8UC3, cv::Scalar(60, 50, 40));
    const std::vector<cv::Point2f> landmarks = attributes_test::headLandmarks(256, 1.0f, {40, 40});
};

TEST_F(ComputeHairColorTest, ColourOfTheSegmentedCropAndOptionalHaircut) {
    put("hair_resources/hair_segmentation/network/model.bin", cnn_test::hairNetwork({1.0f}));  // all hair
    // Without a haircut name the classifier is never loaded (none exists yet).
    const cv::Scalar colour = vantor::computeHairColor(photo, landmarks, nullptr, nullptr);
    const cv::Scalar expected = vantor::estimateHairColor(cv::Mat(256, 256, CV_8UC3, cv::Scalar(60, 50, 40)),
                                                          cv::Mat(256, 256, CV_8UC1, cv::Scalar(255)), true);
    ASSERT_GT(expected[0], 0.0);
    EXPECT_EQ(colour, expected);

    put("hair_resources/hair_classification/haircuts_list.txt", "short long bald");
    put("hair_resources/hair_classification/network/model.bin", attributes_test::haircutClassifier({0, 2, 1}));
    std::string name;
    EXPECT_EQ(vantor::computeHairColor(photo, landmarks, &name, nullptr), expected);
    EXPECT_EQ(name, "long");
    std::map<std::string, float> scores;
    vantor::computeHairColor(photo, landmarks, &name, &scores);
    ASSERT_EQ(scores.size(), 3u);
    EXPECT_GT(scores["long"], scores["bald"]);
    EXPECT_GT(scores["bald"], scores["short"]);
}

TEST_F(ComputeHairColorTest, NoHairGivesANegativeColour) {
    put("hair_resources/hair_segmentation/network/model.bin", cnn_test::hairNetwork({0.0f}));
    EXPECT_LT(vantor::computeHairColor(photo, landmarks, nullptr, nullptr)[0], 0.0);
}

}  // namespace
