#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "fitting/vertex_neighborhoods.h"
#include "test_support.h"

namespace {

using Lists = std::vector<std::vector<size_t>>;
using Edges = std::vector<std::pair<size_t, size_t>>;

size_t countOf(const std::vector<size_t>& list, size_t value) {
    return static_cast<size_t>(std::count(list.begin(), list.end(), value));
}

}  // namespace

TEST(VertexNeighborhoods, NonPositiveThresholdsGiveFaceAdjacency) {
    // A triangle and a quad sharing the edge 1-2; the quad contributes its diagonals.
    const std::vector<cv::Point3f> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {9, 9, 9}};
    const Lists faces = {{0, 1, 2}, {1, 3, 4, 2}};
    const Lists expected = {{1, 2}, {0, 2, 3, 4}, {0, 1, 3, 4}, {1, 2, 4}, {1, 2, 3}, {}};
    const Edges expectedEdges = {{0, 1}, {0, 2}, {1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}};
    for (float threshold : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        Lists lists = {{7, 7}};
        computeVerticesNeighborhoods(v, faces, lists, threshold);
        EXPECT_EQ(lists, expected) << threshold;
        Edges edges;
        computeNeighborhoodsEdges(v, faces, edges, threshold);
        EXPECT_EQ(edges, expectedEdges) << threshold;
    }
    // No faces: one empty list per vertex and no edges.
    Lists lists;
    computeVerticesNeighborhoods(v, {}, lists, 0.0f);
    EXPECT_EQ(lists, Lists(v.size()));
    Edges edges;
    computeNeighborhoodsEdges(v, {}, edges, 0.0f);
    EXPECT_TRUE(edges.empty());
}

TEST(VertexNeighborhoods, ProximityLinksFollowTheCellStencil) {
    const float t = 0.1f;
    // Pairs of vertices 0.02 apart that share no face: inside one cell, in cells that
    // differ by +1 on x, and in cells that differ by +1 on x and -1 on y.
    const std::vector<cv::Point3f> v = {
        {0.05f, 0.05f, 0.05f}, {0.06f, 0.06f, 0.05f},    // same cell
        {0.99f, 0.55f, 0.55f}, {1.01f, 0.55f, 0.55f},    // cells (9,5,5) and (10,5,5)
        {2.09f, 2.51f, 0.55f}, {2.11f, 2.49f, 0.55f},    // cells (20,25,5) and (21,24,5)
        {5, 5, 5},                                        // far from everything
    };
    Lists lists;
    computeVerticesNeighborhoods(v, {}, lists, t);
    EXPECT_EQ(lists[0], (std::vector<size_t>{1, 1}));
    EXPECT_EQ(lists[1], (std::vector<size_t>{0, 0}));
    EXPECT_EQ(lists[2], (std::vector<size_t>{3}));
    EXPECT_EQ(lists[3], (std::vector<size_t>{2}));
    EXPECT_TRUE(lists[4].empty());
    EXPECT_TRUE(lists[5].empty());
    EXPECT_TRUE(lists[6].empty());
}

TEST(VertexNeighborhoods, ShortFaceEdgesAndRepeatedIndices) {
    // Face 0-1-2 with the short edge 0-1 (both ends in one cell), long edges to 2.
    const std::vector<cv::Point3f> v = {{0.05f, 0.05f, 0.05f}, {0.06f, 0.05f, 0.05f}, {1, 1, 0.05f}, {3, 3, 3}};
    Lists lists;
    computeVerticesNeighborhoods(v, {{0, 1, 2}}, lists, 0.1f);
    // Face neighbours first (the short edge left out), then the proximity links.
    EXPECT_EQ(lists[0], (std::vector<size_t>{2, 1, 1}));
    EXPECT_EQ(lists[1], (std::vector<size_t>{2, 0, 0}));
    EXPECT_EQ(lists[2], (std::vector<size_t>{0, 1}));
    // A face repeating an index: dropped with a positive threshold, a self link without.
    computeVerticesNeighborhoods(v, {{2, 3, 3}}, lists, 0.1f);
    EXPECT_EQ(lists[3], (std::vector<size_t>{2}));
    computeVerticesNeighborhoods(v, {{2, 3, 3}}, lists, 0.0f);
    EXPECT_EQ(countOf(lists[3], 3), 2u);
    Edges edges;
    computeNeighborhoodsEdges(v, {{2, 3, 3}}, edges, 0.1f);
    EXPECT_NE(std::find(edges.begin(), edges.end(), std::make_pair(size_t(3), size_t(3))), edges.end());
}

TEST(VertexNeighborhoods, EdgeListLinksOnlyDifferentComponents) {
    // Two triangles 0-1-2 and 3-4-5 whose vertices 2 and 3 coincide (a seam between two
    // components), vertex 1 close to vertex 0 within its own triangle, and two loose
    // vertices 6 and 7 at the same spot next to vertex 5.
    const std::vector<cv::Point3f> v = {{0.05f, 0.05f, 0.05f}, {0.06f, 0.05f, 0.05f}, {1.05f, 0.05f, 0.05f},
                                        {1.05f, 0.05f, 0.05f}, {2.05f, 0.05f, 0.05f}, {1.55f, 1.05f, 0.05f},
                                        {1.56f, 1.05f, 0.05f}, {1.56f, 1.05f, 0.05f}};
    const Lists faces = {{0, 1, 2}, {3, 4, 5}};
    Edges edges;
    edges.emplace_back(100, 100);  // appended to, not cleared
    computeNeighborhoodsEdges(v, faces, edges, 0.1f);
    const Edges expected = {{100, 100}, {0, 1}, {0, 2}, {1, 2}, {3, 4}, {3, 5}, {4, 5}, {2, 3}, {5, 6}, {5, 7}};
    EXPECT_EQ(edges, expected);
    // The neighbour lists link the seam twice from each side.
    Lists lists;
    computeVerticesNeighborhoods(v, faces, lists, 0.1f);
    EXPECT_EQ(countOf(lists[2], 3), 2u);
    EXPECT_EQ(countOf(lists[3], 2), 2u);
}
