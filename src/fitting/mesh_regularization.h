// Regularisation of a deformed vertex set that shares its topology with a template.
//
// The deformation is read as a displacement field (vertex - reference vertex) and
// replaced by the solution of a weighted membrane least-squares problem: for every
// free vertex l
//     w_l d_l + sum_n w_ln (d_l - d_n) = w_l (V_l - R_l),
// with w_ln = smoothness / max(|T_l - T_n|, minEdgeLength)^2 over the template edge (T is
// the template as passed, never an aligned copy) and d_n = V_n - R_n for neighbours that
// are not free. The neighbour lists are those of computeVerticesNeighborhoods on the
// template; a neighbour listed twice links twice.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

enum AlignType {
    // The similarity from the vertices onto the template is applied to the vertices; the
    // reference is the template.
    ALIGN_VERTICES_TO_TEMPLATE = 0,
    // A copy of the template, mapped onto the vertices by the similarity from the
    // template onto the vertices, is the reference; the caller's template is unchanged.
    ALIGN_TEMPLATE_TO_VERTICES = 1,
    // No alignment (also any other value); the reference is the template.
    ALIGN_NONE = 2,
};

// Replaces `vertices` in place. Per-vertex weights: NaN leaves the vertex as it is
// (after ALIGN_VERTICES_TO_TEMPLATE) and makes it a known displacement to its
// neighbours; negative (-inf included) resets it to its reference position (a known
// displacement of zero); zero or positive makes it free with that data weight (0: pure
// interpolation from the neighbours). `faces` index both sets and only give the
// neighbour lists. Checks: "vertices.size() == templateVertices.size()",
// "vertices.size() == verticesWeights.size()", "vertexIndex != neighborIndex" and the
// solver's "solver.info() == Eigen::Success" (a singular system, e.g. a free vertex of
// weight 0 without neighbours; the alignment and the resets are then already applied)
// or its other checks on a solution (sparse_ldlt.h).
void regularizeMesh(const std::vector<cv::Point3f>& templateVertices, std::vector<cv::Point3f>& vertices,
                    const std::vector<float>& verticesWeights, const std::vector<std::vector<size_t>>& faces,
                    AlignType alignType, float smoothness, float neighborhoodThreshold, float minEdgeLength);
