// Cutting a textured triangle mesh where its distance to a reference surface equals a
// threshold.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace vantor {

class Mesh;

// Splits `mesh` (triangles, one UV list per face in any units) into the part closer to
// `reference` (its vertices and faces) than `distance` and the rest. Edges the threshold
// crosses get one new vertex each, shared by both parts, with UVs interpolated along the
// edge; triangles with two crossings are split into one triangle on one side and two on
// the other. `vertices` receives the input vertices followed by the new ones; both face
// lists index into it and every output face has three corners. Vertices whose closest
// reference point is undefined count as infinitely far. A face that is not a triangle
// fails the check "faceSize == 3".
void cutMatchedMesh(const Mesh& mesh, const Mesh& reference, std::vector<cv::Point3f>& vertices,
                    std::vector<std::vector<size_t>>& matchedFaces,
                    std::vector<std::vector<cv::Point2d>>& matchedUvMapping, std::vector<std::vector<size_t>>& restFaces,
                    std::vector<std::vector<cv::Point2d>>& restUvMapping, float distance);

}  // namespace vantor
