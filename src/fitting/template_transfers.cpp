/*
 * Three independent ways of moving geometry along with a fit, sharing no state.
 * yaTransferTransform aligns all vertices by a rigid or similarity fit of the weighted ones, then
 * solves one sparse symmetric system per coordinate for the free vertices' displacements.
 * transferTransform_hair re-solves each hair point as a small weighted least-squares problem over
 * every head vertex's tangent plane before and after the change. transformPcaModelToTarget
 * alternates closest-point matching, a similarity refit and a regularised coefficient solve for a
 * fixed 100 rounds, with no convergence test.
 */
#include "fitting/template_transfers.h"

#include <Eigen/SparseCore>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/check.h"
#include "fitting/closest_point_finder.h"
#include "fitting/similarity_alignment.h"
#include "fitting/sparse_ldlt.h"
#include "fitting/vertex_neighborhoods.h"
#include "geometry/point_set_fitting.h"
#include "geometry/rigid_transform.h"
#include "mesh/mesh_measures.h"

namespace {

bool hasNan(const cv::Point3f& p) { return std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z); }

}  // namespace

void yaTransferTransform(std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                         const std::vector<cv::Point3f>& targetVertices, const std::vector<float>& verticesWeights,
                         bool rigidOnly, float smoothness, float neighborhoodThreshold, float minEdgeLength,
                         float freeWeight, PoseRT* pose) {
    CHECK(vertices.size() == targetVertices.size());
    CHECK(vertices.size() == verticesWeights.size());
    std::vector<std::vector<size_t>> lists;
    // The neighbour lists are built from the vertices before alignment, so the threshold applies
    // in the input coordinates, while the edge weights below use the aligned positions.
    computeVerticesNeighborhoods(vertices, faces, lists, neighborhoodThreshold);

    std::vector<cv::Point3f> sources, targets;
    for (size_t i = 0; i < vertices.size(); ++i) {
        // Written as a negated test so that NaN weights also count as free.
        if (!(verticesWeights[i] > 0)) continue;
        sources.push_back(vertices[i]);
        targets.push_back(targetVertices[i]);
    }
    PoseRT alignment;
    if (rigidOnly) {
        estimatePose(sources, targets, alignment, nullptr, nullptr);
        std::vector<cv::Point3f> moved;
        project3dPoints(vertices, alignment, moved);
        vertices.swap(moved);
    } else {
        double scale = 1.0;
        computePoseAndScale(sources, targets, scale, alignment);
        applyTransform(vertices, static_cast<float>(scale), alignment);
    }
    if (pose) *pose = alignment;

    // Builds the system (D + L) d = rhs: L is a weighted graph Laplacian over the neighbour lists,
    // D holds 1 for constrained vertices and freeWeight for free ones, and rhs holds the
    // aligned-to-target offsets of constrained vertices and zero for the others.
    const int n = static_cast<int>(vertices.size());
    SparseMatrixF A(n, n);
    Eigen::VectorXi reserve(n);
    for (int j = 0; j < n; ++j) reserve[j] = static_cast<int>(lists[j].size()) + 1;
    A.reserve(reserve);
    Eigen::VectorXf rhs[3] = {Eigen::VectorXf::Zero(n), Eigen::VectorXf::Zero(n), Eigen::VectorXf::Zero(n)};
    for (size_t vertexIndex = 0; vertexIndex < vertices.size(); ++vertexIndex) {
        const int j = static_cast<int>(vertexIndex);
        float diagonal;
        if (verticesWeights[vertexIndex] > 0) {
            diagonal = 1.0f;
            const cv::Point3f d = targetVertices[vertexIndex] - vertices[vertexIndex];
            rhs[0][j] = d.x;
            rhs[1][j] = d.y;
            rhs[2][j] = d.z;
        } else {
            // A free vertex with no neighbours gets diagonal 1 and a zero right-hand side, so its
            // row stays nonsingular and it is not displaced.
            diagonal = lists[vertexIndex].empty() ? 1.0f : freeWeight;
        }
        for (size_t neighborIndex : lists[vertexIndex]) {
            CHECK(vertexIndex != neighborIndex);
            // The floor keeps the weight finite for coincident vertices. Example: with smoothness
            // 1 and an edge of 0.002 floored at 0.005, w = 1 / 0.000025 = 40000.
            const float m = std::max(pointDistance(vertices[vertexIndex], vertices[neighborIndex]), minEdgeLength);
            const float w = smoothness / (m * m);
            const int q = static_cast<int>(neighborIndex);
            // Only entries below the diagonal are written; each neighbour's weight still goes onto
            // the diagonal.
            if (q > j) A.coeffRef(q, j) -= w;
            diagonal += w;
        }
        A.coeffRef(j, j) += diagonal;
    }
    A.makeCompressed();
    // An empty vertex set returns here, before the factorisation, which would otherwise get a 0x0
    // matrix.
    if (n == 0) return;
    SparseLdlt solver;
    solver.compute(A);
    Eigen::VectorXf d[3];
    for (int c = 0; c < 3; ++c) d[c] = solver.solve(rhs[c]);
    for (int j = 0; j < n; ++j) {
        // Constrained vertices are set exactly on their targets rather than taking the solved,
        // smoothed value.
        if (verticesWeights[j] > 0) vertices[j] = targetVertices[j];
        else vertices[j] += cv::Point3f(d[0][j], d[1][j], d[2][j]);
    }
}

void transferTransform_hair(const std::vector<cv::Point3f>& initialVertices,
                            const std::vector<std::vector<size_t>>& faces,
                            const std::vector<cv::Point3f>& transformedVertices, std::vector<cv::Point3f>& hairVertices,
                            float offset) {
    CHECK(transformedVertices.size() == initialVertices.size());
    std::vector<cv::Point3f> initialNormals, transformedNormals;
    vantor::computeVerticesNormals(initialVertices, faces, initialNormals);
    vantor::computeVerticesNormals(transformedVertices, faces, transformedNormals);
    for (cv::Point3f& h : hairVertices) {
        cv::Matx33f A = cv::Matx33f::zeros();
        cv::Vec3f b(0, 0, 0);
        for (size_t i = 0; i < initialVertices.size(); ++i) {
            const cv::Point3f& m = initialNormals[i];
            const cv::Point3f& n = transformedNormals[i];
            // e is the target value of n · x: the old signed distance from vertex i's tangent
            // plane, plus offset, plus the new plane's offset n · v'. Minimising the weighted sum
            // of (n · x - e)^2 gives the normal equations built below.
            const float e = offset + m.dot(h - initialVertices[i]) + n.dot(transformedVertices[i]);
            // A NaN normal or position makes e NaN, and that vertex is skipped instead of spoiling
            // the sums.
            if (std::isnan(e)) continue;
            const cv::Point3f diff = h - initialVertices[i];
            const double distance = std::sqrt(static_cast<double>(diff.x) * diff.x +
                                              static_cast<double>(diff.y) * diff.y +
                                              static_cast<double>(diff.z) * diff.z);
            float weight;
            // Close vertices get a fixed large weight instead of 1/d^3, which would overflow as d
            // approaches zero. Example: d = 0.1 gives weight 1000.
            if (distance < 0.001) {
                weight = 999999808.0f;
            } else {
                const float d = static_cast<float>(distance);
                weight = 1.0f / (d * d * d);
            }
            const cv::Vec3f nv(n.x, n.y, n.z);
            A += weight * (nv * nv.t());
            b += weight * e * nv;
        }
        cv::Vec3f x;
        // A is singular when the contributing normals span fewer than three directions; that case
        // is fatal.
        if (!cv::solve(A, b, x, cv::DECOMP_LU)) LOG(FATAL) << "Check failed: cv::solve(A, b, x) ";
        h = cv::Point3f(x[0], x[1], x[2]);
    }
}

void transformPcaModelToTarget(const std::vector<cv::Point3f>& targetVertices,
                               const std::vector<std::vector<size_t>>& targetFaces,
                               const std::vector<cv::Point3f>& meanVertices,
                               const std::vector<std::vector<cv::Point3f>>& pcaComponents,
                               std::vector<cv::Point3f>& fittedVertices, double scale, PoseRT pose) {
    ClosestPointFinderParams params;
    params.mode = 1;
    params.maxDistance = std::numeric_limits<float>::max();
    params.maxCount = 100000;
    params.flag = true;
    ClosestPointFinder finder(targetVertices, targetFaces, params);
    finder.initFast();
    // Asks glibc to return freed heap memory to the system after the finder's setup.
    malloc_trim(0);

    const size_t componentsCount = pcaComponents.size();
    const int K = static_cast<int>(componentsCount);
    std::vector<float> coefficients(componentsCount, 0.0f);
    std::vector<cv::Point3f> shape = meanVertices;
    // The scale and pose taken by value are the starting placement and are overwritten by each
    // iteration's refit.
    project3dPoints(shape, static_cast<float>(scale), pose, fittedVertices);

    for (int iteration = 0; iteration < 100; ++iteration) {
        LOG(INFO) << iteration;
        std::vector<size_t> indices;
        std::vector<cv::Point3f> modelPoints, closest;
        for (size_t k = 0; k < fittedVertices.size(); ++k) {
            const cv::Point3f q = finder.getClosestPoint(fittedVertices[k], nullptr);
            if (hasNan(q)) continue;
            const cv::Point3f diff = fittedVertices[k] - q;
            const double distance = std::sqrt(static_cast<double>(diff.x) * diff.x +
                                              static_cast<double>(diff.y) * diff.y +
                                              static_cast<double>(diff.z) * diff.z);
            // The negated test also rejects NaN distances; only pairs closer than 0.05 enter the
            // fit.
            if (!(distance < 0.05)) continue;
            indices.push_back(k);
            modelPoints.push_back(shape[k]);
            closest.push_back(q);
        }
        if (indices.size() <= 99) LOG(FATAL) << "Matched " << indices.size() << " vertices!";

        // The similarity is refitted from the unplaced model shape to the matched target points on
        // every round.
        computePoseAndScale(modelPoints, closest, scale, pose);
        std::vector<cv::Point3f> local;
        // Brings the matched target points back into the model frame; the division by scale
        // follows in the residual below.
        project3dPoints(closest, pose.inv(), local);

        // A = 11 I + sum C^T C and b = 10 c_prev + sum C^T r minimise |c|^2 + 10 |c - c_prev|^2 +
        // sum |C c - r|^2, damping each step toward the previous coefficients.
        cv::Mat A = cv::Mat::eye(K, K, CV_64F) * 11.0;
        cv::Mat b(K, 1, CV_64F);
        for (int j = 0; j < K; ++j) b.at<double>(j) = 10.0 * coefficients[j];
        // Each matched point adds K^2 products, so a round costs about matches × K^2.
        for (size_t n = 0; n < indices.size(); ++n) {
            const size_t k = indices[n];
            const cv::Point3f r = local[n] * static_cast<float>(1.0 / scale) - meanVertices[k];
            for (int j = 0; j < K; ++j) {
                const cv::Point3f& cj = pcaComponents[j][k];
                b.at<double>(j) += static_cast<double>(cj.x) * r.x + static_cast<double>(cj.y) * r.y +
                                   static_cast<double>(cj.z) * r.z;
                for (int l = 0; l < K; ++l) {
                    const cv::Point3f& cl = pcaComponents[l][k];
                    A.at<double>(j, l) += static_cast<double>(cj.x) * cl.x + static_cast<double>(cj.y) * cl.y +
                                          static_cast<double>(cj.z) * cl.z;
                }
            }
        }
        cv::Mat solution;
        const bool solveStatus = cv::solve(A, b, solution, cv::DECOMP_LU);
        if (!solveStatus) LOG(FATAL) << "Check failed: solveStatus ";
        for (int j = 0; j < K; ++j) coefficients[j] = static_cast<float>(solution.at<double>(j));
        // The shape is rebuilt from the mean each round, so the coefficients are absolute values
        // rather than increments.
        shape = meanVertices;
        for (size_t v = 0; v < shape.size(); ++v)
            for (int j = 0; j < K; ++j) shape[v] += coefficients[j] * pcaComponents[j][v];
        project3dPoints(shape, static_cast<float>(scale), pose, fittedVertices);
    }
}
