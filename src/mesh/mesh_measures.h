// Small geometric measures of triangle meshes, on plain arrays or on a Mesh.
//
// Degenerate geometry gives NaN rather than an error (the plane of a zero-area
// triangle, the normal of a vertex in no triangle). Indices are not checked: every
// face index and every vertex index inside a face must be valid.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace vantor {

class Mesh;

// (p1 - p0) x (p2 - p0), not normalised (length = twice the area). Triangles only.
cv::Point3f computeFaceNormal(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face);
// Plane (a, b, c, d) of a triangle with (a, b, c) of unit length along the face
// normal; four NaNs for a triangle of (near) zero area.
cv::Vec4f face2plane(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face);
// Barycentric coordinates of the point's projection onto the triangle's plane (least
// squares), not clamped. A point farther than 0.1 from the plane logs diagnostics
// and fails an assertion.
cv::Point3f findBarycentricCoordinates(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face,
                                       cv::Point3f& point);

// One normal per vertex: area-weighted sum of the incident triangle normals,
// normalised; NaN for a vertex in no triangle. Non-triangles are skipped.
void computeVerticesNormals(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                            std::vector<cv::Point3f>& normals);

// Mean of the face's corners; (0, 0, 0) for an empty face.
cv::Point3f computeFaceCenter(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face);
// One centre per face of the mesh.
void computeFaceCenters(const Mesh& mesh, std::vector<cv::Point3f>& centers);
// Centre of mass of the solid bounded by the triangles (signed tetrahedra from the
// origin) and, when `volume` is given, its signed volume (positive for outward,
// counter-clockwise faces). Non-triangles log ERROR "Wrong data structure!" and are
// skipped. Not finite when the signed volumes cancel.
void calcCenterOfMass(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                      cv::Point3f& center, float* volume);
// Mean in double precision; (0, 0, 0) with a WARNING for an empty set.
cv::Point3d meanPoint(const std::vector<cv::Point3f>& points);

// Per-coordinate minimum and maximum; needs at least one point.
void computeBBox(const std::vector<cv::Point3f>& points, cv::Point3f* minPoint, cv::Point3f* maxPoint);

// Positions of the corners of face `faceIndex`, in face order.
void getFaceVertices(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                     size_t faceIndex, std::vector<cv::Point3f>& out);
void getFaceVertices(const Mesh& mesh, size_t faceIndex, std::vector<cv::Point3f>& out);

// p -> (p - pivot) * scale + pivot; a scale within 1e-6 of 1 is skipped.
void scaleModelPivot(std::vector<cv::Point3f>& points, float scale, const cv::Point3f& pivot);
// Scales about the points' mean; a scale <= 0 logs ERROR "Wrong scale: " and does nothing.
void scaleModel(std::vector<cv::Point3f>& points, float scale);

}  // namespace vantor
