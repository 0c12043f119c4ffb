#include "texture/eye_colors.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "texture/texture_checks.h"

namespace vantor {
namespace {

using Ranking = std::vector<std::pair<double, size_t>>;

cv::Point roundToEven(const cv::Point2f& p) {
    return cv::Point(static_cast<int>(std::lrint(p.x)), static_cast<int>(std::lrint(p.y)));
}

void fillPolygon(cv::Mat& mask, std::initializer_list<cv::Point> points) {
    const std::vector<cv::Point> polygon(points);
    cv::fillConvexPoly(mask, polygon, cv::Scalar(255), cv::LINE_8, 0);
}

// Pixels of `mask` in row-major order, each with key(pixel).
template <typename Key>
Ranking rankPixels(const cv::Mat& image, const cv::Mat& mask, Key key) {
    Ranking ranking;
    for (int r = 0; r < mask.rows; ++r) {
        const uchar* m = mask.ptr<uchar>(r);
        const cv::Vec3b* px = image.ptr<cv::Vec3b>(r);
        for (int c = 0; c < mask.cols; ++c)
            if (m[c] != 0) ranking.emplace_back(key(px[c]), static_cast<size_t>(r) * mask.cols + c);
    }
    std::sort(ranking.begin(), ranking.end());
    return ranking;
}

// Mean colour of ranks [begin, end), in single precision; an empty range gives NaN
// colour channels (0 times the infinite reciprocal of the zero count).
cv::Scalar meanOfRanks(const cv::Mat& image, const Ranking& ranking, size_t begin, size_t end) {
    float sum[3] = {0.0f, 0.0f, 0.0f};
    float count = 0.0f;
    const cv::Vec3b* data = image.ptr<cv::Vec3b>(0);
    for (size_t i = begin; i < end; ++i) {
        const cv::Vec3b& px = data[ranking[i].second];
        for (int ch = 0; ch < 3; ++ch) sum[ch] += px[ch];
        count += 1.0f;
    }
    const float scale = 1.0f / count;
    return cv::Scalar(sum[0] * scale, sum[1] * scale, sum[2] * scale, 0.0);
}

}  // namespace

void computeEyeColors(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, cv::Scalar* irisColor,
                      cv::Scalar* scleraColor) {
    // note: the eyes are landmarks 36 to 47; a shorter list would be read past its end.
    CHECK_GE(landmarks.size(), size_t(48));
    TEXTURE_CHECK(image.type() == CV_8UC3);
    // Linear pixel indices address the image as one block.
    const cv::Mat pixels = image.isContinuous() ? image : image.clone();

    cv::Mat scleraMask = cv::Mat::zeros(image.size(), CV_8UC1);
    cv::Mat irisMask = cv::Mat::zeros(image.size(), CV_8UC1);
    for (size_t first : {size_t(36), size_t(42)}) {
        cv::Point p[6];
        for (size_t k = 0; k < 6; ++k) p[k] = roundToEven(landmarks[first + k]);
        fillPolygon(scleraMask, {p[0], p[1], p[5]});
        fillPolygon(irisMask, {p[1], p[2], p[4], p[5]});
        fillPolygon(scleraMask, {p[2], p[3], p[4]});
    }

    if (scleraColor != nullptr) {
        // Brightest first, blue counted three times.
        const Ranking ranking = rankPixels(pixels, scleraMask, [](const cv::Vec3b& px) {
            return -(3.0 * px[0] + px[1] + px[2]);
        });
        *scleraColor = meanOfRanks(pixels, ranking, 0, ranking.size() / 20);
    }
    if (irisColor != nullptr) {
        const Ranking ranking = rankPixels(pixels, irisMask, [](const cv::Vec3b& px) {
            return static_cast<double>(px[0] + px[1] + px[2]);
        });
        const float n = static_cast<float>(ranking.size());
        const size_t lo = static_cast<size_t>(std::lrint(0.4f * n));
        const size_t hi = static_cast<size_t>(std::lrint(0.6f * n));
        *irisColor = meanOfRanks(pixels, ranking, lo, hi);
    }
}

}  // namespace vantor
