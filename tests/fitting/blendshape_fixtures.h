// Synthetic blendshape models for the blendshape creation and shape modification tests.
#pragma once

#include <Eigen/Dense>
#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

namespace blendshape_fixtures {

using Faces = std::vector<std::vector<size_t>>;
using Shapes = std::vector<std::vector<cv::Point3f>>;

// Builds a closed egg-shaped mesh: vertex 0 is the top pole, then rings of segments vertices each,
// then the bottom pole. That gives 2 + rings * segments vertices and 2 * rings * segments
// triangles; for example, rings 2 and segments 4 give 10 vertices and 16 faces.
inline void makeSphere(int rings, int segments, std::vector<cv::Point3f>& vertices, Faces& faces) {
    vertices.clear();
    faces.clear();
    vertices.emplace_back(0.f, 0.1f, 0.f);
    for (int r = 1; r <= rings; ++r) {
        // theta stops short of 0 and pi, so no ring falls on a pole; the two poles are the
        // separate first and last vertices.
        const double theta = CV_PI * r / (rings + 1);
        for (int s = 0; s < segments; ++s) {
            const double phi = 2 * CV_PI * s / segments;
            // An egg rather than a ball, so that no similarity maps it onto itself.
            vertices.emplace_back(static_cast<float>(0.08 * std::sin(theta) * std::cos(phi)),
                                  static_cast<float>(0.1 * std::cos(theta)),
                                  static_cast<float>(0.06 * std::sin(theta) * std::sin(phi)));
        }
    }
    vertices.emplace_back(0.f, -0.1f, 0.f);
    const size_t south = vertices.size() - 1;
    // Gives the index of segment s on ring r, where the modulo wraps s + 1 back to segment 0 and
    // closes the ring. With rings 2 and segments 4, at(2, 3) is 8 and at(2, 4) wraps to 5.
    auto at = [&](int r, int s) { return static_cast<size_t>(1 + (r - 1) * segments + (s % segments)); };
    for (int s = 0; s < segments; ++s) faces.push_back({0, at(1, s + 1), at(1, s)});
    for (int r = 1; r < rings; ++r) {
        for (int s = 0; s < segments; ++s) {
            faces.push_back({at(r, s), at(r, s + 1), at(r + 1, s)});
            faces.push_back({at(r, s + 1), at(r + 1, s + 1), at(r + 1, s)});
        }
    }
    // Closes the last ring onto the bottom pole, whose index was taken right after it was added.
    for (int s = 0; s < segments; ++s) faces.push_back({at(rings, s), at(rings, s + 1), south});
}

// Per face (E' G)^T with G the double-precision pseudo-inverse of the neutral edges.
inline Eigen::MatrixXd gradientsOf(const std::vector<cv::Point3f>& neutral, const std::vector<cv::Point3f>& target,
                            const Faces& faces) {
    Eigen::MatrixXd rhs(3 * faces.size(), 3);
    for (size_t f = 0; f < faces.size(); ++f) {
        auto edges = [&](const std::vector<cv::Point3f>& v) {
            Eigen::Matrix<double, 3, 2> e;
            const cv::Point3f a = v[faces[f][0]], b = v[faces[f][1]], c = v[faces[f][2]];
            e << b.x - a.x, c.x - a.x, b.y - a.y, c.y - a.y, b.z - a.z, c.z - a.z;
            return e;
        };
        const Eigen::Matrix<double, 3, 2> E = edges(neutral);
        // G is the left pseudo-inverse of the 3x2 edge matrix, so G E is the 2x2 identity; E^T E
        // is only invertible when the neutral face's edges are not collinear.
        const Eigen::Matrix<double, 2, 3> G = (E.transpose() * E).inverse() * E.transpose();
        // Rows 3f to 3f+2 take the transposed map from neutral edges to target edges. When target
        // equals neutral the map is E G, the projector onto the face plane, not the identity.
        rhs.block<3, 3>(3 * f, 0) = (edges(target) * G).transpose();
    }
    return rhs;
}

}  // namespace blendshape_fixtures
