// The edge-collapse simplifier in its first, plain form: every cost recomputed from
// scratch by scanning the one-rings, the heap ordered through the vertex array, and
// everything on one thread. The optimised simplifier must produce exactly its output
// (same collapses in the same order), which the equivalence tests check.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

#include "core/records.h"

namespace simplifier_reference {

// Same arguments and outputs as vantor::Simplifier::vmSimplifyMesh (the thread cap
// does not apply). `stopped` counts the rules that ended with "Simplification stopped!".
void simplify(bool disableSliverBonus, float sliverThreshold, const std::vector<cv::Point3f>& vertices,
              const std::vector<float>& weights, const std::vector<std::vector<size_t>>& faces,
              const std::vector<SimplificationRule>& rules, std::vector<std::vector<cv::Point3f>>& outVertices,
              std::vector<std::vector<std::vector<size_t>>>& outFaces, std::vector<std::vector<cv::Point3f>>* outNormals,
              std::vector<std::vector<size_t>>* originalVerticesIndices,
              const std::vector<std::vector<cv::Point2d>>* uvMapping, int* stopped = nullptr);

}  // namespace simplifier_reference
