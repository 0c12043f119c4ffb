/*
 * Builds lookup tables for the corners, edges and faces of 1- to 3-dimensional cubes, then uses
 * them to give each corner, edge and face of one octree depth's cells a compact index per z slice.
 * A cube element is encoded as a per-axis LOW/SPAN/HIGH direction, and its index is grouped by the
 * last axis first. The detail functions convert between index and directions and derive overlap,
 * incidence and 3x3x3 window offsets, and SetHyperCubeTables fills the static tables once.
 * PrepareSliceTableData sizes the slice tables; NumberSliceTableData, run by every thread of a
 * parallel team, lets each element's owner cell flag it, turns the flags into running counts and
 * rewrites the tables to use those counts.
 */
#include "poisson/hypercube_tables.h"

#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

#include "poisson/fem_tree.h"
#include "poisson/octree.h"

namespace poisson {

namespace HyperCube {
namespace detail {

namespace {

// Bound for the local direction arrays below; every function here assumes D is at most this.
constexpr int MaxDim = 3;

// Element index from the directions of axes 0 .. D - 1, built axis by axis.
unsigned fromDirections(int D, const Direction* dirs) {
    unsigned index = 0;
    int k = 0;
    // Each step extends an index over axes 0 .. axis - 1 to one over axes 0 .. axis. k counts the
    // spanning axes so far and already includes this axis when it spans, which is the K that
    // setElement expects.
    for (int axis = 0; axis < D; axis++) {
        if (dirs[axis] == SPAN) k++;
        index = setElement(axis + 1, k, dirs[axis], index);
    }
    return index;
}

}  // namespace

// Indices of K-elements in a D-cube are grouped by the direction of the last axis: first the LOW
// block (ElementCount(D - 1, K) elements), then SPAN (ElementCount(D - 1, K - 1)), then HIGH.
// coIndex is the position inside the block.
unsigned setElement(int D, int K, int direction, unsigned coIndex) {
    // A 0-dimensional element cannot span an axis; a bad direction is printed to stderr and then
    // thrown.
    if (direction < LOW || direction > HIGH || (K == 0 && direction == SPAN)) {
        std::string message = "[ERROR] Element::Element: bad direction: " + std::to_string(direction);
        std::fprintf(stderr, "%s\n", message.c_str());
        throw std::runtime_error(message);
    }
    switch (direction) {
        case LOW: return coIndex;
        case SPAN: return ElementCount(D - 1, K) + coIndex;
        default: return ElementCount(D - 1, K) + ElementCount(D - 1, K - 1) + coIndex;
    }
}

// Inverse of fromDirections. It peels blocks from the last axis down, and each SPAN lowers K so
// the inner axes are read against the smaller counts. K is a copy, so the caller's value is
// unchanged.
void directions(int D, int K, unsigned element, Direction* dirs) {
    for (int d = D; d > 0; d--) {
        const unsigned low = ElementCount(d - 1, K);
        const unsigned span = ElementCount(d - 1, K - 1);
        if (element < low) {
            dirs[d - 1] = LOW;
        } else if (element < low + span) {
            dirs[d - 1] = SPAN;
            element -= low;
            K--;
        } else {
            dirs[d - 1] = HIGH;
            element -= low + span;
        }
    }
}

// The element's offset within its last-axis block, i.e. its index as an element of the (D -
// 1)-cube. The full K is used because the last axis is the first one peeled.
unsigned coIndex(int D, int K, unsigned element) {
    Direction dirs[MaxDim];
    directions(D, K, element, dirs);
    switch (dirs[D - 1]) {
        case LOW: return element;
        case SPAN: return element - ElementCount(D - 1, K);
        default: return element - ElementCount(D - 1, K) - ElementCount(D - 1, K - 1);
    }
}

// sub indexes a K2-element of the K1-cube spanned by element. Its directions are placed in order
// onto the axes that element spans, and element's fixed axes are kept.
unsigned subElement(int D, int K1, unsigned element, int K2, unsigned sub) {
    Direction outer[MaxDim], inner[MaxDim], result[MaxDim];
    directions(D, K1, element, outer);
    directions(K1, K2, sub, inner);
    for (int axis = 0, j = 0; axis < D; axis++) result[axis] = outer[axis] == SPAN ? inner[j++] : outer[axis];
    return fromDirections(D, result);
}

// True when the lower-dimensional element lies within the other: on every axis the larger one
// fixes, both have the same direction. For equal K this means the same element.
bool overlap(int D, int K1, unsigned a, int K2, unsigned b) {
    if (K1 < K2) return overlap(D, K2, b, K1, a);
    Direction da[MaxDim], db[MaxDim];
    directions(D, K1, a, da);
    directions(D, K2, b, db);
    for (int axis = 0; axis < D; axis++)
        if (da[axis] != SPAN && da[axis] != db[axis]) return false;
    return true;
}

// out receives the K2-elements overlapping a: a's sub-elements when K2 is smaller, a itself when
// K2 is equal, and the elements containing a when K2 is larger. out must have room for all of
// them.
void overlapElements(int D, int K1, unsigned a, int K2, unsigned* out) {
    if (K1 > K2) {
        for (unsigned s = 0; s < ElementCount(K1, K2); s++) out[s] = subElement(D, K1, a, K2, s);
        return;
    }
    if (K1 == K2) {
        out[0] = a;
        return;
    }
    // Containing elements: choose K2 - K1 of a's fixed axes, lexicographically.
    Direction dirs[MaxDim];
    directions(D, K1, a, dirs);
    int fixed[MaxDim], fixedCount = 0;
    for (int axis = 0; axis < D; axis++)
        if (dirs[axis] != SPAN) fixed[fixedCount++] = axis;
    // Example: a 3D vertex (K1 = 0) with K2 = 2 has fixed axes 0, 1 and 2. pick runs {0,1}, {0,2},
    // {1,2}, giving its three faces.
    const int choose = K2 - K1;
    int pick[MaxDim];
    for (int i = 0; i < choose; i++) pick[i] = i;
    unsigned count = 0;
    for (;;) {
        Direction widened[MaxDim];
        std::copy(dirs, dirs + D, widened);
        for (int i = 0; i < choose; i++) widened[fixed[pick[i]]] = SPAN;
        out[count++] = fromDirections(D, widened);
        // Advances to the next combination: find the last pick that can still grow, bump it and
        // reset the later picks to consecutive values. When none can grow, the loop ends.
        int i = choose - 1;
        while (i >= 0 && pick[i] == fixedCount - choose + i) i--;
        if (i < 0) break;
        pick[i]++;
        for (int j = i + 1; j < choose; j++) pick[j] = pick[j - 1] + 1;
    }
}

// Bit b stands for the b-th fixed axis and is set when the element is on the LOW side there.
// Example in 3D: the vertex that is LOW on all axes gives 7, and the all-HIGH vertex gives 0.
unsigned incidentCube(int D, int K, unsigned element) {
    Direction dirs[MaxDim];
    directions(D, K, element, dirs);
    unsigned position = 0;
    for (int axis = 0, bit = 0; axis < D; axis++) {
        if (dirs[axis] == SPAN) continue;
        if (dirs[axis] == LOW) position |= 1u << bit;
        bit++;
    }
    return position;
}

// Inverse of incidentCube: rewrites the fixed axes from the position bits, naming the same
// geometric element as seen from the cube at that position. With position = incidentCube(e) it
// returns e.
unsigned incidentElement(int D, int K, unsigned element, unsigned position) {
    Direction dirs[MaxDim];
    directions(D, K, element, dirs);
    for (int axis = 0, bit = 0; axis < D; axis++) {
        if (dirs[axis] == SPAN) continue;
        dirs[axis] = ((position >> bit) & 1u) ? LOW : HIGH;
        bit++;
    }
    return fromDirections(D, dirs);
}

// Index into a 3^D window (axis 0 most significant) of the cube at `position` around the element,
// relative to the element's own cube at the center. Spanning axes stay at 1. Example: a 3D all-LOW
// vertex at position 7 gives 1 on every axis, so 13, the center; at position 0 it gives 0.
unsigned cellOffset(int D, int K, unsigned element, unsigned position) {
    Direction dirs[MaxDim];
    directions(D, K, element, dirs);
    unsigned offset = 0;
    for (int axis = 0, bit = 0; axis < D; axis++) {
        unsigned i = 1;
        if (dirs[axis] != SPAN) {
            i = (dirs[axis] == HIGH ? 1u : 0u) + ((position >> bit) & 1u);
            bit++;
        }
        offset = offset * 3 + i;
    }
    return offset;
}

}  // namespace detail
}  // namespace HyperCube

namespace SliceData {

template <unsigned D, unsigned K>
void HyperCubeTables<D, K>::SetTables() {
    namespace hc = HyperCube::detail;
    for (unsigned e = 0; e < ElementNum; e++) {
        hc::directions(D, K, e, Directions[e]);
        IncidentCube[e] = hc::incidentCube(D, K, e);
        for (unsigned p = 0; p < IncidentCubeNum; p++) {
            CellOffset[e][p] = hc::cellOffset(D, K, e, p);
            // Stores the co-index, so rows are indexed by the element's position within its
            // last-axis block (0-3 for square corners and edges in 3D).
            IncidentElementCoIndex[e][p] = hc::coIndex(D, K, hc::incidentElement(D, K, e, p));
        }
        // Flipping every bit of the element's own position names the cube diagonally across the
        // element.
        CellOffsetAntipodal[e] = hc::cellOffset(D, K, e, ~IncidentCube[e] & (IncidentCubeNum - 1));
    }
}

template <unsigned D, unsigned K1, unsigned K2>
void HyperCubeTables<D, K1, K2>::SetTables() {
    namespace hc = HyperCube::detail;
    for (unsigned a = 0; a < ElementNum1; a++) {
        // Overlap is a dense 0/1 matrix; OverlapElements lists, for each a, what overlapElements
        // produces.
        for (unsigned b = 0; b < ElementNum2; b++) Overlap[a][b] = hc::overlap(D, K1, a, K2, b) ? 1 : 0;
        hc::overlapElements(D, K1, a, K2, OverlapElements[a]);
    }
}

#define POISSON_HYPERCUBE_TABLES_1(D, K) template struct HyperCubeTables<D, K>;
#define POISSON_HYPERCUBE_TABLES_2(D, K1, K2) template struct HyperCubeTables<D, K1, K2>;
// Explicit instantiations for every D from 1 to 3 and every K, K1, K2 from 0 to D.
POISSON_HYPERCUBE_TABLES_1(1, 0)
POISSON_HYPERCUBE_TABLES_1(1, 1)
POISSON_HYPERCUBE_TABLES_1(2, 0)
POISSON_HYPERCUBE_TABLES_1(2, 1)
POISSON_HYPERCUBE_TABLES_1(2, 2)
POISSON_HYPERCUBE_TABLES_1(3, 0)
POISSON_HYPERCUBE_TABLES_1(3, 1)
POISSON_HYPERCUBE_TABLES_1(3, 2)
POISSON_HYPERCUBE_TABLES_1(3, 3)
POISSON_HYPERCUBE_TABLES_2(1, 0, 0)
POISSON_HYPERCUBE_TABLES_2(1, 0, 1)
POISSON_HYPERCUBE_TABLES_2(1, 1, 0)
POISSON_HYPERCUBE_TABLES_2(1, 1, 1)
POISSON_HYPERCUBE_TABLES_2(2, 0, 0)
POISSON_HYPERCUBE_TABLES_2(2, 0, 1)
POISSON_HYPERCUBE_TABLES_2(2, 0, 2)
POISSON_HYPERCUBE_TABLES_2(2, 1, 0)
POISSON_HYPERCUBE_TABLES_2(2, 1, 1)
POISSON_HYPERCUBE_TABLES_2(2, 1, 2)
POISSON_HYPERCUBE_TABLES_2(2, 2, 0)
POISSON_HYPERCUBE_TABLES_2(2, 2, 1)
POISSON_HYPERCUBE_TABLES_2(2, 2, 2)
POISSON_HYPERCUBE_TABLES_2(3, 0, 0)
POISSON_HYPERCUBE_TABLES_2(3, 0, 1)
POISSON_HYPERCUBE_TABLES_2(3, 0, 2)
POISSON_HYPERCUBE_TABLES_2(3, 0, 3)
POISSON_HYPERCUBE_TABLES_2(3, 1, 0)
POISSON_HYPERCUBE_TABLES_2(3, 1, 1)
POISSON_HYPERCUBE_TABLES_2(3, 1, 2)
POISSON_HYPERCUBE_TABLES_2(3, 1, 3)
POISSON_HYPERCUBE_TABLES_2(3, 2, 0)
POISSON_HYPERCUBE_TABLES_2(3, 2, 1)
POISSON_HYPERCUBE_TABLES_2(3, 2, 2)
POISSON_HYPERCUBE_TABLES_2(3, 2, 3)
POISSON_HYPERCUBE_TABLES_2(3, 3, 0)
POISSON_HYPERCUBE_TABLES_2(3, 3, 1)
POISSON_HYPERCUBE_TABLES_2(3, 3, 2)
POISSON_HYPERCUBE_TABLES_2(3, 3, 3)
#undef POISSON_HYPERCUBE_TABLES_1
#undef POISSON_HYPERCUBE_TABLES_2

namespace {

template <unsigned D, unsigned K>
void setPairTables() {
    // Element tables of dimension K, then overlap tables against every K2 from 0 to D.
    HyperCubeTables<D, K>::SetTables();
    HyperCubeTables<D, K, 0>::SetTables();
    HyperCubeTables<D, K, 1>::SetTables();
    if constexpr (D >= 2) HyperCubeTables<D, K, 2>::SetTables();
    if constexpr (D >= 3) HyperCubeTables<D, K, 3>::SetTables();
}

template <unsigned D>
void setDimensionTables() {
    // Covers every element dimension K from 0 to D.
    setPairTables<D, 0>();
    setPairTables<D, 1>();
    if constexpr (D >= 2) setPairTables<D, 2>();
    if constexpr (D >= 3) setPairTables<D, 3>();
}

}  // namespace

void SetHyperCubeTables() {
    static std::once_flag once;
    // std::call_once makes concurrent first callers wait until the tables are complete; later
    // calls return at once.
    std::call_once(once, [] {
        setDimensionTables<3>();
        setDimensionTables<2>();
        setDimensionTables<1>();
    });
}

void SliceTableData::clear() {
    cornerTable = {};
    edgeTable = {};
    faceTable = {};
    cornerOwned = {};
    edgeOwned = {};
    faceOwned = {};
    handledNodes = {};
    cornerCount = edgeCount = faceCount = 0;
    // With zero capacity, the next prepare reallocates and resets every table.
    tableCapacity = 0;
}

void XSliceTableData::clear() {
    verticalEdgeTable = {};
    sideFaceTable = {};
    edgeOwned = {};
    faceOwned = {};
    faceCount = edgeCount = 0;
    tableCapacity = 0;
}

namespace {

using Window = int[27];

// Grows the arrays to `count` nodes (fresh tables start at -1) and clears the ownership
// flags over that count.
void prepare(SliceTableData& t, int count) {
    // Tables are reallocated only when they must grow. With enough capacity the existing rows are
    // kept and only the flags are zeroed.
    if (t.tableCapacity < count) {
        t.cornerTable.assign(count, _Indices<4>());
        t.edgeTable.assign(count, _Indices<4>());
        t.faceTable.assign(count, _Indices<1>());
        // Four corners and four edges per node square, but one face.
        t.cornerOwned.assign(4 * size_t(count), 0);
        t.edgeOwned.assign(4 * size_t(count), 0);
        t.faceOwned.assign(count, 0);
        t.handledNodes.assign(count, 0);
        t.tableCapacity = count;
    }
    std::fill_n(t.cornerOwned.begin(), 4 * size_t(count), 0);
    std::fill_n(t.edgeOwned.begin(), 4 * size_t(count), 0);
    std::fill_n(t.faceOwned.begin(), count, 0);
    std::fill_n(t.handledNodes.begin(), count, 0);
}

void prepare(XSliceTableData& t, int count) {
    if (t.tableCapacity < count) {
        t.verticalEdgeTable.assign(count, _Indices<4>());
        t.sideFaceTable.assign(count, _Indices<4>());
        // Four z-edges and four side faces per node.
        t.edgeOwned.assign(4 * size_t(count), 0);
        t.faceOwned.assign(4 * size_t(count), 0);
        t.tableCapacity = count;
    }
    std::fill_n(t.edgeOwned.begin(), 4 * size_t(count), 0);
    std::fill_n(t.faceOwned.begin(), 4 * size_t(count), 0);
}

// Numbers cube element e of node `node` when the node owns it: no cell at a lower position
// among the element's cells is present in the window (moved by `shift` layers along z).
// The owner flags its number and writes it into the rows of every present cell.
template <unsigned K, typename Row>
void numberElement(unsigned e, int node, const Window& window, int shift, int firstNode, int perNode,
                   std::vector<int>& owned, Row row) {
    using Tables = HyperCubeTables<3, K>;
    // q is the node's own position among the cells sharing e. Among the present cells, only the
    // one at the lowest position numbers e.
    const unsigned q = Tables::IncidentCube[e];
    for (unsigned k = 0; k < q; k++)
        if (window[static_cast<int>(Tables::CellOffset[e][k]) + shift] >= 0) return;
    // IncidentElementCoIndex[e][q] is e's own co-index, so the slot is the node's block of perNode
    // slots plus that co-index. Example: perNode 4, node firstNode + 2 and co-index 3 give slot
    // 11.
    const int idx = static_cast<int>(Tables::IncidentElementCoIndex[e][q]) + perNode * (node - firstNode);
    owned[idx] = 1;
    for (unsigned k = 0; k < Tables::IncidentCubeNum; k++) {
        const int cell = window[static_cast<int>(Tables::CellOffset[e][k]) + shift];
        // Each present cell names the element by its own co-index, so all cells sharing it hold
        // the same slot. cell must lie within the table's node range.
        if (cell >= 0) row(cell - firstNode)[Tables::IncidentElementCoIndex[e][k]] = idx;
    }
}

// The square of `node` on the slice: its z = low square (cube vertices 0-3, edges 0-3,
// face 0) or its z = high square (vertices 4-7, edges 8-11, face 5).
void numberSquare(SliceTableData& t, int node, const Window& window, int shift, bool high) {
    // A shift of -1 or +1 moves the window one z layer, centering it on the cell below or above.
    // That cell's plane-facing square only needs layers that also touch the center cell, so the
    // offsets stay within the 27 entries.
    const unsigned vertexBase = high ? 4 : 0, edgeBase = high ? 8 : 0, face = high ? 5 : 0;
    for (unsigned i = 0; i < 4; i++)
        numberElement<0>(vertexBase + i, node, window, shift, t.firstNode, 4, t.cornerOwned,
                         [&](int r) -> _Indices<4>& { return t.cornerTable[r]; });
    for (unsigned i = 0; i < 4; i++)
        numberElement<1>(edgeBase + i, node, window, shift, t.firstNode, 4, t.edgeOwned,
                         [&](int r) -> _Indices<4>& { return t.edgeTable[r]; });
    numberElement<2>(face, node, window, shift, t.firstNode, 1, t.faceOwned,
                     [&](int r) -> _Indices<1>& { return t.faceTable[r]; });
}

// The z-edges (cube edges 4-7) and side faces (cube faces 1-4) of `node`.
void numberSlab(XSliceTableData& t, int node, const Window& window) {
    // No shift: these elements belong only to slab s nodes, the xSlice range.
    for (unsigned i = 0; i < 4; i++)
        numberElement<1>(4 + i, node, window, 0, t.firstNode, 4, t.edgeOwned,
                         [&](int r) -> _Indices<4>& { return t.verticalEdgeTable[r]; });
    for (unsigned i = 0; i < 4; i++)
        numberElement<2>(1 + i, node, window, 0, t.firstNode, 4, t.faceOwned,
                         [&](int r) -> _Indices<4>& { return t.sideFaceTable[r]; });
}

// Replaces the ownership flags by running counts; returns the total.
int countOwned(std::vector<int>& owned, size_t size) {
    // Example: flags 1, 0, 1, 1 become 0, 0, 1, 2 and the total is 3. Unflagged slots are left at
    // 0, but no table entry refers to them.
    int count = 0;
    for (size_t i = 0; i < size; i++)
        if (owned[i]) owned[i] = count++;
    return count;
}

// Shares the rows among the threads of the current team; no barrier at the end.
template <typename Table>
void remap(std::vector<Table>& table, int rows, int slots, const std::vector<int>& owned) {
#pragma omp for schedule(static) nowait
    // Every thread of a team must reach this loop. Entries of -1 mean no element and are left
    // unchanged.
    for (int r = 0; r < rows; r++)
        for (int j = 0; j < slots; j++) {
            int& x = table[r][j];
            if (x >= 0) x = owned[x];
        }
}

}  // namespace

void PrepareSliceTableData(const std::vector<int>& sliceStarts, SliceTableData* slice, XSliceTableData* xSlice,
                           SliceTableData* nextSlice, int s) {
    const int slabs = static_cast<int>(sliceStarts.size()) - 1;
    // With no slices, or s outside 0 .. slabs, the tables are left untouched.
    if (slabs < 0 || s < 0 || s > slabs) return;
    // The static tables must exist before the numbering reads them.
    SetHyperCubeTables();
    // start clamps k into 0 .. slabs, so s = 0 has no slab below and the last s has none above.
    // Example: sliceStarts {0, 10, 25, 40} with s = 1 gives slice nodes 0-24, xSlice 10-24 and
    // nextSlice 10-39.
    const auto start = [&](int k) { return sliceStarts[std::max(0, std::min(k, slabs))]; };
    if (slice) {
        // slice spans slabs s - 1 and s, the plane between them.
        slice->firstNode = start(s - 1);
        slice->rangeNodeCount = start(s + 1) - slice->firstNode;
        prepare(*slice, slice->rangeNodeCount);
    }
    if (xSlice) {
        // xSlice holds slab s alone.
        xSlice->firstNode = start(s);
        xSlice->rangeNodeCount = start(s + 1) - start(s);
        prepare(*xSlice, xSlice->rangeNodeCount);
    }
    if (nextSlice) {
        // nextSlice spans slabs s and s + 1.
        nextSlice->firstNode = start(s);
        nextSlice->rangeNodeCount = start(s + 2) - start(s);
        prepare(*nextSlice, nextSlice->rangeNodeCount);
    }
}

// Contains omp for loops and barriers, so every thread of the enclosing team must call it with the
// same arguments, after PrepareSliceTableData has sized the tables.
void NumberSliceTableData(const std::vector<int>& sliceStarts, SliceTableData* slice, XSliceTableData* xSlice,
                          SliceTableData* nextSlice, int s, const CellWindowFunction& window) {
    const int slabs = static_cast<int>(sliceStarts.size()) - 1;
    if (slabs < 0 || s < 0 || s > slabs) return;
    const auto start = [&](int k) { return sliceStarts[std::max(0, std::min(k, slabs))]; };

    // Slab s: its cells' squares on both planes, the squares of the cells directly below and
    // above that face them, and its z-edges and side faces. Every element is numbered by its
    // one owner cell and every cell is reached once, so the threads write disjoint entries.
    {
        const int begin = start(s), end = start(s + 1);
        const int belowStart = start(s - 1), aboveStart = start(s + 1);
#pragma omp for schedule(guided, 1)
        // The loop's implicit barrier makes handledNodes complete before the unhandled passes read
        // it.
        for (int node = begin; node < end; node++) {
            Window w;
            window(node, w);
            if (slice) {
                numberSquare(*slice, node, w, 0, false);
                // w[12] is one z layer below the center entry 13, and w[14] is one layer above.
                const int below = w[12];
                // s > 0 keeps the below cell within slice's range, which for s = 0 is slab 0
                // alone.
                if (below >= 0 && s > 0) {
                    numberSquare(*slice, below, w, -1, true);
                    // Indexed from the start of slab s - 1, which is slice->firstNode.
                    slice->handledNodes[below - belowStart] = 1;
                }
            }
            if (nextSlice) {
                numberSquare(*nextSlice, node, w, 0, true);
                const int above = w[14];
                if (above >= 0 && s + 1 < slabs) {
                    numberSquare(*nextSlice, above, w, 1, false);
                    // Indexed from the start of slab s + 1, as numberUnhandled reads it, not from
                    // nextSlice->firstNode.
                    nextSlice->handledNodes[above - aboveStart] = 1;
                }
            }
            if (xSlice) numberSlab(*xSlice, node, w);
        }
    }
    // Cells of slab `slab` that no cell of slab s reached: their square on the plane.
    const auto numberUnhandled = [&](SliceTableData& t, int slab, bool high) {
        const int begin = start(slab), end = start(slab + 1);
#pragma omp for schedule(guided, 1) nowait
        for (int node = begin; node < end; node++) {
            // A reached cell's square on this plane was already numbered from slab s.
            if (t.handledNodes[node - begin]) continue;
            Window w;
            window(node, w);
            numberSquare(t, node, w, 0, high);
        }
    };
    // The two planes are numbered by different cells: one barrier after both.
    if (slice && s > 0) numberUnhandled(*slice, s - 1, true);
    if (nextSlice && s + 1 < slabs) numberUnhandled(*nextSlice, s + 1, false);
#pragma omp barrier

    // Numbers in owner order (one array per thread), then the tables point at them.
    struct Count {
        std::vector<int>* owned;
        size_t size;
        int* total;
    };
    // At most eight entries: three per SliceTableData and two for xSlice. Each thread builds the
    // same list, so the shared loop below has one iteration space.
    Count counts[8];
    int countCount = 0;
    for (SliceTableData* t : {slice, nextSlice}) {
        if (!t) continue;
        const size_t n = static_cast<size_t>(t->rangeNodeCount);
        counts[countCount++] = {&t->cornerOwned, 4 * n, &t->cornerCount};
        counts[countCount++] = {&t->edgeOwned, 4 * n, &t->edgeCount};
        counts[countCount++] = {&t->faceOwned, n, &t->faceCount};
    }
    if (xSlice) {
        const size_t n = static_cast<size_t>(xSlice->rangeNodeCount);
        counts[countCount++] = {&xSlice->edgeOwned, 4 * n, &xSlice->edgeCount};
        counts[countCount++] = {&xSlice->faceOwned, 4 * n, &xSlice->faceCount};
    }
#pragma omp for schedule(dynamic, 1)
    // Each array is counted by one thread. The loop's implicit barrier makes all counts final
    // before any remap reads them.
    for (int i = 0; i < countCount; i++) *counts[i].total = countOwned(*counts[i].owned, counts[i].size);
    // The remap loops skip their barriers; the explicit barrier after them makes every table final
    // before return.
    for (SliceTableData* t : {slice, nextSlice}) {
        if (!t) continue;
        const int n = t->rangeNodeCount;
        remap(t->cornerTable, n, 4, t->cornerOwned);
        remap(t->edgeTable, n, 4, t->edgeOwned);
        remap(t->faceTable, n, 1, t->faceOwned);
    }
    if (xSlice) {
        const int n = xSlice->rangeNodeCount;
        remap(xSlice->verticalEdgeTable, n, 4, xSlice->edgeOwned);
        remap(xSlice->sideFaceTable, n, 4, xSlice->faceOwned);
    }
#pragma omp barrier
}

void SetSliceTableData(const std::vector<int>& sliceStarts, SliceTableData* slice, XSliceTableData* xSlice,
                       SliceTableData* nextSlice, int s, const CellWindowFunction& window) {
    // Sizing runs once, outside the team; the numbering then runs on every thread.
    PrepareSliceTableData(sliceStarts, slice, xSlice, nextSlice, s);
#pragma omp parallel
    NumberSliceTableData(sliceStarts, slice, xSlice, nextSlice, s, window);
}

void SetSliceTableData(const SortedTreeNodes& sNodes, SliceTableData* slice, XSliceTableData* xSlice,
                       SliceTableData* nextSlice, int depth, int s) {
    // A depth outside the tree leaves the tables untouched.
    if (depth < 0 || depth >= sNodes.levels()) return;
    // One neighbor key per possible thread, chosen by thread number inside the window, so no two
    // threads share a key.
    std::vector<ConstPointSupportKey2> keys(omp_get_max_threads());
    for (auto& key : keys) key.set(depth);
    const auto window = [&](int node, int w[27]) {
        const auto& neighbors = keys[omp_get_thread_num()].getNeighbors(sNodes.nodeList[node]).neighbors;
        // Neighbors that IsActiveNode rejects become -1, which the numbering treats as absent
        // cells.
        for (int i = 0; i < 27; i++)
            w[i] = FEMTree::IsActiveNode(neighbors[i]) ? neighbors[i]->nodeData.index : -1;
    };
    // This depth's slice offsets give the node ranges of the slabs.
    SetSliceTableData(sNodes.sliceOffsets[depth], slice, xSlice, nextSlice, s, window);
}

}  // namespace SliceData

}  // namespace poisson
