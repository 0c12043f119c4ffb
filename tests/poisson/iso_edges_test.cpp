#include "poisson/iso_edges.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "poisson/hypercube_tables.h"

namespace poisson {
namespace {

// Square corners and edge midpoints, x right and y up.
const float cornerXY[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
const int edgeCorners[4][2] = {{0, 1}, {0, 2}, {1, 3}, {2, 3}};

float cross(const float a[2], const float b[2], const float p[2]) {
    return (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0]);
}

TEST(MarchingSquaresTest, SegmentsJoinCrossingEdgesWithBelowCornersOnTheRight) {
    for (unsigned index = 0; index < 16; index++) {
        SCOPED_TRACE("index " + std::to_string(index));
        const auto below = [&](int corner) { return ((index >> corner) & 1u) != 0; };
        const int* row = HyperCube::MarchingSquares::edges[index];
        std::vector<int> used(4, 0);
        int segments = 0;
        for (int i = 0; row[i] >= 0; i += 2, segments++) {
            ASSERT_LT(i, 4);
            float mid[2][2];
            for (int end = 0; end < 2; end++) {
                const int e = row[i + end];
                used[e]++;
                for (int k = 0; k < 2; k++)
                    mid[end][k] = 0.5f * (cornerXY[edgeCorners[e][0]][k] + cornerXY[edgeCorners[e][1]][k]);
            }
            // Each end's below corner lies right of the segment, its other corner left.
            for (int end = 0; end < 2; end++)
                for (int c : edgeCorners[row[i + end]]) {
                    const float side = cross(mid[0], mid[1], cornerXY[c]);
                    if (below(c))
                        EXPECT_LT(side, 0.f) << "corner " << c;
                    else
                        EXPECT_GT(side, 0.f) << "corner " << c;
                }
        }
        // Exactly the crossing edges are used, once each.
        int crossing = 0;
        for (int e = 0; e < 4; e++) {
            const bool crosses = below(edgeCorners[e][0]) != below(edgeCorners[e][1]);
            crossing += crosses;
            EXPECT_EQ(used[e], crosses ? 1 : 0) << "edge " << e;
        }
        EXPECT_EQ(segments * 2, crossing);
    }
    // Saddles: the below corners connect through the centre, so the segments cut off the
    // corners above the iso-value.
    EXPECT_EQ((std::vector<int>(HyperCube::MarchingSquares::edges[6], HyperCube::MarchingSquares::edges[6] + 5)),
              (std::vector<int>{0, 1, 3, 2, -1}));
    EXPECT_EQ((std::vector<int>(HyperCube::MarchingSquares::edges[9], HyperCube::MarchingSquares::edges[9] + 5)),
              (std::vector<int>{1, 3, 2, 0, -1}));
}

TEST(FaceIsoEdgesTest, RecordsSegmentsInTableOrder) {
    const auto keyOf = [](int squareEdge) { return int64_t(100 + squareEdge); };
    _FaceIsoEdges record;
    record.count = 5;
    record.edges[0] = _IsoEdge(7, 7);
    SetFaceIsoEdges(9, keyOf, record);
    ASSERT_EQ(record.count, 2);
    EXPECT_EQ(record.edges[0], _IsoEdge(101, 103));
    EXPECT_EQ(record.edges[1], _IsoEdge(102, 100));

    for (unsigned index : {0u, 15u}) {
        record.count = 3;
        record.edges[0] = _IsoEdge(7, 8);
        SetFaceIsoEdges(index, keyOf, record);
        EXPECT_EQ(record.count, 0);
        EXPECT_EQ(record.edges[0], _IsoEdge(0, 0));
        EXPECT_EQ(record.edges[1], _IsoEdge(0, 0));
    }

    SetFaceIsoEdges(1, keyOf, record);
    ASSERT_EQ(record.count, 1);
    EXPECT_EQ(record.edges[0], _IsoEdge(101, 100));
    EXPECT_EQ(record.edges[1], _IsoEdge(0, 0));

    // A missing vertex is the caller's error and leaves the lookup.
    EXPECT_THROW(SetFaceIsoEdges(2, [](int) -> int64_t { throw std::runtime_error("missing"); }, record),
                 std::runtime_error);
}

TEST(SideFaceTest, IndexAndEdgesFollowTheCubeFace) {
    SliceData::SetHyperCubeTables();
    using Vertices = SliceData::HyperCubeTables<3, 2, 0>;
    using Edges = SliceData::HyperCubeTables<3, 2, 1>;
    for (unsigned p = 0; p < 4; p++) {
        // The face's corners in its own square numbering, from any cube code.
        for (unsigned code = 0; code < 256; code++) {
            unsigned expected = 0;
            for (unsigned i = 0; i < 4; i++) expected |= ((code >> Vertices::OverlapElements[p + 1][i]) & 1u) << i;
            // The cube code's low nibble is the back square, the high nibble the front one.
            ASSERT_EQ(SideFaceMCIndex(code, p), expected) << "face " << p << " code " << code;
        }
        for (unsigned e = 0; e < 4; e++) EXPECT_EQ(SideFaceCubeEdge(p, e), Edges::OverlapElements[p + 1][e]);
    }
    // By hand: side face 0 stands on back edge 0, the z-edges at corners 0 and 1, front edge 0.
    EXPECT_EQ(SideFaceCubeEdge(0, 0), 0u);
    EXPECT_EQ(SideFaceCubeEdge(0, 1), 4u);
    EXPECT_EQ(SideFaceCubeEdge(0, 2), 5u);
    EXPECT_EQ(SideFaceCubeEdge(0, 3), 8u);
    // Back corner 0 and front corner 1 below: face 0 has corners 0 and 3 below.
    EXPECT_EQ(SideFaceMCIndex(0x21, 0), 9u);
    EXPECT_EQ(SideFaceMCIndex(0x21, 2), 4u);
    EXPECT_EQ(SideFaceMCIndex(0x21, 3), 0u);
}

}  // namespace
}  // namespace poisson
