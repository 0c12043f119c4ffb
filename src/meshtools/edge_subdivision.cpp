/*
 * Splits long triangle edges at their midpoints, longest first, driven by a priority queue of edge
 * lengths and an edge-to-faces map that each split updates in place. Each split appends one
 * midpoint vertex and one new face per adjacent face. The old face slot is reused for the other
 * half, and any new edge still above the threshold is pushed. For an edge shared by exactly two
 * faces, checkFaceFlip can choose to rebuild the quadrilateral around its other diagonal instead.
 * computeTriangleNormal supplies unnormalised normals, whose length is twice the triangle's area.
 */
#include "meshtools/edge_subdivision.h"

#include <algorithm>
#include <cmath>
#include <queue>
#include <tuple>
#include <utility>

#include "mesh/mesh_edges.h"

namespace vantor {
namespace {

double length(const cv::Point3f& a, const cv::Point3f& b) {
    const double dx = static_cast<double>(a.x) - b.x, dy = static_cast<double>(a.y) - b.y,
                 dz = static_cast<double>(a.z) - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

float norm3(const cv::Point3f& p) { return static_cast<float>(cv::norm(p)); }

// Orders the pair so an edge gets one key whichever direction a face lists it in.
EdgeKey key(size_t a, size_t b) { return a < b ? EdgeKey(a, b) : EdgeKey(b, a); }

// Leaves the list unchanged when from is absent.
void replaceFirst(std::vector<size_t>& list, size_t from, size_t to) {
    auto it = std::find(list.begin(), list.end(), from);
    if (it != list.end()) *it = to;
}

// Corner position 0..2 of vertex in face; returns 0 when it is not a corner.
size_t cornerOf(const std::vector<size_t>& face, size_t vertex) {
    for (size_t k = 0; k < 3; ++k)
        if (face[k] == vertex) return k;
    return 0;
}

}  // namespace

cv::Point3f computeTriangleNormal(const cv::Point3f& p1, const cv::Point3f& p2, const cv::Point3f& p3) {
    return (p2 - p1).cross(p3 - p1);
}

bool checkFaceFlip(const cv::Point3f& p1, const cv::Point3f& p2, const cv::Point3f& p3, const cv::Point3f& p4,
                   float edgeRatio, float coplanarity, float areaTolerance) {
    // The diagonal must be at least edgeRatio times the other: with ratio 2, lengths 3 and 1.4
    // pass, but 3 and 1.6 do not.
    if (length(p1, p2) < edgeRatio * length(p3, p4)) return false;
    const cv::Point3f n1 = (p2 - p1).cross(p3 - p1), n2 = (p2 - p1).cross(p4 - p1);
    const float l1 = norm3(n1), l2 = norm3(n2);
    // Uses the absolute cosine of the normals, so opposite orientations also count as coplanar.
    if (std::fabs(n1.dot(n2)) / (l1 * l2) < coplanarity) return false;
    const float a1 = norm3((p3 - p1).cross(p4 - p1)), a2 = norm3((p3 - p2).cross(p4 - p2));
    // l1 + l2 is twice the area split along p1-p2, and a1 + a2 is twice the area split along
    // p3-p4; for a flat convex quadrilateral the two agree.
    return std::fabs((l2 + l1) - a1 - a2) <= areaTolerance;
}

void divideMeshFaces(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                     std::vector<std::vector<cv::Point2d>>* uvMapping, float relativeEdgeLength,
                     size_t maxFacesCount, bool allowFlips) {
    if (faces.empty()) return;
    float sum = 0;
    for (const std::vector<size_t>& f : faces) {
        sum += static_cast<float>(length(vertices[f[0]], vertices[f[1]]));
        sum += static_cast<float>(length(vertices[f[1]], vertices[f[2]]));
        sum += static_cast<float>(length(vertices[f[0]], vertices[f[2]]));
    }
    // relativeEdgeLength times the mean edge length, where a shared edge is counted once per face.
    // A mean of 2.0 with factor 1.5 splits edges longer than 3.0.
    const float threshold = sum / static_cast<float>(3 * faces.size()) * relativeEdgeLength;

    EdgeToFacesMap edgeMap;
    computeEdgeToFacesMap(faces, edgeMap);
    using Entry = std::pair<float, EdgeKey>;
    std::priority_queue<Entry> queue;
    auto push = [&](size_t a, size_t b, float len) { queue.emplace(len, key(a, b)); };
    for (const auto& e : edgeMap) {
        const float len = static_cast<float>(length(vertices[e.first.first], vertices[e.first.second]));
        // Pairs compare by length first, so top() is always the longest queued edge.
        if (len > threshold) queue.emplace(len, e.first);
    }

    while (!queue.empty() && faces.size() < maxFacesCount) {
        const EdgeKey edge = queue.top().second;
        queue.pop();
        size_t a = edge.first, b = edge.second;
        const cv::Point3f m = (vertices[a] + vertices[b]) * 0.5f;
        const size_t t = vertices.size();

        // h is 1 on a border edge and 2 where two faces share the edge.
        const std::vector<size_t> F = edgeMap[edge];
        const size_t h = F.size();
        std::vector<size_t> pa(h), pb(h), pc(h), o(h);
        for (size_t i = 0; i < h; ++i) {
            const std::vector<size_t>& face = faces[F[i]];
            pa[i] = cornerOf(face, a);
            pb[i] = cornerOf(face, b);
            // Corner positions sum to 0 + 1 + 2 = 3, so the third corner is 3 minus the other two:
            // a at 2 and b at 0 leave corner 1.
            pc[i] = 3 - pa[i] - pb[i];
            o[i] = face[pc[i]];
        }

        bool flip = false;
        if (allowFlips && h == 2) {
            flip = checkFaceFlip(vertices[a], vertices[b], vertices[o[0]], vertices[o[1]], 2.f, 0.99f, 1e-8f);
            if (flip) {
                // A near-zero area for the triangle m, o0, o1 cancels the flip.
                if (norm3(computeTriangleNormal(m, vertices[o[0]], vertices[o[1]])) < 2e-8f) {
                    flip = false;
                } else {
                    const float a1 = norm3(computeTriangleNormal(vertices[b], m, vertices[o[0]]));
                    const float a2 = norm3(computeTriangleNormal(vertices[b], m, vertices[o[1]]));
                    const float a3 = norm3(computeTriangleNormal(vertices[b], vertices[o[0]], vertices[o[1]]));
                    // Compares the triangle b, o0, o1 with the two triangles through m on b's
                    // side; when the first is smaller, a and b swap roles.
                    if (a3 + 1e-8f < a1 + a2) {
                        std::swap(a, b);
                        std::swap(pa, pb);
                    }
                }
            }
        }

        std::vector<cv::Point2d> uvMid(h);
        for (size_t i = 0; i < h; ++i) {
            const size_t f = F[i];
            const size_t g = faces.size();
            cv::Point2d w;
            if (uvMapping) {
                w = ((*uvMapping)[f][pa[i]] + (*uvMapping)[f][pb[i]]) * 0.5;
                uvMid[i] = w;
            }
            // New face g is the half holding b. It takes over edge o-b from f, and the new edges
            // b-t and o-t both list it.
            replaceFirst(edgeMap[key(o[i], b)], f, g);
            edgeMap[key(b, t)].push_back(g);
            const float lb = norm3(vertices[b] - m);
            // The b-t and a-t edges are shared by every adjacent face, so each is pushed only on
            // the first face.
            if (i == 0 && lb > threshold) push(b, t, lb);
            edgeMap[key(o[i], t)].push_back(g);
            const float lo = norm3(vertices[o[i]] - m);
            if (lo > threshold) push(o[i], t, lo);
            // Copying f keeps its winding; replacing a's corner with t yields the b half.
            std::vector<size_t> half = faces[f];
            half[pa[i]] = t;
            faces.push_back(half);
            if (uvMapping) {
                std::vector<cv::Point2d> halfUv = (*uvMapping)[f];
                halfUv[pa[i]] = w;
                uvMapping->push_back(halfUv);
            }
            if (!flip) {
                edgeMap[key(a, t)].push_back(f);
                edgeMap[key(o[i], t)].push_back(f);
                const float la = norm3(vertices[a] - m);
                if (i == 0 && la > threshold) push(a, t, la);
                // Without a flip, f keeps the a half, with t in place of b.
                faces[f][pb[i]] = t;
                if (uvMapping) (*uvMapping)[f][pb[i]] = w;
            }
        }

        // f0 becomes a, o1, o0 across the flipped diagonal o0-o1, and f1 becomes o0, t, o1, so the
        // midpoint fans into the halves on b's side.
        if (flip) {
            const size_t f0 = F[0], f1 = F[1];
            replaceFirst(edgeMap[key(a, o[1])], f1, f0);
            edgeMap[key(o[0], o[1])].push_back(f0);
            edgeMap[key(o[0], o[1])].push_back(f1);
            const float lo = norm3(vertices[o[0]] - vertices[o[1]]);
            if (lo > threshold) push(o[0], o[1], lo);
            edgeMap[key(o[0], t)].push_back(f1);
            edgeMap[key(o[1], t)].push_back(f1);
            faces[f0][pb[0]] = o[1];
            faces[f1][pa[1]] = o[0];
            faces[f1][pb[1]] = t;
            if (uvMapping) {
                std::vector<std::vector<cv::Point2d>>& uv = *uvMapping;
                const cv::Point2d o1Uv = uv[f1][pc[1]];
                const cv::Point2d o0Uv = uv[f0][pc[0]];
                const cv::Point2d mid = (uv[f1][pa[1]] + uv[f1][pb[1]]) * 0.5;
                uv[f0][pb[0]] = o1Uv;
                uv[f1][pb[1]] = mid;
                uv[f1][pa[1]] = o0Uv;
            }
        }
        // Appended only now, so t = vertices.size() above already named the index the midpoint
        // receives.
        vertices.push_back(m);
        // Emptying the list leaves the split edge with no faces in the map.
        edgeMap[edge].clear();
    }
}

}  // namespace vantor
