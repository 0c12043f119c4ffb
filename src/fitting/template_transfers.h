// Further ways of carrying a deformation or a fit from one vertex set to another, beside
// the main template fit.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

#include "core/pose_rt.h"

// Moves `vertices` onto `targetVertices` where `verticesWeights` > 0: the constrained
// vertices are aligned rigidly (`rigidOnly`) or by a similarity and then set exactly on
// their targets; the others are aligned the same way and get a displacement smoothed
// over the neighbour lists (computeVerticesNeighborhoods with `neighborhoodThreshold`,
// weights smoothness / max(edge length, minEdgeLength)^2) and damped by `freeWeight`.
// `pose`, when given, receives the alignment pose (without the scale). Checks
// "vertices.size() == targetVertices.size()", "vertices.size() == verticesWeights.size()",
// "vertexIndex != neighborIndex", "solver.info() == Eigen::Success". At least one
// constrained vertex is needed.
void yaTransferTransform(std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                         const std::vector<cv::Point3f>& targetVertices, const std::vector<float>& verticesWeights,
                         bool rigidOnly, float smoothness, float neighborhoodThreshold, float minEdgeLength,
                         float freeWeight, PoseRT* pose);

// Moves every hair point with the head's change from `initialVertices` to
// `transformedVertices` (same `faces`): the new point keeps, in weighted least squares,
// its signed offset from every head vertex's tangent plane plus `offset`, with weights
// 1 / distance^3 (999999808 within 0.001). Checks
// "transformedVertices.size() == initialVertices.size()"; a singular system fails
// "cv::solve(A, b, x)".
void transferTransform_hair(const std::vector<cv::Point3f>& initialVertices,
                            const std::vector<std::vector<size_t>>& faces,
                            const std::vector<cv::Point3f>& transformedVertices, std::vector<cv::Point3f>& hairVertices,
                            float offset);

// Fits the linear shape model mean + sum_j c_j component_j, placed on the target by a
// similarity starting at (`scale`, `pose`), to the target mesh by 100 iterations of
// closest points (pairs closer than 0.05), similarity update and a damped coefficient
// solve. `fittedVertices` receives the placed model. 99 or fewer pairs in an iteration
// fail with "Matched <n> vertices!".
void transformPcaModelToTarget(const std::vector<cv::Point3f>& targetVertices,
                               const std::vector<std::vector<size_t>>& targetFaces,
                               const std::vector<cv::Point3f>& meanVertices,
                               const std::vector<std::vector<cv::Point3f>>& pcaComponents,
                               std::vector<cv::Point3f>& fittedVertices, double scale, PoseRT pose);
