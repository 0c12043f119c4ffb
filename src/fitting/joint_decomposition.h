// Skeleton fitting: one similarity per joint of a rig so that linear blend skinning of
// the template reproduces a deformed head, and the adaptation of a skeleton file to a
// fitted head.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "core/pose_rt.h"

namespace vantor {
class Mesh;
}

// Fits joint j's similarity v -> R_j (s_j v) + t_j in three stages over the vertices
// and the edges of computeNeighborhoodsEdges(vertices, faces, neighborhoodThreshold):
// one affine displacement per joint (dense least squares, weights smoothness /
// max(edge length, minEdgeLength)^2 on the edge differences), its nearest similarity
// (computePoseAndScale over the joint's influenced vertices), then a least-squares
// translation correction. `verticesJointsWeights` has one row per vertex and one
// weight per joint; weights <= 0 do not influence. On return `jointScales` and
// `jointPoses` have one entry per joint and every vertex is
// sum_j w_ij (s_j R_j p_i + t_j) + (1 - sum_j w_ij) p_i over its positive weights.
// Checks: "vertices.size() == verticesCount", "targetVertices.size() == verticesCount",
// "verticesJointsWeights[i].size() == jointsCount". No vertex: nothing changes. A joint
// without a positive weight makes the similarity fit throw.
void decomposeTransform(std::vector<cv::Point3f>& vertices, const std::vector<cv::Point3f>& targetVertices,
                        const std::vector<std::vector<size_t>>& faces,
                        const std::vector<std::vector<float>>& verticesJointsWeights, std::vector<float>& jointScales,
                        std::vector<PoseRT>& jointPoses, float neighborhoodThreshold, float affineSmoothness,
                        float translationSmoothness, float minEdgeLength);

// Adapts a rig's skeleton to the fitted head `mesh` (the template's topology). Reads the
// skeleton data resource `bonesDataPath` and the skinned template resource `templatePath`
// (binary PLY with per-vertex weights "w"); fits the joints (decomposeTransform with
// 0.0015, 0.001, 0.0002, 0.0001); regularises `mesh.vertices` against the skinned
// template (regularizeMesh, ALIGN_NONE, 1e-6, 0.001, 0.0001), with the mesh's own
// weights (-1 where not positive) when `allowModifyVertices` is false; and returns, for
// the caller to write, the bytes of a skeleton file: the joints' local poses and scales
// and the regularised head brought back into the bind pose.
//
// Joints are the nodes at file positions 8, 16 and 17 and the nodes at position 27 or
// later whose parent is selected, except the first node named "Mandible", that list
// influences. A malformed skeleton file (negative or oversized counts, a vertex index
// at or above the vertex count, a parent of 0, beyond the node count or on a loop, a
// short read) is refused with a failed check before anything changes.
std::string runDecomposeTransform(vantor::Mesh& mesh, bool allowModifyVertices, const std::string& templatePath,
                                  const std::string& bonesDataPath);
