// Synthetic meshes shared by the mesh-tool tests and benchmark.
#pragma once

#include <opencv2/core.hpp>

#include <cmath>
#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "test_support.h"

namespace meshtools_test {

// Standard error of `body`, INFO and WARNING lines included.
inline std::string captureVerbose(const std::function<void()>& body) {
    vantor_test::VerboseLog verbose;
    return vantor_test::captureStderr(body);
}

using Faces = std::vector<std::vector<size_t>>;
using UvLists = std::vector<std::vector<cv::Point2d>>;

// A triangle soup: every face has three vertices of its own.
struct Soup {
    std::vector<cv::Point3f> vertices;
    Faces faces;
    void add(const cv::Point3f& a, const cv::Point3f& b, const cv::Point3f& c) {
        const size_t base = vertices.size();
        vertices.push_back(a);
        vertices.push_back(b);
        vertices.push_back(c);
        faces.push_back({base, base + 1, base + 2});
    }
};

// Point of the latitude-longitude sphere; the same (ring, segment) always gives the
// same floats, and both poles are single points.
inline cv::Point3f spherePoint(size_t ring, size_t segment, size_t rings, size_t segments, float radius) {
    if (ring == 0) return cv::Point3f(0, 0, radius);
    if (ring == rings) return cv::Point3f(0, 0, -radius);
    const double theta = M_PI * static_cast<double>(ring) / static_cast<double>(rings);
    const double phi = 2.0 * M_PI * static_cast<double>(segment % segments) / static_cast<double>(segments);
    return cv::Point3f(static_cast<float>(radius * std::sin(theta) * std::cos(phi)),
                       static_cast<float>(radius * std::sin(theta) * std::sin(phi)),
                       static_cast<float>(radius * std::cos(theta)));
}

// Sphere as a soup of 2 * rings * segments triangles wound counter-clockwise seen from
// outside; the triangles at the poles are degenerate (two corners on the pole).
inline Soup sphereSoup(size_t rings, size_t segments, float radius) {
    Soup soup;
    for (size_t i = 0; i < rings; ++i) {
        for (size_t j = 0; j < segments; ++j) {
            const cv::Point3f a = spherePoint(i, j, rings, segments, radius);
            const cv::Point3f b = spherePoint(i + 1, j, rings, segments, radius);
            const cv::Point3f c = spherePoint(i + 1, j + 1, rings, segments, radius);
            const cv::Point3f d = spherePoint(i, j + 1, rings, segments, radius);
            soup.add(a, b, c);
            soup.add(a, c, d);
        }
    }
    return soup;
}

// Indexed grid of cols x rows cells over [0, 1] x [0, 1] (two triangles per cell,
// counter-clockwise seen from +z); vertex (i, j) is j * (cols + 1) + i. `height`
// gives z.
template <typename Height>
void grid(size_t cols, size_t rows, Height height, std::vector<cv::Point3f>& vertices, Faces& faces) {
    vertices.clear();
    faces.clear();
    for (size_t j = 0; j <= rows; ++j) {
        for (size_t i = 0; i <= cols; ++i) {
            const float x = static_cast<float>(i) / static_cast<float>(cols);
            const float y = static_cast<float>(j) / static_cast<float>(rows);
            vertices.emplace_back(x, y, height(i, j));
        }
    }
    const size_t stride = cols + 1;
    for (size_t j = 0; j < rows; ++j) {
        for (size_t i = 0; i < cols; ++i) {
            const size_t v = j * stride + i;
            faces.push_back({v, v + 1, v + stride + 1});
            faces.push_back({v, v + stride + 1, v + stride});
        }
    }
}

inline void flatGrid(size_t cols, size_t rows, std::vector<cv::Point3f>& vertices, Faces& faces) {
    grid(cols, rows, [](size_t, size_t) { return 0.0f; }, vertices, faces);
}

// UVs for faces over [0, 1] x [0, 1]: faces right of x = 0.5 take theirs from another
// part of the texture, so the vertices on that line carry two UVs (a UV seam).
inline UvLists seamUvs(const std::vector<cv::Point3f>& vertices, const Faces& faces) {
    UvLists uvs;
    for (const auto& f : faces) {
        const bool right = vertices[f[0]].x + vertices[f[1]].x + vertices[f[2]].x > 1.5f;
        std::vector<cv::Point2d> corners;
        for (size_t k : f) corners.emplace_back(vertices[k].x + (right ? 10.0 : 0.0), vertices[k].y);
        uvs.push_back(corners);
    }
    return uvs;
}

// Number of faces per undirected edge.
inline std::map<std::pair<size_t, size_t>, int> edgeUse(const Faces& faces) {
    std::map<std::pair<size_t, size_t>, int> use;
    for (const auto& f : faces) {
        for (size_t k = 0; k < f.size(); ++k) {
            const size_t a = f[k], b = f[(k + 1) % f.size()];
            ++use[{std::min(a, b), std::max(a, b)}];
        }
    }
    return use;
}

// Edge-manifold and consistently oriented: no directed edge twice, no edge in more
// than two faces, no repeated corner.
inline bool isOrientedManifold(const Faces& faces) {
    std::set<std::pair<size_t, size_t>> directed;
    for (const auto& f : faces) {
        for (size_t k = 0; k < f.size(); ++k) {
            const size_t a = f[k], b = f[(k + 1) % f.size()];
            if (a == b || !directed.insert({a, b}).second) return false;
        }
    }
    return true;
}

// Every vertex's faces form one fan (the link of the vertex is connected): together
// with isOrientedManifold, the surface is a manifold.
inline bool verticesAreManifold(size_t vertexCount, const Faces& faces) {
    std::vector<std::vector<std::pair<size_t, size_t>>> link(vertexCount);
    for (const auto& f : faces) {
        for (size_t k = 0; k < 3; ++k) link[f[k]].push_back({f[(k + 1) % 3], f[(k + 2) % 3]});
    }
    for (size_t v = 0; v < vertexCount; ++v) {
        const auto& edges = link[v];
        if (edges.empty()) continue;
        // Union the link edges' ends; one component means one fan.
        std::map<size_t, size_t> parent;
        std::function<size_t(size_t)> find = [&](size_t x) {
            while (parent[x] != x) x = parent[x] = parent[parent[x]];
            return x;
        };
        for (const auto& e : edges) {
            if (!parent.count(e.first)) parent[e.first] = e.first;
            if (!parent.count(e.second)) parent[e.second] = e.second;
            parent[find(e.first)] = find(e.second);
        }
        std::set<size_t> roots;
        for (const auto& p : parent) roots.insert(find(p.first));
        if (roots.size() != 1) return false;
    }
    return true;
}

}  // namespace meshtools_test
