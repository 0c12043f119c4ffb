// The six-crop averaging shared by the landmark detectors.
#pragma once

#include <opencv2/core.hpp>

#include <functional>

namespace vantor {

// One landmark pass over a crop of the photo: 68 points (1 x 68, CV_32FC2) in photo pixels.
using LandmarkPass = std::function<void(const cv::Rect& crop, cv::Mat& landmarks)>;

// Runs `pass` on six crops grown from `faceRect` enlarged by 10 % on every side and
// writes their mean into `out` (1 x 68, CV_32FC2, allocated by the caller). With
// `medianStdDev`, it also receives the median over the 136 coordinates of their standard
// deviation across the six results, in units of the enlarged box's shorter side.
void averageLandmarksOverSixCrops(const cv::Rect& faceRect, const LandmarkPass& pass, cv::Mat& out,
                                  float* medianStdDev);

}  // namespace vantor
