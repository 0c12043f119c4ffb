/*
 * Applies a TextureRepacker's rectangle pairs to a texture and to a UV layout. repackTexture
 * checks every pair before it allocates a zeroed output, then copies or bicubically resizes each
 * source rectangle into its destination. repackUvMapping moves each corner through the first
 * source rectangle that contains it. Both use only the first destinationRects.size() source
 * rectangles.
 */
#include "texture/texture_repacker.h"

#include <opencv2/imgproc.hpp>

#include "core/check.h"

namespace vantor {
namespace {

// Comparing x with size.width - rect.width, rather than x + width with size.width, keeps the test
// free of int overflow once the sides are known to be non-negative.
bool inside(const cv::Rect& rect, const cv::Size& size) {
    return rect.x >= 0 && rect.y >= 0 && rect.width >= 0 && rect.height >= 0 && rect.x <= size.width - rect.width &&
           rect.y <= size.height - rect.height;
}

}  // namespace

void TextureRepacker::repackTexture(cv::Mat& texture) const {
    CHECK_GE(sourceRects.size(), destinationRects.size());
    CHECK(outputSize.width >= 0 && outputSize.height >= 0) << "negative output size";
    for (size_t i = 0; i < destinationRects.size(); ++i) {
        CHECK(inside(sourceRects[i], texture.size())) << "source rectangle " << sourceRects[i] << " lies outside the "
                                                      << texture.size() << " texture";
        CHECK(inside(destinationRects[i], outputSize))
            << "destination rectangle " << destinationRects[i] << " lies outside the " << outputSize << " output";
    }
    cv::Mat output = cv::Mat::zeros(outputSize, texture.type());
    for (size_t i = 0; i < destinationRects.size(); ++i) {
        const cv::Rect& from = sourceRects[i];
        const cv::Rect& to = destinationRects[i];
        // Empty destinations are skipped before the submatrix is taken, so an empty pair never
        // reaches the resize check.
        if (to.area() == 0) continue;
        cv::Mat target = output(to);
        if (from.size() == to.size()) {
            texture(from).copyTo(target);
        } else {
            CHECK(from.area() > 0) << "cannot resize the empty source rectangle " << from;
            // target already has to.size() and the texture's type, so resize writes straight into
            // the view of output.
            cv::resize(texture(from), target, to.size(), 0, 0, cv::INTER_CUBIC);
        }
    }
    // The input is replaced only after every pair is written, so all pairs read from the original
    // texture.
    texture = output;
}

void TextureRepacker::repackUvMapping(std::vector<std::vector<cv::Point2d>>& uvMapping) const {
    CHECK_GE(sourceRects.size(), destinationRects.size());
    for (std::vector<cv::Point2d>& corners : uvMapping) {
        for (cv::Point2d& uv : corners) {
            bool found = false;
            for (size_t i = 0; i < destinationRects.size(); ++i) {
                const cv::Rect& s = sourceRects[i];
                // For s = (10, 20, 100, 50), u = 109.0 counts as inside and 109.5 does not.
                const float du = static_cast<float>(uv.x - s.x);
                const float dv = static_cast<float>(uv.y - s.y);
                if (!(du >= 0 && du <= static_cast<float>(s.width - 1) && dv >= 0 &&
                      dv <= static_cast<float>(s.height - 1)))
                    continue;
                const cv::Rect& d = destinationRects[i];
                // For s = (0, 0, 200, 100), d = (50, 0, 100, 50) and uv (100, 40): (100 * 100 /
                // 200 + 50, 40 * 50 / 100) = (100, 20).
                uv = cv::Point2d((uv.x - s.x) * d.width / s.width + d.x, (uv.y - s.y) * d.height / s.height + d.y);
                found = true;
                break;
            }
            if (!found) {
                // Corners of this face that were already mapped are overwritten as well; break
                // skips the face's remaining corners.
                for (cv::Point2d& c : corners) c = fallbackUv;
                break;
            }
        }
    }
}

}  // namespace vantor
