// Numbering of the vertices, edges and faces of the segment, the square and the cube, the
// incidence tables built from it, and the per-slice numbering of the corners, edges and
// faces that the iso-surface extraction stores its values under.
//
// Element numbering. A K-dimensional element of the D-cube is one index; its geometry is
// a direction per axis (LOW, SPAN or HIGH; exactly K of them SPAN). The index is built
// from the direction on the last axis and the element of the (D - 1)-cube formed by the
// other axes (its co-index): LOW -> co-index, SPAN -> N(D - 1, K) + co-index, HIGH ->
// N(D - 1, K) + N(D - 1, K - 1) + co-index, with N(D, K) = binom(D, K) 2^(D - K). So:
//   square vertices 0 ll, 1 hl, 2 lh, 3 hh; edges 0 sl, 1 ls, 2 hs, 3 sh (x then y);
//   cube vertices x + 2y + 4z; edges 0-3 and 8-11 the square's edges at z low / high,
//   4-7 the z-edges at square vertices 0-3; faces 0 (z low), 1-4 the side faces on square
//   edges 0-3, 5 (z high).
//
// Cells around an element. A K-element is shared by 2^(D - K) cubes of a grid, told apart
// by a position whose bits follow the element's non-SPAN axes in increasing order (bit 1:
// that cube lies on the high side of the element). The 3^D cells around a cube are
// numbered sum i_k 3^(D - 1 - k) (x slowest; the cube itself is 13 in 3D), the window
// order of the neighbour keys.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace poisson {

class SortedTreeNodes;

namespace HyperCube {

enum Direction : int { LOW = 0, SPAN = 1, HIGH = 2 };

constexpr unsigned Binomial(int n, int k) {
    if (k < 0 || k > n) return 0;
    unsigned result = 1;
    for (int i = 1; i <= k; i++) result = result * static_cast<unsigned>(n - k + i) / static_cast<unsigned>(i);
    return result;
}

// N(D, K): the number of K-dimensional elements of the D-cube (0 for K < 0 or K > D).
constexpr unsigned ElementCount(int D, int K) {
    return (K < 0 || K > D) ? 0u : Binomial(D, K) * (1u << (D - K));
}

namespace detail {
// Runtime forms of the element operations (hypercube_tables.cpp).
unsigned setElement(int D, int K, int direction, unsigned coIndex);
unsigned subElement(int D, int K1, unsigned element, int K2, unsigned sub);
void directions(int D, int K, unsigned element, Direction* dirs);
unsigned coIndex(int D, int K, unsigned element);
bool overlap(int D, int K1, unsigned a, int K2, unsigned b);
void overlapElements(int D, int K1, unsigned a, int K2, unsigned* out);
unsigned incidentCube(int D, int K, unsigned element);
unsigned incidentElement(int D, int K, unsigned element, unsigned position);
unsigned cellOffset(int D, int K, unsigned element, unsigned position);
}  // namespace detail

template <unsigned D, unsigned K>
struct CubeElement {
    static_assert(K <= D, "an element cannot have more dimensions than its cube");
    unsigned int index = 0;

    CubeElement() = default;
    explicit CubeElement(unsigned int index) : index(index) {}
    // By the direction of the last axis and the co-index (an element of the (D - 1)-cube).
    // A direction outside 0..2, or SPAN for a vertex, prints "[ERROR] Element::Element: bad
    // direction: <n>" on standard error and throws std::runtime_error.
    CubeElement(Direction direction, unsigned int coIndex) { _setElement(direction, coIndex); }
    // Sub-element `sub` of the K1-element e, in e's own numbering (its SPAN axes in
    // increasing order form a K1-cube; its fixed axes keep e's directions).
    template <unsigned K1>
    CubeElement(CubeElement<D, K1> e, CubeElement<K1, K> sub) {
        _setElement(e, sub);
    }

    void _setElement(Direction direction, unsigned int coIndex) {
        index = detail::setElement(D, K, direction, coIndex);
    }
    template <unsigned K1>
    void _setElement(CubeElement<D, K1> e, CubeElement<K1, K> sub) {
        index = detail::subElement(D, K1, e.index, K, sub.index);
    }
    // Directions along axes 0 .. D - 1.
    void _directions(Direction* dirs) const { detail::directions(D, K, index, dirs); }
    // The co-index: the element of the (D - 1)-cube that this element is built from.
    unsigned int coIndex() const { return detail::coIndex(D, K, index); }
    // The vertex with LOW and HIGH swapped on every axis.
    CubeElement _antipodal() const {
        static_assert(K == 0, "only vertices have an antipodal vertex");
        return CubeElement((1u << D) - 1 - index);
    }

    bool operator==(const CubeElement& other) const { return index == other.index; }
    bool operator!=(const CubeElement& other) const { return index != other.index; }
};

template <unsigned D>
struct Cube {
    template <unsigned K>
    using Element = CubeElement<D, K>;

    template <unsigned K>
    static constexpr unsigned ElementNum() {
        return ElementCount(D, K);
    }
    // Number of cubes that share a K-element.
    template <unsigned K>
    static constexpr unsigned IncidentCubeNum() {
        return 1u << (D - K);
    }
    // Number of cells in the 3^D window around a cube.
    static constexpr unsigned NeighborCubeNum() {
        unsigned n = 1;
        for (unsigned d = 0; d < D; d++) n *= 3;
        return n;
    }
    // Number of K2-elements nested with a K1-element.
    template <unsigned K1, unsigned K2>
    static constexpr unsigned OverlapElementNum() {
        return K1 >= K2 ? Binomial(K1, K2) * (1u << (K1 - K2)) : Binomial(D - K1, K2 - K1);
    }

    // Whether one of the two elements lies in the other.
    template <unsigned K1, unsigned K2>
    static bool _Overlap(Element<K1> a, Element<K2> b) {
        return detail::overlap(D, K1, a.index, K2, b.index);
    }
    // The K2-elements nested with a: for K1 >= K2 those inside it in a's own numbering; for
    // K1 < K2 those containing it, ordered by the axes added (sorted axis lists compared
    // lexicographically). out holds OverlapElementNum<K1, K2>() elements.
    template <unsigned K1, unsigned K2>
    static void _OverlapElements(Element<K1> a, Element<K2>* out) {
        unsigned indices[OverlapElementNum<K1, K2>()];
        detail::overlapElements(D, K1, a.index, K2, indices);
        for (unsigned i = 0; i < OverlapElementNum<K1, K2>(); i++) out[i] = Element<K2>(indices[i]);
    }
    // The cube's own position among the cubes sharing e.
    template <unsigned K>
    static unsigned _IncidentCube(Element<K> e) {
        return detail::incidentCube(D, K, e.index);
    }
    // e as the cube at `position` numbers it.
    template <unsigned K>
    static Element<K> _IncidentElement(Element<K> e, unsigned position) {
        return Element<K>(detail::incidentElement(D, K, e.index, position));
    }
    // 3^D window index of the cube at `position` among those sharing e.
    template <unsigned K>
    static unsigned _CellOffset(Element<K> e, unsigned position) {
        return detail::cellOffset(D, K, e.index, position);
    }
    // 2-bit code of an edge from a cell code (bit v set for vertex v): bit 0 from the edge's
    // first vertex, bit 1 from its second.
    static unsigned _ElementMCIndex(Element<1> edge, unsigned cellCode) {
        unsigned vertices[2];
        detail::overlapElements(D, 1, edge.index, 0, vertices);
        return ((cellCode >> vertices[0]) & 1u) | (((cellCode >> vertices[1]) & 1u) << 1);
    }
};

}  // namespace HyperCube

namespace SliceData {

// Incidence tables of one D and element dimension(s); filled by SetHyperCubeTables.
template <unsigned D, unsigned... K>
struct HyperCubeTables;

template <unsigned D, unsigned K>
struct HyperCubeTables<D, K> {
    static constexpr unsigned ElementNum = HyperCube::ElementCount(D, K);
    static constexpr unsigned IncidentCubeNum = 1u << (D - K);

    inline static HyperCube::Direction Directions[ElementNum][D];
    inline static unsigned int IncidentCube[ElementNum];
    inline static unsigned int CellOffset[ElementNum][IncidentCubeNum];
    inline static unsigned int IncidentElementCoIndex[ElementNum][IncidentCubeNum];
    inline static unsigned int CellOffsetAntipodal[ElementNum];

    static void SetTables();
};

template <unsigned D, unsigned K1, unsigned K2>
struct HyperCubeTables<D, K1, K2> {
    static constexpr unsigned ElementNum1 = HyperCube::ElementCount(D, K1);
    static constexpr unsigned ElementNum2 = HyperCube::ElementCount(D, K2);
    static constexpr unsigned OverlapElementNum = HyperCube::Cube<D>::template OverlapElementNum<K1, K2>();

    inline static uint8_t Overlap[ElementNum1][ElementNum2];
    inline static unsigned int OverlapElements[ElementNum1][OverlapElementNum];

    static void SetTables();
};

// Fills every table for D = 1, 2, 3 and all element dimensions (the cube with itself
// included: Overlap 1, OverlapElements {0}). Safe to call from several threads; the tables
// are built once and read-only afterwards.
void SetHyperCubeTables();

// N indices, all -1 on construction.
template <unsigned N>
struct _Indices {
    int idx[N];
    _Indices() {
        for (unsigned i = 0; i < N; i++) idx[i] = -1;
    }
    int& operator[](int i) { return idx[i]; }
    const int& operator[](int i) const { return idx[i]; }
};

// Numbering of the corners, edges and faces of one slice plane of one depth, shared by the
// cells of the two slabs that meet there. Per-node arrays are indexed by slice-local index
// (sorted node index - firstNode).
struct SliceTableData {
    std::vector<_Indices<4>> cornerTable;  // slice corner per square vertex
    std::vector<_Indices<4>> edgeTable;    // slice edge per square edge
    std::vector<_Indices<1>> faceTable;    // slice face of the node's square
    int cornerCount = 0, edgeCount = 0, faceCount = 0;
    int firstNode = 0;
    int rangeNodeCount = 0;
    std::vector<int> cornerOwned, edgeOwned, faceOwned;
    std::vector<uint8_t> handledNodes;
    int tableCapacity = 0;

    const _Indices<4>& cornerIndices(int node) const { return cornerTable[node - firstNode]; }
    const _Indices<4>& edgeIndices(int node) const { return edgeTable[node - firstNode]; }
    const _Indices<1>& faceIndices(int node) const { return faceTable[node - firstNode]; }
    // Releases the arrays; the element counts become 0.
    void clear();
};

// Numbering of the z-edges and side faces of the cells of one slab of one depth.
struct XSliceTableData {
    std::vector<_Indices<4>> verticalEdgeTable;  // per square vertex: the z-edge there
    std::vector<_Indices<4>> sideFaceTable;      // per square edge: the side face on it
    int faceCount = 0, edgeCount = 0;
    int firstNode = 0;
    int rangeNodeCount = 0;
    std::vector<int> edgeOwned, faceOwned;
    int tableCapacity = 0;

    const _Indices<4>& edgeIndices(int node) const { return verticalEdgeTable[node - firstNode]; }
    const _Indices<4>& faceIndices(int node) const { return sideFaceTable[node - firstNode]; }
    void clear();
};

// Writes the sorted indices of the 27 same-depth cells around the node with sorted index
// `node` (x-major window, 13 = the node) into `window`, -1 where a cell is missing or not
// active. Called concurrently from the OpenMP threads of SetSliceTableData, so it must use
// per-thread state only (one neighbour key per omp_get_thread_num()).
using CellWindowFunction = std::function<void(int node, int window[27])>;

// Rebuilds the numbering of plane s into `slice`, of slab s into `xSlice` and of plane
// s + 1 into `nextSlice` (each may be null) for one depth. sliceStarts are the sorted-node
// slice offsets of that depth: entry k is the first node of slab k and the last entry the
// end (2^depth + 1 entries). A slice index outside [0, 2^depth] does nothing. Arrays grow
// to the range's node count and never shrink; tables are not reset when reused.
void SetSliceTableData(const std::vector<int>& sliceStarts, SliceTableData* slice, XSliceTableData* xSlice,
                       SliceTableData* nextSlice, int s, const CellWindowFunction& window);

// SetSliceTableData in two steps, for a caller that already runs an OpenMP team: one
// thread prepares the tables (this may allocate), then every thread of the team calls
// NumberSliceTableData with the same arguments and a window function of its own; the
// threads share the work, meet at barriers, and the tables are complete for all of them
// when it returns. The result does not depend on the number of threads.
void PrepareSliceTableData(const std::vector<int>& sliceStarts, SliceTableData* slice, XSliceTableData* xSlice,
                           SliceTableData* nextSlice, int s);
void NumberSliceTableData(const std::vector<int>& sliceStarts, SliceTableData* slice, XSliceTableData* xSlice,
                          SliceTableData* nextSlice, int s, const CellWindowFunction& window);

// The same on the tree: depth is a global depth and s a global slice index; the windows
// come from one 3x3x3 neighbour key per OpenMP thread, with inactive cells (no parent, or a
// parent whose children are excluded) left out. Node indices must be sorted positions, as
// they are once the tree is finalised.
void SetSliceTableData(const SortedTreeNodes& sNodes, SliceTableData* slice, XSliceTableData* xSlice,
                       SliceTableData* nextSlice, int depth, int s);

}  // namespace SliceData

}  // namespace poisson
