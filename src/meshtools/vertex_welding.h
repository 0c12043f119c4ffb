// Keeping a vertex array and a face list consistent while vertices are welded,
// dropped or duplicated.
//
// Faces are lists of vertex indices (triangles in practice; faces of any length are
// accepted unless stated). UV lists (`uvMapping`) hold one UV per face corner,
// parallel to `faces`. Every face index must be below the vertex count: nothing here
// checks it. Size mismatches between companion arrays are failed checks (they throw)
// and are tested before anything is changed.
//
// Index maps: `newToOldIndices` gives, per output vertex, an input vertex it came
// from; `oldToNewIndices` gives, per input vertex, its output index.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace pcu {

// Hash of a grid cell: x * 1000000 + y * 1000 + z in wrapping 32-bit arithmetic.
struct Hasher {
    size_t operator()(const cv::Point3_<int>& cell) const;
};

struct Comparator {
    bool operator()(const cv::Point3_<int>& a, const cv::Point3_<int>& b) const {
        return a.x == b.x && a.y == b.y && a.z == b.z;
    }
};

}  // namespace pcu

namespace vantor {

// True when some corner equals the next one cyclically; false for an empty face. For
// a triangle that is any repeated index.
bool isFaceDegenerated(const std::vector<size_t>& face);

// Drops the vertices no face uses; survivors keep their order and faces are
// renumbered. `verticesWeights` (one per vertex) is cut alike. When every vertex is
// used nothing changes and `newToOldIndices` is the identity.
void removeUnreferencedVertices(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                                std::vector<float>* verticesWeights = nullptr,
                                std::vector<size_t>* newToOldIndices = nullptr);

// Welds vertices with exactly equal coordinates (no tolerance; NaN never matches).
// `cellSize` is the edge of the grid cells used to find candidates and only affects
// speed. When something merged, faces that became degenerate (or were already) are
// removed by moving the last face into their place, with their UV lists alike.
// When nothing merged, the containers are untouched and the maps are the identity.
// `newToOldIndices` holds the largest input index of each merged group. Serves fewer
// than 2^31 vertices and faces.
void mergeSameVertices(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces, float cellSize,
                       std::vector<std::vector<cv::Point2d>>* uvMapping = nullptr,
                       std::vector<size_t>* oldToNewIndices = nullptr,
                       std::vector<size_t>* newToOldIndices = nullptr);

// Quadratic welder for small meshes: every face index is replaced by the smallest
// index of its group of exactly equal vertices. No vertex or face is removed.
void mergeCloseVertices(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces);

// Gives every vertex exactly one UV: a vertex met with n distinct UVs gets n - 1
// copies, appended after all input vertices (grouped by source vertex, in the order
// their UVs were first met), and the corners with those UVs move to the copies.
// `verticesArray` holds further per-vertex arrays (normals, blendshapes) that are
// extended alike. `uvMapping` itself is not changed. A NaN UV never matches: its
// corner stays on the input vertex and its copy stays unreferenced.
void splitVerticesByUvMapping(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                              const std::vector<std::vector<cv::Point2d>>& uvMapping,
                              std::vector<std::vector<cv::Point3f>>* verticesArray = nullptr,
                              std::vector<size_t>* newToOldIndices = nullptr);

// Flat form: three floats per vertex, triangles only, six floats of UV per face
// (corner k of face f at 6f + 2k), compared as floats. Returns, per input vertex, its
// output indices (its own first, then its copies).
std::vector<std::vector<size_t>> splitVerticesByUvMapping(std::vector<float>& vertices,
                                                          std::vector<std::vector<size_t>>& faces,
                                                          const std::vector<float>& uvs,
                                                          std::vector<std::vector<float>>* verticesArray = nullptr);

}  // namespace vantor
