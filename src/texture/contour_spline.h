// Resampling of closed contours by periodic interpolating splines.
//
// A closed contour of N points (point N - 1 joins back to point 0) is replaced by
// M = n * N points on the periodic interpolating B-spline of degree 2r - 1 whose knots
// are the input points: output point k * n is input point k (up to float rounding) and
// the n - 1 points after it lie on the curve towards input point k + 1 (mod N). The
// evaluation is direct (O(N^2) transform, O(M^2) per convolution level): meant for
// landmark contours of a dozen points.
//
// Failure: "points.size() > 1", "r > 0" and "n > 1" are checked in that order before
// the contour is touched.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace vantor {

// Replaces `points` by its n * N resampled points; r = 1 gives straight segments each
// divided into n equal steps.
void interpolateContour(std::vector<cv::Point2f>& points, int r, int n);

// The same for x, y and z of a 3D contour.
void interpolateContour(std::vector<cv::Point3f>& points, int r, int n);

}  // namespace vantor
