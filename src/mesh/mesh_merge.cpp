/*
 * Merges meshes and finds exact coordinate correspondences between point sets. mapPointClouds
 * indexes the target points in a hash multimap keyed by exact coordinates. Its single-match
 * overload serves joinMeshes, which reuses mesh_1's vertices for mesh_2's vertices that have a
 * twin. It also serves mapMeshFaces, which compares face centres for findFacesDifference.
 * Mesh::addMesh appends another mesh without matching and keeps the per-vertex blendshape arrays
 * aligned with the merged vertex list.
 */
#include "mesh/mesh_merge.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>

#include "core/check.h"
#include "mesh/mesh.h"
#include "mesh/mesh_measures.h"

namespace vantor {

namespace {

// Every output in this file uses the all-ones value for "no match".
const size_t kNoMatch = std::numeric_limits<size_t>::max();

// Equal points give equal keys and so equal hashes. Distinct points can share a key, e.g. (0,1,0)
// and (0,0,10) both give 10; PointEqual then tells them apart.
struct PointHash {
    size_t operator()(const cv::Point3f& p) const {
        const float key = (10.0f * p.y + 100.0f * p.x) + p.z;
        return std::hash<float>()(key);
    }
};

struct PointEqual {
    bool operator()(const cv::Point3f& a, const cv::Point3f& b) const { return a.x == b.x && a.y == b.y && a.z == b.z; }
};

}  // namespace

// All checks run before any write. For each blendshape, the merged length must be V + W, where a
// side lacking that name contributes zero deltas for its own vertex count. Faces from other are
// shifted by V so they index the appended vertices.
void Mesh::addMesh(const Mesh& other) {
    const size_t V = vertices.size();
    const size_t W = other.vertices.size();
    // Validate the blendshape lengths first, so that a bad one leaves this mesh whole.
    for (const auto& entry : blendshapes) {
        auto it = other.blendshapes.find(entry.first);
        const size_t merged = entry.second.size() + (it != other.blendshapes.end() ? it->second.size() : W);
        CHECK_EQ(merged, V + W) << "blendshape " << entry.first;
    }
    for (const auto& entry : other.blendshapes) {
        if (blendshapes.count(entry.first)) continue;
        CHECK_EQ(V + entry.second.size(), V + W) << "blendshape " << entry.first;
    }

    faces.reserve(faces.size() + other.faces.size());
    for (const std::vector<size_t>& face : other.faces) {
        std::vector<size_t> shifted = face;
        for (size_t& v : shifted) v += V;
        faces.push_back(std::move(shifted));
    }
    vertices.insert(vertices.end(), other.vertices.begin(), other.vertices.end());
    parametrization.uvMapping.insert(parametrization.uvMapping.end(), other.parametrization.uvMapping.begin(),
                                     other.parametrization.uvMapping.end());
    // Without any blendshapes, nothing needs padding.
    if (blendshapes.empty() && other.blendshapes.empty()) return;
    for (auto& entry : blendshapes) {
        auto it = other.blendshapes.find(entry.first);
        if (it != other.blendshapes.end()) {
            entry.second.insert(entry.second.end(), it->second.begin(), it->second.end());
        } else {
            // The name is absent from other, so its W new vertices get zero deltas.
            entry.second.resize(entry.second.size() + W, cv::Point3f(0.0f, 0.0f, 0.0f));
        }
    }
    for (const auto& entry : other.blendshapes) {
        if (blendshapes.count(entry.first)) continue;
        std::vector<cv::Point3f>& deltas = blendshapes[entry.first];
        // A name only other has gets V leading zeros for this mesh's own vertices.
        deltas.assign(V, cv::Point3f(0.0f, 0.0f, 0.0f));
        deltas.insert(deltas.end(), entry.second.begin(), entry.second.end());
    }
}

// A mesh_2 vertex with a twin in mesh_1 reuses the lowest-numbered twin; the others are appended
// in order and map records their new index. mesh_2's faces are then renumbered through map in one
// pass.
void joinMeshes(const Mesh& mesh_1, const Mesh& mesh_2, Mesh& output) {
    CHECK(mesh_1.verticesNormals.empty() && mesh_2.verticesNormals.empty());
    // Checked before the output is touched, so a refused join leaves it as it was.
    CHECK(!(mesh_1.parametrization.texture.empty() ^ mesh_2.parametrization.texture.empty()));

    std::vector<size_t> map;
    mapPointClouds(mesh_2.vertices, mesh_1.vertices, map);
    output = mesh_1;
    for (size_t i = 0; i < mesh_2.vertices.size(); ++i) {
        if (map[i] != kNoMatch) continue;
        map[i] = output.vertices.size();
        output.vertices.push_back(mesh_2.vertices[i]);
    }
    for (const std::vector<size_t>& face : mesh_2.faces) {
        std::vector<size_t> mapped = face;
        for (size_t& v : mapped) v = map[v];
        output.faces.push_back(std::move(mapped));
    }

    const cv::Mat& first = mesh_1.parametrization.texture;
    const cv::Mat& second = mesh_2.parametrization.texture;
    if (first.empty()) return;
    // The stacked image puts mesh_1's texture above mesh_2's, as wide as the wider one and zero
    // elsewhere. mesh_2's v coordinates shift down by first.rows, which means the UVs are in
    // pixels.
    cv::Mat combined = cv::Mat::zeros(first.rows + second.rows, std::max(first.cols, second.cols), CV_8UC3);
    first.copyTo(combined(cv::Rect(0, 0, first.cols, first.rows)));
    second.copyTo(combined(cv::Rect(0, first.rows, second.cols, second.rows)));
    output.parametrization.texture = combined;
    output.parametrization.uvMapping = mesh_1.parametrization.uvMapping;
    for (const std::vector<cv::Point2d>& face : mesh_2.parametrization.uvMapping) {
        std::vector<cv::Point2d> moved = face;
        for (cv::Point2d& uv : moved) uv.y += first.rows;
        output.parametrization.uvMapping.push_back(std::move(moved));
    }
}

// Every target point is indexed once. Each source point's equal range is then collected and sorted
// ascending, because the order among equal keys is unspecified. A point with no equal target gets
// the marker alone.
void mapPointClouds(const std::vector<cv::Point3f>& source, const std::vector<cv::Point3f>& target,
                    std::vector<std::vector<size_t>>& matches) {
    matches.clear();
    matches.resize(source.size());
    std::unordered_multimap<cv::Point3f, size_t, PointHash, PointEqual> index;
    index.reserve(target.size());
    for (size_t i = 0; i < target.size(); ++i) index.emplace(target[i], i);
    for (size_t i = 0; i < source.size(); ++i) {
        auto range = index.equal_range(source[i]);
        for (auto it = range.first; it != range.second; ++it) matches[i].push_back(it->second);
        if (matches[i].empty()) {
            matches[i].push_back(kNoMatch);
        } else {
            std::sort(matches[i].begin(), matches[i].end());
        }
    }
}

void mapPointClouds(const std::vector<cv::Point3f>& source, const std::vector<cv::Point3f>& target,
                    std::vector<size_t>& matches) {
    std::vector<std::vector<size_t>> lists;
    mapPointClouds(source, target, lists);
    matches.resize(source.size());
    for (size_t i = 0; i < source.size(); ++i) {
        // A missing match also gives a one-element list (the marker), so only duplicated target
        // points are logged. front() is the smallest matching index.
        if (lists[i].size() != 1) {
            LOG(ERROR) << "duplicated points in a point cloud: " << lists[i].size();
            LOG(ERROR) << "src: " << i;
            for (size_t dst : lists[i]) LOG(ERROR) << "dst: " << dst;
        }
        matches[i] = lists[i].front();
    }
}

// Faces match only when their float centres, as computed by computeFaceCenter, compare exactly
// equal.
void mapMeshFaces(const Mesh& meshA, const Mesh& meshB, std::vector<size_t>& matches) {
    std::vector<cv::Point3f> centersA;
    std::vector<cv::Point3f> centersB;
    computeFaceCenters(meshA, centersA);
    computeFaceCenters(meshB, centersB);
    mapPointClouds(centersA, centersB, matches);
}

// missing lists A's face indices in ascending order.
void findFacesDifference(const Mesh& meshA, const Mesh& meshB, Mesh& output) {
    std::vector<size_t> matches;
    mapMeshFaces(meshA, meshB, matches);
    std::vector<size_t> missing;
    for (size_t i = 0; i < matches.size(); ++i) {
        if (matches[i] == kNoMatch) missing.push_back(i);
    }
    meshA.getMeshSubsetFromFaces(missing, output);
}

}  // namespace vantor
