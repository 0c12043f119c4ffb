#include "texture/skin_color.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "texture/texture_checks.h"

namespace vantor {
namespace {

// 255 inside the skin ellipse of the (Cr, Cb) plane: row Cr, column Cb.
cv::Mat skinColorModel() {
    cv::Mat table = cv::Mat::zeros(256, 256, CV_8UC1);
    cv::ellipse(table, cv::Point(113, 155), cv::Size(23, 15), 43.0, 0.0, 360.0, cv::Scalar(255), -1, cv::LINE_8, 0);
    return table;
}

const int kMinInnerFaceSkinPixels = 100;
const int kInnerFaceDilations = 8;
const int kMedianSteps = 10;
const double kMedianInnerRadius = 5.0;

// Keeps only the darker share of the selection: a quarter for a mean brightness of
// 100 or less, rising linearly to everything at 200.
void trimBrightPixels(const cv::Mat& image, cv::Mat& mask, cv::Scalar& colour, int selected) {
    cv::Mat gray;
    cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
    std::vector<uchar> values;
    values.reserve(selected);
    for (int r = 0; r < mask.rows; ++r) {
        const uchar* m = mask.ptr<uchar>(r);
        const uchar* g = gray.ptr<uchar>(r);
        for (int c = 0; c < mask.cols; ++c)
            if (m[c] != 0) values.push_back(g[c]);
    }
    const size_t countValidPixels = static_cast<size_t>(selected);
    CHECK(values.size() == countValidPixels);

    const float brightness = static_cast<float>(colour[0] + colour[1] + colour[2]);
    const float t = (brightness / 3.0f - 100.0f) / 100.0f;
    if (t >= 1.0f) return;
    const float share = t <= 0.0f ? 0.25f : (1.0f - t) * 0.25f + t;
    const size_t k = static_cast<size_t>(std::lrint(share * static_cast<float>(selected - 1)));
    std::nth_element(values.begin(), values.begin() + k, values.end());
    const uchar threshold = values[k];
    mask.setTo(0, gray > threshold);
    colour = cv::mean(image, mask);
}

// Weiszfeld steps towards the geometric median of the selected colours; pixels within
// kMedianInnerRadius of the estimate are left out, and the estimate stays when the
// remaining weight is below 1.
cv::Scalar refineTowardsMedian(const cv::Mat& image, const cv::Mat& mask, cv::Scalar colour) {
    for (int step = 0; step < kMedianSteps; ++step) {
        double weightSum = 0.0;
        cv::Scalar weighted(0, 0, 0, 0);
        for (int r = 0; r < mask.rows; ++r) {
            const uchar* m = mask.ptr<uchar>(r);
            const cv::Vec3b* px = image.ptr<cv::Vec3b>(r);
            for (int c = 0; c < mask.cols; ++c) {
                if (m[c] == 0) continue;
                const cv::Scalar value(px[c][0], px[c][1], px[c][2], 0.0);
                const double d = cv::norm(value - colour);
                if (d < kMedianInnerRadius) continue;
                weightSum += 1.0 / d;
                weighted += value * (1.0 / d);
            }
        }
        if (weightSum < 1.0) break;
        colour = weighted * (1.0 / weightSum);
    }
    return colour;
}

}  // namespace

void computeSkinMask(const cv::Mat& image, cv::Mat& mask) {
    static const cv::Mat model = skinColorModel();
    TEXTURE_CHECK(image.type() == CV_8UC3);
    cv::Mat ycrcb;
    cv::cvtColor(image, ycrcb, cv::COLOR_BGR2YCrCb);
    mask = cv::Mat::zeros(image.size(), CV_8UC1);
    for (int r = 0; r < ycrcb.rows; ++r) {
        const cv::Vec3b* px = ycrcb.ptr<cv::Vec3b>(r);
        uchar* m = mask.ptr<uchar>(r);
        for (int c = 0; c < ycrcb.cols; ++c)
            if (model.at<uchar>(px[c][1], px[c][2]) != 0) m[c] = 255;
    }
}

void fillInternalFaceMask(cv::Mat& mask, const std::vector<cv::Point>& landmarks, int dilationIterations) {
    if (landmarks.size() <= 17) {
        LOG(ERROR) << "too few features landmarks: " << landmarks.size();
        return;
    }
    // Brows, nose and eyes; a list that does not reach landmark 47 fails the row range.
    const cv::Mat inner = cv::Mat(landmarks).rowRange(17, 48);
    std::vector<cv::Point> hull;
    cv::convexHull(inner, hull, false, true);
    cv::fillConvexPoly(mask, hull, cv::Scalar(255), cv::LINE_8, 0);
    if (dilationIterations > 0)
        cv::dilate(mask, mask, cv::Mat(), cv::Point(-1, -1), dilationIterations, cv::BORDER_CONSTANT,
                   cv::morphologyDefaultBorderValue());
}

cv::Scalar computeSkinColor(const cv::Mat& image, const std::vector<cv::Point2f>* landmarks, cv::Mat& mask,
                            bool skipBrightnessTrim) {
    // Colour-model selection, narrowed by the caller's starting mask.
    cv::Mat skin;
    computeSkinMask(image, skin);
    if (mask.size() == skin.size() && mask.type() == skin.type())
        cv::bitwise_and(mask, skin, mask);
    else
        mask = skin;

    // Inner face: the skin inside it, or all of it when too little skin was found there.
    if (landmarks != nullptr) {
        std::vector<cv::Point> points;
        points.reserve(landmarks->size());
        for (const cv::Point2f& p : *landmarks)
            points.emplace_back(static_cast<int>(std::lrint(p.x)), static_cast<int>(std::lrint(p.y)));
        cv::Mat face = cv::Mat::zeros(image.size(), CV_8UC1);
        fillInternalFaceMask(face, points, kInnerFaceDilations);
        cv::Mat both;
        cv::bitwise_and(mask, face, both);
        if (cv::countNonZero(both) >= kMinInnerFaceSkinPixels)
            mask = both;
        else
            cv::bitwise_or(mask, face, mask);
    }

    cv::Scalar colour = cv::mean(image, mask);
    const int selected = cv::countNonZero(mask);
    if (selected == 0) return colour;
    if (!skipBrightnessTrim) trimBrightPixels(image, mask, colour, selected);
    return refineTowardsMedian(image, mask, colour);
}

}  // namespace vantor
