// Bicubic sampling at real-valued positions, and mask contours.
//
// Positions are in pixels with (0, 0) at the centre of the top-left pixel, x along
// columns. Samplers use the cubic convolution kernel with A = -0.75 over the 4 by 4
// neighbourhood, with replicated borders, so positions outside the image read the
// nearest edge pixels. An optional mask (one byte per pixel, the image's size) leaves
// out samples whose byte is 0 and renormalises the remaining weights; the result is
// not clamped, and a fully masked neighbourhood gives NaN. A NaN coordinate gives NaN.
// The samplers allocate nothing and may be called from many threads at once.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

// Channel values of an 8-bit image of one to four channels; channels the image does
// not have are 0 (for a NaN position: (NaN, NaN, NaN, 0)). Another depth fails a
// CHECK on the type, and more than four channels fail a CHECK on the channel count.
cv::Vec4d getInterpolatedValue(const cv::Mat& image, cv::Point2f position, const cv::Mat* mask);
// The same for a CV_32FC1 image, accumulated in single precision; another type fails
// a CHECK.
float getInterpolatedFloatValue(const cv::Mat& image, cv::Point2f position, const cv::Mat* mask);

// Outer boundaries of the blobs of an 8-bit mask (non-zero is foreground), holes
// left out; `method` is a cv::ContourApproximationModes value and `offset` is added
// to every point.
void findOuterContours(cv::Mat& image, std::vector<std::vector<cv::Point>>& contours, int method, cv::Point offset);
// Every boundary pixel of the mask, outer boundaries and holes, as one list.
void mask2contour(const cv::Mat& mask, std::vector<cv::Point2f>& points);
