// Depth-image helpers. A 16-bit depth image (CV_16UC1) holds millimetres with 0 for no
// measurement; a float depth image (CV_32FC1) holds metres with NaN for no measurement.
// Masks are CV_8UC1, 255 set and 0 clear, of the depth image's size. Type and size
// preconditions are OpenCV assertions.
#pragma once

#include <opencv2/core.hpp>

// Metres from millimetres (0 becomes NaN); a CV_32FC1 input is returned as it is,
// sharing its pixels.
cv::Mat depth2float(const cv::Mat& srcDepth);
// Millimetres from metres: NaN becomes 0, values are rounded and saturated to 0..65535.
cv::Mat depth2ushort(const cv::Mat& depth32F);
// Pixels with missing depth (NaN for float images, 0 otherwise) where the registration
// mask is 0.
cv::Mat getInvalidDepthMask(const cv::Mat& depthMat, const cv::Mat& registrationMask);
// Pixels whose central difference across the row or the column exceeds `threshold`
// (strictly; the border mirrors without repeating the edge pixel, so differences across
// it are 0; NaN differences never count).
void findDepthEdges(const cv::Mat& depth, float threshold, cv::Mat& edges);
// The confidence of a depth value: 1 for every input.
float depth2Confidence(float depth);
// 1 by cols row of each column's value at sorted position rows / 2 (the upper middle for
// an even count); samples are CV_32FC1 or CV_8UC1; an empty input gives an empty output.
void computeMedianPerColumn(const cv::Mat& samples, cv::Mat& medians);
