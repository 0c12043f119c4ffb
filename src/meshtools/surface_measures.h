// Small geometric measures: ray against triangle, enclosed volume, extent, and
// re-spacing a vertex contour by relative arc length.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace vantor {

// Whether the ray origin + t * direction, t >= 0, meets the triangle `face` (three
// valid indices; both windings). Edges count as inside; a triangle with an edge shorter
// than 1e-8, a zero-area triangle and a ray parallel to the plane give false. The hit
// point is written when `hit` is given.
bool rayIntersectsFace(const std::vector<cv::Point3f>& vertices, const cv::Point3f& origin,
                       const cv::Point3f& direction, const std::vector<size_t>& face, cv::Point3f* hit = nullptr);

// Signed volume enclosed by the triangles (positive for faces wound counter-clockwise
// seen from outside); 0 for no faces. Non-triangles are skipped with an ERROR line.
float calcVolume(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces);

// Per axis, largest minus smallest coordinate; (0, 0, 0) for no vertices.
void findModelSize(const std::vector<cv::Point3f>& vertices, cv::Point3f& size);

// Relative arc length of each contour point vertices[indices[k]]: 0 for the first,
// exactly 1 for the last when the contour has length; NaN after the first when it has
// none. Empty for no indices.
std::vector<float> getScales(const std::vector<size_t>& indices, const std::vector<cv::Point3f>& vertices);

// Moves the interior contour points of `target` along the target contour so that
// their relative arc lengths equal those of the same indices in `source`; the end
// points stay. Fails a check ("flag") when a source parameter lies outside every
// target segment (a target contour of zero length, or a source contour ending in
// zero-length segments).
void refindAlongContour(const std::vector<size_t>& indices, const std::vector<cv::Point3f>& source,
                        std::vector<cv::Point3f>& target);

}  // namespace vantor
