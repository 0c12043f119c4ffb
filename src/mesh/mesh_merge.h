// Combining two meshes and exact correspondence between point sets and faces.
//
// Points are equal when their three float coordinates compare equal: no tolerance,
// +0 equals -0, and a point with a NaN coordinate equals nothing. A missing match is
// the all-ones size_t (the no-match marker).
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace vantor {

class Mesh;

// `output` (another object than both inputs) becomes mesh_1 plus the vertices of
// mesh_2 that have no exact twin in mesh_1 and all faces of mesh_2, renumbered.
// Both textures, when present, are stacked (mesh_1 on top) and mesh_2's UVs moved
// down. Neither mesh may have normals, and both or neither must be textured; both
// are checked before the output changes.
void joinMeshes(const Mesh& mesh_1, const Mesh& mesh_2, Mesh& output);

// Per source point, every target index with equal coordinates, or the marker alone.
void mapPointClouds(const std::vector<cv::Point3f>& source, const std::vector<cv::Point3f>& target,
                    std::vector<std::vector<size_t>>& matches);
// Per source point, its first match (or the marker); several matches are reported
// with ERROR lines.
void mapPointClouds(const std::vector<cv::Point3f>& source, const std::vector<cv::Point3f>& target,
                    std::vector<size_t>& matches);
// Per face of A, the face of B with exactly the same centre, or the marker.
void mapMeshFaces(const Mesh& meshA, const Mesh& meshB, std::vector<size_t>& matches);
// `output` becomes A with only the faces whose centre no face of B has.
void findFacesDifference(const Mesh& meshA, const Mesh& meshB, Mesh& output);

}  // namespace vantor
