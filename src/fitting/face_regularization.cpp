/*
 * Neighbours along face sides, border flags and the faces around each vertex are built once, and
 * one fixed sparse matrix is factorised once. The code then alternates blocks of linear relaxation
 * steps with projection of every vertex back onto the input surface. Only the right-hand side
 * changes from step to step: the template's Laplacian, computed once, minus the current one. Every
 * solve therefore reuses the single factorisation.
 */
#include "fitting/face_regularization.h"

#include <Eigen/Core>

#include <limits>

#include "core/check.h"
#include "fitting/closest_point_finder.h"
#include "fitting/sparse_ldlt.h"
#include "mesh/mesh_edges.h"

void regularizeMeshFaces(const std::vector<cv::Point3f>& templateVertices, std::vector<cv::Point3f>& vertices,
                         const std::vector<std::vector<size_t>>& faces, size_t outerIterations,
                         size_t innerIterations, float interiorWeight, float borderWeight, int dimensionsCount) {
    CHECK_EQ(templateVertices.size(), vertices.size());
    CHECK(dimensionsCount >= 1 && dimensionsCount <= 3) << "dimensionsCount " << dimensionsCount;
    const size_t n = vertices.size();
    // The projection targets this copy of the input surface, not the positions that move during
    // relaxation.
    const std::vector<cv::Point3f> inputVertices = vertices;

    // Neighbours along face sides (ascending), border flags, faces around each vertex.
    vantor::EdgeToFacesMap edgeToFaces;
    vantor::computeEdgeToFacesMap(faces, edgeToFaces);
    std::vector<std::vector<size_t>> neighbours(n);
    std::vector<bool> isBorder(n, false);
    for (const auto& [key, keyFaces] : edgeToFaces) {
        const auto [a, b] = key;
        CHECK_LT(b, n);
        // Each remaining side adds each end to the other's neighbour list.
        if (a == b) continue;  // a face naming one vertex twice
        neighbours[a].push_back(b);
        neighbours[b].push_back(a);
        // A side held by exactly one face marks both its ends as border vertices.
        if (keyFaces.size() == 1) isBorder[a] = isBorder[b] = true;
    }
    std::vector<std::vector<size_t>> vertexFaces(n);
    for (size_t f = 0; f < faces.size(); ++f)
        for (size_t v : faces[f]) vertexFaces[v].push_back(f);

    std::vector<cv::Point3f> templateLaplacian(n, cv::Point3f(0, 0, 0));
    // T_l minus each neighbour, summed: the target the current Laplacian is pulled toward.
    for (size_t l = 0; l < n; ++l)
        for (size_t m : neighbours[l]) templateLaplacian[l] += templateVertices[l] - templateVertices[m];

    // The damped system, filled column by column: +1 per neighbour, then the diagonal.
    SparseMatrixF A(static_cast<int>(n), static_cast<int>(n));
    Eigen::VectorXi reserve(static_cast<int>(n));
    for (size_t l = 0; l < n; ++l) reserve[static_cast<int>(l)] = static_cast<int>(neighbours[l].size()) + 1;
    A.reserve(reserve);
    for (size_t l = 0; l < n; ++l) {
        const int col = static_cast<int>(l);
        // Each column gets its off-diagonal entries first and then its diagonal, matching the
        // reserve of neighbours plus one; an interior vertex with 6 neighbours and interiorWeight
        // 0.1 gets 6.1 on the diagonal.
        for (size_t m : neighbours[l]) A.insert(static_cast<int>(m), col) = 1.0f;
        A.insert(col, col) = (isBorder[l] ? borderWeight : interiorWeight) + static_cast<float>(neighbours[l].size());
    }
    A.makeCompressed();
    SparseLdlt solver;
    solver.compute(A);

    std::vector<Eigen::VectorXf> rhs(dimensionsCount, Eigen::VectorXf(static_cast<int>(n)));
    for (size_t outer = 0; outer < outerIterations; ++outer) {
        for (size_t inner = 0; inner < innerIterations; ++inner) {
            for (size_t l = 0; l < n; ++l) {
                cv::Point3f r = templateLaplacian[l];
                // r is the template Laplacian minus the current one, so it vanishes once the mesh
                // matches the template's Laplacian coordinates.
                for (size_t m : neighbours[l]) r += vertices[m] - vertices[l];
                const float values[3] = {r.x, r.y, r.z};
                for (int d = 0; d < dimensionsCount; ++d) rhs[d][static_cast<int>(l)] = values[d];
            }
            std::vector<Eigen::VectorXf> steps;
            for (int d = 0; d < dimensionsCount; ++d) steps.push_back(solver.solve(rhs[d]));
            for (size_t l = 0; l < n; ++l) {
                const int row = static_cast<int>(l);
                vertices[l].x += steps[0][row];
                // Coordinates beyond dimensionsCount are never solved for and keep their values.
                if (dimensionsCount > 1) vertices[l].y += steps[1][row];
                if (dimensionsCount > 2) vertices[l].z += steps[2][row];
            }
        }

        // Back onto the input surface, on the nearest face around each vertex (the
        // earliest face wins ties).
        for (size_t l = 0; l < n; ++l) {
            // A vertex in no face keeps its relaxed position.
            if (vertexFaces[l].empty()) continue;
            float best = std::numeric_limits<float>::max();
            cv::Point3f kept = vertices[l];
            for (size_t f : vertexFaces[l]) {
                cv::Point3f nearest;
                const float distance = computeNearestFacePoint(vertices[l], inputVertices, faces[f], &nearest);
                // Strict < keeps the earliest face when distances tie.
                if (distance < best) {
                    best = distance;
                    kept = nearest;
                }
            }
            vertices[l] = kept;
        }
    }
}
