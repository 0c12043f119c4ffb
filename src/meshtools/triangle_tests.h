// Double-precision tests on 2D triangles (three corners each, either orientation;
// only the first three points of a list are read) and the planes of 3D triangles.
// Boundaries count as overlap unless stated.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace vantor {

// True when the triangles share at least one point (edges crossing or touching, one
// inside the other). Edges on one common line count as crossing even when far apart.
bool triTriOverlapTest2D(const std::vector<cv::Point2d>& t, const std::vector<cv::Point2d>& s);

// True when p lies strictly inside the angle at `apex` spanned by the rays towards a
// and b (points on either ray are outside).
bool isPointInsideCone(const cv::Point2d& apex, const cv::Point2d& a, const cv::Point2d& b, const cv::Point2d& p);

// True when one side is at least 99 % of the sum of the other two. A list that does
// not hold three points is a failed check.
bool checkIsTriangleDegenerative(const std::vector<cv::Point2d>& triangleVertexCoordinates);

// For each listed face (faceNotCulledIndex2initialIndex[i] indexes `faces`), the plane
// (n, -n.P0) with n the unit normal of (P1 - P0) x (P2 - P0); a face whose normal
// cannot be made unit gets isFaceDegenerate[i] set and keeps its previous plane. Both
// outputs must already have one entry per listed face (checked).
void computePlaneCoeffForTriangles(const std::vector<cv::Point3f>& vertices,
                                   const std::vector<std::vector<size_t>>& faces,
                                   const std::vector<int>& faceNotCulledIndex2initialIndex,
                                   std::vector<bool>& isFaceDegenerate, std::vector<cv::Vec4f>& planeCoefficient);

// True when two triangles sharing one or two corners (exactly equal coordinates)
// only touch along them.
bool areFacesNeighbours(const std::vector<cv::Point2d>& t, const std::vector<cv::Point2d>& s);

// True when two UV triangles overlap beyond touching as neighbours.
bool doUVTrianglesIntersect(const std::vector<cv::Point2d>& t, const std::vector<cv::Point2d>& s);

}  // namespace vantor
