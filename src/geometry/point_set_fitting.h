// Transforms fitted to corresponding points, a robust centre of a point cloud, and
// rotations of point sets.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

#include "core/pose_rt.h"

// Least-squares 2D transform mapping srcPoints onto dstPoints, as a new 2 by 3 CV_64FC1
// matrix M: (x, y) -> (M00 x + M01 y + M02, M10 x + M11 y + M12). Without `fullAffine`
// the similarity [p, -q, tx; q, p, ty] (rotation, uniform scale, translation), with it
// the full affine transform. The inputs hold 32-bit float (x, y) pairs (a vector of
// cv::Point2f or an N by 2 CV_32FC1 matrix); depths and point counts are checked. A
// singular system gives the eigen solver's pseudo-solution, not an error.
cv::Mat estimateAffineTransform(cv::InputArray srcPoints, cv::InputArray dstPoints, bool fullAffine);

// The point with the least sum of distances to `points` (Weiszfeld iteration with the
// Vardi-Zhang step at input points), starting from the input point of least distance sum
// and refined at most `maxIterations` times until the step's pull drops below
// `tolerance`. No points: the NaN point; one: itself; two: their midpoint. A refinement
// that ends worse than its start logs ERROR "geometric median is not optimal: " and
// returns the start point.
cv::Point3f computeGeometricMedian(const std::vector<cv::Point3f>& points, int maxIterations, float tolerance);

// The rigid transform (no scale) carrying srcPoints onto the corresponding dstPoints,
// written to `pose`. Each non-null error pointer receives the mean distance between
// corresponding points before or after the transform. Empty or differently sized sets
// fail OpenCV assertions.
void estimatePose(const std::vector<cv::Point3f>& srcPoints, const std::vector<cv::Point3f>& dstPoints, PoseRT& pose,
                  double* meanErrorBefore, double* meanErrorAfter);

// Every vertex v becomes R^T v for the rotation R of `rvec` (3 by 1, CV_32F or CV_64F):
// a rotation by -rvec.
void rotateVertices(std::vector<cv::Point3f>& vertices, const cv::Mat& rvec);
void rotateVertex(cv::Point3f& vertex, const cv::Mat& rvec);

// A pose with zero translation whose rotation turns the direction of `from` onto that
// of `to`. Equal directions give the zero pose, opposite ones a half turn about an axis
// perpendicular to `from`; a zero vector gives a NaN rotation vector.
PoseRT getPoseFromCorrespondingVectors(cv::Point3f from, cv::Point3f to);
