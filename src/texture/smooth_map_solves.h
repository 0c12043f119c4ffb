// Screened-Laplace solves on single-channel float maps.
//
// Each map is a CV_32FC1 pixel grid solved as one sparse system with one variable per
// free pixel, pixels numbered row by row, each pixel linked to its 4-neighbours. The
// two head-network maps (hair multipliers, geometry images) are cylindrical: their
// first and last columns are neighbours, their top and bottom rows are open.
// `interpolateWeights` wraps in neither direction.
//
// Failure: every precondition and the solver's result are checked before the map is
// written, so a failure leaves the caller's map as it was.
#pragma once

#include <opencv2/core.hpp>

namespace vantor {

// Fills the NaN entries of `weights` by harmonic interpolation of the defined ones and
// pulls every defined entry towards its own value with `weight`, so defined values are
// smoothed a little: minimise sum over grid edges (x_p - x_q)^2 + weight * sum over
// defined p (x_p - v_p)^2. Infinities count as defined values. `weights` may be a view
// into a larger map (only the view is solved and written). Needs `weight` > 0 and at
// least one defined entry; otherwise the system is singular and the solve fails its
// check.
void interpolateWeights(cv::Mat& weights, float weight);

// Lowers the values above 1 of a hair multiplier map by a smooth correction field: the
// field x solves (L + 0.001) x = 0.001 * min(0, 1 - v) with L the wrapped-column grid
// Laplacian, and is added to the map. A map whose values are all at most 1 is left as
// it is; an empty map returns at once. This system has constant coefficients, so it is
// solved directly in the grid's Fourier/cosine eigenbasis (in double precision), not
// factorised.
void regularizeHairMultipliers(cv::Mat& hairMultipliers);

// Joins a haircut's geometry image to the bald head's. A pixel whose hair value lies at
// or above bald + 0.001 * mask (mask clamped to [0, 1]) where the unclamped mask is at
// least 1 stays free; every other pixel is pinned to bald + 0.001 * mask. The free
// pixels receive hair + an offset field that is harmonic (screened by 0.001) inside the
// hair and meets the pinned offsets at its border, so the hair keeps its shape without
// a step. `hairMap` is replaced by a new matrix; all three maps have the mask's size.
void fixGeometryMap(const cv::Mat& baldMap, cv::Mat& hairMap, const cv::Mat& hairMask);

}  // namespace vantor
