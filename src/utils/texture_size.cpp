/*
 * Picks power-of-two texture sizes and fits a texture to one: getTextureSize gives the target, and
 * resizeTexture shrinks by a single factor, then optionally pads with zeros.
 */
#include "utils/texture_size.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

int roundTextureSize(int length) {
    if (length <= 2) return length;
    // 2n - 1 lies strictly between the two powers of two around n.
    const int exponent = static_cast<int>(std::log(2.0 * length - 1.0) / 0.6931471805599453);
    return static_cast<int>(std::pow(2.0, exponent));
}

cv::Size_<int> getTextureSize(const cv::Size_<int>& current, const cv::Size_<int>& limit) {
    return cv::Size_<int>(roundTextureSize(std::min(current.width, limit.width)),
                          roundTextureSize(std::min(current.height, limit.height)));
}

void resizeTexture(cv::Mat& texture, std::vector<std::vector<cv::Point2d>>& uvMapping, const cv::Size_<int>& limit,
                   bool pad) {
    const cv::Size_<int> current(texture.cols, texture.rows);
    const cv::Size_<int> target = getTextureSize(current, limit);
    if (target == current) return;

    // 3000 by 1000 under a limit of 1500 targets 2048 by 1024; the factor min(0.683, 1.024)
    // shrinks it to 2048 by 683, and with pad, zero rows 683 to 1023 follow.
    const double scale = std::min(static_cast<double>(target.width) / current.width,
                                  static_cast<double>(target.height) / current.height);
    cv::Mat working = texture;
    if (scale < 1.0) {
        cv::resize(texture, working, cv::Size(), scale, scale, cv::INTER_LINEAR);
        for (std::vector<cv::Point2d>& face : uvMapping) {
            for (cv::Point2d& uv : face) uv *= scale;
        }
    }
    if (pad && working.size() != target) {
        cv::Mat canvas = cv::Mat::zeros(target, texture.type());
        working.copyTo(canvas(cv::Rect(0, 0, working.cols, working.rows)));
        texture = canvas;
    } else {
        texture = working;
    }
}
