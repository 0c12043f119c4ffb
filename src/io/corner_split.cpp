/*
 * Rebuilds face-corner meshes as per-vertex buffers and computes shading vectors on them.
 * splitAtUvSeams fan-triangulates faces and gives each distinct corner texture coordinate of a
 * vertex its own output vertex, recording the copied input vertex in source. Normals and tangents
 * sum per-triangle vectors per vertex in double precision and normalise at the end.
 * sharedSeamNormals triangulates without UVs, joins seam copies through source and hands each copy
 * its source's normal.
 */
#include "io/corner_split.h"

#include <cmath>

#include "core/check.h"

namespace vantor {

CornerSplit splitAtUvSeams(size_t vertexCount, const std::vector<std::vector<size_t>>& faces,
                           const std::vector<std::vector<cv::Point2d>>* uvs) {
    CHECK(uvs == nullptr || uvs->size() == faces.size())
        << "Texture coordinates are given for " << uvs->size() << " faces of " << faces.size();
    CornerSplit split;
    // Output vertex v < vertexCount is input vertex v itself, so a mesh without seams keeps its
    // numbering.
    split.source.resize(vertexCount);
    for (size_t v = 0; v < vertexCount; ++v) split.source[v] = v;
    // Per input vertex: whether it has a texture coordinate yet, and its repeats.
    std::vector<char> assigned(uvs != nullptr ? vertexCount : 0, 0);
    std::vector<std::vector<size_t>> repeats(uvs != nullptr ? vertexCount : 0);
    if (uvs != nullptr) split.uv.assign(vertexCount, cv::Point2f(0, 0));

    // Returns the input vertex on first use, else the input vertex or an earlier repeat whose
    // float coordinate equals this one exactly, else a new repeat appended at the end; e.g. vertex
    // 5 used at (0, 0), (1, 0), (0, 0) yields 5, a new vertex, then 5.
    const auto cornerVertex = [&](size_t vertex, const cv::Point2d& p) -> size_t {
        const cv::Point2f uv(static_cast<float>(p.x), static_cast<float>(p.y));
        if (!assigned[vertex]) {
            assigned[vertex] = 1;
            split.uv[vertex] = uv;
            return vertex;
        }
        if (split.uv[vertex] == uv) return vertex;
        for (size_t r : repeats[vertex]) {
            if (split.uv[r] == uv) return r;
        }
        const size_t added = split.source.size();
        split.source.push_back(vertex);
        split.uv.push_back(uv);
        repeats[vertex].push_back(added);
        return added;
    };

    split.faces.reserve(faces.size());
    for (size_t f = 0; f < faces.size(); ++f) {
        const std::vector<size_t>& face = faces[f];
        CHECK_GE(face.size(), 3u) << "Face " << f << " has fewer than three corners";
        if (uvs != nullptr) {
            CHECK_EQ((*uvs)[f].size(), face.size())
                << "Face " << f << " has " << face.size() << " corners but " << (*uvs)[f].size() << " texture coordinates";
        }
        std::vector<size_t> corners(face.size());
        for (size_t k = 0; k < face.size(); ++k) {
            CHECK_LT(face[k], vertexCount) << "Face " << f << " names a missing vertex";
            corners[k] = uvs != nullptr ? cornerVertex(face[k], (*uvs)[f][k]) : face[k];
        }
        // A face (a, b, c, d) gives triangles (a, b, c) and (a, c, d), keeping the winding.
        for (size_t k = 1; k + 1 < corners.size(); ++k) split.faces.push_back({corners[0], corners[k], corners[k + 1]});
    }
    return split;
}

std::vector<cv::Point3f> smoothVertexNormals(const std::vector<cv::Point3f>& vertices,
                                             const std::vector<std::vector<size_t>>& triangles) {
    std::vector<cv::Point3d> sums(vertices.size(), cv::Point3d(0, 0, 0));
    for (const std::vector<size_t>& t : triangles) {
        CHECK_EQ(t.size(), 3u) << "Normals are computed on triangles";
        for (size_t k = 0; k < 3; ++k) CHECK_LT(t[k], vertices.size()) << "A triangle names a missing vertex";
        const cv::Point3d a(vertices[t[0]]), b(vertices[t[1]]), c(vertices[t[2]]);
        // The cross product's length is twice the area: larger faces weigh more.
        const cv::Point3d n = (b - a).cross(c - a);
        // The unnormalised sums also let triangles of opposite winding around a vertex cancel.
        for (size_t k = 0; k < 3; ++k) sums[t[k]] += n;
    }
    std::vector<cv::Point3f> normals(vertices.size());
    for (size_t v = 0; v < sums.size(); ++v) {
        const double length = std::sqrt(sums[v].dot(sums[v]));
        // A zero or non-finite sum (unused vertex, only degenerate triangles, overflow) falls back
        // to (0, 0, 1).
        normals[v] = length > 0 && std::isfinite(length) ? cv::Point3f(sums[v] / length) : cv::Point3f(0, 0, 1);
    }
    return normals;
}

std::vector<cv::Point3f> sharedSeamNormals(const std::vector<cv::Point3f>& vertices,
                                           const std::vector<std::vector<size_t>>& faces,
                                           const std::vector<size_t>& source) {
    CHECK_EQ(source.size(), vertices.size()) << "Seam copies need one source per vertex";
    for (size_t s : source) CHECK_LT(s, vertices.size()) << "A vertex repeats a missing vertex";
    // Without UVs the split keeps indices as given; mapping each corner to its source makes all
    // copies of a seam vertex add their faces into one sum.
    std::vector<std::vector<size_t>> joined = splitAtUvSeams(vertices.size(), faces, nullptr).faces;
    for (auto& triangle : joined) {
        for (size_t& v : triangle) v = source[v];
    }
    return gatherVertices(smoothVertexNormals(vertices, joined), source);
}

std::vector<cv::Vec4f> vertexTangents(const std::vector<cv::Point3f>& vertices,
                                      const std::vector<std::vector<size_t>>& triangles,
                                      const std::vector<cv::Point2f>& uv, const std::vector<cv::Point3f>& normals) {
    CHECK_EQ(uv.size(), vertices.size()) << "Tangents need one texture coordinate per vertex";
    CHECK_EQ(normals.size(), vertices.size()) << "Tangents need one normal per vertex";
    // Per vertex: the sums of dP/du and of -dP/dv, each triangle's scaled by its
    // texture-space area (so that slivers of the layout weigh little).
    std::vector<cv::Point3d> alongU(vertices.size(), cv::Point3d(0, 0, 0)), againstV(vertices.size(), cv::Point3d(0, 0, 0));
    for (const std::vector<size_t>& t : triangles) {
        CHECK_EQ(t.size(), 3u) << "Tangents are computed on triangles";
        for (size_t k = 0; k < 3; ++k) CHECK_LT(t[k], vertices.size()) << "A triangle names a missing vertex";
        const cv::Point3d e1 = cv::Point3d(vertices[t[1]]) - cv::Point3d(vertices[t[0]]);
        const cv::Point3d e2 = cv::Point3d(vertices[t[2]]) - cv::Point3d(vertices[t[0]]);
        const double du1 = double(uv[t[1]].x) - uv[t[0]].x, dv1 = double(uv[t[1]].y) - uv[t[0]].y;
        const double du2 = double(uv[t[2]].x) - uv[t[0]].x, dv2 = double(uv[t[2]].y) - uv[t[0]].y;
        const double det = du1 * dv2 - du2 * dv1;
        // Collinear texture coordinates define no u and v directions, so such triangles add
        // nothing.
        if (det == 0 || !std::isfinite(det)) continue;
        // dP/du = (e1 dv2 - e2 dv1) / det and dP/dv = (e2 du1 - e1 du2) / det, times |det|.
        const double sign = det > 0 ? 1.0 : -1.0;
        const cv::Point3d u = (e1 * dv2 - e2 * dv1) * sign, v = (e2 * du1 - e1 * du2) * sign;
        for (size_t k = 0; k < 3; ++k) {
            alongU[t[k]] += u;
            againstV[t[k]] -= v;
        }
    }
    std::vector<cv::Vec4f> tangents(vertices.size());
    for (size_t i = 0; i < vertices.size(); ++i) {
        const cv::Point3d n(normals[i]);
        // Removing the normal's component keeps the tangent in the vertex's tangent plane.
        cv::Point3d t = alongU[i] - n * n.dot(alongU[i]);
        double length = std::sqrt(t.dot(t));
        // The threshold scales with alongU's length; as !(a > b) it also catches NaN and the
        // all-zero sum of a vertex without usable triangles.
        if (!(length > 1e-12 * std::sqrt(alongU[i].dot(alongU[i])))) {
            // Any direction across the normal: the axis it leans on least, made orthogonal.
            const cv::Point3d axis = std::abs(n.x) < 0.5 ? cv::Point3d(1, 0, 0) : cv::Point3d(0, 1, 0);
            // For unit n this vector has length above 0.86 when |n.x| < 0.5 and at least 0.5
            // otherwise, so the division below is bounded.
            t = axis - n * n.dot(axis);
            length = std::sqrt(t.dot(t));
        }
        t *= 1.0 / length;
        // A mirrored layout makes the bitangent cross(n, t) point away from the summed -dP/dv,
        // giving w = -1; a zero sum gives +1.
        const float w = n.cross(t).dot(againstV[i]) < 0 ? -1.f : 1.f;
        tangents[i] = cv::Vec4f(float(t.x), float(t.y), float(t.z), w);
    }
    return tangents;
}

}  // namespace vantor
