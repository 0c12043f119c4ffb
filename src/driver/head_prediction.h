// Decisions of the driver around the head network: which hair colour is trusted and
// given to the network, and how the hair and bald predictions are combined.
#pragma once

#include <opencv2/core.hpp>

namespace vantor {

// A measured hair colour is usable when its first component is not negative and the
// Euclidean norm of its four components is at least 1.
bool isHairColorValid(const cv::Scalar& color);

// The colour handed to the head network: `requested` when none of its first three
// components is NaN, else `measured`.
cv::Scalar networkHairColor(const cv::Scalar& requested, const cv::Scalar& measured);

// The texture of a head with its hair: a new CV_8UC3 image whose every channel is
// bald * (1 - w) + hair * w rounded to the nearest integer and saturated, w being the
// CV_32FC1 `hairMask` clamped to [0, 1]. All three inputs have one size.
cv::Mat blendHairTexture(const cv::Mat& baldTexture, const cv::Mat& hairTexture, const cv::Mat& hairMask);

}  // namespace vantor
