// Hair and eyebrow colours of a portrait. Colours are (blue, green, red, 0), 0..255.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace vantor {

// Per-channel medians of the crop's pixels whose hair mask (8-bit, same size) exceeds
// 250; (-1, -1, -1, 0) when 19 or fewer pixels qualify. A channel whose selected pixels
// are 255 for more than half gives -1. With `correctBrightness` the HSV value of the
// median colour is scaled by calcLuminanceCoeff(brightest median, 0.95, 1.09, 35, 150).
cv::Scalar estimateHairColor(const cv::Mat& image, const cv::Mat& hairMask, bool correctBrightness);

// lowCoeff at or below lowValue, highCoeff at or above highValue, linear in between.
float calcLuminanceCoeff(float value, float lowCoeff, float highCoeff, float lowValue, float highValue);

// Mean colour of the darkest third of the pixels inside the two eyebrow polygons
// (landmarks 17..21 and 22..26 of 68) of an 8-bit BGR photo; black when no pixel of the
// photo lies inside them.
cv::Scalar estimateBrowsColor(const cv::Mat& faceImg, const std::vector<cv::Point2f>& landmarks);

}  // namespace vantor
