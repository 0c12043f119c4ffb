/*
 * Post-processes the hair network's soft mask and its per-texel multipliers into the mask used for
 * the head texture and a separate haircut mask, and estimates hair colour from a photo.
 * processPredictedHair fills the top of each column with a running maximum and enlarges the mask
 * while keeping mask times multiplier. For the rotation network it also binarises a copy, keeps
 * one hair component, fills enclosed non-hair gaps, rebuilds a soft border and smooths both masks.
 * The binarise, bald-check and fill helpers work on CV_32FC1 0/1 masks.
 */
#include "stages/hair_mask_processing.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "attributes/hair_classification.h"
#include "attributes/hair_color.h"
#include "attributes/hair_segmentation.h"
#include "core/check.h"

// The extra macro level expands OpenCV's type macros before CHECK stringises them.
#define STAGE_CHECK(condition) CHECK(condition)

namespace vantor {
namespace {

constexpr int kSolidTopRows = 413;
constexpr float kBinarizationThreshold = 0.42857f;
constexpr int kBorderWindow = 10;
constexpr int kRampRows = 25;
constexpr float kOneTolerance = 1e-4f;

// Label of the largest component among labels 1.. (lowest label on a tie), 0 for none.
int largestForegroundLabel(const cv::Mat& stats) {
    // stats row 0 is the background, so the search starts at label 1; with no foreground the
    // result is 0, the background label itself.
    int best = 0;
    int bestArea = -1;
    for (int label = 1; label < stats.rows; ++label) {
        const int area = stats.at<int>(label, cv::CC_STAT_AREA);
        if (area > bestArea) {
            bestArea = area;
            best = label;
        }
    }
    return best;
}

// Rebuilds the border of the hair region in `out` (a copy of the cleaned 0/1 mask
// `binary`) from the soft mask: a window of the soft mask around each border texel and
// a ramp above it.
void rebuildBorder(const cv::Mat& binary, const cv::Mat& mask, cv::Mat& out) {
    const int rows = binary.rows;
    const int cols = binary.cols;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            // A texel counts as border only when it equals 1 within 1e-4 and has a 4-neighbour at
            // or below 0. Neighbours are clamped, so the image edge alone never makes a texel a
            // border.
            if (std::fabs(binary.at<float>(i, j) - 1.0f) >= kOneTolerance) continue;
            const float left = binary.at<float>(i, std::max(j - 1, 0));
            const float right = binary.at<float>(i, std::min(j + 1, cols - 1));
            const float up = binary.at<float>(std::max(i - 1, 0), j);
            const float down = binary.at<float>(std::min(i + 1, rows - 1), j);
            if (!(left <= 0.0f || right <= 0.0f || up <= 0.0f || down <= 0.0f)) continue;

            const int top = std::max(i - kBorderWindow, 0);
            const int bottom = std::min(i + kBorderWindow, rows - 1);
            const int low = std::max(top - kRampRows, 0);
            // The soft mask overwrites out over a 21-row vertical window (10 rows above and
            // below), in this column only.
            for (int r = top; r <= bottom; ++r) out.at<float>(r, j) = mask.at<float>(r, j);
            // A window that reaches row 0 leaves no room for a ramp; otherwise low < top, so span
            // is never zero.
            if (top == 0) continue;
            const float end = mask.at<float>(top, j);
            // start is read from out, which earlier border texels may already have rewritten.
            const float start = out.at<float>(low, j);
            const float span = static_cast<float>(top - low);
            // Linear ramp from out[low] at row low to mask[top] at row top. Example: top = 40, low
            // = 15, start 0 and end 0.6 give offset -0.36 and v = 0.024 r - 0.36, which is 0 at
            // row 15 and 0.576 at row 39.
            const float offset = (static_cast<float>(top) * start - end * static_cast<float>(low)) / span;
            for (int r = low; r < top; ++r) {
                const float v = static_cast<float>(r) * (end - start) / span + offset;
                out.at<float>(r, j) = std::isnan(v) ? 0.0f : std::min(std::max(v, 0.0f), 1.0f);
            }
        }
    }
}

}  // namespace

void binarizeMaskByThreshold(cv::Mat& mask, float threshold) {
    for (int i = 0; i < mask.rows; ++i) {
        float* row = mask.ptr<float>(i);
        // NaN fails the comparison and therefore becomes 1.
        for (int j = 0; j < mask.cols; ++j) row[j] = row[j] < threshold ? 0.0f : 1.0f;
    }
}

bool checkBaldHeadInBinarizedMask(const cv::Mat& mask) {
    for (int i = 0; i < mask.rows; ++i) {
        const float* row = mask.ptr<float>(i);
        double sum = 0.0;
        for (int j = 0; j < mask.cols; ++j) sum += row[j];
        // A row whose float sum equals the width within 1e-5 is all ones, and any such row makes
        // the result false.
        if (std::fabs(static_cast<float>(sum) - static_cast<float>(mask.cols)) < 1e-5f) return false;
    }
    return true;
}

void colorExtraAreasInBinarizedMask(cv::Mat& mask) {
    cv::Mat bytes, labels, stats, centroids;
    // The float 0/1 mask becomes bytes 0/1, and every non-zero byte counts as foreground in the
    // labelling.
    mask.convertTo(bytes, CV_8U);
    cv::connectedComponentsWithStats(bytes, labels, stats, centroids, 8, CV_32S);
    const int hair = largestForegroundLabel(stats);
    for (int i = 0; i < mask.rows; ++i) {
        const int* label = labels.ptr<int>(i);
        float* row = mask.ptr<float>(i);
        for (int j = 0; j < mask.cols; ++j)
            if (label[j] != 0 && label[j] != hair) row[j] = 0.0f;
    }

    // Non-hair regions; the forced last row joins everything that touches the bottom.
    cv::Mat inverse = 1.0f - mask;
    inverse.row(inverse.rows - 1).setTo(1.0f);
    inverse.convertTo(bytes, CV_8U);
    const int count = cv::connectedComponentsWithStats(bytes, labels, stats, centroids, 8, CV_32S);

    // The main non-hair region is the one with the most texels on the middle row, with the lowest
    // label winning a tie. If no region reaches that row, label 0 (the hair) stays as main.
    const int middle = mask.rows / 2;
    std::vector<int> middleCounts(static_cast<size_t>(count), 0);
    const int* middleRow = labels.ptr<int>(middle);
    for (int j = 0; j < mask.cols; ++j)
        if (middleRow[j] != 0) ++middleCounts[static_cast<size_t>(middleRow[j])];
    int mainRegion = 0;
    for (int label = 1; label < count; ++label)
        if (middleCounts[static_cast<size_t>(label)] > middleCounts[static_cast<size_t>(mainRegion)]) mainRegion = label;
    const float mainArea = static_cast<float>(stats.at<int>(mainRegion, cv::CC_STAT_AREA));

    for (int i = 0; i < mask.rows; ++i) {
        const int* label = labels.ptr<int>(i);
        float* row = mask.ptr<float>(i);
        for (int j = 0; j < mask.cols; ++j) {
            const int l = label[j];
            if (l == 0 || l == mainRegion) continue;
            // Other non-hair texels become hair when they lie above the middle row or when their
            // region is under 10% of the main region's area. The test is per texel, so a large
            // region that crosses the middle row is filled only above it.
            if (i < middle || static_cast<float>(stats.at<int>(l, cv::CC_STAT_AREA)) / mainArea < 0.1f) row[j] = 1.0f;
        }
    }
}

void processPredictedHair(cv::Mat& predictedHairMask, cv::Mat& predictedHairMultipliers, cv::Mat& haircutMask,
                          bool useRotationNetwork, float scale) {
    CHECK(scale > 0.0f);
    CHECK(predictedHairMask.size() == predictedHairMultipliers.size());
    STAGE_CHECK(predictedHairMask.type() == CV_32FC1);
    STAGE_CHECK(predictedHairMultipliers.type() == CV_32FC1);
    cv::Mat& mask = predictedHairMask;
    cv::Mat& multipliers = predictedHairMultipliers;
    const int rows = mask.rows;
    const int cols = mask.cols;

    // Without the rotation network the bottom row is cleared here; the rotation path clears it
    // only after smoothing.
    if (!useRotationNetwork && rows > 0) mask.row(rows - 1).setTo(0.0f);

    // Solid top: each column's running maximum from row rows - 413 upwards.
    if (rows >= kSolidTopRows) {
        std::vector<float> running(static_cast<size_t>(cols), 0.0f);
        // Walking upwards from row rows - 413, each texel becomes the maximum of itself and every
        // texel below it down to that row, and lower rows are left alone. Example: 0.2, 0.6, 0.3
        // going upwards become 0.2, 0.6, 0.6.
        for (int i = rows - kSolidTopRows; i >= 0; --i) {
            float* row = mask.ptr<float>(i);
            for (int j = 0; j < cols; ++j) {
                float& best = running[static_cast<size_t>(j)];
                if (row[j] >= best)
                    best = row[j];
                else
                    row[j] = best;
            }
        }
    }

    // Slight expansion that keeps mask times multiplier.
    for (int i = 0; i < rows; ++i) {
        float* m = mask.ptr<float>(i);
        float* k = multipliers.ptr<float>(i);
        for (int j = 0; j < cols; ++j) {
            if (m[j] > 0.0f || std::isnan(m[j])) {
                // Example with scale 1.5: m = 0.4 and k = 1 become m = 0.6 and k of about 0.667,
                // so the product stays 0.4. m = 0.8 caps at 1 and k becomes 0.8. NaN counts as
                // full hair (g = 1), and scale > 0 keeps expanded non-zero.
                const float g = std::isnan(m[j]) ? 1.0f : std::min(m[j], 1.0f);
                const float expanded = std::min(scale * g, 1.0f);
                k[j] = k[j] * g / expanded;
                m[j] = expanded;
            } else {
                m[j] = 0.0f;
                k[j] = 0.0f;
            }
        }
    }

    // Without the rotation network, or for a mask the bald check stops below, the haircut mask is
    // this expanded mask without smoothing.
    haircutMask = mask.clone();
    if (!useRotationNetwork) return;

    cv::Mat binary = mask.clone();
    binarizeMaskByThreshold(binary, kBinarizationThreshold);
    // Stops here, masks unchanged, when no row of the binary mask is full.
    if (checkBaldHeadInBinarizedMask(binary)) return;
    colorExtraAreasInBinarizedMask(binary);

    cv::Mat outline = binary.clone();
    rebuildBorder(binary, mask, outline);
    for (int i = 0; i < rows; ++i) {
        float* o = outline.ptr<float>(i);
        const float* m = mask.ptr<float>(i);
        for (int j = 0; j < cols; ++j)
            if (!(o[j] > 0.0f)) o[j] = m[j];
    }

    cv::Mat smoothedMask, smoothedHaircut;
    // The texture mask gets a 10 x 10 normalised box blur of the outline and the haircut mask a 7
    // x 7 blur of the hard binary mask; both then lose their bottom row.
    cv::boxFilter(outline, smoothedMask, -1, cv::Size(10, 10), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
    cv::boxFilter(binary, smoothedHaircut, -1, cv::Size(7, 7), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
    smoothedMask.copyTo(mask);
    haircutMask = smoothedHaircut;
    mask.row(rows - 1).setTo(0.0f);
    haircutMask.row(rows - 1).setTo(0.0f);
}

cv::Scalar computeHairColor(const cv::Mat& photo, const std::vector<cv::Point2f>& landmarks, std::string* haircutName,
                            std::map<std::string, float>* haircutScores) {
    cv::Mat crop, hairMask;
    {
        // The segmenter sits in its own scope so it is released before the classifier is created.
        HairSegmenterCNN segmenter;
        segmenter.segment(photo, landmarks, crop, hairMask, cv::Ptr<cv::Mat>(), false);
    }
    // Classification runs only when a haircut name is wanted; haircutScores is passed through
    // unchanged.
    if (haircutName != nullptr) {
        HairClassifierCNN classifier;
        *haircutName = classifier.classify(crop, hairMask, cv::Ptr<cv::Mat>(), haircutScores);
    }
    return estimateHairColor(crop, hairMask, true);
}

}  // namespace vantor
