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

// The same map over the texels of `window` only (texture pixels, x0 = window.x and
// y0 = window.y non-negative): texel (x, y) of the window at index (x - x0) +
// window.width * (y - y0), with the same entry as in the whole texture's map. Faces whose
// box misses the window are not drawn, so a small window of a large texture costs little.
void computePixels2faces(const std::vector<std::vector<cv::Point2d>>& uvMapping, const cv::Rect& window,
                         std::vector<size_t>& pixel2face);

// Grows a single-face map of a `size` window (indexed as above) by `passes` rings: in
// each pass an empty texel (entry >= `faceLimit`) takes the face of its first covered
// 4-neighbour (left, right, up, down) in the map as it stood before the pass; texels
// beyond the window count as empty. An entry then depends only on the map within
// `passes` texels of it, so a window widened by `passes` on every side gives its inner
// part exactly as the whole texture's map would.
void growPixel2face(const cv::Size& size, size_t faceLimit, size_t passes, std::vector<size_t>& map);

}  // namespace vantor
