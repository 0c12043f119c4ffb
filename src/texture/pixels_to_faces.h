// Which faces own which texels of a texture.
//
// Every face's UV polygon (corners in texture pixels, x the column, y the row growing
// downwards) is rasterised with its corners moved to the nearest integer point (ties to
// even) and its border included, so texel (x, y) belongs to a face exactly when the
// integer point (x, y) lies inside or on that polygon. Texel (x, y) has index x + W * y.
// Faces whose UV corners are not finite mark nothing.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <limits>
#include <vector>

namespace vantor {

class Mesh;

// The entry of a single-face map for a texel that no face covers.
constexpr size_t kNoFace = std::numeric_limits<size_t>::max();

// Multi-face map: per texel, every face covering it, in increasing face order. With
// `growIterations` != 0, uncovered texels then take the union of their covered
// 4-neighbours' lists (left, right, up, down; duplicates dropped), one ring per pass;
// a negative count grows until every texel is covered (nothing grows when no texel is
// covered at all). Uses `mesh.faces` (corner count) and `mesh.parametrization.uvMapping`.
void computePixels2faces(const Mesh& mesh, const cv::Size& textureSize, std::vector<std::vector<size_t>>& pixels2faces,
                         int growIterations);

// Single-face map of the UV lists: per texel the highest face index covering it, or
// kNoFace.
void computePixels2faces(const std::vector<std::vector<cv::Point2d>>& uvMapping, const cv::Size& textureSize,
                         std::vector<size_t>& pixel2face);

}  // namespace vantor
