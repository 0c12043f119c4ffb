// Carrying points between a mesh's 3D triangles and its UV layout.
//
// Each mapping finds the weights of a point in a source triangle (least squares over
// the triangle's two edge vectors, so a 3D point is taken by its orthogonal projection
// onto the triangle's plane) and returns the point with the same weights in the target
// triangle. Weights are not clamped: points outside the triangle extrapolate. The UV
// units do not matter; the mesh's UVs are texture pixels.
//
// Failure (a face index not below both the face count and the UV list count, a NaN
// coordinate, a degenerate source triangle) gives a point whose every coordinate is a
// quiet NaN. A degenerate triangle also logs "Wrong system: " with the normal
// equations (ERROR; WARNING for pixel2pixel). Infinite coordinates are not refused.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace vantor {

class Mesh;

// UV point of face `faceIndex` -> 3D point on that face.
cv::Point3f pixel2point(const Mesh& mesh, size_t faceIndex, const cv::Point2d& pixel);

// 3D point -> UV point of face `faceIndex`.
cv::Point2d point2pixel(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                        const std::vector<std::vector<cv::Point2d>>& uvMapping, size_t faceIndex,
                        const cv::Point3f& point);
cv::Point2d point2pixel(const Mesh& mesh, size_t faceIndex, const cv::Point3f& point);

// Point of 2D triangle `from` -> the point of `to` with the same weights. Both must
// hold three points (not checked).
cv::Point2d pixel2pixel(const std::vector<cv::Point2d>& from, const std::vector<cv::Point2d>& to,
                        const cv::Point2d& pixel);

}  // namespace vantor
