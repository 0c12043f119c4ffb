// Removing small and duplicated faces, and merging textured meshes into one atlas.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace vantor {

class Mesh;

// Contracts every face whose sides are all at most `smallEdgeLength` into one new
// vertex at its centre; faces that become degenerate go with it (so a large face that
// shared a side with a contracted one disappears), then unreferenced vertices are
// dropped. UV lists are not handled.
void removeSmallFaces(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                      float smallEdgeLength);

// Removes both faces of every pair lying on the same vertices, whatever their
// orientation; `uvMapping` (parallel to `faces`, may be null) follows. Nothing changes
// when there is no such pair.
void removeDublicatedFaces(std::vector<std::vector<size_t>>& faces,
                           std::vector<std::vector<cv::Point2d>>* uvMapping = nullptr);

// Appends `otherMesh` to `mesh`. Both textures (8-bit, 1, 3 or 4 channels; converted to
// BGRA in place) are packed side by side into one BGRA atlas, `mesh`'s on the left;
// pixels neither covers are transparent black. UVs are texture pixels, or fractions of
// the texture with `normalizedUv`; `otherMesh`'s UVs (and `mesh`'s, when normalised)
// are moved into the atlas. With `mergeVertices`, exactly equal vertices are welded
// and the blendshapes follow. A mesh without texture is refused by the colour
// conversion (cv::Exception). Vertex normals are not updated.
void mergeMeshes(Mesh& mesh, Mesh& otherMesh, bool normalizedUv, bool mergeVertices);

}  // namespace vantor
