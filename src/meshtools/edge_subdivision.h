// Refining a triangle mesh by splitting its long edges at their midpoints.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace vantor {

// Splits, longest first, every edge longer than `relativeEdgeLength` times the mean
// edge length, until none is left or the face count reaches `maxFacesCount` (the last
// split may pass it by one face). Vertices and faces are only appended; positions
// never move. With `allowFlips`, splitting the long diagonal of a flat, convex
// quadrilateral flips that diagonal and fans the new triangles around the midpoint.
// UV lists (parallel to `faces`, may be null) follow: each face takes the midpoint of
// its own UVs. Triangles only.
void divideMeshFaces(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                     std::vector<std::vector<cv::Point2d>>* uvMapping, float relativeEdgeLength,
                     size_t maxFacesCount, bool allowFlips);

// True when the diagonal p1-p2 of the quadrilateral p1, p3, p2, p4 should be flipped
// to p3-p4: it is at least `edgeRatio` times longer than p3-p4, the two triangles are
// coplanar within `coplanarity` (cosine of their normals, either sign) and the
// quadrilateral is convex (both splits cover the same area within `areaTolerance`).
bool checkFaceFlip(const cv::Point3f& p1, const cv::Point3f& p2, const cv::Point3f& p3, const cv::Point3f& p4,
                   float edgeRatio, float coplanarity, float areaTolerance);

// (p2 - p1) x (p3 - p1), not normalised: its length is twice the triangle's area.
cv::Point3f computeTriangleNormal(const cv::Point3f& p1, const cv::Point3f& p2, const cv::Point3f& p3);

}  // namespace vantor
