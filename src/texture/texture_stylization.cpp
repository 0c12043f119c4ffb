/*
 * Gives a texture its stylized look in two stages. stylizeTexture smooths one region with a
 * self-guided fast guided filter. When no explicit region is given, it also runs cartoonify over
 * the default regions. cartoonify works on a copy of each region: it blurs the grey image twice
 * and histograms the ratio of the narrow to the wide blur. From that histogram, darkeningDepth
 * derives a depth, and each pixel's HLS lightness is scaled by a factor computed from its ratio
 * before the region is written back as BGR.
 */
#include "texture/texture_stylization.h"

#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <cstdint>

#include "core/check.h"
#include "texture/fast_guided_filter.h"

namespace vantor {
namespace {

constexpr double kWideSigma = 2.703479673724615;
constexpr double kNarrowSigma = 0.6007732608276922;
constexpr float kEdgeRatio = 0.95f;
constexpr double kDarkQuantile = 0.1;

// Depth of the darkening: one minus the ratio (in hundredths) below which the darkest
// tenth of the counted pixels lie.
double darkeningDepth(const std::array<int64_t, 100>& counters, int64_t total) {
    if (total == 0) return 1.0;
    const double limit = kDarkQuantile * static_cast<double>(total);
    if (static_cast<double>(counters[0]) > limit) return 1.0;
    int64_t sum = counters[0];
    for (int k = 1; k < 100; ++k) {
        sum += counters[k];
        // For total 1000 the limit is 100; if the running sum first exceeds 100 at k = 30, the
        // depth is 0.70.
        if (static_cast<double>(sum) > limit) return 1.0 - k / 100.0;
    }
    return 0.0;
}

}  // namespace

std::vector<cv::Rect> stylizationRegions(const cv::Size& textureSize) {
    std::vector<cv::Rect> regions = {cv::Rect(0, 0, 1536, 1536), cv::Rect(1635, 717, 210, 210),
                                     cv::Rect(1734, 312, 216, 204)};
    if (textureSize == cv::Size(2048, 2048)) return regions;
    // 0.00048828125 is 1/2048. A 1024-square texture gives 0.5: the head becomes (0, 0, 768, 768),
    // and 1635 * 0.5 = 817.5 rounds to 818 while 717 * 0.5 = 358.5 rounds to 358.
    const float sx = static_cast<float>(textureSize.width) * 0.00048828125f;
    const float sy = static_cast<float>(textureSize.height) * 0.00048828125f;
    const auto scaled = [](int value, float factor) { return static_cast<int>(std::nearbyint(value * factor)); };
    for (cv::Rect& r : regions)
        r = cv::Rect(scaled(r.x, sx), scaled(r.y, sy), scaled(r.width, sx), scaled(r.height, sy));
    return regions;
}

void stylizeTexture(cv::Mat& texture, const cv::Rect* roi) {
    CV_Assert(texture.type() == CV_8UC3);
    // The first entry of either list is the region that is smoothed below.
    const std::vector<cv::Rect> roiList = roi != nullptr ? std::vector<cv::Rect>{*roi} : stylizationRegions(texture.size());
    CHECK(!roiList.empty());

    int64_t start = cv::getTickCount();
    cv::Mat region = texture(roiList[0]);
    cv::Mat filtered;
    // The region is both guide and input. The result goes to a separate Mat and is copied back
    // into the view, which updates the texture in place.
    fastGuidedFilter(region, region, filtered, 10, 400.0, -1, 0.25);
    filtered.copyTo(region);
    LOG(INFO) << "filter time: " << (cv::getTickCount() - start) / cv::getTickFrequency() << "s";

    start = cv::getTickCount();
    // Only the default path cartoonifies, but the timing line is logged either way.
    if (roi == nullptr) cartoonify(roiList, texture);
    LOG(INFO) << "cartoonify time: " << (cv::getTickCount() - start) / cv::getTickFrequency() << "s";
}

void cartoonify(const std::vector<cv::Rect>& roiList, cv::Mat& texture) {
    for (const cv::Rect& r : roiList) {
        // The region is cloned so the HLS conversion happens in a private buffer; the texture
        // changes only at the final copy.
        cv::Mat img = texture(r).clone();
        cv::Mat grey;
        cv::cvtColor(img, grey, cv::COLOR_BGR2GRAY);
        cv::cvtColor(img, img, cv::COLOR_BGR2HLS);

        cv::Mat wide;
        cv::GaussianBlur(grey, wide, cv::Size(0, 0), kWideSigma);
        // grey is blurred in place only after the wide blur has read it, so both blurs start from
        // the same grey image.
        cv::GaussianBlur(grey, grey, cv::Size(0, 0), kNarrowSigma);
        cv::Mat wideF, narrowF;
        wide.convertTo(wideF, CV_32F);
        grey.convertTo(narrowF, CV_32F);

        // Histogram of the narrow / wide ratios below 1, in hundredths.
        std::array<int64_t, 100> counters{};
        int64_t total = 0;
        for (int y = 0; y < img.rows; ++y) {
            const float* w = wideF.ptr<float>(y);
            const float* n = narrowF.ptr<float>(y);
            for (int x = 0; x < img.cols; ++x) {
                // A zero wide blur would divide by zero; such pixels are skipped here and keep
                // factor 1 below.
                if (!(w[x] > 0.f)) continue;
                const float ratio = n[x] / w[x];
                // Only pixels darker than their surroundings are counted; a ratio of 0.374 lands
                // in bin 37.
                if (ratio < 1.f) {
                    ++counters[static_cast<int>(std::floor(100.0 * ratio))];
                    ++total;
                }
            }
        }
        const double depth = darkeningDepth(counters, total);

        for (int y = 0; y < img.rows; ++y) {
            const float* w = wideF.ptr<float>(y);
            const float* n = narrowF.ptr<float>(y);
            cv::Vec3b* hls = img.ptr<cv::Vec3b>(y);
            for (int x = 0; x < img.cols; ++x) {
                double factor = 1.0;
                if (w[x] > 0.f) {
                    const float ratio = n[x] / w[x];
                    // For depth 0.7 and ratio 0.6: d = min(0.35, 0.7) = 0.35 and factor = 0.5,
                    // which halves the lightness. Any ratio of 0.25 or less gives factor 0.
                    if (ratio < kEdgeRatio) {
                        if (depth != 0.0) {
                            const double d = std::min(static_cast<double>(kEdgeRatio - ratio), depth);
                            factor = (depth - d) / depth;
                        } else {
                            factor = 0.0;
                        }
                    }
                }
                // Channel 1 is lightness in OpenCV's HLS order, so hue and saturation stay as they
                // were.
                hls[x][1] = cv::saturate_cast<uchar>(std::nearbyint(factor * hls[x][1]));
            }
        }
        cv::cvtColor(img, img, cv::COLOR_HLS2BGR);
        img.copyTo(texture(r));
    }
}

}  // namespace vantor
