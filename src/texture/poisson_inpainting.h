// Poisson (membrane) inpainting of texture holes.
//
// The masked texels are solved, at a working size, as the discrete Laplace equation
// whose Dirichlet values are the valid unmasked 4-neighbours, screened by `fillWeight`
// towards `fillValue` so that a hole touching no valid texel still has a solution.
// The image, the mask and the valid map are resized bilinearly to the working size
// (a working pixel is solved when its interpolated mask is non-zero, and is a boundary
// value when its interpolated valid map is); the result is resized back bilinearly and
// written only where the full-size mask is non-zero. Texels outside the mask keep their
// values exactly. With `wrapX` (`wrapY`) the first and last columns (rows) are
// neighbours.
//
// Failure: a wrong image type fails a check; a system that cannot be solved (a hole
// region with neither a valid neighbour nor a positive fill weight, or a factorisation
// or solve that does not succeed) raises cv::Exception -215
// "solver.info() == Eigen::Success" from "inpainting2D" / "inpainting2DFloat". On any
// failure the image is unchanged.
//
// Memory: the factorisation's fill grows faster than the hole, so holes above 524,288
// working pixels are solved on a grid half the size first (recursively) and refined by
// preconditioned conjugate gradients; the result then matches the direct solve to well
// within one 8-bit step, and a 2048 by 2048 image with a hole over most of it stays
// well under 2 GB.
#pragma once

#include <opencv2/core.hpp>

namespace vantor {

// `image`: 8-bit, one to four channels, written in place (the header is shared with
// the caller). `mask`, `validMap`: CV_8UC1 of the image's size; `validMap` may be null
// (every unmasked texel is valid). Channels of `fillValue` beyond the image's are
// ignored.
void inpainting2D(cv::Mat image, const cv::Mat& mask, cv::Size workingSize, const cv::Mat* validMap,
                  float fillWeight, cv::Scalar fillValue, bool wrapX, bool wrapY);

// The same for a CV_32FC1 image; the solution is stored without rounding.
void inpainting2DFloat(cv::Mat image, const cv::Mat& mask, cv::Size workingSize, const cv::Mat* validMap,
                       float fillWeight, float fillValue, bool wrapX, bool wrapY);

}  // namespace vantor
