// Painted, flattened look for an avatar texture: an edge-preserving smoothing of a
// region and, optionally, a darkening of lines and edges in the head layout's regions.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace vantor {

// The regions `stylizeTexture` uses without an explicit one, defined in a 2048 by 2048
// texture: the head (0, 0, 1536, 1536) and two smaller areas (1635, 717, 210, 210) and
// (1734, 312, 216, 204). For another size, x and width scale by cols / 2048 and y and
// height by rows / 2048 (float factors, products rounded half to even).
std::vector<cv::Rect> stylizationRegions(const cv::Size& textureSize);

// Smooths region `*roi` of `texture` (8-bit BGR, in place) with the self-guided fast
// guided filter (radius 10, eps 400 in squared 8-bit units, statistics at scale 0.25).
// With a null `roi` the first default region is smoothed and `cartoonify` then runs on
// all default regions. Logs "filter time: " and "cartoonify time: " in seconds at INFO
// level. A region outside the texture or a texture of another type raise cv::Exception.
void stylizeTexture(cv::Mat& texture, const cv::Rect* roi);

// Darkens lines and edges of every listed region of `texture` (8-bit BGR, in place), in
// list order: the lightness (HLS) of a pixel falls linearly from full where the ratio of
// its narrow to its wide Gaussian blur of the grey image (sigma 0.6008 and 4.5 times
// that) is 0.95 or more, to 0 at 0.95 - B, where B is one minus the ratio below which
// the darkest 10 % of the pixels with a ratio below 1 lie (B = 1 when fewer than 10 %
// are counted past the first hundredth, or none are). Hue and saturation are kept;
// black and flat regions stay as they are.
void cartoonify(const std::vector<cv::Rect>& roiList, cv::Mat& texture);

}  // namespace vantor
