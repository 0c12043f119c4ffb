// Turns meshes whose texture coordinates are given per face corner into the
// per-vertex form that glTF and similar formats store: faces are fan-triangulated
// and a vertex used with several texture coordinates (a texture seam) is repeated,
// once per distinct coordinate.
#pragma once

#include <opencv2/core/types.hpp>

#include <cstddef>
#include <vector>

namespace vantor {

struct CornerSplit {
    // Per output vertex: the input vertex it repeats (the identity where no vertex is split).
    std::vector<size_t> source;
    // Triangles over the output vertices.
    std::vector<std::vector<size_t>> faces;
    // Per output vertex: its texture coordinate; empty without corner UVs.
    std::vector<cv::Point2f> uv;
};

// Faces of three or more corners become triangle fans (0, k, k + 1); `uvs`, when not
// null, holds one list per face with one point per corner. Every input vertex keeps
// its index; a repeat is appended after them. Faces naming missing vertices, faces
// of fewer than three corners and UV lists that do not match their face are refused.
CornerSplit splitAtUvSeams(size_t vertexCount, const std::vector<std::vector<size_t>>& faces,
                           const std::vector<std::vector<cv::Point2d>>* uvs);

// Area-weighted vertex normals of the triangles (unit length; (0, 0, 1) for a
// vertex of no triangle or of degenerate ones only).
std::vector<cv::Point3f> smoothVertexNormals(const std::vector<cv::Point3f>& vertices,
                                             const std::vector<std::vector<size_t>>& triangles);

// Smooth normals of a surface whose vertices may repeat others (a mesh split at its UV
// seams): vertex i stands for vertex source[i] (itself where it is no repeat), the
// faces (fan-triangulated) are joined through `source` into the unsplit surface, and
// every vertex gets the area-weighted normal (smoothVertexNormals) of the vertex it
// stands for, so that the copies of a seam vertex shade alike. `source` holds one
// entry per vertex.
std::vector<cv::Point3f> sharedSeamNormals(const std::vector<cv::Point3f>& vertices,
                                           const std::vector<std::vector<size_t>>& faces,
                                           const std::vector<size_t>& source);

// Per-vertex tangents for a tangent-space normal map, in glTF's form: xyz points
// where u grows, made orthogonal to the vertex's normal, unit length; w (+1 or -1)
// is the handedness, such that cross(normal, xyz) * w points where v falls (up in
// an image whose v grows downward). `uv` and `normals` (unit length) hold one entry
// per vertex. Each triangle weighs by its area in texture space; a vertex with no
// triangle of non-zero texture area gets a unit vector orthogonal to its normal and
// w = +1.
std::vector<cv::Vec4f> vertexTangents(const std::vector<cv::Point3f>& vertices,
                                      const std::vector<std::vector<size_t>>& triangles,
                                      const std::vector<cv::Point2f>& uv, const std::vector<cv::Point3f>& normals);

// values[source[i]] for every i.
template <typename T>
std::vector<T> gatherVertices(const std::vector<T>& values, const std::vector<size_t>& source) {
    std::vector<T> out;
    out.reserve(source.size());
    for (size_t s : source) out.push_back(values[s]);
    return out;
}

}  // namespace vantor
