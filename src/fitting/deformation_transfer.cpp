/*
 * Vertices that sit exactly on an initial point are known and take that point's new position;
 * every other vertex is free and gets a displacement from one sparse symmetric solve.
 * matchInitialPoints classifies the vertices through a hash of exact positions. transferTransform
 * then builds the lower triangle of the system row by row over each free vertex's two-ring, and
 * one factorisation solves all three coordinates. transferTransform2 links the mesh to the initial
 * points by closest faces, appends those points as known vertices, runs transferTransform on the
 * enlarged set and trims the result back to the mesh.
 */
#include "fitting/deformation_transfer.h"

#include <Eigen/SparseCore>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "core/check.h"
#include "core/cv_parallel.h"
#include "fitting/closest_point_finder.h"
#include "fitting/similarity_alignment.h"
#include "fitting/sparse_ldlt.h"
#include "fitting/vertex_neighborhoods.h"

namespace {

// A point with any NaN coordinate is never hashed or matched, so a NaN vertex always ends up free.
bool hasNaN(const cv::Point3f& p) { return std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z); }

// Exact-position key: the coordinates' bit patterns, with -0 taken as +0 so that the
// key is equal exactly when the coordinates compare equal (NaN points are never keyed).
struct PositionKey {
    uint32_t bits[3];
    explicit PositionKey(const cv::Point3f& p) {
        // -0 and +0 compare equal but have different bits, so both become +0 before copying;
        // otherwise a vertex at -0 would miss an initial point at +0.
        const float c[3] = {p.x == 0.0f ? 0.0f : p.x, p.y == 0.0f ? 0.0f : p.y, p.z == 0.0f ? 0.0f : p.z};
        std::memcpy(bits, c, sizeof(bits));
    }
    bool operator==(const PositionKey& o) const {
        return bits[0] == o.bits[0] && bits[1] == o.bits[1] && bits[2] == o.bits[2];
    }
};

struct PositionKeyHash {
    size_t operator()(const PositionKey& k) const {
        // Each 32-bit coordinate word is XORed in and then multiplied, so the result depends on
        // coordinate order; equal keys always hash equally because their bits were normalised in
        // the constructor.
        uint64_t h = 1469598103934665603ull;
        for (uint32_t b : k.bits) h = (h ^ b) * 1099511628211ull;
        return static_cast<size_t>(h);
    }
};

// size_t(-1) can never index the initial list, so it marks a vertex with no matching initial
// point.
const size_t kNone = static_cast<size_t>(-1);

// For every vertex, the first initial point at exactly its position, or kNone.
std::vector<size_t> matchInitialPoints(const std::vector<cv::Point3f>& initialVertices,
                                       const std::vector<cv::Point3f>& vertices) {
    std::unordered_map<PositionKey, size_t, PositionKeyHash> firstAt;
    firstAt.reserve(initialVertices.size());
    for (size_t j = 0; j < initialVertices.size(); ++j) {
        // emplace does not overwrite, so a repeated position keeps its first index: initial points
        // 3 and 7 at one position both resolve to 3.
        if (!hasNaN(initialVertices[j])) firstAt.emplace(PositionKey(initialVertices[j]), j);
    }
    std::vector<size_t> initialIndex(vertices.size(), kNone);
    for (size_t i = 0; i < vertices.size(); ++i) {
        if (hasNaN(vertices[i])) continue;
        const auto it = firstAt.find(PositionKey(vertices[i]));
        if (it != firstAt.end()) initialIndex[i] = it->second;
    }
    return initialIndex;
}

}  // namespace

// Neighbourhoods are computed before any alignment, so they do not depend on `align`; the edge
// lengths in the smoothness weights use the aligned positions p.
void transferTransform(const std::vector<cv::Point3f>& initialVertices,
                       const std::vector<cv::Point3f>& transformedVertices, std::vector<cv::Point3f>& vertices,
                       const std::vector<std::vector<size_t>>& faces, bool align, float smoothness,
                       float neighborhoodThreshold, float minEdgeLength, float resultSmoothing, float damping) {
    CHECK_EQ(transformedVertices.size(), initialVertices.size());
    std::vector<std::vector<size_t>> neighborhoods;
    computeVerticesNeighborhoods(vertices, faces, neighborhoods, neighborhoodThreshold);

    // Classification.
    const std::vector<size_t> initialIndex = matchInitialPoints(initialVertices, vertices);
    // freeIndex maps a vertex to its row in the reduced system (-1 when known), and freeVertices
    // maps a row back to its vertex; rows follow vertex order, so known, free, known, free gives
    // freeIndex {-1, 0, -1, 1}.
    std::vector<int> freeIndex(vertices.size(), -1);
    std::vector<size_t> freeVertices;
    for (size_t i = 0; i < vertices.size(); ++i) {
        if (initialIndex[i] != kNone) continue;
        freeIndex[i] = static_cast<int>(freeVertices.size());
        freeVertices.push_back(i);
    }
    if (freeVertices.empty()) {
        LOG(WARNING) << "No new points!";
        // With no free vertex every entry of initialIndex is valid, so kNone is never used as an
        // index; alignment is skipped because every vertex is overwritten.
        for (size_t i = 0; i < vertices.size(); ++i) vertices[i] = transformedVertices[initialIndex[i]];
        return;
    }

    if (align) {
        double scale = 1.0;
        PoseRT pose;
        // The fitted similarity is applied to known vertices as well; they are overwritten at the
        // end, but their aligned positions reach the right-hand side through p.
        computePoseAndScale(initialVertices, transformedVertices, scale, pose);
        applyTransform(vertices, static_cast<float>(scale), pose);
    }
    // p aliases vertices, which are written only after the solve, so p keeps the aligned start
    // positions for the whole assembly.
    const std::vector<cv::Point3f>& p = vertices;

    // Rows of the free vertices. g (row of L^T L) and h (weighted Laplacian and damping)
    // live in scratch arrays touched only on the two-ring of the row's vertex; the
    // touched entries are then visited in vertex order, as a full scan would.
    const int n = static_cast<int>(freeVertices.size());
    // Only rows of free vertices exist; known vertices become constants on the right-hand side.
    SparseMatrixF A(n, n);
    {
        Eigen::VectorXi reserve(n);
        for (int r = 0; r < n; ++r) {
            const std::vector<size_t>& nk = neighborhoods[freeVertices[r]];
            int count = static_cast<int>(nk.size()) + 1;
            // Per row, the reserve counts the vertex, its neighbours and each neighbour's list
            // size minus three as a rough second-ring count; it only sizes memory.
            for (size_t b : nk) count += std::max(0, static_cast<int>(neighborhoods[b].size()) - 3);
            reserve[r] = count;
        }
        A.reserve(reserve);
    }
    // One right-hand side per coordinate, all against the same matrix.
    std::vector<Eigen::VectorXf> rhs(3, Eigen::VectorXf::Zero(n));
    // g, h and touched span all vertices and go back to zero after each row, so a row costs only
    // its two-ring rather than a full scan.
    std::vector<float> g(vertices.size(), 0.0f), h(vertices.size(), 0.0f);
    std::vector<char> touched(vertices.size(), 0);
    std::vector<size_t> touchedList;
    const auto touch = [&](size_t l) {
        if (!touched[l]) {
            touched[l] = 1;
            touchedList.push_back(l);
        }
    };
    // Row i of L^T L gathers, from L's row i, 1 on the diagonal and -1/|N(i)| per neighbour, and
    // from each neighbour k's row, -1/|N(k)| times that row: +1/|N(k)|^2 on every member of N(k)
    // and -1/|N(k)| on k. This counts i as a member of each neighbour's list.
    for (int row = 0; row < n; ++row) {
        const size_t vertexIndex = freeVertices[row];
        const std::vector<size_t>& nk = neighborhoods[vertexIndex];
        touch(vertexIndex);
        g[vertexIndex] = 1.0f;
        h[vertexIndex] = damping;
        for (size_t neighborIndex : nk) {
            CHECK(vertexIndex != neighborIndex);
            const std::vector<size_t>& nb = neighborhoods[neighborIndex];
            const float s = 1.0f / static_cast<float>(nb.size());
            for (size_t q : nb) {
                touch(q);
                g[q] += s * s;
            }
            touch(neighborIndex);
            // Both off-diagonal parts land on k: with |N(i)| = 2 and |N(k)| = 4 it receives -(1/4
            // + 1/2) = -0.75.
            g[neighborIndex] -= s + 1.0f / static_cast<float>(nk.size());
            if (smoothness > 0) {
                const float e = std::max(pointDistance(p[vertexIndex], p[neighborIndex]), minEdgeLength);
                const float w = smoothness / (e * e);
                // Weighted Laplacian: each edge adds w to the diagonal and -w to the neighbour; an
                // edge shorter than minEdgeLength counts as minEdgeLength, which caps w.
                h[neighborIndex] -= w;
                h[vertexIndex] += w;
            }
        }
        // Sorting visits the touched vertices in ascending order, so the inserts in a row ascend
        // by column and r sums its terms in the same order as a full scan would.
        std::sort(touchedList.begin(), touchedList.end());
        cv::Point3f r(0, 0, 0);
        for (size_t l : touchedList) {
            const float c = g[l] + h[l];
            if (c != 0) {
                if (freeIndex[l] < 0) {
                    // A known column moves to the right-hand side as its coefficient times p minus
                    // the new position, that is, minus its known displacement.
                    r += c * (p[l] - transformedVertices[initialIndex[l]]);
                } else if (freeIndex[l] <= row) {
                    // Only columns up to the row are inserted, so the matrix stores the lower
                    // triangle and the diagonal.
                    A.insert(row, freeIndex[l]) = c;
                }
            }
            // The resultSmoothing term uses g alone (L^T L, not H) and takes every vertex, known
            // or free, at its start position.
            if (g[l] != 0) r -= resultSmoothing * g[l] * p[l];
            // Clearing here restores the all-zero scratch state that the next row relies on.
            g[l] = 0.0f;
            h[l] = 0.0f;
            touched[l] = 0;
        }
        touchedList.clear();
        rhs[0][row] = r.x;
        rhs[1][row] = r.y;
        rhs[2][row] = r.z;
    }
    A.makeCompressed();

    SparseLdlt solver;
    solver.compute(A);
    // d holds one vector per coordinate, indexed by free row.
    const std::vector<Eigen::VectorXf> d = solver.solve(rhs);
    // Known vertices land exactly on their matched new positions, undoing any alignment; free
    // vertices add their displacement to the aligned start.
    for (size_t l = 0; l < vertices.size(); ++l) {
        if (freeIndex[l] < 0) {
            vertices[l] = transformedVertices[initialIndex[l]];
        } else {
            const int k = freeIndex[l];
            vertices[l] = p[l] + cv::Point3f(d[0][k], d[1][k], d[2][k]);
        }
    }
}

// links starts as the mesh faces and gains two-index links; after the append below, index m + i
// addresses initial point i.
void transferTransform2(const std::vector<cv::Point3f>& initialVertices,
                        const std::vector<std::vector<size_t>>& initialFaces,
                        const std::vector<cv::Point3f>& transformedVertices, std::vector<cv::Point3f>& vertices,
                        const std::vector<std::vector<size_t>>& faces, bool align, float smoothness, float linkDistance,
                        float neighborhoodThreshold, float minEdgeLength, float resultSmoothing, float damping,
                        bool projectInitialVertices) {
    CHECK_EQ(initialVertices.size(), transformedVertices.size());
    if (vertices.empty()) return;
    std::vector<std::vector<size_t>> links = faces;
    const size_t m = vertices.size();

    // Closest-point links, found in parallel and appended in query order.
    const std::vector<cv::Point3f>& searched = projectInitialVertices ? vertices : initialVertices;
    const std::vector<std::vector<size_t>>& searchedFaces = projectInitialVertices ? faces : initialFaces;
    const std::vector<cv::Point3f>& queries = projectInitialVertices ? initialVertices : vertices;
    const ClosestPointFinder finder(searched, searchedFaces);
    // searchedFaces.size() marks "no link"; each query writes only its own slot, so the parallel
    // loop shares no written state.
    std::vector<size_t> linkedFace(queries.size(), searchedFaces.size());
    vantor::cvParallelFor(cv::Range(0, static_cast<int>(queries.size())), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
            size_t f = 0;
            const cv::Point3f c = finder.getClosestPoint(queries[i], &f);
            const cv::Point3f d = c - queries[i];
            const double distance = std::sqrt(static_cast<double>(d.x) * d.x + static_cast<double>(d.y) * d.y +
                                              static_cast<double>(d.z) * d.z);
            // A link needs a closest point without NaN, a face index inside the list and a
            // distance strictly below linkDistance; a NaN distance fails that last test.
            if (!hasNaN(c) && f < searchedFaces.size() && distance < linkDistance) linkedFace[i] = f;
        }
    });
    // Links are appended in query order after the parallel pass, so their order does not depend on
    // how the ranges were scheduled.
    for (size_t i = 0; i < queries.size(); ++i) {
        if (linkedFace[i] == searchedFaces.size()) continue;
        for (size_t v : searchedFaces[linkedFace[i]]) {
            // Both branches offset the initial-point side by m: with m = 100, initial point 3 on
            // mesh vertex 7 gives {103, 7}, and mesh vertex 3 on initial vertex 7 gives {3, 107}.
            links.push_back(projectInitialVertices ? std::vector<size_t>{m + i, v} : std::vector<size_t>{i, m + v});
        }
    }

    // The appended copies sit exactly on the initial points, so classification makes them known; a
    // mesh vertex that happens to lie exactly on an initial point is known as well.
    vertices.insert(vertices.end(), initialVertices.begin(), initialVertices.end());
    transferTransform(initialVertices, transformedVertices, vertices, links, align, smoothness, neighborhoodThreshold,
                      minEdgeLength, resultSmoothing, damping);
    // Dropping the appended points leaves only the mesh's own vertices, now moved.
    vertices.resize(m);
}
