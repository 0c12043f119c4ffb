// Iso-curve segments on the square faces of extraction cells: the marching-squares table,
// the per-face record, and the numbering that ties a side face of a cell to the back and
// front squares and the z-edges of its slab.
//
// A face's 4-bit index has bit i set when square corner i is below the iso-value. Square
// edges follow the cube numbering: edge 0 joins corners 0 and 1, edge 1 corners 0 and 2,
// edge 2 corners 1 and 3, edge 3 corners 2 and 3. Segments run with the corners below the
// iso-value on their right (x right, y up); the saddle indices 6 and 9 join the corners
// below the iso-value through the face centre.
#pragma once

#include <cstdint>

namespace poisson {

namespace HyperCube {
struct MarchingSquares {
    // Per 4-bit index: up to two segments as (from edge, to edge) pairs, then -1.
    static const int edges[16][5];
};
}  // namespace HyperCube

// One directed segment of the iso-curve on a face, between the vertices named by two keys.
struct _IsoEdge {
    int64_t key[2] = {0, 0};
    _IsoEdge() = default;
    _IsoEdge(int64_t from, int64_t to) : key{from, to} {}
    bool operator==(const _IsoEdge& other) const { return key[0] == other.key[0] && key[1] == other.key[1]; }
};

// The segments of one face; those beyond `count` hold zero keys.
struct _FaceIsoEdges {
    _IsoEdge edges[2];
    int count = 0;
};

// Fills `record` with the segments of a face with 4-bit index `mcIndex` (none for 0 and
// 15), in table order; keyOf(squareEdge) names the vertex on a square edge of the face and
// may throw when that vertex is missing.
template <typename KeyOf>
void SetFaceIsoEdges(unsigned mcIndex, KeyOf keyOf, _FaceIsoEdges& record) {
    record = _FaceIsoEdges();
    const int* row = HyperCube::MarchingSquares::edges[mcIndex & 15u];
    for (int i = 0; row[i] >= 0; i += 2) record.edges[record.count++] = _IsoEdge(keyOf(row[i]), keyOf(row[i + 1]));
}

// The 4-bit index of side face p (0-3, cube face p + 1, standing on square edge p) of a
// cell whose back square has index cellIndex & 15 and front square cellIndex >> 4: the
// face's corners 0, 1 are the back square's ends of edge p, corners 2, 3 the front's.
unsigned SideFaceMCIndex(unsigned cellIndex, unsigned p);

// The cube edge that square edge `squareEdge` of side face p is: 0-3 an edge of the back
// square (square edge j), 4-7 the z-edge at square corner j - 4, 8-11 an edge of the front
// square (square edge j - 8).
unsigned SideFaceCubeEdge(unsigned p, unsigned squareEdge);

}  // namespace poisson
