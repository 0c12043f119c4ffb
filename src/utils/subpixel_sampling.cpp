/*
 * Samples images at real-valued positions and lists mask contours. Both samplers build one
 * Neighbourhood per call, with four clamped indices and four cubic weights per axis. They sum the
 * weighted products over its 4 by 4 cells, skip masked cells, and divide by the weight total. The
 * contour functions wrap cv::findContours and keep either the outer boundaries or every boundary
 * pixel.
 */
#include "utils/subpixel_sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "core/check.h"

namespace {

// Sample layout of one sampling call: 4 clamped column and row indices with the
// kernel weights of each.
struct Neighbourhood {
    // Clamped into 0 .. cols - 1, and rows likewise, which replicates the border pixels.
    int columns[4];
    int rows[4];
    float columnWeights[4];
    float rowWeights[4];
};

// Cubic convolution kernel with A = -0.75 at the fraction t.
void cubicWeights(float t, float* w) {
    // At t = 0 the four weights are 0, 1, 0, 0, so a whole-pixel position reads that pixel
    // exactly; at t = 0.5 they are -0.09375, 0.59375, 0.59375, -0.09375.
    w[0] = ((-0.75f * (t + 1) + 3.75f) * (t + 1) - 6.0f) * (t + 1) + 3.0f;
    w[1] = (1.25f * t - 2.25f) * t * t + 1.0f;
    w[2] = (1.25f * (1 - t) - 2.25f) * (1 - t) * (1 - t) + 1.0f;
    // The last weight is the remainder, so the four add up to one.
    w[3] = 1.0f - w[0] - w[1] - w[2];
}

Neighbourhood neighbourhood(const cv::Mat& image, cv::Point2f position) {
    Neighbourhood n;
    // note: base + 1 truncated toward zero is floor(x) + 1 for every x >= -1.
    const int i = static_cast<int>(position.x + 1);
    const int j = static_cast<int>(position.y + 1);
    // x = 2.3 gives i = 3 and fraction 0.3, so columns 1 to 4 are read, with pixel 2 at weight
    // w[1]; x = -0.5 gives i = 0, and the columns clamp to 0, 0, 0, 1.
    cubicWeights((position.x + 1) - i, n.columnWeights);
    cubicWeights((position.y + 1) - j, n.rowWeights);
    for (int k = 0; k < 4; ++k) {
        n.columns[k] = std::min(std::max(i - 2 + k, 0), image.cols - 1);
        n.rows[k] = std::min(std::max(j - 2 + k, 0), image.rows - 1);
    }
    return n;
}

}  // namespace

cv::Vec4d getInterpolatedValue(const cv::Mat& image, cv::Point2f position, const cv::Mat* mask) {
    const int channelsCount = image.channels();
    CHECK_EQ(image.type(), CV_MAKETYPE(CV_8U, channelsCount));
    CHECK_LE(channelsCount, 4) << "at most four channels can be sampled";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (std::isnan(position.x) || std::isnan(position.y)) return cv::Vec4d(nan, nan, nan, 0);

    const Neighbourhood n = neighbourhood(image, position);
    double sums[4] = {0, 0, 0, 0};
    float weightSum = 0;
    for (int r = 3; r >= 0; --r) {
        const uchar* row = image.ptr<uchar>(n.rows[r]);
        const uchar* maskRow = mask ? mask->ptr<uchar>(n.rows[r]) : nullptr;
        for (int c = 3; c >= 0; --c) {
            // A masked sample adds neither value nor weight, so the later division by weightSum
            // rescales the remaining weights to sum to one.
            if (maskRow && maskRow[n.columns[c]] == 0) continue;
            const float w = n.columnWeights[c] * n.rowWeights[r];
            weightSum += w;
            const uchar* pixel = row + n.columns[c] * channelsCount;
            for (int ch = 0; ch < channelsCount; ++ch) sums[ch] += static_cast<float>(pixel[ch]) * w;
        }
    }
    const float reciprocal = 1.0f / weightSum;
    cv::Vec4d result(0, 0, 0, 0);
    for (int ch = 0; ch < 4; ++ch) result[ch] = sums[ch] * reciprocal;
    // note: a fully masked neighbourhood makes every channel 0 * infinity, NaN, also
    // the ones the image does not have.
    return result;
}

float getInterpolatedFloatValue(const cv::Mat& image, cv::Point2f position, const cv::Mat* mask) {
    CHECK_EQ(image.type(), CV_32FC1);
    if (std::isnan(position.x) || std::isnan(position.y)) return std::numeric_limits<float>::quiet_NaN();

    const Neighbourhood n = neighbourhood(image, position);
    float sum = 0;
    float weightSum = 0;
    for (int r = 3; r >= 0; --r) {
        const float* row = image.ptr<float>(n.rows[r]);
        const uchar* maskRow = mask ? mask->ptr<uchar>(n.rows[r]) : nullptr;
        for (int c = 3; c >= 0; --c) {
            if (maskRow && maskRow[n.columns[c]] == 0) continue;
            const float w = n.columnWeights[c] * n.rowWeights[r];
            weightSum += w;
            sum += row[n.columns[c]] * w;
        }
    }
    return sum * (1.0f / weightSum);
}

void findOuterContours(cv::Mat& image, std::vector<std::vector<cv::Point>>& contours, int method, cv::Point offset) {
    std::vector<std::vector<cv::Point>> all;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(image, all, hierarchy, cv::RETR_CCOMP, method, offset);
    // In the loop below, hierarchy[i][0] is the next contour on the same level and is -1 after the
    // last one; with no contours the loop does not run.
    contours.clear();
    // Top level (outer boundaries) through the next-sibling links from contour 0.
    for (int index = 0; index >= 0 && index < static_cast<int>(all.size()); index = hierarchy[index][0]) {
        contours.push_back(all[index]);
    }
}

void mask2contour(const cv::Mat& mask, std::vector<cv::Point2f>& points) {
    cv::Mat copy = mask.clone();
    std::vector<std::vector<cv::Point>> contours;
    // RETR_LIST with CHAIN_APPROX_NONE returns every contour, holes included, with each boundary
    // pixel rather than only segment ends.
    cv::findContours(copy, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE, cv::Point(0, 0));
    points.clear();
    for (const std::vector<cv::Point>& contour : contours) {
        // The contours are concatenated, so where one ends and the next begins is not kept.
        for (const cv::Point& p : contour) points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    }
}
