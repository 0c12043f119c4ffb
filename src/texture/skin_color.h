// Skin colour of a face, from a photo with its landmarks or from a rendering with its
// coverage mask.
//
// Three stages: a fixed colour model in YCrCb selects skin-coloured pixels (a filled
// ellipse in the (Cr, Cb) plane centred at Cb 113, Cr 155, axes 23 by 15, turned 43
// degrees); an optional inner-face region built from the 68 landmarks narrows the
// selection; a robust average takes the colour (the masked mean, optionally after
// trimming the brightest pixels, then up to 10 Weiszfeld steps towards the geometric
// median, leaving out pixels within 5 of the current estimate).
//
// Images are 8-bit BGR; masks 8-bit single-channel, non-zero meaning selected; colours
// (B, G, R, 0) in 8-bit units.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace vantor {

// `mask` becomes 255 where the pixel's (Cr, Cb) lies in the skin model, 0 elsewhere.
// A non-BGR image fails "image.type() == (((0) & ((1 << 3) - 1)) + (((3)-1) << 3))".
void computeSkinMask(const cv::Mat& image, cv::Mat& mask);

// Paints the convex hull of landmarks 17 to 47 (brows, nose, eyes) into `mask` with
// 255, then dilates `mask` in place `dilationIterations` times with a 3 by 3 square.
// 17 or fewer landmarks: ERROR "too few features landmarks: <count>" and `mask` is left
// alone; 18 to 47 landmarks do not reach landmark 47 and throw OpenCV's range error.
void fillInternalFaceMask(cv::Mat& mask, const std::vector<cv::Point>& landmarks, int dilationIterations);

// The skin colour of `image`. On entry `mask` is an optional starting selection, used
// only when it has the image's size and is 8-bit single-channel; on return it holds
// the final selection. `landmarks` (68 points, may be null) restrict the selection to
// the inner face when at least 100 skin pixels lie inside it, else add the whole inner
// face. `skipBrightnessTrim` false keeps only the darker share of the selection
// (a quarter for a mean brightness of 100 or less, everything from 200 on) before the
// median steps. An empty selection gives (0, 0, 0, 0).
cv::Scalar computeSkinColor(const cv::Mat& image, const std::vector<cv::Point2f>* landmarks, cv::Mat& mask,
                            bool skipBrightnessTrim);

}  // namespace vantor
