// Carrying blendshape deltas from the fitted template onto a mesh of another topology.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

// `templateDeltaVertices` holds, per blendshape, one delta per vertex of the fitted
// template (`fittedTemplateVertices`, `templateFaces`). `blendshapes` is cleared and
// receives, per blendshape, one delta per vertex of the mesh (`vertices`, `faces`):
// - a mesh vertex within 0.001 of the fitted template's surface takes the template's
//   delta there: a corner's delta when it equals that corner exactly, otherwise the
//   barycentric blend over the nearest triangle (a degenerate triangle logs ERROR
//   "Wrong system: " and gives its nearest corner's delta);
// - every other vertex gets the distance-weighted (1 / d^2; 100000008 at d <= 1e-4)
//   average of its neighbours' deltas (computeVerticesNeighborhoods, threshold
//   0.001), pulled towards zero with weight 1000; one with no neighbours gets zero.
// The sparse system is factorised once, even without blendshapes. Checks:
// "templateFaces[faceIndex].size() == 3", "vertexIndex != neighborIndex",
// "solver.info() == Eigen::Success". On a failure `blendshapes` may hold empty arrays.
void transferBlendshapeDeltas(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                              const std::vector<cv::Point3f>& fittedTemplateVertices,
                              const std::vector<std::vector<size_t>>& templateFaces,
                              std::vector<std::vector<cv::Point3f>> templateDeltaVertices,
                              std::vector<std::vector<cv::Point3f>>& blendshapes);
