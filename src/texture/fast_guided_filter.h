// Edge-preserving guided filter with subsampled statistics.
//
// The filter of He, Sun and Tang: inside every (2 radius + 1)-square window the output
// is an affine function of the guide, q = a . I + b, fitted to the source by ridge
// regression with `eps`; a and b are then averaged over the windows that cover each
// pixel. A 3-channel guide enters through its full 3 by 3 colour covariance; a
// 1-channel guide is the grey-scale form. Values are used as they are stored (8-bit
// images as 0..255, so `eps` is in squared 8-bit units).
//
// With `scale` below 1 (the fast variant of He and Sun), guide and source are resized
// by `scale` (bilinear), the window radius becomes (int)(radius * scale), a and b are
// computed and box-averaged at that size, resized back (bilinear) and applied to the
// full-resolution guide. Window averages use normalised box filters with reflected
// borders (cv::BORDER_REFLECT).
#pragma once

#include <opencv2/core.hpp>

namespace vantor {

// `guide`: 1 or 3 channels, any depth; `src`: any channel count of the guide's size,
// each channel filtered on its own; `dst` gets the source's channel count and depth
// `dDepth` (-1: the source's depth; integer depths are rounded and saturated).
// `radius` >= 1, `eps` > 0 and 0 < `scale` <= 1 are checked.
void fastGuidedFilter(cv::InputArray guide, cv::InputArray src, cv::OutputArray dst, int radius, double eps,
                      int dDepth = -1, double scale = 1.0);

}  // namespace vantor
