#include "fitting/face_regularization.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "fitting/closest_point_finder.h"
#include "test_support.h"

namespace {

struct Grid {
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> faces;
};

// An n by n patch of the unit cylinder (angle 0..1 rad, height 0..1): a curved open
// surface whose border is held by the border weight.
Grid cylinderPatch(int n) {
    Grid grid;
    for (int r = 0; r <= n; ++r)
        for (int c = 0; c <= n; ++c) {
            const double angle = static_cast<double>(c) / n;
            grid.vertices.emplace_back(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)),
                                       static_cast<float>(r) / n);
        }
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            const size_t a = r * (n + 1) + c, b = a + 1, d = a + n + 1, e = d + 1;
            grid.faces.push_back({a, b, e});
            grid.faces.push_back({a, e, d});
        }
    return grid;
}

// The same patch with its interior vertices slid along the cylinder by up to a third
// of a cell, so the triangles are uneven but the vertices are on the cylinder.
std::vector<cv::Point3f> unevenPatch(int n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> shift(-0.33, 0.33);
    std::vector<cv::Point3f> vertices;
    for (int r = 0; r <= n; ++r)
        for (int c = 0; c <= n; ++c) {
            const bool interior = r > 0 && r < n && c > 0 && c < n;
            const double angle = (c + (interior ? shift(random) : 0.0)) / n;
            const double height = (r + (interior ? shift(random) : 0.0)) / n;
            vertices.emplace_back(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)),
                                  static_cast<float>(height));
        }
    return vertices;
}

// How far the mesh's uniform Laplacian coordinates are from the template's (sum of
// squared differences over the vertices).
double laplacianMismatch(const Grid& grid, const std::vector<cv::Point3f>& vertices,
                         const std::vector<cv::Point3f>& templateVertices) {
    std::vector<std::vector<size_t>> neighbours(vertices.size());
    for (const auto& f : grid.faces)
        for (int k = 0; k < 3; ++k) {
            const size_t a = f[k], b = f[(k + 1) % 3];
            if (std::find(neighbours[a].begin(), neighbours[a].end(), b) == neighbours[a].end()) {
                neighbours[a].push_back(b);
                neighbours[b].push_back(a);
            }
        }
    double total = 0;
    for (size_t l = 0; l < vertices.size(); ++l) {
        cv::Point3f d(0, 0, 0);
        for (size_t m : neighbours[l]) d += (vertices[m] - vertices[l]) - (templateVertices[m] - templateVertices[l]);
        total += d.dot(d);
    }
    return total;
}

}  // namespace

TEST(FaceRegularization, EvensTrianglesAndKeepsEveryVertexOnItsInputFaces) {
    const int n = 12;
    const Grid grid = cylinderPatch(n);
    const std::vector<cv::Point3f> input = unevenPatch(n, 7);
    std::vector<cv::Point3f> vertices = input;
    regularizeMeshFaces(grid.vertices, vertices, grid.faces, 20, 15, 10.0f, 1000.0f, 3);

    EXPECT_LT(laplacianMismatch(grid, vertices, grid.vertices), 0.2 * laplacianMismatch(grid, input, grid.vertices));
    // Every vertex lies on one of the faces that held it on input.
    double moved = 0;
    for (size_t l = 0; l < vertices.size(); ++l) {
        float nearest = std::numeric_limits<float>::max();
        for (const auto& f : grid.faces)
            if (std::find(f.begin(), f.end(), l) != f.end())
                nearest = std::min(nearest, computeNearestFacePoint(vertices[l], input, f, nullptr));
        EXPECT_LT(nearest, 1e-6f) << "vertex " << l;
        moved = std::max(moved, cv::norm(vertices[l] - input[l]));
    }
    EXPECT_GT(moved, 0.01);  // the relaxation did move vertices
}

TEST(FaceRegularization, FixedPointsAndNoOpIterations) {
    const Grid grid = cylinderPatch(6);
    const std::vector<cv::Point3f> uneven = unevenPatch(6, 3);
    struct Case {
        const char* name;
        std::vector<cv::Point3f> vertices;
        size_t outer, inner;
    };
    const std::vector<Case> cases = {
        {"no outer iteration", uneven, 0, 15},
        {"projections only", uneven, 5, 0},
        {"already the template's Laplacian", grid.vertices, 4, 6},
    };
    for (const Case& c : cases) {
        std::vector<cv::Point3f> vertices = c.vertices;
        regularizeMeshFaces(grid.vertices, vertices, grid.faces, c.outer, c.inner, 10.0f, 1000.0f, 3);
        for (size_t l = 0; l < vertices.size(); ++l)
            EXPECT_LT(cv::norm(vertices[l] - c.vertices[l]), 1e-5) << c.name << ", vertex " << l;
    }

    // A vertex that no face uses never moves, whatever its template position.
    Grid withLoose = grid;
    withLoose.vertices.emplace_back(5, 5, 5);
    std::vector<cv::Point3f> templateVertices = withLoose.vertices;
    templateVertices.back() = cv::Point3f(-3, 0, 0);
    std::vector<cv::Point3f> vertices = unevenPatch(6, 3);
    vertices.emplace_back(5, 5, 5);
    regularizeMeshFaces(templateVertices, vertices, withLoose.faces, 3, 5, 10.0f, 1000.0f, 3);
    EXPECT_EQ(vertices.back(), cv::Point3f(5, 5, 5));
}

TEST(FaceRegularization, SizeMismatchFails) {
    const Grid grid = cylinderPatch(2);
    std::vector<cv::Point3f> vertices(grid.vertices.begin(), grid.vertices.end() - 1);
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { regularizeMeshFaces(grid.vertices, vertices, grid.faces, 1, 1, 10.0f, 1000.0f, 3); },
        "Check failed: templateVertices.size() == vertices.size() (9 vs. 8)"));
}
