/*
 * Checks the hypercube element tables and the per-plane slice numbering built on them. The cube,
 * square and segment tables are compared row by row with hand-written values, and Overlap is
 * checked against its lists. Element construction, edge codes and the bad-direction error are also
 * tested. The slice tests feed a synthetic grid's node ranges and 3 x 3 x 3 neighbour windows to
 * SetSliceTableData. They require every cell touching a plane to see each corner, edge and face
 * under a single number, with the numbers forming a bijection onto the counts. The numbering must
 * not change with the thread count, and it must also hold on an adaptive tree.
 */
#include "poisson/hypercube_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures.h"
#include "thread_count.h"
#include "poisson/fem_tree.h"
#include "poisson/tree_initializer.h"

namespace poisson {
namespace {

using namespace HyperCube;
using SliceData::HyperCubeTables;

// Directions written as in the tables: b = LOW, c = SPAN, f = HIGH.
std::vector<Direction> dirs(const std::string& text) {
    // Any character other than b or c becomes HIGH, so a typo gives a wrong expectation rather
    // than an error.
    std::vector<Direction> out;
    for (char c : text) out.push_back(c == 'b' ? LOW : c == 'c' ? SPAN : HIGH);
    return out;
}

template <unsigned D, unsigned K>
std::vector<Direction> tableDirections(unsigned e) {
    // Each Directions row holds D entries, one per axis.
    return std::vector<Direction>(HyperCubeTables<D, K>::Directions[e], HyperCubeTables<D, K>::Directions[e] + D);
}

template <unsigned D, unsigned K1, unsigned K2>
std::vector<unsigned> overlapList(unsigned e) {
    using T = HyperCubeTables<D, K1, K2>;
    // A row lists the T::OverlapElementNum elements of dimension K2 that overlap element e of
    // dimension K1.
    return std::vector<unsigned>(T::OverlapElements[e], T::OverlapElements[e] + T::OverlapElementNum);
}

template <unsigned D, unsigned K>
void expectIncidence(unsigned e, const std::string& directions, unsigned position, const std::vector<unsigned>& cells,
                     const std::vector<unsigned>& coIndices, unsigned opposite) {
    using T = HyperCubeTables<D, K>;
    SCOPED_TRACE("element " + std::to_string(e) + " of dimension " + std::to_string(K));
    EXPECT_EQ((tableDirections<D, K>(e)), dirs(directions));
    // IncidentCube is where the centre window cell 13 appears in the CellOffset list. For vertex
    // bbb that is position 7, the last of its eight cells.
    EXPECT_EQ(T::IncidentCube[e], position);
    // CellOffset lists the window cells sharing e, numbered (x * 3 + y) * 3 + z with each offset
    // shifted to 0..2, the same layout Grid::window fills.
    EXPECT_EQ(std::vector<unsigned>(T::CellOffset[e], T::CellOffset[e] + T::IncidentCubeNum), cells);
    // IncidentElementCoIndex gives e's co-index as seen from each of those cells, in the same
    // order.
    EXPECT_EQ(std::vector<unsigned>(T::IncidentElementCoIndex[e], T::IncidentElementCoIndex[e] + T::IncidentCubeNum),
              coIndices);
    // CellOffsetAntipodal is the window cell on the far side of e from the centre, for example 0
    // for vertex bbb and 26 for vertex fff.
    EXPECT_EQ(T::CellOffsetAntipodal[e], opposite);
}

class HyperCubeTablesTest : public testing::Test {
protected:
    // The tables read below are filled by SetHyperCubeTables, so each test calls it first.
    void SetUp() override { SliceData::SetHyperCubeTables(); }
};

// One row of the cube's tables: the element's directions, its position among the cells
// that share it, those cells and their co-indices, the opposite cell, and two lists of
// nested elements.
struct Row {
    const char* directions;
    unsigned position;
    // Both lists hold one entry per incident cell, in matching order.
    std::vector<unsigned> cells, coIndices;
    unsigned opposite;
    // These hold the elements of the KFirst and KSecond dimensions that expectRows is given.
    std::vector<unsigned> first, second;
};

template <unsigned K, unsigned KFirst, unsigned KSecond>
void expectRows(const std::vector<Row>& rows) {
    // The row count must equal the dimension's element count, so no element goes unchecked.
    ASSERT_EQ(rows.size(), (HyperCubeTables<3, K>::ElementNum));
    for (unsigned e = 0; e < rows.size(); e++) {
        const Row& r = rows[e];
        expectIncidence<3, K>(e, r.directions, r.position, r.cells, r.coIndices, r.opposite);
        EXPECT_EQ((overlapList<3, K, KFirst>(e)), r.first) << e;
        EXPECT_EQ((overlapList<3, K, KSecond>(e)), r.second) << e;
    }
}

TEST_F(HyperCubeTablesTest, CubeVertexTables) {
    // Lists: the edges containing the vertex, then the faces.
    const std::vector<unsigned> co = {3, 2, 1, 0, 3, 2, 1, 0};
    expectRows<0, 1, 2>({
        {"bbb", 7, {0, 9, 3, 12, 1, 10, 4, 13}, co, 0, {0, 1, 4}, {0, 1, 2}},
        {"fbb", 6, {9, 18, 12, 21, 10, 19, 13, 22}, co, 18, {0, 2, 5}, {0, 1, 3}},
        {"bfb", 5, {3, 12, 6, 15, 4, 13, 7, 16}, co, 6, {3, 1, 6}, {0, 4, 2}},
        {"ffb", 4, {12, 21, 15, 24, 13, 22, 16, 25}, co, 24, {3, 2, 7}, {0, 4, 3}},
        {"bbf", 3, {1, 10, 4, 13, 2, 11, 5, 14}, co, 2, {8, 9, 4}, {5, 1, 2}},
        {"fbf", 2, {10, 19, 13, 22, 11, 20, 14, 23}, co, 20, {8, 10, 5}, {5, 1, 3}},
        {"bff", 1, {4, 13, 7, 16, 5, 14, 8, 17}, co, 8, {11, 9, 6}, {5, 4, 2}},
        {"fff", 0, {13, 22, 16, 25, 14, 23, 17, 26}, co, 26, {11, 10, 7}, {5, 4, 3}},
    });
    // Taking the antipodal vertex flips all three index bits, so vertex v maps to 7 - v.
    for (unsigned v = 0; v < 8; v++) EXPECT_EQ(Cube<3>::Element<0>(v)._antipodal().index, 7 - v);
}

TEST_F(HyperCubeTablesTest, CubeEdgeTables) {
    // Lists: the edge's vertices, then the faces containing it.
    expectRows<1, 0, 2>({
        {"cbb", 3, {9, 12, 10, 13}, {3, 0, 3, 0}, 9, {0, 1}, {0, 1}},
        {"bcb", 3, {3, 12, 4, 13}, {2, 1, 2, 1}, 3, {0, 2}, {0, 2}},
        {"fcb", 2, {12, 21, 13, 22}, {2, 1, 2, 1}, 21, {1, 3}, {0, 3}},
        {"cfb", 2, {12, 15, 13, 16}, {3, 0, 3, 0}, 15, {2, 3}, {0, 4}},
        {"bbc", 3, {1, 10, 4, 13}, {3, 2, 1, 0}, 1, {0, 4}, {1, 2}},
        {"fbc", 2, {10, 19, 13, 22}, {3, 2, 1, 0}, 19, {1, 5}, {1, 3}},
        {"bfc", 1, {4, 13, 7, 16}, {3, 2, 1, 0}, 7, {2, 6}, {4, 2}},
        {"ffc", 0, {13, 22, 16, 25}, {3, 2, 1, 0}, 25, {3, 7}, {4, 3}},
        {"cbf", 1, {10, 13, 11, 14}, {3, 0, 3, 0}, 11, {4, 5}, {5, 1}},
        {"bcf", 1, {4, 13, 5, 14}, {2, 1, 2, 1}, 5, {4, 6}, {5, 2}},
        {"fcf", 0, {13, 22, 14, 23}, {2, 1, 2, 1}, 23, {5, 7}, {5, 3}},
        {"cff", 0, {13, 16, 14, 17}, {3, 0, 3, 0}, 17, {6, 7}, {5, 4}},
    });
}

// Each face is shared by two cells. For ccb these are 12, the cell one step down in z, and 13, the
// centre.
TEST_F(HyperCubeTablesTest, CubeFaceTables) {
    // Lists: the face's vertices, then its edges, in the face's own square order.
    expectRows<2, 0, 1>({
        {"ccb", 1, {12, 13}, {0, 0}, 12, {0, 1, 2, 3}, {0, 1, 2, 3}},
        {"cbc", 1, {10, 13}, {3, 0}, 10, {0, 1, 4, 5}, {0, 4, 5, 8}},
        {"bcc", 1, {4, 13}, {2, 1}, 4, {0, 2, 4, 6}, {1, 4, 6, 9}},
        {"fcc", 0, {13, 22}, {2, 1}, 22, {1, 3, 5, 7}, {2, 5, 7, 10}},
        {"cfc", 0, {13, 16}, {3, 0}, 16, {2, 3, 6, 7}, {3, 6, 7, 11}},
        {"ccf", 0, {13, 14}, {0, 0}, 14, {4, 5, 6, 7}, {8, 9, 10, 11}},
    });
    // The cube with itself.
    EXPECT_EQ((HyperCubeTables<3, 3, 3>::Overlap[0][0]), 1);
    // The cube overlaps only itself.
    EXPECT_EQ((overlapList<3, 3, 3>(0)), std::vector<unsigned>{0});
}

TEST_F(HyperCubeTablesTest, SquareAndSegmentTables) {
    const char* vertexDirections[4] = {"bb", "fb", "bf", "ff"};
    const char* edgeDirections[4] = {"cb", "bc", "fc", "cf"};
    const std::vector<std::vector<unsigned>> edgesOfVertex = {{0, 1}, {0, 2}, {3, 1}, {3, 2}};
    const std::vector<std::vector<unsigned>> verticesOfEdge = {{0, 1}, {0, 2}, {1, 3}, {2, 3}};
    const unsigned edgePositions[4] = {1, 1, 0, 0};
    for (unsigned i = 0; i < 4; i++) {
        EXPECT_EQ((tableDirections<2, 0>(i)), dirs(vertexDirections[i]));
        EXPECT_EQ((tableDirections<2, 1>(i)), dirs(edgeDirections[i]));
        // Among a square vertex's four incident cells, the square itself sits at position 3 - i.
        EXPECT_EQ((HyperCubeTables<2, 0>::IncidentCube[i]), 3 - i);
        EXPECT_EQ((HyperCubeTables<2, 1>::IncidentCube[i]), edgePositions[i]);
        EXPECT_EQ((overlapList<2, 0, 1>(i)), edgesOfVertex[i]);
        EXPECT_EQ((overlapList<2, 1, 0>(i)), verticesOfEdge[i]);
    }
    EXPECT_EQ((tableDirections<1, 0>(0)), dirs("b"));
    EXPECT_EQ((tableDirections<1, 0>(1)), dirs("f"));
    EXPECT_EQ((tableDirections<1, 1>(0)), dirs("c"));
    // Square cells around a vertex: 3 x 3 window, the square itself is 4.
    EXPECT_EQ(std::vector<unsigned>(HyperCubeTables<2, 0>::CellOffset[0], HyperCubeTables<2, 0>::CellOffset[0] + 4),
              (std::vector<unsigned>{0, 3, 1, 4}));
}

TEST_F(HyperCubeTablesTest, OverlapAgreesWithItsListsBothWays) {
    // For K1 >= K2 the nested elements are exactly the listed ones, and Overlap is symmetric.
    const auto check = [](auto k1, auto k2) {
        // The dimensions arrive as integral_constant types, so the generic lambda can use them as
        // template arguments.
        constexpr unsigned K1 = decltype(k1)::value, K2 = decltype(k2)::value;
        using T = HyperCubeTables<3, K1, K2>;
        using U = HyperCubeTables<3, K2, K1>;
        for (unsigned a = 0; a < T::ElementNum1; a++) {
            const std::vector<unsigned> list = overlapList<3, K1, K2>(a);
            for (unsigned b = 0; b < T::ElementNum2; b++) {
                const bool listed = std::find(list.begin(), list.end(), b) != list.end();
                // Overlap is 1 exactly when b appears in a's list.
                EXPECT_EQ(T::Overlap[a][b] == 1, listed) << K1 << " " << K2 << " " << a << " " << b;
                // Swapping the two dimensions transposes Overlap.
                EXPECT_EQ(T::Overlap[a][b], U::Overlap[b][a]);
            }
        }
    };
    using I0 = std::integral_constant<unsigned, 0>;
    using I1 = std::integral_constant<unsigned, 1>;
    using I2 = std::integral_constant<unsigned, 2>;
    using I3 = std::integral_constant<unsigned, 3>;
    check(I1(), I0());
    check(I2(), I0());
    check(I2(), I1());
    check(I3(), I1());
    check(I0(), I0());
}

TEST_F(HyperCubeTablesTest, ElementConstructionAndEdgeCodes) {
    // Direction of the last axis plus co-index.
    EXPECT_EQ((Cube<3>::Element<1>(SPAN, 2).index), 6u);  // z-edge at square vertex 2
    EXPECT_EQ((Cube<3>::Element<2>(HIGH, 0).index), 5u);
    EXPECT_EQ((Cube<3>::Element<0>(HIGH, 3).index), 7u);
    EXPECT_EQ((Cube<3>::Element<2>(SPAN, 2).coIndex()), 2u);
    // Sub-elements in the outer element's own numbering.
    EXPECT_EQ((Cube<3>::Element<1>(Cube<3>::Element<2>(1), Cube<2>::Element<1>(1)).index), 4u);
    EXPECT_EQ((Cube<3>::Element<1>(Cube<3>::Element<2>(2), Cube<2>::Element<1>(3)).index), 9u);
    // Square edge 2 joins vertices 1 and 3, so its end 1 is square vertex 3.
    EXPECT_EQ((Cube<2>::Element<0>(Cube<2>::Element<1>(2), Cube<1>::Element<0>(1)).index), 3u);
    Direction d[3];
    Cube<3>::Element<2>(2)._directions(d);
    EXPECT_EQ(std::vector<Direction>(d, d + 3), dirs("bcc"));

    // Cube face 2 seen from the cell on its low-x side is that cell's face 3.
    EXPECT_EQ((Cube<3>::_IncidentElement(Cube<3>::Element<2>(2), 0).index), 3u);
    // That cell is window cell 4, offset (-1, 0, 0).
    EXPECT_EQ((Cube<3>::_CellOffset(Cube<3>::Element<2>(2), 0)), 4u);
    // Face 0 is ccb, the z-low face. Vertex 3 (ffb) lies on it and vertex 4 (bbf) does not.
    EXPECT_TRUE((Cube<3>::_Overlap(Cube<3>::Element<2>(0), Cube<3>::Element<0>(3))));
    EXPECT_FALSE((Cube<3>::_Overlap(Cube<3>::Element<0>(4), Cube<3>::Element<2>(0))));

    // Edge codes take the edge's first vertex as bit 0: square edge 2 joins vertices 1, 3.
    EXPECT_EQ(Cube<2>::_ElementMCIndex(Cube<2>::Element<1>(2), 0b1000), 2u);
    EXPECT_EQ(Cube<2>::_ElementMCIndex(Cube<2>::Element<1>(2), 0b0010), 1u);
    EXPECT_EQ(Cube<2>::_ElementMCIndex(Cube<2>::Element<1>(2), 0b0101), 0u);
    EXPECT_EQ(Cube<3>::_ElementMCIndex(Cube<3>::Element<1>(7), 0b10001000), 3u);  // vertices 3 and 7
}

TEST_F(HyperCubeTablesTest, BadDirectionThrowsWithMessage) {
    struct Case {
        int direction;
        bool vertex;
        const char* message;
    };
    // Each case checks the thrown text and that the same text, with a newline, reached stderr.
    for (const Case& c : {Case{1, true, "[ERROR] Element::Element: bad direction: 1"},
                          Case{3, false, "[ERROR] Element::Element: bad direction: 3"},
                          Case{-1, false, "[ERROR] Element::Element: bad direction: -1"}}) {
        // Capture starts before construction, so the printed message is caught.
        testing::internal::CaptureStderr();
        std::string what;
        try {
            if (c.vertex)
                Cube<3>::Element<0>(static_cast<Direction>(c.direction), 0);
            else
                Cube<3>::Element<1>(static_cast<Direction>(c.direction), 0);
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(what, c.message);
        EXPECT_NE(err.find(std::string(c.message) + "\n"), std::string::npos) << err;
    }
}

// The system runs the extraction on two threads; a busy machine makes more spin for long.
class SliceTableTest : public testing::Test {
    poisson_test::ThreadCount threads_{2};
};

// --- Slice tables on a synthetic grid of same-depth cells ---

// Offsets (x, y, z) of the cell with a sorted index.
using CellOf = std::function<std::array<int, 3>(int sortedIndex)>;

// res^3 cells, some missing; sorted by z slab, then y, then x.
struct Grid {
    int res;
    std::vector<int> sortedOf;               // cell -> sorted index or -1
    std::vector<std::array<int, 3>> cellOf;  // sorted index -> (x, y, z)
    // There is one start per z slab plus the total, res + 1 entries, so slab z spans
    // sliceStarts[z] to sliceStarts[z + 1].
    std::vector<int> sliceStarts;

    // Cells are numbered by z slab, then y, then x. Missing cells are skipped and keep -1 in
    // sortedOf.
    Grid(int res, const std::set<std::array<int, 3>>& missing) : res(res), sortedOf(res * res * res, -1) {
        for (int z = 0; z < res; z++) {
            sliceStarts.push_back(static_cast<int>(cellOf.size()));
            for (int y = 0; y < res; y++)
                for (int x = 0; x < res; x++) {
                    if (missing.count({x, y, z})) continue;
                    sortedOf[cell(x, y, z)] = static_cast<int>(cellOf.size());
                    cellOf.push_back({x, y, z});
                }
        }
        sliceStarts.push_back(static_cast<int>(cellOf.size()));
    }
    // This is the unsorted linear index, with x fastest.
    int cell(int x, int y, int z) const { return (z * res + y) * res + x; }
    // The lambda captures this, so the Grid must outlive the returned function.
    CellOf cells() const {
        return [this](int node) { return cellOf[node]; };
    }
    // The window fills the 27 entries (i * 3 + j) * 3 + k with the sorted index of the neighbour
    // at offset (i - 1, j - 1, k - 1). Entry 13 is the cell itself.
    SliceData::CellWindowFunction window() const {
        return [this](int node, int w[27]) {
            const auto& c = cellOf[node];
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 3; j++)
                    for (int k = 0; k < 3; k++) {
                        const int x = c[0] + i - 1, y = c[1] + j - 1, z = c[2] + k - 1;
                        const bool inside = x >= 0 && y >= 0 && z >= 0 && x < res && y < res && z < res;
                        // -1 marks a neighbour outside the grid, and missing cells already hold
                        // -1.
                        w[(i * 3 + j) * 3 + k] = inside ? sortedOf[cell(x, y, z)] : -1;
                    }
        };
    }
};

using Key = std::tuple<int, int, int>;  // kind, x, y in the plane

// Checks that `numbers` (element key -> number seen from each cell) is a bijection onto
// 0 .. count - 1.
void expectBijection(const std::vector<std::pair<Key, int>>& seen, int count, const char* what) {
    // Two maps catch both faults: emplace keeps the first value, so a later mismatch shows either
    // one key with two numbers or one number with two keys.
    std::map<Key, int> byKey;
    std::map<int, Key> byNumber;
    for (const auto& [key, number] : seen) {
        ASSERT_GE(number, 0) << what;
        ASSERT_LT(number, count) << what;
        auto k = byKey.emplace(key, number);
        EXPECT_EQ(k.first->second, number) << what << ": one element, two numbers";
        auto n = byNumber.emplace(number, key);
        EXPECT_EQ(n.first->second, key) << what << ": one number, two elements";
    }
    // With every number in range and the mapping one-to-one, count distinct keys means every
    // number from 0 to count - 1 is used.
    EXPECT_EQ(static_cast<int>(byKey.size()), count) << what;
}

// Every cell touching plane s sees each corner, edge and face there under one number.
void expectSliceConsistent(const CellOf& cellOf, const SliceData::SliceTableData& t, int s) {
    // Keys follow the square numbering. Corner v sits at (x + (v & 1), y + (v >> 1)). Edge kind 0
    // runs along x and kind 1 along y, each keyed by its lower end.
    std::vector<std::pair<Key, int>> corners, edges, faces;
    for (int r = 0; r < t.rangeNodeCount; r++) {
        const auto c = cellOf(t.firstNode + r);
        // Plane s bounds slab s - 1 below and slab s above, and only those cells may touch it.
        ASSERT_TRUE(c[2] == s || c[2] == s - 1);
        for (int v = 0; v < 4; v++) corners.push_back({Key(0, c[0] + (v & 1), c[1] + (v >> 1)), t.cornerTable[r][v]});
        const Key edgeKeys[4] = {Key(0, c[0], c[1]), Key(1, c[0], c[1]), Key(1, c[0] + 1, c[1]), Key(0, c[0], c[1] + 1)};
        for (int e = 0; e < 4; e++) edges.push_back({edgeKeys[e], t.edgeTable[r][e]});
        // There is one face per cell column, shared by the cell below the plane and the one above.
        faces.push_back({Key(0, c[0], c[1]), t.faceTable[r][0]});
    }
    expectBijection(corners, t.cornerCount, "corners");
    expectBijection(edges, t.edgeCount, "edges");
    expectBijection(faces, t.faceCount, "faces");
}

// In a slab the z-edges stand on the square's corners and the side faces on its edges, so they
// reuse those keys.
void expectSlabConsistent(const CellOf& cellOf, const SliceData::XSliceTableData& t, int s) {
    std::vector<std::pair<Key, int>> edges, faces;
    for (int r = 0; r < t.rangeNodeCount; r++) {
        const auto c = cellOf(t.firstNode + r);
        ASSERT_EQ(c[2], s);
        for (int v = 0; v < 4; v++) edges.push_back({Key(0, c[0] + (v & 1), c[1] + (v >> 1)), t.verticalEdgeTable[r][v]});
        const Key faceKeys[4] = {Key(0, c[0], c[1]), Key(1, c[0], c[1]), Key(1, c[0] + 1, c[1]), Key(0, c[0], c[1] + 1)};
        for (int f = 0; f < 4; f++) faces.push_back({faceKeys[f], t.sideFaceTable[r][f]});
    }
    expectBijection(edges, t.edgeCount, "z-edges");
    expectBijection(faces, t.faceCount, "side faces");
}

TEST_F(SliceTableTest, TwoByTwoGridNumbersByOwner) {
    const Grid g(2, {});
    SliceData::SliceTableData slice;
    SliceData::XSliceTableData slab;
    // This is plane 1 of a 2 x 2 x 2 grid. Nodes 0-3 are the lower slab and 4-7 the upper one. The
    // plane has 3 x 3 corners, 2 * 3 * 2 edges and 4 faces.
    SliceData::SetSliceTableData(g.sliceStarts, &slice, &slab, nullptr, 1, g.window());
    EXPECT_EQ(slice.firstNode, 0);
    EXPECT_EQ(slice.rangeNodeCount, 8);
    EXPECT_EQ(slice.cornerCount, 9);
    EXPECT_EQ(slice.edgeCount, 12);
    EXPECT_EQ(slice.faceCount, 4);
    // The lower cells own the plane; cell 0 owns its four corners, cell 1 its two on x = 2,
    // cell 2 two on y = 2, cell 3 the last. The upper cells see the same numbers.
    const std::vector<std::array<int, 4>> corners = {{0, 1, 2, 3}, {1, 4, 3, 5}, {2, 3, 6, 7}, {3, 5, 7, 8}};
    for (int r = 0; r < 8; r++) {
        // Upper cell r and lower cell r - 4 share one square, so both rows must hold the same
        // numbers.
        const auto& c = corners[r % 4];
        EXPECT_EQ((std::array<int, 4>{slice.cornerTable[r][0], slice.cornerTable[r][1], slice.cornerTable[r][2],
                                      slice.cornerTable[r][3]}),
                  c)
            << r;
        EXPECT_EQ(slice.faceTable[r][0], r % 4);
    }
    // The centre corner (1, 1) is one number for all eight cells.
    EXPECT_EQ(slice.cornerTable[0][3], slice.cornerTable[7][0]);
    expectSliceConsistent(g.cells(), slice, 1);
    // The slab record covers slab 1 from node 4. It has one z-edge per plane corner (9) and one
    // side face per plane edge (12).
    EXPECT_EQ(slab.firstNode, 4);
    EXPECT_EQ(slab.edgeCount, 9);
    EXPECT_EQ(slab.faceCount, 12);
    expectSlabConsistent(g.cells(), slab, 1);
}

TEST_F(SliceTableTest, EveryPlaneOfAGridWithHolesIsConsistent) {
    // Holes make cells that own elements because their lower neighbours are missing, and
    // cells below the plane with no cell directly above.
    const Grid g(4, {{1, 1, 1}, {2, 1, 2}, {0, 0, 0}, {3, 3, 3}, {1, 2, 2}, {0, 3, 1}});
    SliceData::SliceTableData slice, next;
    SliceData::XSliceTableData slab;
    for (int s = 0; s <= 4; s++) {
        SCOPED_TRACE("plane " + std::to_string(s));
        SliceData::SetSliceTableData(g.sliceStarts, &slice, &slab, &next, s, g.window());
        // Plane s spans slabs s - 1 and s, clipped at the ends. Plane 0 starts at slab 0, and
        // plane 4 stops at the final start.
        EXPECT_EQ(slice.firstNode, g.sliceStarts[std::max(s - 1, 0)]);
        EXPECT_EQ(slice.rangeNodeCount, g.sliceStarts[std::min(s + 1, 4)] - slice.firstNode);
        expectSliceConsistent(g.cells(), slice, s);
        if (s < 4) {
            expectSlabConsistent(g.cells(), slab, s);
            expectSliceConsistent(g.cells(), next, s + 1);
        } else {
            // Plane 4 has no slab above it, so the slab and next records are empty.
            EXPECT_EQ(slab.rangeNodeCount, 0);
            EXPECT_EQ(next.rangeNodeCount, 0);
        }
    }
    // The same plane built as the first or as the second record gets the same numbers.
    SliceData::SliceTableData asFirst, asSecond;
    // Plane 2 is built once as the first record and once as the next record of plane 1.
    SliceData::SetSliceTableData(g.sliceStarts, &asFirst, nullptr, nullptr, 2, g.window());
    SliceData::SetSliceTableData(g.sliceStarts, nullptr, nullptr, &asSecond, 1, g.window());
    ASSERT_EQ(asFirst.rangeNodeCount, asSecond.rangeNodeCount);
    EXPECT_EQ(asFirst.cornerCount, asSecond.cornerCount);
    for (int r = 0; r < asFirst.rangeNodeCount; r++)
        for (int v = 0; v < 4; v++) {
            EXPECT_EQ(asFirst.cornerTable[r][v], asSecond.cornerTable[r][v]);
            EXPECT_EQ(asFirst.edgeTable[r][v], asSecond.edgeTable[r][v]);
        }
}

TEST_F(SliceTableTest, EndPlanesRangesGrowthAndOutOfRange) {
    const Grid g(2, {});
    SliceData::SliceTableData slice;
    // Plane 0: only the z = low squares of slab 0.
    SliceData::SetSliceTableData(g.sliceStarts, &slice, nullptr, nullptr, 0, g.window());
    EXPECT_EQ(slice.firstNode, 0);
    EXPECT_EQ(slice.rangeNodeCount, 4);
    EXPECT_EQ(slice.cornerCount, 9);
    // tableCapacity is the number of nodes the arrays can hold. It grows for plane 1's 8 nodes and
    // does not shrink for plane 2's 4.
    EXPECT_EQ(slice.tableCapacity, 4);
    // Plane 1 needs 8 nodes: the arrays grow.
    SliceData::SetSliceTableData(g.sliceStarts, &slice, nullptr, nullptr, 1, g.window());
    EXPECT_EQ(slice.tableCapacity, 8);
    // Plane 2: only the z = high squares of slab 1; the arrays keep their size.
    SliceData::SetSliceTableData(g.sliceStarts, &slice, nullptr, nullptr, 2, g.window());
    EXPECT_EQ(slice.firstNode, 4);
    EXPECT_EQ(slice.rangeNodeCount, 4);
    EXPECT_EQ(slice.tableCapacity, 8);
    EXPECT_EQ(slice.cornerCount, 9);
    expectSliceConsistent(g.cells(), slice, 2);
    // Out of range: nothing changes.
    for (int s : {-1, 3}) {
        // For s = -1 and s = 3, outside planes 0..2, the record keeps plane 2's values.
        SliceData::SetSliceTableData(g.sliceStarts, &slice, nullptr, nullptr, s, g.window());
        EXPECT_EQ(slice.firstNode, 4);
        EXPECT_EQ(slice.cornerCount, 9);
    }
    // clear resets all three counts to zero.
    slice.clear();
    EXPECT_EQ(slice.cornerCount, 0);
    EXPECT_EQ(slice.edgeCount, 0);
    EXPECT_EQ(slice.faceCount, 0);
}

TEST_F(SliceTableTest, NumbersDoNotDependOnThreadCount) {
    const Grid g(8, {{1, 1, 3}, {2, 5, 4}, {7, 7, 3}, {0, 4, 4}});
    // threads < 0: -threads threads of a team the caller runs, as the extraction does.
    const auto build = [&](int threads) {
        const poisson_test::ThreadCount scope(std::abs(threads));
        SliceData::SliceTableData slice, next;
        SliceData::XSliceTableData slab;
        if (threads > 0) {
            SliceData::SetSliceTableData(g.sliceStarts, &slice, &slab, &next, 4, g.window());
        } else {
            // Prepare runs once outside the parallel region, then every thread of the team calls
            // NumberSliceTableData.
            SliceData::PrepareSliceTableData(g.sliceStarts, &slice, &slab, &next, 4);
#pragma omp parallel
            {
                const SliceData::CellWindowFunction window = g.window();
                SliceData::NumberSliceTableData(g.sliceStarts, &slice, &slab, &next, 4, window);
            }
        }
        // Every corner, edge, z-edge, side-face and face number is flattened in a fixed order, so
        // the runs can be compared as vectors.
        std::vector<int> all;
        for (int r = 0; r < slice.rangeNodeCount; r++)
            for (int v = 0; v < 4; v++) all.push_back(slice.cornerTable[r][v]), all.push_back(slice.edgeTable[r][v]);
        for (int r = 0; r < slab.rangeNodeCount; r++)
            for (int v = 0; v < 4; v++) all.push_back(slab.verticalEdgeTable[r][v]), all.push_back(slab.sideFaceTable[r][v]);
        for (int r = 0; r < next.rangeNodeCount; r++) all.push_back(next.faceTable[r][0]);
        return all;
    };
    const std::vector<int> one = build(1);
    EXPECT_EQ(one, build(3));
    EXPECT_EQ(one, build(-4));
}

TEST_F(SliceTableTest, AdaptiveTreeDepthsAreConsistent) {
    // A finalised tree around a sphere: padded, partly refined, with excluded children.
    std::vector<Point3f> points, normals;
    // The sphere has radius 0.3 and is centred in the unit cube, so the points stay inside it.
    poisson_test::spherePoints(800, 0.3f, Point3f({0.5f, 0.5f, 0.5f}), points, normals);
    std::vector<std::pair<Point3f, MultiPointStreamData>> pairs(points.size());
    for (size_t i = 0; i < points.size(); i++) {
        pairs[i].first = points[i];
        pairs[i].second.normal() = normals[i];
    }
    MemoryInputPointStreamWithData<float, 3, MultiPointStreamData> stream(pairs.size(), pairs.data());
    FEMTree tree(1024);
    std::vector<Sample> samples;
    std::vector<MultiPointStreamData> data;
    FEMTreeInitializer<3, float>::Initialize(*tree.spaceRoot, stream, 4, samples, data, true, tree.nodeAllocator.get(),
                                             tree.nodeInitializer(),
                                             [](const Point3f&, MultiPointStreamData&) { return 1.f; });
    tree.renumberNodes();
    tree.finalizeForMultigrid(2, [](const RegularTreeNode*) { return true; }, nullptr, nullptr);

    const SortedTreeNodes& sNodes = tree.sortedNodes;
    const CellOf cellOf = [&](int node) {
        const RegularTreeNode* n = sNodes.nodeList[node];
        // The node's stored index must equal its sorted position, or the node ranges in the tables
        // would name the wrong cells.
        EXPECT_EQ(n->nodeData.index, node);
        return std::array<int, 3>{n->offset[0], n->offset[1], n->offset[2]};
    };
    SliceData::SliceTableData slice, next;
    SliceData::XSliceTableData slab;
    for (int depth = tree.depthOffset + 1; depth < sNodes.levels(); depth++) {
        // A depth has 2^depth cells per axis, hence planes 0 to 2^depth.
        const int slices = 1 << depth;
        int checkedNodes = 0;
        for (int s = 0; s <= slices; s++) {
            SCOPED_TRACE("depth " + std::to_string(depth) + " plane " + std::to_string(s));
            SliceData::SetSliceTableData(sNodes, &slice, &slab, &next, depth, s);
            expectSliceConsistent(cellOf, slice, s);
            if (s < slices) {
                expectSlabConsistent(cellOf, slab, s);
                expectSliceConsistent(cellOf, next, s + 1);
            }
            checkedNodes += slab.rangeNodeCount;
        }
        // Each node lies in exactly one slab, so the slab ranges summed over a depth must equal
        // that depth's node count.
        EXPECT_EQ(checkedNodes, sNodes.size(depth));
        EXPECT_GT(checkedNodes, 0);
    }
}

}  // namespace
}  // namespace poisson
