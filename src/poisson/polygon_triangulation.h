// Closing the iso-segments of one cell into loops, and writing each loop into the output
// mesh as a polygon, a triangle, a minimal-area triangulation or a fan around a new
// barycentre vertex.
//
// Point types P used below only need p[0], p[1], p[2] (floats); a vertex record V needs a
// `point` member of such a type. Written faces run against the loop's order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "poisson/iso_edges.h"

namespace poisson {

template <unsigned K>
struct SimplexIndex {
    int idx[K + 1];
    int& operator[](int i) { return idx[i]; }
    const int& operator[](int i) const { return idx[i]; }
};

// Minimal total-area triangulation of a closed polygon (memoised over sub-polygons). Entry
// (i, j) of the tables is the sub-polygon from vertex i forward to vertex j.
class _MinimalAreaTriangulation {
public:
    _MinimalAreaTriangulation(const float (*vertices)[3], size_t vertexCount);
    _MinimalAreaTriangulation(const _MinimalAreaTriangulation&) = delete;
    _MinimalAreaTriangulation& operator=(const _MinimalAreaTriangulation&) = delete;

    // Three points: one triangle; four: the diagonal with the smaller sum of squared areas
    // (0-2 on ties and NaN); more: minimal sum of areas, ties keeping the earliest apex.
    // Fewer triangles than n - 2 come back when no finite split exists.
    std::vector<SimplexIndex<2>> getTriangulation();

private:
    float area(size_t i, size_t j);
    void emit(size_t i, size_t j, std::vector<SimplexIndex<2>>& triangles);

    std::vector<float> areaTable;  // minimal areas of sub-polygons, -1 = not yet computed
    std::vector<int> splitTable;   // apex chosen for a sub-polygon, -1 = none
    uint64_t vertexCount;
    const float (*vertices)[3];    // not owned
};

namespace detail {
float squareArea(const float* p0, const float* p1, const float* p2);
// Whether two vertices that are not neighbours on the loop share an x, a y or a z value.
bool needsBarycenter(const float (*vertices)[3], size_t n);
template <typename P>
std::vector<float> coordinates(const P* points, size_t n) {
    std::vector<float> xyz(3 * n);
    for (size_t i = 0; i < n; i++)
        for (int k = 0; k < 3; k++) xyz[3 * i + k] = points[i][k];
    return xyz;
}
// Prints "[ERROR] Minimal area triangulation failed: <got> != <expected>" on standard error
// and throws std::runtime_error with that text.
[[noreturn]] void triangulationFailed(int got, int expected);
}  // namespace detail

// Square of the area of the triangle, in float: (|u|^2 |v|^2 - (u.v)^2) / 4.
template <typename P>
float SquareArea(const P& p0, const P& p1, const P& p2) {
    const float a[3] = {p0[0], p0[1], p0[2]}, b[3] = {p1[0], p1[1], p1[2]}, c[3] = {p2[0], p2[1], p2[2]};
    return detail::squareArea(a, b, c);
}

// Triangles (indices into vertices) covering the polygon of n vertices.
template <typename P>
std::vector<SimplexIndex<2>> MinimalAreaTriangulation(const P* vertices, size_t n) {
    const std::vector<float> xyz = detail::coordinates(vertices, n);
    _MinimalAreaTriangulation triangulation(reinterpret_cast<const float(*)[3]>(xyz.data()), n);
    return triangulation.getTriangulation();
}

// Chains the directed segments into closed loops of vertex keys; `edges` is consumed.
// A loop starts from the last remaining segment and follows, at each key, the first
// segment that leaves it, or else pairedKey(key, next) (the other half of a coarse edge).
// A loop begins with the second key of its first segment and ends with its start key.
// Returns false with the key that could not be continued (left in openKey) when neither
// exists, or when the paired keys lead round in a circle without reaching a segment.
template <typename PairedKey>
bool _CloseIsoLoops(std::vector<_IsoEdge>& edges, PairedKey pairedKey, std::vector<std::vector<int64_t>>& loops,
                    int64_t& openKey) {
    std::vector<int64_t> hops;
    while (!edges.empty()) {
        const int64_t start = edges.back().key[0];
        int64_t current = edges.back().key[1];
        edges.pop_back();
        std::vector<int64_t> loop;
        hops.clear();
        while (current != start) {
            size_t i = 0;
            while (i < edges.size() && edges[i].key[0] != current) i++;
            if (i < edges.size()) {
                loop.push_back(current);
                current = edges[i].key[1];
                edges[i] = edges.back();
                edges.pop_back();
                hops.clear();
                continue;
            }
            int64_t next;
            bool circling = false;
            for (int64_t h : hops) circling = circling || h == current;
            if (circling || !pairedKey(current, next)) {
                openKey = current;
                return false;
            }
            hops.push_back(current);
            loop.push_back(current);
            current = next;
        }
        loop.push_back(current);
        loops.push_back(std::move(loop));
    }
    return true;
}

// Writes one loop into the mesh (mesh.addOutOfCorePoint(V) -> index,
// mesh.addPolygon_s(std::vector<int>)). polygon holds (vertex index, vertex) in loop order.
// Returns 1 for a polygon or a single triangle, n - 2 for a minimal-area triangulation,
// n for a barycentre fan (one new vertex, vertexCounter + 1), n - 2 <= 0 for fewer than
// three vertices (nothing written), and -1 when the loop needs a barycentre but
// mayAddVertex is false (nothing written: the caller retries where vertices may be made).
template <typename Mesh, typename V>
int _AddIsoPolygons(Mesh& mesh, const std::vector<std::pair<int, V>>& polygon, bool polygonMesh, bool addBarycenter,
                    int& vertexCounter, bool mayAddVertex) {
    const size_t n = polygon.size();
    if (polygonMesh) {
        std::vector<int> vertices(n);
        for (size_t i = 0; i < n; i++) vertices[i] = polygon[n - 1 - i].first;
        mesh.addPolygon_s(vertices);
        return 1;
    }
    if (n < 3) return static_cast<int>(n) - 2;
    if (n == 3) {
        mesh.addPolygon_s(std::vector<int>{polygon[2].first, polygon[1].first, polygon[0].first});
        return 1;
    }
    std::vector<float> xyz(3 * n);
    for (size_t i = 0; i < n; i++)
        for (int k = 0; k < 3; k++) xyz[3 * i + k] = polygon[i].second.point[k];
    const auto* points = reinterpret_cast<const float(*)[3]>(xyz.data());

    if (addBarycenter && detail::needsBarycenter(points, n)) {
        if (!mayAddVertex) return -1;
        float c[3] = {0.f, 0.f, 0.f};
        for (size_t i = 0; i < n; i++)
            for (int k = 0; k < 3; k++) c[k] += points[i][k];
        V center{};
        for (int k = 0; k < 3; k++) center.point[k] = c[k] / static_cast<float>(n);
        const int centerIndex = mesh.addOutOfCorePoint(center);
        vertexCounter++;
        for (size_t i = 0; i < n; i++)
            mesh.addPolygon_s(std::vector<int>{polygon[i].first, centerIndex, polygon[(i + 1) % n].first});
        return static_cast<int>(n);
    }

    _MinimalAreaTriangulation triangulation(points, n);
    const std::vector<SimplexIndex<2>> triangles = triangulation.getTriangulation();
    if (triangles.size() != n - 2) detail::triangulationFailed(static_cast<int>(triangles.size()), static_cast<int>(n - 2));
    for (const SimplexIndex<2>& t : triangles)
        mesh.addPolygon_s(std::vector<int>{polygon[t[2]].first, polygon[t[1]].first, polygon[t[0]].first});
    return static_cast<int>(n) - 2;
}

// The segment as it runs around the cell when taken from cube face f: faces 0, 2 and 4 are
// reversed, so that the segments of all six faces chain consistently.
inline _IsoEdge OrientedIsoEdge(const _IsoEdge& edge, unsigned face) {
    const int flip = (face == 0 || face == 2 || face == 4) ? 1 : 0;
    return _IsoEdge(edge.key[flip], edge.key[1 - flip]);
}

}  // namespace poisson
