// Synthetic meshes shared by the fitting tests and benchmarks.
#pragma once

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

namespace fitting_test {

struct TriangleMesh {
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> faces;
};

// Unit icosphere: the icosahedron with every triangle split into four `levels` times,
// vertices pushed onto the sphere; faces counter-clockwise seen from outside.
inline TriangleMesh icosphere(int levels, float radius = 1.0f) {
    const float t = (1.0f + std::sqrt(5.0f)) / 2.0f;
    std::vector<cv::Point3f> v = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                                  {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    std::vector<std::vector<size_t>> f = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                          {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                          {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                          {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    for (cv::Point3f& p : v) p *= 1.0f / static_cast<float>(cv::norm(p));
    for (int level = 0; level < levels; ++level) {
        std::map<std::pair<size_t, size_t>, size_t> midpoints;
        const auto midpoint = [&](size_t a, size_t b) {
            const auto key = std::make_pair(std::min(a, b), std::max(a, b));
            const auto it = midpoints.find(key);
            if (it != midpoints.end()) return it->second;
            cv::Point3f m = (v[a] + v[b]) * 0.5f;
            m *= 1.0f / static_cast<float>(cv::norm(m));
            v.push_back(m);
            midpoints[key] = v.size() - 1;
            return v.size() - 1;
        };
        std::vector<std::vector<size_t>> next;
        for (const auto& tri : f) {
            const size_t a = midpoint(tri[0], tri[1]), b = midpoint(tri[1], tri[2]), c = midpoint(tri[2], tri[0]);
            next.push_back({tri[0], a, c});
            next.push_back({tri[1], b, a});
            next.push_back({tri[2], c, b});
            next.push_back({a, b, c});
        }
        f.swap(next);
    }
    for (cv::Point3f& p : v) p *= radius;
    return {v, f};
}

// Latitude-longitude sphere with `rings` rings between the poles and `segments`
// vertices per ring: (rings - 1) * segments + 2 vertices, 2 * segments * (rings - 1)
// triangles, counter-clockwise seen from outside.
inline TriangleMesh uvSphere(int rings, int segments, float radius = 1.0f) {
    TriangleMesh mesh;
    mesh.vertices.emplace_back(0.0f, radius, 0.0f);
    for (int r = 1; r < rings; ++r) {
        const double theta = CV_PI * r / rings;
        for (int s = 0; s < segments; ++s) {
            const double phi = 2 * CV_PI * s / segments;
            mesh.vertices.emplace_back(static_cast<float>(radius * std::sin(theta) * std::cos(phi)),
                                       static_cast<float>(radius * std::cos(theta)),
                                       static_cast<float>(-radius * std::sin(theta) * std::sin(phi)));
        }
    }
    mesh.vertices.emplace_back(0.0f, -radius, 0.0f);
    const size_t south = mesh.vertices.size() - 1;
    const auto ring = [segments](int r, int s) { return static_cast<size_t>(1 + (r - 1) * segments + (s % segments)); };
    for (int s = 0; s < segments; ++s) mesh.faces.push_back({0, ring(1, s), ring(1, s + 1)});
    for (int r = 1; r < rings - 1; ++r) {
        for (int s = 0; s < segments; ++s) {
            mesh.faces.push_back({ring(r, s), ring(r + 1, s), ring(r + 1, s + 1)});
            mesh.faces.push_back({ring(r, s), ring(r + 1, s + 1), ring(r, s + 1)});
        }
    }
    for (int s = 0; s < segments; ++s) mesh.faces.push_back({south, ring(rings - 1, s + 1), ring(rings - 1, s)});
    return mesh;
}

// Cube sphere: every face of the cube [-1, 1]^3 split into n by n squares, each square
// into two triangles, the lattice points pushed onto the sphere: 6 n^2 + 2 vertices,
// 12 n^2 triangles, counter-clockwise seen from outside. Evenly spread, no poles.
inline TriangleMesh cubeSphere(int n, float radius = 1.0f) {
    TriangleMesh mesh;
    std::map<std::tuple<int, int, int>, size_t> index;
    const auto vertex = [&](int i, int j, int k) {
        const auto key = std::make_tuple(i, j, k);
        const auto it = index.find(key);
        if (it != index.end()) return it->second;
        cv::Point3f p(2.0f * i / n - 1.0f, 2.0f * j / n - 1.0f, 2.0f * k / n - 1.0f);
        p *= radius / static_cast<float>(cv::norm(p));
        mesh.vertices.push_back(p);
        index[key] = mesh.vertices.size() - 1;
        return mesh.vertices.size() - 1;
    };
    for (int axis = 0; axis < 3; ++axis) {
        for (int side = 0; side <= n; side += n) {
            for (int a = 0; a < n; ++a) {
                for (int b = 0; b < n; ++b) {
                    const auto at = [&](int u, int v) {
                        int c[3];
                        c[axis] = side;
                        c[(axis + 1) % 3] = u;
                        c[(axis + 2) % 3] = v;
                        return vertex(c[0], c[1], c[2]);
                    };
                    size_t q[4] = {at(a, b), at(a + 1, b), at(a + 1, b + 1), at(a, b + 1)};
                    // (axis + 1, axis + 2) is right-handed with the axis: counter-clockwise
                    // seen from the positive side.
                    if (side == 0) std::swap(q[1], q[3]);
                    mesh.faces.push_back({q[0], q[1], q[2]});
                    mesh.faces.push_back({q[0], q[2], q[3]});
                }
            }
        }
    }
    return mesh;
}

// Scales every point by the axes (a sphere of radius 1 becomes the ellipsoid).
inline std::vector<cv::Point3f> scaled(std::vector<cv::Point3f> points, const cv::Point3f& axes) {
    for (cv::Point3f& p : points) p = cv::Point3f(p.x * axes.x, p.y * axes.y, p.z * axes.z);
    return points;
}

// Approximate distance of p from the ellipsoid with the given semi-axes (first-order:
// |F(p)| / |grad F(p)| with F(p) = sum (p_i / a_i)^2 - 1, good near the surface).
inline double ellipsoidDistance(const cv::Point3f& p, const cv::Point3f& axes) {
    const double x = p.x / axes.x, y = p.y / axes.y, z = p.z / axes.z;
    const double F = x * x + y * y + z * z - 1.0;
    const double gx = 2 * x / axes.x, gy = 2 * y / axes.y, gz = 2 * z / axes.z;
    return std::fabs(F) / std::sqrt(gx * gx + gy * gy + gz * gz);
}

}  // namespace fitting_test
