/*
 * Transfers per-vertex blendshape deltas from a fitted template to a mesh of another topology.
 * Each mesh vertex close to the template surface is mapped to an index into the delta arrays. That
 * index is either a template corner or a new entry, interpolated over the nearest triangle and
 * appended to this function's own copy of the deltas. The unmapped vertices form a sparse
 * symmetric system over the mesh adjacency, whose right-hand sides carry the mapped neighbours'
 * deltas. The system is factorised once and solved three times per blendshape; the output takes
 * solved values for free vertices and mapped deltas for the rest.
 */
#include "fitting/blendshape_transfer.h"

#include <Eigen/SparseCore>

#include <cmath>

#include "core/check.h"
#include "fitting/closest_point_finder.h"
#include "fitting/sparse_ldlt.h"
#include "fitting/vertex_neighborhoods.h"

void transferBlendshapeDeltas(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                              const std::vector<cv::Point3f>& fittedTemplateVertices,
                              const std::vector<std::vector<size_t>>& templateFaces,
                              std::vector<std::vector<cv::Point3f>> templateDeltaVertices,
                              std::vector<std::vector<cv::Point3f>>& blendshapes) {
    const size_t L = templateDeltaVertices.size();
    blendshapes.clear();
    blendshapes.resize(L);

    ClosestPointFinderParams params;
    params.mode = 1;
    params.maxDistance = 0.001f;
    params.maxCount = 100000;
    params.flag = true;
    ClosestPointFinder finder(fittedTemplateVertices, templateFaces, params);

    // Mapping of every mesh vertex into the delta arrays (-1: free).
    std::vector<int> mapping(vertices.size(), -1);
    // Appended entries are indexed from the template vertex count. This lines up only when each
    // delta array holds exactly one entry per fitted template vertex.
    int nextIndex = static_cast<int>(fittedTemplateVertices.size());
    for (size_t k = 0; k < vertices.size(); ++k) {
        const cv::Point3f& vertex = vertices[k];
        size_t faceIndex = templateFaces.size();
        const cv::Point3f c = finder.getClosestPoint(vertex, &faceIndex);
        // A NaN point or an out-of-range face means the finder found no face, for instance when
        // the nearest vertex has no faces; the vertex stays free.
        if (std::isnan(c.x) || std::isnan(c.y) || std::isnan(c.z) || faceIndex >= templateFaces.size()) continue;
        if (pointDistance(vertex, c) > 0.001f) continue;
        const std::vector<size_t>& face = templateFaces[faceIndex];
        bool onCorner = false;
        for (size_t corner : face) {
            const cv::Point3f& q = fittedTemplateVertices[corner];
            // Only an exact coordinate match counts as a corner. A vertex 1e-7 away from a corner
            // gets a barycentric blend that is nearly that corner's delta.
            if (q.x == vertex.x && q.y == vertex.y && q.z == vertex.z) {
                mapping[k] = static_cast<int>(corner);
                onCorner = true;
                break;
            }
        }
        if (onCorner) continue;
        CHECK(templateFaces[faceIndex].size() == 3);
        const cv::Point3f& V0 = fittedTemplateVertices[face[0]];
        const cv::Point3f u = fittedTemplateVertices[face[1]] - V0, v = fittedTemplateVertices[face[2]] - V0,
                          w = c - V0;
        // These are the normal equations for c - V0 = beta·u + gamma·v. Example: u = (1,0,0), v =
        // (0,1,0) and w = (0.25,0.5,0) give the identity system with beta = 0.25 and gamma = 0.5,
        // so the delta is 0.25·d0 + 0.25·d1 + 0.5·d2.
        const cv::Matx22f system(u.dot(u), u.dot(v), u.dot(v), v.dot(v));
        const cv::Vec2f rhs(u.dot(w), v.dot(w));
        cv::Vec2f weights;
        if (cv::solve(system, rhs, weights, cv::DECOMP_LU)) {
            const float beta = weights[0], gamma = weights[1];
            mapping[k] = nextIndex++;
            // Each blendshape gets its new entry at the same position, so mapping[k] indexes all L
            // arrays alike. The parameter is taken by value, so these appends change only this
            // function's arrays.
            for (std::vector<cv::Point3f>& delta : templateDeltaVertices) {
                const cv::Point3f d0 = delta[face[0]];
                delta.push_back(d0 + beta * (delta[face[1]] - d0) + gamma * (delta[face[2]] - d0));
            }
        } else {
            LOG(ERROR) << "Wrong system: " << cv::Mat(system) << " " << cv::Mat(rhs);
            // A singular 2x2 system (u and v collinear) falls back to the corner nearest the
            // vertex; strict < keeps the earlier corner on a tie.
            size_t nearest = face[0];
            float best = pointDistance(vertex, fittedTemplateVertices[face[0]]);
            for (size_t corner : face) {
                const float d = pointDistance(vertex, fittedTemplateVertices[corner]);
                if (d < best) {
                    best = d;
                    nearest = corner;
                }
            }
            mapping[k] = static_cast<int>(nearest);
        }
    }

    std::vector<size_t> freeVertices;
    // freeIndex gives a mesh vertex its row in the system, and -1 for a mapped vertex.
    std::vector<int> freeIndex(vertices.size(), -1);
    for (size_t k = 0; k < vertices.size(); ++k) {
        if (mapping[k] >= 0) continue;
        freeIndex[k] = static_cast<int>(freeVertices.size());
        freeVertices.push_back(k);
    }
    std::vector<std::vector<size_t>> lists;
    computeVerticesNeighborhoods(vertices, faces, lists, 0.001f);

    // Lower triangle of the symmetric system over the free vertices.
    const int n = static_cast<int>(freeVertices.size());
    SparseMatrixF A(n, n);
    Eigen::VectorXi reserve(n);
    for (int r = 0; r < n; ++r) reserve[r] = static_cast<int>(lists[freeVertices[r]].size()) + 1;
    // note: on an empty matrix Eigen's reserve and makeCompressed touch one element past
    // its outer index array, so an all-mapped mesh skips the system altogether.
    if (n > 0) A.reserve(reserve);
    std::vector<Eigen::VectorXf> rhs(3 * L, Eigen::VectorXf::Zero(n));
    for (int r = 0; r < n; ++r) {
        const size_t vertexIndex = freeVertices[r];
        // Row r reads (1000 + Σω) x_r - Σ_free ω x_q = Σ_mapped ω δ. Example: a free vertex with
        // two mapped neighbours 0.01 away has ω = 1 / 0.0001 = 10000 each, so x = 10000 (δ1 + δ2)
        // / 21000, about 0.95 of their average.
        float diagonal = 1000.0f;
        for (size_t neighborIndex : lists[vertexIndex]) {
            CHECK(vertexIndex != neighborIndex);
            const float d = pointDistance(vertices[vertexIndex], vertices[neighborIndex]);
            // The constant is about the value 1/d² reaches at d = 0.0001, so the weight does not
            // jump at the cutoff, and a zero distance does not divide by zero.
            const float omega = d > 0.0001f ? 1.0f / (d * d) : 100000008.0f;
            diagonal += omega;
            const int q = freeIndex[neighborIndex];
            if (q >= 0) {
                // Only the lower triangle is kept. A pair's entry is written at (q, r) while its
                // smaller row r is processed, and skipped from the other side; -= accumulates a
                // neighbour listed twice.
                if (q > r) A.coeffRef(q, r) -= omega;
            } else {
                for (size_t l = 0; l < L; ++l) {
                    const cv::Point3f& delta = templateDeltaVertices[l][mapping[neighborIndex]];
                    rhs[3 * l][r] += omega * delta.x;
                    rhs[3 * l + 1][r] += omega * delta.y;
                    rhs[3 * l + 2][r] += omega * delta.z;
                }
            }
        }
        A.coeffRef(r, r) += diagonal;
    }
    SparseLdlt solver;
    if (n > 0) {
        A.makeCompressed();
        solver.compute(A);
    }

    for (size_t l = 0; l < L; ++l) {
        Eigen::VectorXf solved[3];
        // With no free vertex there is no factorisation. The empty vectors are never read, because
        // every freeIndex is then -1.
        for (int c = 0; c < 3; ++c) solved[c] = n > 0 ? solver.solve(rhs[3 * l + c]) : Eigen::VectorXf();
        std::vector<cv::Point3f>& out = blendshapes[l];
        out.resize(vertices.size());
        for (size_t k = 0; k < vertices.size(); ++k) {
            const int f = freeIndex[k];
            // Mapped vertices read the extended copy, so the interpolated entries reach the output
            // here.
            out[k] = f >= 0 ? cv::Point3f(solved[0][f], solved[1][f], solved[2][f])
                            : templateDeltaVertices[l][mapping[k]];
        }
    }
}
