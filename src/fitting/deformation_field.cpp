/*
 * Fits and applies a smooth per-vertex affine deformation field. For each output axis,
 * extractTransform solves four unknowns per vertex that map the vertex's homogeneous position onto
 * its displacement to the target, tied by edge weights to the same unknowns of its neighbours. The
 * result is a 3-channel column with four rows per vertex. transferTransform reads that field as
 * twelve floats per vertex, blends it over another mesh's adjacency for vertices with a match
 * weight, copies it for the rest, and moves each vertex by its affine map. Both functions fill
 * only the lower triangle of a symmetric sparse matrix for the LDLT solver.
 */
#include "fitting/deformation_field.h"

#include <Eigen/SparseCore>

#include <algorithm>
#include <cmath>

#include "core/check.h"
#include "fitting/closest_point_finder.h"
#include "fitting/sparse_ldlt.h"
#include "fitting/vertex_neighborhoods.h"

namespace {

bool hasNan(const cv::Point3f& p) { return std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z); }

float edgeWeight(float smoothness, int distancePower, const cv::Point3f& a, const cv::Point3f& b) {
    // Example: smoothness 1 and distance power -2 at m = 0.01 give 1 / 0.0001 = 10000. Coincident
    // points or a NaN distance are clamped to m = 0.0001, which gives 1e8.
    if (distancePower == 0) return smoothness;
    float m = pointDistance(a, b);
    if (std::isnan(m) || m < 0.0001f) m = 0.0001f;
    if (distancePower == -2) return smoothness / (m * m);
    if (distancePower == -1) return smoothness / m;
    return static_cast<float>(smoothness * std::pow(static_cast<double>(m), distancePower));
}

// Writes coefficient (row, col) of a symmetric matrix of which only the lower triangle
// is stored; the upper-triangle half of a pair is dropped.
void setLower(SparseMatrixF& A, int row, int col, float value) {
    if (row > col) A.coeffRef(row, col) = value;
}

}  // namespace

void extractTransform(const std::vector<cv::Point3f>& initialVertices, const std::vector<std::vector<size_t>>& faces,
                      const std::vector<cv::Point3f>& transformedVertices, cv::Mat& transform,
                      float neighborhoodThreshold, float smoothness, int distancePower) {
    CHECK(initialVertices.size() == transformedVertices.size());
    std::vector<std::vector<size_t>> lists;
    computeVerticesNeighborhoods(initialVertices, faces, lists, neighborhoodThreshold);

    const size_t count = initialVertices.size();
    // Vertex i owns rows 4i to 4i+3, one per homogeneous component; the three right-hand sides,
    // one per output axis, share the matrix.
    const int n = static_cast<int>(4 * count);
    SparseMatrixF A(n, n);
    Eigen::VectorXi reserve(n);
    for (size_t i = 0; i < count; ++i)
        for (int a = 0; a < 4; ++a) reserve[static_cast<int>(4 * i) + a] = static_cast<int>(lists[i].size()) + 4;
    A.reserve(reserve);
    Eigen::VectorXf rhs[3] = {Eigen::VectorXf::Zero(n), Eigen::VectorXf::Zero(n), Eigen::VectorXf::Zero(n)};

    for (size_t vertexIndex = 0; vertexIndex < count; ++vertexIndex) {
        const cv::Point3f& p = initialVertices[vertexIndex];
        const float pt[4] = {p.x, p.y, p.z, 1.0f};
        cv::Point3f q = transformedVertices[vertexIndex];
        // The data weight 1e6 makes the fit to the target dominate the neighbour terms. A NaN
        // target drops to weight 0, and q is zeroed because 0 × NaN would otherwise put NaN into
        // the right-hand side.
        float D = 1000000.0f;
        if (hasNan(q)) {
            D = 0.0f;
            q = cv::Point3f(0, 0, 0);
        }
        // Starting at 1e-6 keeps every diagonal positive. A vertex with weight 0 and no neighbours
        // still has a solvable row and solves to zero, and the rank-one data block of a
        // constrained vertex becomes definite.
        float g[4] = {0.000001f, 0.000001f, 0.000001f, 0.000001f};
        const int base = static_cast<int>(4 * vertexIndex);
        for (size_t neighborIndex : lists[vertexIndex]) {
            CHECK(vertexIndex != neighborIndex);
            const float w = edgeWeight(smoothness, distancePower, p, initialVertices[neighborIndex]);
            const int nbase = static_cast<int>(4 * neighborIndex);
            for (int a = 0; a < 4; ++a) {
                g[a] += w;
                // setLower stores the entry only when this vertex's row is the larger, i.e. when
                // the neighbour's index is lower. It assigns rather than adds, while g adds w for
                // every listed neighbour.
                setLower(A, base + a, nbase + a, -w);
            }
        }
        for (int a = 0; a < 4; ++a) {
            for (int b = 0; b <= a; ++b) {
                // The block is D · pt · ptᵀ (lower triangle) plus g on the diagonal, i.e. the
                // normal equations of D (pt · t - delta)² for each axis.
                float value = D * pt[a] * pt[b];
                if (a == b) value += g[a];
                A.coeffRef(base + a, base + b) = value;
            }
        }
        const float delta[3] = {q.x - p.x, q.y - p.y, q.z - p.z};
        for (int c = 0; c < 3; ++c)
            for (int a = 0; a < 4; ++a) rhs[c][base + a] = D * pt[a] * delta[c];
    }
    A.makeCompressed();

    std::vector<cv::Mat> channels(3);
    if (n > 0) {
        SparseLdlt solver;
        solver.compute(A);
        for (int c = 0; c < 3; ++c) {
            const Eigen::VectorXf x = solver.solve(rhs[c]);
            channels[c] = cv::Mat(n, 1, CV_32F);
            std::copy(x.data(), x.data() + n, channels[c].ptr<float>());
        }
    } else {
        for (int c = 0; c < 3; ++c) channels[c] = cv::Mat(0, 1, CV_32F);
    }
    cv::merge(channels, transform);
}

void transferTransform(const cv::Mat& transform, std::vector<cv::Point3f>& vertices,
                       const std::vector<std::vector<size_t>>& verticesNeighborhoods,
                       const std::vector<size_t>& matchesIndices, const std::vector<float>& matchWeights,
                       std::vector<cv::Mat>* verticesTransforms) {
    const size_t verticesCount = vertices.size();
    // The field is read at 12 × matchesIndices[i] + e. Each match index must therefore be below
    // the field's vertex count, and the Mat must hold continuous 32-bit floats.
    CHECK(verticesNeighborhoods.size() == verticesCount);
    CHECK(matchesIndices.size() == verticesCount);
    CHECK(matchWeights.size() == verticesCount);
    // Read through the flat float layout, whatever the channel count.
    const float* fieldData = reinterpret_cast<const float*>(transform.data);
    const auto field = [fieldData](size_t flat) { return fieldData[flat]; };

    std::vector<int> unknown(verticesCount, -1);
    int freeCount = 0;
    for (size_t i = 0; i < verticesCount; ++i)
        if (!std::isnan(matchWeights[i])) unknown[i] = freeCount++;

    std::vector<Eigen::VectorXf> solution(12);
    // With no unknowns, solution keeps twelve empty vectors, which are never read because every k
    // is then -1.
    if (freeCount > 0) {
        SparseMatrixF A(freeCount, freeCount);
        Eigen::VectorXi reserve(freeCount);
        for (size_t i = 0; i < verticesCount; ++i)
            if (unknown[i] >= 0) reserve[unknown[i]] = static_cast<int>(verticesNeighborhoods[i].size()) + 1;
        A.reserve(reserve);
        std::vector<Eigen::VectorXf> rhs(12, Eigen::VectorXf::Zero(freeCount));
        for (size_t vertexIndex = 0; vertexIndex < verticesCount; ++vertexIndex) {
            const int k = unknown[vertexIndex];
            if (k < 0) continue;
            const float omega = matchWeights[vertexIndex];
            float diagonal = omega;
            for (size_t neighborIndex : verticesNeighborhoods[vertexIndex]) {
                CHECK(vertexIndex != neighborIndex);
                const float d = pointDistance(vertices[vertexIndex], vertices[neighborIndex]);
                // Example: d = 0.01 gives w = 0.00001 / 0.0001 = 0.1. The constant is about 1000,
                // the value at the 0.0001 cutoff.
                const float w = d > 0.0001f ? 0.00001f / (d * d) : 1000.0000610351562f;
                diagonal += w;
                const int q = unknown[neighborIndex];
                if (q >= 0) {
                    setLower(A, q, k, -w);
                } else {
                    const size_t base = 12 * matchesIndices[neighborIndex];
                    // A fixed neighbour's copied transform moves to the right-hand side, weighted
                    // by w.
                    for (int e = 0; e < 12; ++e) rhs[e][k] += w * field(base + e);
                }
            }
            A.coeffRef(k, k) = diagonal;
            const size_t base = 12 * matchesIndices[vertexIndex];
            // Row k reads (ω + Σw) t_k - Σ_unknown w t_q = ω F(own match) + Σ_fixed w
            // F(neighbour's match), for all twelve numbers at once.
            for (int e = 0; e < 12; ++e) rhs[e][k] += omega * field(base + e);
        }
        A.makeCompressed();
        SparseLdlt solver;
        solver.compute(A);
        solution = solver.solve(rhs);
    }

    if (verticesTransforms) {
        verticesTransforms->clear();
        verticesTransforms->resize(verticesCount);
    }
    for (size_t i = 0; i < verticesCount; ++i) {
        float M[12];
        const int k = unknown[i];
        // M[3j + c] is the coefficient of homogeneous component j for output axis c, so M[0],
        // M[3], M[6] and M[9] build d.x.
        for (int e = 0; e < 12; ++e) M[e] = k >= 0 ? solution[e][k] : field(12 * matchesIndices[i] + e);
        cv::Point3f& v = vertices[i];
        const cv::Point3f d(M[0] * v.x + M[3] * v.y + M[6] * v.z + M[9],
                            M[1] * v.x + M[4] * v.y + M[7] * v.z + M[10],
                            M[2] * v.x + M[5] * v.y + M[8] * v.z + M[11]);
        if (verticesTransforms) {
            cv::Mat map(3, 4, CV_32F);
            // The 3x4 matrix holds the twelve numbers in that flat order, with row 0 being
            // M[0..3], not arranged as the map applied above.
            std::copy(M, M + 12, map.ptr<float>());
            (*verticesTransforms)[i] = map;
        }
        // The offset is computed from the position before the move, and the solve above already
        // used the unmoved positions for its weights.
        v += d;
    }
}
