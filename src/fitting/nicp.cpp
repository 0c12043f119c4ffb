/*
 * Deforms a template mesh onto a target mesh by non-rigid ICP. There are two solvers, and both use
 * the matching body and helpers here. The fast solver's unknowns are per-vertex displacements from
 * the rest template. The dense solver's unknowns are one 3 by 4 affine block per point, where the
 * points are the template vertices followed by the landmarks' template positions. Each iteration
 * fills a sparse symmetric system from smoothness, landmark and closest-point terms, solves it,
 * moves the points, and lowers stiffness and match distance. NicpMatchingBody then re-matches the
 * moved points, and its per-point matches and weights feed the next fill.
 */
#include "fitting/nicp.h"

#include <Eigen/SparseCore>

#include <algorithm>
#include <cmath>

#include "core/check.h"
#include "core/cv_parallel.h"
#include "fitting/closest_point_finder.h"
#include "fitting/similarity_alignment.h"
#include "fitting/sparse_ldlt.h"
#include "fitting/vertex_neighborhoods.h"
#include "mesh/mesh_measures.h"

namespace {

// A landmark acts on every template vertex strictly closer than this to its template position.
// Only the fast solver reads it, through landmarkLists.
const float kLandmarkRadius = 0.01f;

// Squares a length but floors it at 1e-8, so a weight of stiffness over clampSq is at most 1e8
// times the stiffness. For example, r 0.002 gives 4e-6, while r 0 or a negative r gives 1e-8.
float clampSq(float r) { return r > 0.0001f ? r * r : 0.0001f * 0.0001f; }

bool hasNaN(const cv::Point3f& p) { return std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z); }

// Unit normal of every target face; degenerate faces are reported and kept (NaN).
std::vector<cv::Point3f> unitFaceNormals(const std::vector<cv::Point3f>& vertices,
                                         const std::vector<std::vector<size_t>>& faces) {
    std::vector<cv::Point3f> normals(faces.size());
    for (size_t f = 0; f < faces.size(); ++f) {
        const cv::Point3f n = vantor::computeFaceNormal(vertices, faces[f]);
        const double length = std::sqrt(static_cast<double>(n.x) * n.x + static_cast<double>(n.y) * n.y +
                                        static_cast<double>(n.z) * n.z);
        // For a degenerate face the length is 0 and inverse is infinite, so every component
        // becomes NaN. The matching step later reads the NaN cosine as "no match".
        const double inverse = 1.0 / length;
        normals[f] = cv::Point3f(static_cast<float>(n.x * inverse), static_cast<float>(n.y * inverse),
                                 static_cast<float>(n.z * inverse));
        if (hasNaN(normals[f])) {
            LOG(WARNING) << "[" << normals[f].x << ", " << normals[f].y << ", " << normals[f].z << "]";
        }
    }
    return normals;
}

// Per template vertex, the landmark pairs whose template position lies within the
// landmark radius, ascending.
std::vector<std::vector<size_t>> landmarkLists(const std::vector<cv::Point3f>& templateVertices,
                                               const std::vector<std::pair<cv::Point3f, cv::Point3f>>& landmarks) {
    // Lists are filled landmark by landmark, so each list is in ascending landmark order. The cost
    // is landmarks times vertices, and a vertex near no landmark keeps an empty list.
    std::vector<std::vector<size_t>> lists(templateVertices.size());
    for (size_t l = 0; l < landmarks.size(); ++l) {
        for (size_t j = 0; j < templateVertices.size(); ++j) {
            if (pointDistance(templateVertices[j], landmarks[l].first) < kLandmarkRadius) lists[j].push_back(l);
        }
    }
    return lists;
}

}  // namespace

// Writes only index i of matches and matchesWeights, so parallel ranges never touch the same
// entries. The threshold and match weight are read through pointers at call time. Worked weight:
// cosine 0.8, matchWeight 10000, d 0.01, threshold 0.04 and preset 1 give 0.8 * 10000 * 0.75 =
// 6000.
void NicpMatchingBody::operator()(const cv::Range& range) const {
    const float threshold = *distanceThreshold;
    for (int i = range.start; i < range.end; ++i) {
        const float preset = (*templateVerticesPresetMatchesWeights)[i];
        // A NaN preset is not <= 0, so that vertex is matched; its weight then comes out NaN and
        // fails the check below.
        if (preset <= 0) continue;
        const cv::Point3f& x = (*transformedVertices)[i];
        size_t face = 0;
        // face receives the index of the target face that holds the closest point. That face's
        // normal decides the orientation test.
        const cv::Point3f closest = targetFinder->getClosestPoint(x, &face);
        const float d = pointDistance(closest, x);
        // The closest point is stored even when the weight stays 0. Both solvers ignore any match
        // whose weight is not positive.
        float weight = 0.0f;
        if (d < threshold) {
            const float cosine = (*targetFaceNormals)[face].dot((*templateNormals)[i]);
            // A NaN cosine comes from a degenerate target face, and a non-positive cosine means
            // the surfaces face apart. Both cases leave the weight at 0.
            if (!std::isnan(cosine) && cosine > 0) {
                weight = cosine * *matchWeight * (1 - d / threshold) * preset;
                // note: a distance a hair below the threshold can round the fall-off to 0;
                // that is a zero weight, not a failure.
                if (weight != 0.0f) CHECK(weight > 0.0f);
            }
        }
        (*matches)[i] = closest;
        (*matchesWeights)[i] = weight;
    }
}

void transformTemplateToTargetFast(const std::vector<cv::Point3f>& templateVertices,
                                   const std::vector<float>& templateVerticesPresetMatchesWeights,
                                   const std::vector<std::vector<size_t>>& templateFaces,
                                   const std::vector<std::pair<cv::Point3f, cv::Point3f>>& landmarks,
                                   const std::vector<cv::Point3f>& targetVertices,
                                   const std::vector<std::vector<size_t>>& targetFaces,
                                   std::vector<cv::Point3f>& transformedVertices, size_t iterationsCount,
                                   float initialDistance, bool verbose) {
    const size_t verticesCount = templateVertices.size();
    CHECK_EQ(templateVerticesPresetMatchesWeights.size(), verticesCount);
    const std::vector<float>& presets = templateVerticesPresetMatchesWeights;

    // Schedule.
    const float e = 1.0f / static_cast<float>(iterationsCount);
    // The factors are set so that iterationsCount multiplications take stiffness from 10 to 0.0005
    // and the threshold from initialDistance to 0.005. Example with iterationsCount 2 and
    // initialDistance 0.05: the factors are about 0.00707 and 0.316. The solves then use stiffness
    // 10, 0.0707 and 0.0005, and the two matchings use thresholds 0.0158 and 0.005. With
    // iterationsCount 0 the exponent is infinite, but the loop returns before either factor is
    // read.
    const float distanceFactor =
        static_cast<float>(std::pow(static_cast<double>(0.005f / initialDistance), static_cast<double>(e)));
    const float stiffnessFactor =
        static_cast<float>(std::pow(static_cast<double>(0.0005f / 10.0f), static_cast<double>(e)));

    // Working state.
    std::vector<std::vector<size_t>> neighborhoods;
    // Each vertex's diagonal sums mu over its own list, while the off-diagonal is written only
    // from the smaller index. The matrix is therefore a weighted graph Laplacian only when the
    // lists are mutual.
    computeVerticesNeighborhoods(templateVertices, templateFaces, neighborhoods, 0.001f);
    const std::vector<std::vector<size_t>> landmarksOfVertex = landmarkLists(templateVertices, landmarks);
    const ClosestPointFinder targetFinder(targetVertices, targetFaces);
    transformedVertices = templateVertices;
    std::vector<cv::Point3f> templateNormals;
    // These are normals of the rest template, and they are never updated while the vertices move.
    vantor::computeVerticesNormals(templateVertices, templateFaces, templateNormals);
    const std::vector<cv::Point3f> targetFaceNormals = unitFaceNormals(targetVertices, targetFaces);

    // Every weight starts at 0, so the first solve has only landmark and smoothness terms.
    std::vector<cv::Point3f> matches(verticesCount, cv::Point3f(0, 0, 0));
    std::vector<float> matchesWeights(verticesCount, 0.0f);
    float stiffness = 10.0f;
    float distanceThreshold = initialDistance;
    const float matchWeight = 10000.0f;
    size_t k = 0;

    const int n = static_cast<int>(verticesCount);
    Eigen::VectorXi reserve(n);
    // Column i receives its diagonal plus at most one lower entry per neighbour, so this is an
    // upper bound on its entries.
    for (int i = 0; i < n; ++i) reserve[i] = static_cast<int>(neighborhoods[i].size()) + 1;
    SparseLdlt solver;
    bool analysed = false;
    for (;;) {
        if (verbose) LOG(INFO) << "Filling system...";
        // note: only the lower triangle is stored; the solver reads nothing else, and the
        // pattern is the same in every iteration, so its analysis is done once.
        SparseMatrixF A(n, n);
        A.reserve(reserve);
        std::vector<Eigen::VectorXf> b(3, Eigen::VectorXf::Zero(n));
        // Fills row i of the normal equations for d_i = x_i - v_i. The terms are w |v_i + d_i -
        // match_i|^2, lambda |d_i - (landmark target - landmark template)|^2 and mu |d_i - d_j|^2.
        // One matrix serves all three coordinates.
        for (int i = 0; i < n; ++i) {
            const size_t vertexIndex = static_cast<size_t>(i);
            const cv::Point3f& v = templateVertices[vertexIndex];
            float a = 0.0f;
            cv::Point3f r(0, 0, 0);
            const float w = matchesWeights[vertexIndex];
            if (w > 0) {
                a = w;
                r = w * (matches[vertexIndex] - v);
            }
            for (size_t l : landmarksOfVertex[vertexIndex]) {
                const float dist = pointDistance(v, landmarks[l].first);
                // Example: stiffness 10 at distance 0.005 gives 50 / 2.5e-5 = 2e6, far above a
                // match weight, which is at most 10000. This is why landmarks dominate near their
                // positions.
                const float lambda = (stiffness * 5) / clampSq(dist);
                a += lambda;
                r += lambda * (landmarks[l].second - landmarks[l].first);
            }
            for (size_t neighborIndex : neighborhoods[vertexIndex]) {
                CHECK(vertexIndex != neighborIndex);
                // Uses rest-template lengths, so the weights do not depend on the current shape.
                // For example, stiffness 10 over an edge of 0.002 gives 2.5e6.
                float mu = stiffness / clampSq(pointDistance(v, templateVertices[neighborIndex]));
                if (presets[vertexIndex] <= 0 || presets[neighborIndex] <= 0) mu *= 30;
                a += mu;
                // The neighbour's own loop adds mu to its diagonal, and this cross entry is
                // written only once.
                if (neighborIndex > vertexIndex) A.coeffRef(static_cast<int>(neighborIndex), i) -= mu;
            }
            A.coeffRef(i, i) += a;
            b[0][i] = r.x;
            b[1][i] = r.y;
            b[2][i] = r.z;
        }
        A.makeCompressed();

        if (verbose) LOG(INFO) << "Solving...";
        if (!analysed) {
            solver.analyzePattern(A);
            analysed = true;
        }
        solver.factorize(A);
        if (verbose) LOG(INFO) << "done.";
        // One factorisation serves the three right-hand sides, one per coordinate.
        const std::vector<Eigen::VectorXf> d = solver.solve(b);
        // Displacements are measured from the rest template and are not accumulated, so each solve
        // replaces the previous shape.
        for (int i = 0; i < n; ++i) transformedVertices[i] = templateVertices[i] + cv::Point3f(d[0][i], d[1][i], d[2][i]);

        stiffness *= stiffnessFactor;
        distanceThreshold *= distanceFactor;
        ++k;
        // Returns after the (iterationsCount + 1)th solve, which means the final matching is
        // always followed by a solve at the final stiffness.
        if (k > iterationsCount) return;

        if (verbose) LOG(INFO) << "Matching...";
        // Reads distanceThreshold through its pointer, so this matching uses the value just scaled
        // above.
        vantor::cvParallelFor(cv::Range(0, n),
                          NicpMatchingBody(&matches, &matchesWeights, &presets, &transformedVertices, &targetFinder,
                                           &templateNormals, &targetFaceNormals, &distanceThreshold, &matchWeight));
    }
}

// Example: with a single matrix whose values for vertex 0 are 0, 0, 0, 0.1, that vertex moves by
// 0.1 in x and not at all in y or z. The raw buffer is read directly, which is why type and
// continuity are checked.
void applyTransforms(const std::vector<cv::Point3f>& vertices, const std::vector<cv::Mat>& transforms,
                     std::vector<cv::Point3f>& transformedVertices) {
    CHECK_LE(transforms.size(), 3u);
    for (const cv::Mat& t : transforms) {
        CHECK(t.type() == CV_32FC1 && t.isContinuous());
        CHECK_GE(t.total(), 4 * vertices.size());
    }
    transformedVertices.resize(vertices.size());
    for (size_t k = 0; k < vertices.size(); ++k) {
        const cv::Point3f& p = vertices[k];
        float d[3] = {0, 0, 0};
        for (size_t c = 0; c < transforms.size(); ++c) {
            const float* T = transforms[c].ptr<float>() + 4 * k;
            d[c] = T[0] * p.x + T[1] * p.y + T[2] * p.z + T[3];
        }
        transformedVertices[k] = p + cv::Point3f(d[0], d[1], d[2]);
    }
}

void transformTemplateToTarget(const std::vector<cv::Point3f>& templateVertices,
                               const std::vector<float>& templateVerticesPresetMatchesWeights,
                               const std::vector<std::vector<size_t>>& templateFaces,
                               const std::vector<std::pair<cv::Point3f, cv::Point3f>>& landmarks,
                               const std::vector<cv::Point3f>& targetVertices,
                               const std::vector<std::vector<size_t>>& targetFaces,
                               std::vector<cv::Point3f>& transformedVertices, bool verbose) {
    // Working points: the template vertices, then the landmarks' template positions.
    const size_t n = templateVertices.size();
    // Landmark template positions become extra points with their own blocks. They influence
    // template vertices only through the neighbourhood links computed on W.
    std::vector<cv::Point3f> W = templateVertices;
    for (const auto& pair : landmarks) W.push_back(pair.first);
    const size_t m = W.size();
    std::vector<std::vector<size_t>> neighborhoods;
    computeVerticesNeighborhoods(W, templateFaces, neighborhoods, 0.005f);
    for (size_t j = n; j < m; ++j) {
        // A landmark point with no neighbours drives no template vertex, so its position is
        // logged.
        if (neighborhoods[j].empty()) LOG(WARNING) << "[" << W[j].x << ", " << W[j].y << ", " << W[j].z << "]";
    }
    CHECK_EQ(templateVerticesPresetMatchesWeights.size(), templateVertices.size());
    const std::vector<float>& presets = templateVerticesPresetMatchesWeights;

    // Landmark points are matched once and for all.
    std::vector<cv::Point3f> matches(m, cv::Point3f(0, 0, 0));
    std::vector<float> matchesWeights(m, 0.0f);
    for (size_t l = 0; l < landmarks.size(); ++l) {
        matches[n + l] = landmarks[l].second;
        // Weight 1e10 holds these points on their targets. Matching covers only indices below n,
        // so these entries never change.
        matchesWeights[n + l] = 1e10f;
    }

    // Initial similarity X0 = [sR - I | t] and the rotated template normals.
    double scale = 1.0;
    PoseRT pose;
    if (!landmarks.empty()) {
        std::vector<cv::Point3f> from, to;
        for (const auto& pair : landmarks) {
            from.push_back(pair.first);
            to.push_back(pair.second);
        }
        // Computes the similarity from landmark template positions to landmark targets. Without
        // landmarks, scale stays 1 and the pose stays as PoseRT's default.
        computePoseAndScale(from, to, scale, pose);
        LOG(INFO) << scale << " " << 1.0 / scale << " " << pose;
    }
    const cv::Matx33d R(pose.getRotationMatrix(CV_64F));
    const cv::Mat tvec = pose.getTvec();
    double X0[3][4];
    for (int c = 0; c < 3; ++c) {
        // X0 maps p to the displacement s R p + t - p, hence the subtracted identity. For example,
        // s 1 with R the identity leaves a zero linear part and the translation t.
        for (int a = 0; a < 3; ++a) X0[c][a] = scale * R(c, a) - (a == c ? 1.0 : 0.0);
        X0[c][3] = tvec.at<double>(c);
    }
    std::vector<cv::Point3f> templateNormals;
    vantor::computeVerticesNormals(templateVertices, templateFaces, templateNormals);
    for (cv::Point3f& normal : templateNormals) {
        const cv::Vec3d rotated = R * cv::Vec3d(normal.x, normal.y, normal.z);
        normal = cv::Point3f(static_cast<float>(rotated[0]), static_cast<float>(rotated[1]),
                             static_cast<float>(rotated[2]));
    }
    const std::vector<cv::Point3f> targetFaceNormals = unitFaceNormals(targetVertices, targetFaces);
    const ClosestPointFinder targetFinder(targetVertices, targetFaces);

    // Pulls each block's linear 3 by 3 part towards X0 but leaves the translation column
    // unweighted. The coefficient only ever doubles, and a doubled value stays for all later
    // iterations.
    float regularizationCoeff = 10000.0f;
    float stiffness = 10.0f;
    float distanceThreshold = 0.1f;
    const float matchWeight = 10000.0f;
    std::vector<cv::Point3f> x = W;
    const int unknowns = static_cast<int>(4 * m);
    Eigen::VectorXi reserve(unknowns);
    for (size_t i = 0; i < m; ++i) {
        // Each of a point's four columns holds its own diagonal block plus one 4 by 4 block per
        // neighbour, which bounds its lower-triangle entries.
        for (int a = 0; a < 4; ++a) reserve[static_cast<int>(4 * i) + a] = static_cast<int>(4 * neighborhoods[i].size()) + 4;
    }
    const auto homogeneous = [](const cv::Point3f& p) { return cv::Vec4f(p.x, p.y, p.z, 1.0f); };
    const int kMaxRetries = 30;

    for (size_t k = 0;;) {
        SparseMatrixF A;
        Eigen::VectorXf b[3];
        Eigen::VectorXf solutions[3];
        // Each iteration gets a fresh solver, and analyzePattern runs on every retry because A is
        // rebuilt each time.
        SparseLdlt solver;
        for (int retry = 0;; ++retry) {
            if (verbose) LOG(INFO) << "Filling system...";
            // Unknown 4i + a is entry a of point i's affine row. The three coordinates share A and
            // differ only in b[c].
            A = SparseMatrixF(unknowns, unknowns);
            A.reserve(reserve);
            for (int c = 0; c < 3; ++c) b[c] = Eigen::VectorXf::Zero(unknowns);
            for (size_t i = 0; i < m; ++i) {
                const int base = static_cast<int>(4 * i);
                const cv::Vec4f pi = homogeneous(W[i]);
                cv::Matx44f block = cv::Matx44f::zeros();
                for (int a = 0; a < 3; ++a) {
                    block(a, a) = regularizationCoeff;
                    for (int c = 0; c < 3; ++c) b[c][base + a] = regularizationCoeff * static_cast<float>(X0[c][a]);
                }
                for (size_t j : neighborhoods[i]) {
                    const size_t vertexIndex = i, neighborIndex = j;
                    CHECK(vertexIndex != neighborIndex);
                    float r = pointDistance(W[i], W[j]);
                    // From the second fill on, the shorter of the rest and current lengths is
                    // used, so a compressed edge gets stiffer. Because the min is symmetric, mu
                    // stays the same from both ends of the link.
                    if (k > 0) r = std::min(r, pointDistance(x[i], x[j]));
                    float mu = stiffness / clampSq(r);
                    // Presets exist only for template points, hence the index guards. A link to an
                    // unmatched vertex is 30 times stiffer, and this wins over the factor of 5 for
                    // links that touch a landmark point.
                    const bool fixedLink = (i < n && presets[i] <= 0) || (j < n && presets[j] <= 0);
                    if (fixedLink) {
                        mu *= 30;
                    } else if (i >= n || j >= n) {
                        mu *= 5;
                    }
                    // Implements the term mu |X_i p_i - X_j p_j|^2. Each point adds mu p p^T to
                    // its own diagonal block, and the cross block is written once from the smaller
                    // index.
                    block += mu * (pi * pi.t());
                    if (j > i) {
                        // Block (j, i) of the lower triangle: -mu p_j p_i^T.
                        const cv::Vec4f pj = homogeneous(W[j]);
                        for (int col = 0; col < 4; ++col) {
                            for (int row = 0; row < 4; ++row) {
                                A.coeffRef(static_cast<int>(4 * j) + row, base + col) -= mu * pj[row] * pi[col];
                            }
                        }
                    }
                }
                const float w = matchesWeights[i];
                // Adds the data term w |X_i p_i - (match - W_i)|^2. At the first fill only
                // landmark points carry weight.
                if (w > 0) {
                    block += w * (pi * pi.t());
                    const cv::Point3f delta = matches[i] - W[i];
                    for (int a = 0; a < 4; ++a) {
                        b[0][base + a] += w * pi[a] * delta.x;
                        b[1][base + a] += w * pi[a] * delta.y;
                        b[2][base + a] += w * pi[a] * delta.z;
                    }
                }
                for (int col = 0; col < 4; ++col) {
                    for (int row = col; row < 4; ++row) A.coeffRef(base + row, base + col) += block(row, col);
                }
            }
            A.makeCompressed();
            if (verbose) LOG(INFO) << "Solving...";
            solver.analyzePattern(A);
            // A refused solution (a singular system whose pivots are roundings) is
            // retried as a failed factorisation is.
            bool solved = solver.tryFactorize(A);
            for (int c = 0; solved && c < 3; ++c) solved = solver.trySolve(b[c], solutions[c]);
            if (solved) break;
            LOG(WARNING) << "Wrong matrix with regularizationCoeff: " << regularizationCoeff << " on iteration #" << k;
            if (retry >= kMaxRetries) {  // fails a check
                solver.factorize(A);
                for (int c = 0; c < 3; ++c) solver.solve(b[c]);
            }
            // Each retry puts more weight on the diagonal of the linear parts. By the check above,
            // 30 doublings happen before the unguarded factorize.
            regularizationCoeff *= 2;
        }
        if (verbose) LOG(INFO) << "done.";
        std::vector<cv::Mat> transforms(3);
        for (int c = 0; c < 3; ++c) {
            transforms[c] = cv::Mat(1, unknowns, CV_32FC1);
            std::copy(solutions[c].data(), solutions[c].data() + unknowns, transforms[c].ptr<float>());
        }
        // Each point's block is evaluated at its rest position W, not at its current position x.
        applyTransforms(W, transforms, x);

        ++k;
        // 0.78068215^40 is about 5e-5, so the 41 solves run stiffness from 10 down to 0.0005.
        stiffness *= 0.78068215f;
        if (k == 41) break;

        // Serial matching of the template points with the rotated normals.
        NicpMatchingBody(&matches, &matchesWeights, &presets, &x, &targetFinder, &templateNormals, &targetFaceNormals,
                         &distanceThreshold, &matchWeight)(cv::Range(0, static_cast<int>(n)));
        // 0.9260624^39 is about 0.05, so the 40 matchings use thresholds from 0.1 down to 0.005.
        // Each threshold is scaled after it is used.
        distanceThreshold *= 0.9260624f;
    }
    // Drops the landmark points, leaving the n template vertices as the output.
    x.resize(n);
    transformedVertices.swap(x);
}
