/*
 * Supplies the marching-squares segment table and two helpers that fit a cell's side face p into
 * cube numbering: one builds the face's 4-bit index from the cell's back and front square indices,
 * the other maps an edge of that face to its cube edge.
 */
#include "poisson/iso_edges.h"

#include "poisson/hypercube_tables.h"

namespace poisson {

namespace HyperCube {
const int MarchingSquares::edges[16][5] = {
    {-1, -1, -1, -1, -1},  // none below
    {1, 0, -1, -1, -1},    // 0
    {0, 2, -1, -1, -1},    // 1
    {1, 2, -1, -1, -1},    // 0, 1
    {3, 1, -1, -1, -1},    // 2
    {3, 0, -1, -1, -1},    // 0, 2
    {0, 1, 3, 2, -1},      // 1, 2
    {3, 2, -1, -1, -1},    // 0, 1, 2
    {2, 3, -1, -1, -1},    // 3
    {1, 3, 2, 0, -1},      // 0, 3
    {0, 3, -1, -1, -1},    // 1, 3
    {1, 3, -1, -1, -1},    // 0, 1, 3
    {2, 1, -1, -1, -1},    // 2, 3
    {2, 0, -1, -1, -1},    // 0, 2, 3
    {0, 1, -1, -1, -1},    // 1, 2, 3
    {-1, -1, -1, -1, -1},  // all below
};
}  // namespace HyperCube

unsigned SideFaceMCIndex(unsigned cellIndex, unsigned p) {
    const HyperCube::Cube<2>::Element<1> edge(p);
    // The edge's 2-bit code from the back square (low nibble) fills bits 0-1 and the code from the
    // front square (bits 4-7) fills bits 2-3, giving the side face's corner bits.
    return HyperCube::Cube<2>::_ElementMCIndex(edge, cellIndex & 15u) |
           (HyperCube::Cube<2>::_ElementMCIndex(edge, (cellIndex >> 4) & 15u) << 2);
}

unsigned SideFaceCubeEdge(unsigned p, unsigned squareEdge) {
    const HyperCube::Cube<3>::Element<2> face(HyperCube::SPAN, p);
    // Places square edge `squareEdge` inside side face (SPAN, p) to get the cube edge's index.
    return HyperCube::Cube<3>::Element<1>(face, HyperCube::Cube<2>::Element<1>(squareEdge)).index;
}

}  // namespace poisson
