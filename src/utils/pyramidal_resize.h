// Resizing by repeated halving, and warping by a 2-D similarity.
#pragma once

#include <opencv2/core.hpp>

namespace vantor {

// Resizes `srcImage` to `finalSize`, or, when `finalSize` is (0, 0), to
// (round(fx * cols), round(fy * rows)) (ties to even). Give either a size with both
// factors 0 or the size (0, 0) with two positive factors; anything else fails a CHECK.
// While both sides of the working image are more than twice the target's, it is
// halved (cv::resize by 0.5); one last cv::resize reaches the exact target. All
// resizes use `interpolation` (a cv::InterpolationFlags value). Scaling up logs a
// WARNING and resizes once. The input is never written; when no resize is needed the
// result shares its pixels.
cv::Mat resizeImagePyramidal(const cv::Mat& srcImage, const cv::Size& finalSize, double fx, double fy,
                             int interpolation);

// `output` becomes resizeImagePyramidal(input, size, 0, 0, cubic) when the sizes
// differ, else shares the input's pixels.
void resizeImagePyramidalIfNecessary(const cv::Mat& input, cv::Mat& output, const cv::Size& size);

// Warps `srcImage` by the similarity `sRT` (2 by 3 CV_64FC1, [a, -b, tx; b, a, ty],
// mapping (x, y) to (a x - b y + tx, b x + a y + ty)): the rotation and translation
// are applied at scale one with cv::warpAffine (flags = `interpolation`, constant
// border `borderValue`), then the scale s = sqrt(a^2 + b^2) by resizeImagePyramidal.
// With a positive `dstSize` the result has exactly that size (what the scaled image
// does not cover keeps the border value); with both sides at most 0 it is about s
// times the input's size. When, with a positive `dstSize`, the image at scale one would
// take more than 64 times the pixels of the larger of the input and the result (a scale
// so small that the whole input falls on a few pixels of the result), the similarity is
// applied in one cv::warpAffine to `dstSize` instead, so that its memory stays bounded.
// A bad input, a matrix of another shape or type, one that is not a similarity, or one
// of zero scale fails a CHECK.
cv::Mat applySimilarityToImage(const cv::Mat& srcImage, const cv::Mat& sRT, const cv::Size& dstSize,
                               const cv::Scalar& borderValue, int interpolation);

}  // namespace vantor
