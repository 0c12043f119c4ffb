// Small meshes shared by the mesh tests.
#pragma once

#include <opencv2/core.hpp>

#include <functional>
#include <string>
#include <vector>

#include "test_support.h"
#include "mesh/mesh.h"

namespace mesh_test {

// A fresh empty mesh, as every stage makes one.
inline vantor::Mesh emptyMesh() { return vantor::Mesh(""); }

inline vantor::Mesh makeMesh(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces) {
    vantor::Mesh mesh("");
    mesh.vertices = vertices;
    mesh.faces = faces;
    mesh.fillVertex2faces();
    return mesh;
}

// Unit cube [0, 1]^3 shifted by `offset`: 8 vertices, 12 triangles ordered
// counter-clockwise seen from outside.
inline vantor::Mesh unitCube(const cv::Point3f& offset = cv::Point3f(0, 0, 0)) {
    std::vector<cv::Point3f> v = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                  {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    for (cv::Point3f& p : v) p += offset;
    return makeMesh(v, {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                        {3, 7, 6}, {3, 6, 2}, {0, 4, 7}, {0, 7, 3}, {1, 2, 6}, {1, 6, 5}});
}

// A strip of `count` triangles along x: triangle i uses vertices i, i + 1, i + 2, so
// consecutive triangles share an edge.
inline vantor::Mesh triangleStrip(size_t count) {
    std::vector<cv::Point3f> v;
    for (size_t i = 0; i < count + 2; ++i) v.emplace_back(static_cast<float>(i), static_cast<float>(i % 2), 0.0f);
    std::vector<std::vector<size_t>> f;
    for (size_t i = 0; i < count; ++i) f.push_back({i, i + 1, i + 2});
    return makeMesh(v, f);
}

// Standard error of `body`, with INFO and WARNING lines shown.
inline std::string captureVerbose(const std::function<void()>& body) {
    vantor_test::VerboseLog verbose;
    return vantor_test::captureStderr(body);
}

}  // namespace mesh_test

using mesh_test::captureVerbose;
