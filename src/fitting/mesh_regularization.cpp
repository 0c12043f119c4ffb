/*
 * Solves the membrane problem from mesh_regularization.h once per coordinate. It builds neighbour
 * lists on the template, optionally applies a similarity that fixes the reference R, and sorts
 * vertices into free unknowns, kept ones (NaN) and reset ones (negative). It then assembles only
 * the lower triangle of the sparse system, factorises it once, solves for x, y and z together, and
 * writes each free vertex back as R plus its solved displacement.
 */
#include "fitting/mesh_regularization.h"

#include <Eigen/SparseCore>

#include <algorithm>
#include <cmath>

#include "core/check.h"
#include "fitting/closest_point_finder.h"
#include "fitting/similarity_alignment.h"
#include "fitting/sparse_ldlt.h"
#include "fitting/vertex_neighborhoods.h"

void regularizeMesh(const std::vector<cv::Point3f>& templateVertices, std::vector<cv::Point3f>& vertices,
                    const std::vector<float>& verticesWeights, const std::vector<std::vector<size_t>>& faces,
                    AlignType alignType, float smoothness, float neighborhoodThreshold, float minEdgeLength) {
    CHECK_EQ(vertices.size(), templateVertices.size());
    CHECK_EQ(vertices.size(), verticesWeights.size());
    std::vector<std::vector<size_t>> neighborhoods;
    // The lists come from the caller's template even after alignment, so edge weights always use
    // unaligned template lengths.
    computeVerticesNeighborhoods(templateVertices, faces, neighborhoods, neighborhoodThreshold);

    // Alignment and reference positions.
    std::vector<cv::Point3f> alignedTemplate;
    const std::vector<cv::Point3f>* reference = &templateVertices;
    if (alignType == ALIGN_VERTICES_TO_TEMPLATE) {
        double scale = 1.0;
        PoseRT pose;
        computePoseAndScale(vertices, templateVertices, scale, pose);
        // The vertices are moved before classification, so NaN-weight vertices keep their aligned
        // position and supply aligned displacements.
        applyTransform(vertices, static_cast<float>(scale), pose);
    } else if (alignType == ALIGN_TEMPLATE_TO_VERTICES) {
        double scale = 1.0;
        PoseRT pose;
        computePoseAndScale(templateVertices, vertices, scale, pose);
        applyTransform(templateVertices, alignedTemplate, static_cast<float>(scale), pose);
        reference = &alignedTemplate;
    }
    const std::vector<cv::Point3f>& R = *reference;

    // Classification: NaN weights stay, negative ones go to the reference.
    std::vector<int> unknownIndex(vertices.size(), -1);
    std::vector<size_t> freeVertices;
    for (size_t i = 0; i < vertices.size(); ++i) {
        const float w = verticesWeights[i];
        // NaN has to be caught here: it also fails w < 0, and without this test it would become a
        // free unknown whose data weight is NaN.
        if (std::isnan(w)) continue;
        if (w < 0) {
            vertices[i] = R[i];
            continue;
        }
        // unknownIndex maps a free vertex to its row in the system; -1 marks a known displacement.
        unknownIndex[i] = static_cast<int>(freeVertices.size());
        freeVertices.push_back(i);
    }
    // With no unknowns, the alignment and resets are already done, so the function returns without
    // building an empty system.
    if (freeVertices.empty()) return;

    // Assembly of the lower triangle (the solver reads nothing else).
    const int n = static_cast<int>(freeVertices.size());
    SparseMatrixF A(n, n);
    Eigen::VectorXi reserve(n);
    for (int k = 0; k < n; ++k) reserve[k] = static_cast<int>(neighborhoods[freeVertices[k]].size()) + 1;
    A.reserve(reserve);
    std::vector<Eigen::VectorXf> b(3, Eigen::VectorXf::Zero(n));
    for (int k = 0; k < n; ++k) {
        const size_t vertexIndex = freeVertices[k];
        const float wl = verticesWeights[vertexIndex];
        float diagonal = wl;
        cv::Point3f rhs = wl * (vertices[vertexIndex] - R[vertexIndex]);
        for (size_t neighborIndex : neighborhoods[vertexIndex]) {
            CHECK(vertexIndex != neighborIndex);
            const float m = std::max(pointDistance(templateVertices[vertexIndex], templateVertices[neighborIndex]),
                                     minEdgeLength);
            const float wln = smoothness / (m * m);
            const int q = unknownIndex[neighborIndex];
            if (q >= 0) {
                // The coefficient is added only from the lower-numbered side (q > k), so a link
                // seen from both of its ends enters the lower triangle once.
                if (q > k) A.coeffRef(q, k) -= wln;
            } else {
                // A neighbour that is not free has the fixed displacement V_n - R_n, so its term
                // w_ln d_n moves to the right-hand side.
                rhs += wln * (vertices[neighborIndex] - R[neighborIndex]);
            }
            // Every neighbour adds to the diagonal. For example, w_l = 1, smoothness 0.001 and one
            // edge of length 0.002 give w_ln = 0.001 / 0.000004 = 250, so the diagonal is 251.
            diagonal += wln;
        }
        A.coeffRef(k, k) += diagonal;
        b[0][k] = rhs.x;
        b[1][k] = rhs.y;
        b[2][k] = rhs.z;
    }
    A.makeCompressed();

    SparseLdlt solver;
    solver.compute(A);
    // One factorisation serves all three right-hand sides.
    const std::vector<Eigen::VectorXf> d = solver.solve(b);
    for (int k = 0; k < n; ++k) {
        const size_t l = freeVertices[k];
        vertices[l] = R[l] + cv::Point3f(d[0][k], d[1][k], d[2][k]);
    }
}
