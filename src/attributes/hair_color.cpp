/*
 * Estimates colours from masked pixels of a photo. Hair colour takes per-channel medians of
 * strongly masked pixels from cumulative histograms, and can raise or lower the median colour's
 * HSV value by a factor that grows with its brightness. Eyebrow colour fills the two brow landmark
 * curves into a mask, keeps the darker third of those pixels by grey level and averages their
 * colour.
 */
#include "attributes/hair_color.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "core/check.h"

namespace vantor {
namespace {

// The two eyebrows of the 68-point layout, five consecutive points each.
const std::vector<std::vector<int> > browsIndices = {{17, 18, 19, 20, 21}, {22, 23, 24, 25, 26}};

// Smallest value 1..254 at which the masked pixels' cumulative share reaches one half,
// counting bin 0 from the start; -1 when none does (values of 255 are not binned).
double medianChannelValue(const cv::Mat& channel, const cv::Mat& mask) {
    const int n = cv::countNonZero(mask);
    // n is the number of masked pixels; the caller reaches here only with more than 19 of them.
    const float inv = 1.0f / static_cast<float>(n);
    const int binNum = 255;
    const int channels[] = {0};
    const int histSize[] = {binNum};
    // 255 bins over [0, 255) give one bin per value 0..254.
    const float range[] = {0.0f, 255.0f};
    const float* ranges[] = {range};
    cv::Mat hist;
    cv::calcHist(&channel, 1, channels, mask, hist, 1, histSize, ranges, true, false);
    CHECK(hist.total() == binNum);
    float c = hist.at<float>(0);
    for (int i = 1; i < binNum; ++i) {
        c += hist.at<float>(i);
        hist.at<float>(i) = c;
        // Example: of 100 masked pixels, if the values up to 80 hold 50 of them, the running share
        // reaches one half at 80 and 80 is returned.
        if (inv * c >= 0.5f) return i;
    }
    return -1;
}

}  // namespace

float calcLuminanceCoeff(float value, float lowCoeff, float highCoeff, float lowValue, float highValue) {
    float t = (value - lowValue) / (highValue - lowValue);
    if (t < 1.0f) {
        t = std::max(t, 0.0f);
    } else {
        t = 1.0f;
    }
    return lowCoeff + t * (highCoeff - lowCoeff);
}

cv::Scalar estimateHairColor(const cv::Mat& image, const cv::Mat& hairMask, bool correctBrightness) {
    CHECK(!image.empty());
    CHECK(image.size() == hairMask.size());
    CHECK(hairMask.type() == CV_8UC1);
    const cv::Mat selection = hairMask > 250;
    const cv::Scalar notFound(-1, -1, -1, 0);
    // More than 19 pixels must exceed 250 in the mask before any median is taken.
    if (cv::countNonZero(selection) <= 19) return notFound;

    std::vector<cv::Mat> planes;
    cv::split(image, planes);
    const double red = std::floor(medianChannelValue(planes[2], selection));
    const double green = std::floor(medianChannelValue(planes[1], selection));
    const double blue = std::floor(medianChannelValue(planes[0], selection));
    const cv::Scalar medians(blue, green, red, 0);
    // Without correction, or when every channel gave -1, the floored medians are returned as they
    // are.
    if (!correctBrightness || (red == -1 && green == -1 && blue == -1)) return medians;

    const float value = static_cast<float>(std::max(red, std::max(green, blue)));
    // The factor follows the brightest median: 35 or below gives 0.95, 150 or above gives 1.09,
    // and 81 gives t = 0.4 and about 1.006.
    const float factor = calcLuminanceCoeff(value, 0.95f, 1.09f, 35.0f, 150.0f);
    // A median of -1 enters the pixel as 255, as an 8-bit store of -1 would.
    auto toByte = [](double v) { return static_cast<uchar>(static_cast<int>(std::lround(v)) & 0xff); };
    cv::Mat pixel(1, 1, CV_8UC3, cv::Scalar(toByte(blue), toByte(green), toByte(red)));
    cv::Mat hsv;
    cv::cvtColor(pixel, hsv, cv::COLOR_BGR2HSV);
    cv::Vec3b& h = hsv.at<cv::Vec3b>(0, 0);
    // Only the value channel is scaled, capped at 255, before converting back, so hue and
    // saturation change only by the rounding of the two conversions.
    h[2] = static_cast<uchar>(std::lround(std::min(static_cast<double>(h[2]) * factor, 255.0)));
    cv::Mat bgr;
    cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
    const cv::Vec3b out = bgr.at<cv::Vec3b>(0, 0);
    return cv::Scalar(out[0], out[1], out[2], 0);
}

cv::Scalar estimateBrowsColor(const cv::Mat& faceImg, const std::vector<cv::Point2f>& landmarks) {
    CHECK_EQ(landmarks.size(), 68) << "Expected to work with dlib landmarks.";
    CHECK_EQ(faceImg.type(), CV_8UC3);
    cv::Mat grayFaceImg;
    cv::cvtColor(faceImg, grayFaceImg, cv::COLOR_BGR2GRAY);
    CHECK_EQ(grayFaceImg.channels(), 1);
    CHECK_EQ(grayFaceImg.type(), 0);

    cv::Mat mask = cv::Mat::zeros(faceImg.size(), CV_8UC1);
    for (const std::vector<int>& brow : browsIndices) {
        std::vector<cv::Point> polygon;
        for (int index : brow) {
            const cv::Point2f& p = landmarks[static_cast<size_t>(index)];
            polygon.emplace_back(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
        }
        const cv::Point* points = polygon.data();
        const int count = static_cast<int>(polygon.size());
        // Each brow's five points are filled as one polygon.
        cv::fillPoly(mask, &points, &count, 1, cv::Scalar(255), cv::LINE_8, 0);
    }

    std::vector<uchar> values;
    for (int y = 0; y < mask.rows; ++y)
        for (int x = 0; x < mask.cols; ++x)
            if (mask.at<uchar>(y, x)) values.push_back(grayFaceImg.at<uchar>(y, x));
    if (values.empty()) return cv::Scalar(0, 0, 0, 0);
    std::sort(values.begin(), values.end());
    // With 9 values the threshold is the fourth smallest; only pixels greyer than it are dropped,
    // so values tied with it keep more than a third.
    const uchar threshold = values[values.size() / 3];
    mask.setTo(0, grayFaceImg > threshold);
    // Mean BGR colour of the pixels left in the mask.
    const cv::Scalar mean = cv::mean(faceImg, mask);
    return cv::Scalar(mean[0], mean[1], mean[2], 0);
}

}  // namespace vantor
