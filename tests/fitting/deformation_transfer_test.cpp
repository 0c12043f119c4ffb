/*
 * Tests deformation transfer: vertices equal to an initial point land exactly on its transformed
 * point, and every other vertex is displaced by solving a linear system built over vertex
 * neighbourhoods. referenceTransfer writes that system out densely and solves it by Gauss-Jordan
 * elimination. transferTransform must agree with it for three parameter sets. transferTransform2,
 * which takes the initial points as a mesh, is checked on a uniform translation, on a finer sphere
 * following a coarse sphere fitted to an ellipsoid, and on empty input, unlinked vertices and size
 * checks.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

#include "fitting/closest_point_finder.h"
#include "fitting/deformation_transfer.h"
#include "fitting/similarity_alignment.h"
#include "fitting/vertex_neighborhoods.h"
#include "fitting_fixtures.h"
#include "test_support.h"

namespace {

const cv::Point3f kAxes(0.12f, 0.09f, 0.105f);

// The transfer written out directly: linear scan for the known vertices, dense rows
// scanned in full, dense double-precision solve. The module's version must agree.
void referenceTransfer(const std::vector<cv::Point3f>& initial, const std::vector<cv::Point3f>& transformed,
                       std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                       float smoothness, float threshold, float minEdgeLength, float resultSmoothing, float damping) {
    // N[k] lists vertex k's neighbours, built with the threshold passed in.
    std::vector<std::vector<size_t>> N;
    computeVerticesNeighborhoods(vertices, faces, N, threshold);
    const size_t count = vertices.size();
    std::vector<int> known(count, -1), freeIndex(count, -1);
    int freeCount = 0;
    // A vertex is known only if it equals an initial point exactly, and the first match wins. Free
    // vertices are numbered 0, 1, ... in vertex order and become the unknowns.
    for (size_t i = 0; i < count; ++i) {
        for (size_t j = 0; j < initial.size(); ++j) {
            if (vertices[i] == initial[j]) {
                known[i] = static_cast<int>(j);
                break;
            }
        }
        if (known[i] < 0) freeIndex[i] = freeCount++;
    }
    cv::Mat A = cv::Mat::zeros(freeCount, freeCount, CV_64F), B = cv::Mat::zeros(freeCount, 3, CV_64F);
    const std::vector<cv::Point3f>& p = vertices;
    for (size_t k = 0; k < count; ++k) {
        if (known[k] >= 0) continue;
        // Vertex k's row is split into two coefficient vectors over all vertices: g from the
        // neighbourhood terms, and h from damping on the diagonal plus the smoothness edge
        // weights.
        std::vector<double> g(count, 0.0), h(count, 0.0);
        g[k] = 1;
        h[k] = damping;
        for (size_t b : N[k]) {
            // For each neighbour b, g adds 1/|N[b]|^2 to each of b's neighbours and subtracts
            // 1/|N[b]| + 1/|N[k]| at b. With |N[b]| = 2 and |N[k]| = 4 that is +0.25 per neighbour
            // of b and -0.75 at b.
            const double s = 1.0 / N[b].size();
            for (size_t q : N[b]) g[q] += s * s;
            g[b] -= s + 1.0 / N[k].size();
            if (smoothness > 0) {
                // The edge weight is smoothness / e^2, with e clamped to at least minEdgeLength so
                // coincident vertices give a finite weight.
                const double e = std::max(cv::norm(p[k] - p[b]), static_cast<double>(minEdgeLength));
                h[b] -= smoothness / (e * e);
                h[k] += smoothness / (e * e);
            }
        }
        const int row = freeIndex[k];
        for (size_t l = 0; l < count; ++l) {
            // The unknowns are displacements. A known vertex l adds c * (p - t) to the right-hand
            // side because its displacement t - p is fixed, and every vertex subtracts
            // resultSmoothing * g * p.
            const double c = g[l] + h[l];
            for (int axis = 0; axis < 3; ++axis) {
                const double pl = axis == 0 ? p[l].x : axis == 1 ? p[l].y : p[l].z;
                if (known[l] >= 0) {
                    const cv::Point3f& t = transformed[known[l]];
                    B.at<double>(row, axis) += c * (pl - (axis == 0 ? t.x : axis == 1 ? t.y : t.z));
                }
                B.at<double>(row, axis) -= resultSmoothing * g[l] * pl;
            }
            // Only free vertices have columns in A.
            if (known[l] < 0) A.at<double>(row, freeIndex[l]) = c;
        }
    }
    // Gaussian elimination with partial pivoting (small systems).
    cv::Mat D = B.clone();
    for (int c = 0; c < freeCount; ++c) {
        int pivot = c;
        for (int r = c + 1; r < freeCount; ++r) {
            if (std::fabs(A.at<double>(r, c)) > std::fabs(A.at<double>(pivot, c))) pivot = r;
        }
        // A pivot this close to zero means the system is singular; the ASSERT fails the test and
        // returns from this function.
        ASSERT_GT(std::fabs(A.at<double>(pivot, c)), 1e-300);
        if (pivot != c) {
            cv::Mat tmp = A.row(c).clone();
            A.row(pivot).copyTo(A.row(c));
            tmp.copyTo(A.row(pivot));
            tmp = D.row(c).clone();
            D.row(pivot).copyTo(D.row(c));
            tmp.copyTo(D.row(pivot));
        }
        for (int r = 0; r < freeCount; ++r) {
            if (r == c) continue;
            const double f = A.at<double>(r, c) / A.at<double>(c, c);
            if (f == 0) continue;
            A.row(r) -= f * A.row(c);
            D.row(r) -= f * D.row(c);
        }
    }
    for (int r = 0; r < freeCount; ++r) D.row(r) /= A.at<double>(r, r);
    for (size_t l = 0; l < count; ++l) {
        if (known[l] >= 0) {
            // Known vertices receive the transformed point itself, which lets the tests compare
            // them with exact equality.
            vertices[l] = transformed[known[l]];
        } else {
            const int r = freeIndex[l];
            vertices[l] += cv::Point3f(static_cast<float>(D.at<double>(r, 0)), static_cast<float>(D.at<double>(r, 1)),
                                       static_cast<float>(D.at<double>(r, 2)));
        }
    }
}

}  // namespace

TEST(DeformationTransfer, AgreesWithTheDirectFormulation) {
    // An icosphere whose every fourth vertex is known (moved onto the ellipsoid) plus a
    // loose duplicate of vertex 30 (a seam once the threshold links them), under every
    // term at once.
    fitting_test::TriangleMesh mesh = fitting_test::icosphere(2, 0.1f);
    // The appended copy coincides with vertex 30 but is in no face, so only the neighbourhood
    // threshold can link it.
    mesh.vertices.push_back(mesh.vertices[30]);
    std::vector<cv::Point3f> initial, transformed;
    // Indices 0, 4, 8, ... become known. Scaling the radius-0.1 sphere by 10 * kAxes puts them on
    // the ellipsoid with semi-axes kAxes.
    for (size_t i = 0; i < mesh.vertices.size(); i += 4) {
        initial.push_back(mesh.vertices[i]);
        const cv::Point3f& v = mesh.vertices[i];
        transformed.emplace_back(v.x * kAxes.x * 10, v.y * kAxes.y * 10, v.z * kAxes.z * 10);
    }
    struct Case {
        float smoothness, threshold, resultSmoothing, damping;
    };
    // The third case has threshold 0 and no smoothness, so only resultSmoothing and damping add to
    // the neighbourhood terms.
    for (const Case& c : {Case{0.001f, 0.001f, 0.0f, 0.0f}, Case{0.00001f, 0.001f, 1.0f, 0.001f},
                          Case{0.0f, 0.0f, 0.5f, 0.01f}}) {
        std::vector<cv::Point3f> expected = mesh.vertices, actual = mesh.vertices;
        referenceTransfer(initial, transformed, expected, mesh.faces, c.smoothness, c.threshold, 0.0001f,
                          c.resultSmoothing, c.damping);
        transferTransform(initial, transformed, actual, mesh.faces, false, c.smoothness, c.threshold, 0.0001f,
                          c.resultSmoothing, c.damping);
        for (size_t i = 0; i < actual.size(); ++i) {
            EXPECT_LT(cv::norm(actual[i] - expected[i]), 1e-4) << i << " smoothness " << c.smoothness;
        }
        // Known vertices land exactly.
        EXPECT_EQ(actual[0], transformed[0]);
        // Vertex 8 is the third known vertex, so it must equal transformed[2].
        EXPECT_EQ(actual[8], transformed[2]);
    }
}

TEST(DeformationTransfer, UniformTranslationMovesEverything) {
    const fitting_test::TriangleMesh coarse = fitting_test::icosphere(1, 0.1f);
    const fitting_test::TriangleMesh fine = fitting_test::uvSphere(12, 24, 0.1f);
    const cv::Point3f shift(0.01f, 0.02f, -0.03f);
    std::vector<cv::Point3f> moved = coarse.vertices;
    for (cv::Point3f& p : moved) p += shift;
    std::vector<cv::Point3f> vertices = fine.vertices;
    transferTransform2(coarse.vertices, coarse.faces, moved, vertices, fine.faces, true, 0.001f, 0.01f, 0.001f,
                       0.0001f, 0.0f, 0.0f, false);
    ASSERT_EQ(vertices.size(), fine.vertices.size());
    // A pure shift of the coarse mesh must reach every fine vertex to within 1e-5.
    for (size_t i = 0; i < vertices.size(); ++i) EXPECT_LT(cv::norm(vertices[i] - fine.vertices[i] - shift), 1e-5) << i;
}

TEST(DeformationTransfer, FinerMeshFollowsTheFittedCoarseMesh) {
    // The coarse sphere "fitted" onto the ellipsoid; a finer mesh of its own topology,
    // with none of the coarse vertices, follows it with the template fitting's settings.
    const fitting_test::TriangleMesh coarse = fitting_test::icosphere(2, 0.1f);
    std::vector<cv::Point3f> fitted;
    for (const cv::Point3f& v : coarse.vertices) fitted.emplace_back(v.x * kAxes.x * 10, v.y * kAxes.y * 10, v.z * kAxes.z * 10);
    const fitting_test::TriangleMesh fine = fitting_test::uvSphere(40, 80, 0.1f);
    for (bool projectInitial : {false, true}) {
        std::vector<cv::Point3f> vertices = fine.vertices;
        transferTransform2(coarse.vertices, coarse.faces, fitted, vertices, fine.faces, true, 0.001f, 0.01f, 0.001f,
                           0.0001f, 0.0f, 0.0f, projectInitial);
        double worst = 0, before = 0;
        for (size_t i = 0; i < vertices.size(); ++i) {
            worst = std::max(worst, fitting_test::ellipsoidDistance(vertices[i], kAxes));
            before = std::max(before, fitting_test::ellipsoidDistance(fine.vertices[i], kAxes));
        }
        // The untouched fine sphere is more than 15 mm off the ellipsoid, so the 1.5 mm bound
        // after transfer shows real motion; both projectInitial settings must meet it.
        EXPECT_GT(before, 0.015);
        EXPECT_LT(worst, 0.0015) << "projectInitialVertices " << projectInitial;
    }
}

TEST(DeformationTransfer, EdgeCases) {
    const fitting_test::TriangleMesh coarse = fitting_test::icosphere(1, 0.1f);
    std::vector<cv::Point3f> moved = coarse.vertices;
    for (cv::Point3f& p : moved) p *= 1.2f;

    // An empty mesh is left alone; an empty vertex array has no new points.
    std::vector<cv::Point3f> none;
    transferTransform2(coarse.vertices, coarse.faces, moved, none, {}, true, 0.001f, 0.01f, 0.001f, 0.0001f, 0, 0, false);
    EXPECT_TRUE(none.empty());
    // Verbose logging is switched on so the warning is printed and can be captured from stderr.
    vantor_test::VerboseLog verbose;
    const std::string log = vantor_test::captureStderr(
        [&] { transferTransform(coarse.vertices, moved, none, {}, true, 0.001f, 0.001f, 0.0001f, 0, 0); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "No new points!"));

    // A vertex at an initial point lands on its new position even without any link; a
    // far vertex without links follows its own mesh only.
    std::vector<cv::Point3f> vertices = {coarse.vertices[5], {5, 5, 5}, {5.1f, 5, 5}, {5, 5.1f, 5}};
    const std::vector<std::vector<size_t>> faces = {{1, 2, 3}};
    transferTransform2(coarse.vertices, coarse.faces, moved, vertices, faces, false, 0.001f, 0.01f, 0.001f, 0.0001f,
                       0, 0.01f, false);
    EXPECT_EQ(vertices[0], moved[5]);
    EXPECT_LT(cv::norm(vertices[1] - cv::Point3f(5, 5, 5)), 1e-4);

    // Both size checks print the two sizes, where 42 is the coarse icosphere's vertex count; the
    // two functions state the comparison in opposite order.
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { transferTransform2(coarse.vertices, coarse.faces, {}, vertices, faces, true, 0, 0.01f, 0, 0, 0, 0, false); },
        "initialVertices.size() == transformedVertices.size() (42 vs. 0)"));
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { transferTransform(coarse.vertices, {}, vertices, faces, true, 0, 0, 0, 0, 0); },
        "transformedVertices.size() == initialVertices.size() (0 vs. 42)"));
}
