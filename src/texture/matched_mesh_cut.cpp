/*
 * Splits a triangle mesh along the level set where each vertex's distance to a reference surface
 * equals `distance`. Vertex distances come from a closest-point search on the reference. Each edge
 * whose endpoints lie on opposite sides gets one interpolated vertex. A face-edge map shared by
 * both sides lets each triangle find the cut points of its edges. Each face then goes whole to one
 * side, or splits into three triangles with per-corner UVs carried along.
 */
#include "texture/matched_mesh_cut.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "core/check.h"
#include "fitting/closest_point_finder.h"
#include "mesh/mesh.h"
#include "mesh/mesh_edges.h"

namespace vantor {

void cutMatchedMesh(const Mesh& mesh, const Mesh& reference, std::vector<cv::Point3f>& vertices,
                    std::vector<std::vector<size_t>>& matchedFaces,
                    std::vector<std::vector<cv::Point2d>>& matchedUvMapping, std::vector<std::vector<size_t>>& restFaces,
                    std::vector<std::vector<cv::Point2d>>& restUvMapping, float distance) {
    // The output starts as a copy of the input vertices, so input faces keep their indices and cut
    // vertices are numbered from mesh.vertices.size() on.
    vertices = mesh.vertices;
    matchedFaces.clear();
    matchedUvMapping.clear();
    restFaces.clear();
    restUvMapping.clear();

    ClosestPointFinder finder(reference.vertices, reference.faces);
    finder.initFast();

    // Distance of every vertex to the reference surface.
    const size_t vertexCount = mesh.vertices.size();
    std::vector<float> d(vertexCount, std::numeric_limits<float>::max());
    for (size_t v = 0; v < vertexCount; ++v) {
        // Presetting the face to reference.faces.size() marks "no face found"; a vertex left so,
        // or with a NaN closest point, keeps d at float max and counts as far.
        size_t face = reference.faces.size();
        const cv::Point3f p = finder.getClosestPoint(mesh.vertices[v], &face);
        if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z) || face >= reference.faces.size()) continue;
        const cv::Point3f diff = mesh.vertices[v] - p;
        // The distance is summed in double and stored as float.
        d[v] = static_cast<float>(std::sqrt(static_cast<double>(diff.x) * diff.x + static_cast<double>(diff.y) * diff.y +
                                            static_cast<double>(diff.z) * diff.z));
    }

    // One new vertex per crossed edge, shared by both of its faces.
    for (const auto& face : mesh.faces)
        for (size_t v : face) CHECK_LT(v, vertexCount) << "face vertex index out of range";
    EdgeToFacesMap edgeToFaces;
    computeEdgeToFacesMap(mesh.faces, edgeToFaces);
    // Each cut vertex is stored under both orders of its edge, so a face finds it whichever way it
    // winds the edge.
    std::map<std::pair<size_t, size_t>, size_t> cutPoints;
    for (const auto& entry : edgeToFaces) {
        const size_t a = entry.first.first;
        const size_t b = entry.first.second;
        // t is where the linearly interpolated distance reaches the threshold: d[a] = 1, d[b] = 3,
        // distance = 2 gives t = 0.5. Equal distances give an infinite t or a NaN t, and the
        // negated test below rejects both, as it rejects crossings exactly at a vertex (t = 0 or
        // 1).
        const float t = (distance - d[b]) / (d[a] - d[b]);
        if (!(t > 0 && t < 1)) continue;
        // Both keys get the index the vertex is about to take at the end of `vertices`.
        cutPoints[{a, b}] = vertices.size();
        cutPoints[{b, a}] = vertices.size();
        const cv::Point3f& va = mesh.vertices[a];
        const cv::Point3f& vb = mesh.vertices[b];
        vertices.emplace_back(t * va.x + (1 - t) * vb.x, t * va.y + (1 - t) * vb.y, t * va.z + (1 - t) * vb.z);
    }

    const auto& uv = mesh.parametrization.uvMapping;
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        const std::vector<size_t>& face = mesh.faces[f];
        const size_t faceSize = face.size();
        CHECK(faceSize == 3);
        CHECK(f < uv.size() && uv[f].size() == 3) << "face " << f << " has no UV per corner";
        const std::vector<cv::Point2d>& faceUv = uv[f];

        // The last uncrossed edge fixes the face's side: its start corner's distance says which
        // side it is on. With two crossings there is exactly one such edge, and its k selects the
        // split row; with none, corner 2 decides.
        size_t referenceCorner = 0;
        bool matchedSide = false;
        std::vector<std::pair<size_t, cv::Point2d>> crossings;
        for (size_t k = 0; k < 3; ++k) {
            const size_t p = face[k];
            const size_t q = face[(k + 1) % 3];
            const auto found = cutPoints.find({p, q});
            if (found == cutPoints.end()) {
                referenceCorner = k;
                matchedSide = d[p] < distance;
                continue;
            }
            const cv::Point3f& nv = vertices[found->second];
            const cv::Point3f toQ = nv - mesh.vertices[q];
            const cv::Point3f pq = mesh.vertices[p] - mesh.vertices[q];
            // The UV weight of p is |cut - q| / |p - q|, measured in space, so it holds whichever
            // key order the cut vertex was made under. For p at x = 0, q at x = 4 and the cut at x
            // = 1, r = 0.75 and the UV is 0.75 uv_p + 0.25 uv_q.
            const float r = static_cast<float>(cv::norm(cv::Vec3d(toQ.x, toQ.y, toQ.z)) /
                                               cv::norm(cv::Vec3d(pq.x, pq.y, pq.z)));
            // A zero-length edge gives r = NaN and falls back to the midpoint; otherwise r is
            // clamped to [0, 1] against rounding.
            double wa = 0.5, wb = 0.5;
            if (!std::isnan(r)) {
                wa = std::min(1.0f, std::max(0.0f, r));
                wb = 1 - wa;
            }
            crossings.emplace_back(found->second, faceUv[k] * wa + faceUv[(k + 1) % 3] * wb);
        }

        // The uncrossed edge's side, matched when its start is nearer than `distance`, receives
        // whole faces and two of the three split triangles.
        auto& sameFaces = matchedSide ? matchedFaces : restFaces;
        auto& sameUv = matchedSide ? matchedUvMapping : restUvMapping;
        auto& otherFaces = matchedSide ? restFaces : matchedFaces;
        auto& otherUv = matchedSide ? restUvMapping : matchedUvMapping;

        if (crossings.size() == 2) {
            // Corners: 0..2 the face's own, 3 and 4 the crossings c0 and c1.
            const size_t c0 = crossings[0].first, c1 = crossings[1].first;
            const size_t ids[5] = {face[0], face[1], face[2], c0, c1};
            const cv::Point2d uvs[5] = {faceUv[0], faceUv[1], faceUv[2], crossings[0].second, crossings[1].second};
            // Each row, picked by the uncrossed edge, lists three triangles over the corner ids
            // above; the first goes to the other side, the other two to the side of the uncrossed
            // edge.
            static const int kSplits[3][3][3] = {
                {{3, 2, 4}, {0, 3, 4}, {0, 1, 3}},
                {{4, 0, 3}, {3, 1, 4}, {1, 2, 4}},
                {{3, 1, 4}, {0, 3, 4}, {0, 4, 2}},
            };
            for (int t = 0; t < 3; ++t) {
                const int* corners = kSplits[referenceCorner][t];
                auto& faces = t == 0 ? otherFaces : sameFaces;
                auto& uvs2 = t == 0 ? otherUv : sameUv;
                faces.push_back({ids[corners[0]], ids[corners[1]], ids[corners[2]]});
                uvs2.push_back({uvs[corners[0]], uvs[corners[1]], uvs[corners[2]]});
            }
            continue;
        }
        // A face with a single crossing (possible when a vertex lies exactly at `distance`) is
        // logged and kept whole on its uncrossed edge's side.
        if (!crossings.empty()) LOG(WARNING) << f << " " << faceSize << " " << crossings.size();
        sameFaces.push_back(face);
        sameUv.push_back(faceUv);
    }
}

}  // namespace vantor
