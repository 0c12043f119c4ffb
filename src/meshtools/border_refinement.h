// Cleaning up ragged open borders: closed border contours, ear triangles cut off,
// narrow notches bridged, and the contours smoothed.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace vantor {

// Splits a border graph into closed loops. `borderAdjacency` holds, per vertex, the
// other end of each border edge at that vertex (every edge listed at both ends); it is
// consumed. Each loop of at least `minContourLength` vertices is appended to
// `contours`; loops touching at a vertex are reported separately. An edge listed at
// one end only fails a check.
void findInitialHoleContours(std::vector<std::vector<size_t>>& borderAdjacency,
                             std::vector<std::vector<size_t>>& contours, size_t minContourLength);

// Along every closed border contour: cuts off triangles with two border sides, fills
// corners whose opening is narrow (cosine above -0.7, gap below `maxBridgeLength`)
// with a new triangle oriented like the faces along the contour, and smooths the
// contours that needed neither. Degenerate faces and unused vertices are dropped at
// the end, unless no face would be left (then INFO "Empty mesh after refining
// borders! Refining borders canceled!" and the arrays stay as the walk left them).
// `uvMapping` (one UV per face corner, may be null) is kept paired with the faces;
// new faces take the UVs their corners carry elsewhere.
void refineBorders(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                   std::vector<std::vector<cv::Point2d>>* uvMapping, float maxBridgeLength);

// refineBorders with a bridge length of 0.02 on every edge-connected piece separately;
// the pieces are gathered in order. A vertex where pieces touch ends up once per piece.
void refineBordersOnConnectedComponents(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                                        std::vector<std::vector<cv::Point2d>>* uvMapping);

}  // namespace vantor
