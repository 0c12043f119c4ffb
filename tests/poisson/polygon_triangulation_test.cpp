/*
 * Tests of the routines that turn iso-curve segments into mesh faces. SquareArea gives the squared
 * area of a triangle. MinimalAreaTriangulation splits a loop into triangles. _AddIsoPolygons
 * writes a loop as one polygon, as triangles, or as a fan around a new barycentre vertex.
 * _CloseIsoLoops chains segments into closed loops, jumping through an optional vertex-pair
 * lookup, and OrientedIsoEdge reverses segments on faces 0, 2 and 4. FakeMesh records the two
 * calls _AddIsoPolygons makes on its mesh, and loopOf gives loop vertex k the index 10 + k, so
 * each written face shows which loop vertex went where.
 */
#include "poisson/polygon_triangulation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace poisson {
namespace {

using P = std::array<float, 3>;

struct Vertex {
    P point{};
};

// Records what the extraction writes into the mesh store.
struct FakeMesh {
    std::vector<Vertex> vertices;
    std::vector<std::vector<int>> polygons;
    // Returns the index of the appended vertex, which the barycentre fan then uses; with three
    // vertices already present, the new one gets 3.
    int addOutOfCorePoint(const Vertex& v) {
        vertices.push_back(v);
        return static_cast<int>(vertices.size()) - 1;
    }
    void addPolygon_s(const std::vector<int>& p) { polygons.push_back(p); }
};

// A loop whose vertex k has index 10 + k.
std::vector<std::pair<int, Vertex>> loopOf(const std::vector<P>& points) {
    std::vector<std::pair<int, Vertex>> polygon;
    for (size_t k = 0; k < points.size(); k++) polygon.push_back({static_cast<int>(10 + k), Vertex{points[k]}});
    return polygon;
}

// Triangles become unordered vertex sets, so the comparison ignores the vertex order and rotation
// the triangulation picks.
std::set<std::set<int>> triangleSets(const std::vector<SimplexIndex<2>>& triangles) {
    std::set<std::set<int>> sets;
    for (const auto& t : triangles) sets.insert({t[0], t[1], t[2]});
    return sets;
}

float totalArea(const std::vector<P>& p, const std::vector<SimplexIndex<2>>& triangles) {
    float sum = 0.f;
    // The square root of SquareArea gives the area; any negative value is clamped to 0 before the
    // root.
    for (const auto& t : triangles) sum += std::sqrt(std::max(0.f, SquareArea(p[t[0]], p[t[1]], p[t[2]])));
    return sum;
}

// Smallest total area over every triangulation of the polygon, by enumeration.
float bruteForceMinimum(const std::vector<P>& p, int i, int j) {
    // For the chord i-j, every apex k forms triangle (i,k,j) and splits off the sub-polygons i..k
    // and k..j, each solved recursively; fewer than three vertices cost nothing. The cost grows
    // exponentially, which stays small for n up to 8.
    if (j - i < 2) return 0.f;
    float best = std::numeric_limits<float>::infinity();
    for (int k = i + 1; k < j; k++) {
        const float a = std::sqrt(std::max(0.f, SquareArea(p[i], p[k], p[j])));
        best = std::min(best, a + bruteForceMinimum(p, i, k) + bruteForceMinimum(p, k, j));
    }
    return best;
}

TEST(SquareAreaTest, IsTheSquaredTriangleArea) {
    // Legs 2 and 3 give area 3, squared 9; legs 2 and 4 give area 4, squared 16; collinear points
    // give 0.
    EXPECT_FLOAT_EQ(SquareArea(P{0, 0, 0}, P{2, 0, 0}, P{0, 3, 0}), 9.f);
    EXPECT_FLOAT_EQ(SquareArea(P{1, 1, 1}, P{1, 3, 1}, P{1, 1, 5}), 16.f);
    EXPECT_EQ(SquareArea(P{0, 0, 0}, P{1, 1, 1}, P{2, 2, 2}), 0.f);
}

TEST(MinimalAreaTriangulationTest, SmallPolygons) {
    // Two vertices admit no triangle, so the result is empty.
    EXPECT_TRUE(MinimalAreaTriangulation(std::vector<P>{{0, 0, 0}, {1, 0, 0}}.data(), 2).empty());
    const auto three = MinimalAreaTriangulation(std::vector<P>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}.data(), 3);
    ASSERT_EQ(three.size(), 1u);
    EXPECT_EQ((std::array<int, 3>{three[0][0], three[0][1], three[0][2]}), (std::array<int, 3>{0, 1, 2}));

    // A planar square: both diagonals tie and 0-2 wins, in the order (0,1,2), (2,3,0).
    const auto square = MinimalAreaTriangulation(std::vector<P>{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}.data(), 4);
    ASSERT_EQ(square.size(), 2u);
    EXPECT_EQ((std::array<int, 3>{square[0][0], square[0][1], square[0][2]}), (std::array<int, 3>{0, 1, 2}));
    EXPECT_EQ((std::array<int, 3>{square[1][0], square[1][1], square[1][2]}), (std::array<int, 3>{2, 3, 0}));

    // A skewed quad: 0-2 splits its area 6.5 + 1.5, 1-3 splits it 6 + 2, so the squared
    // areas favour 1-3: (0,1,3), (3,1,2).
    const std::vector<P> skewed = {{0, 1, 0}, {0, 0, 0}, {3, 0, 0}, {4, 4, 0}};
    // Squared, 0-2 costs 6.5² + 1.5² = 44.5 and 1-3 costs 6² + 2² = 40, although both split the
    // same plain area of 8.
    const auto f = MinimalAreaTriangulation(skewed.data(), 4);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ((std::array<int, 3>{f[0][0], f[0][1], f[0][2]}), (std::array<int, 3>{0, 1, 3}));
    EXPECT_EQ((std::array<int, 3>{f[1][0], f[1][1], f[1][2]}), (std::array<int, 3>{3, 1, 2}));
}

TEST(MinimalAreaTriangulationTest, ConcavePolygonUsesItsReflexVertex) {
    // Any diagonal that avoids vertex 3 leaves the polygon and adds area.
    const std::vector<P> arrow = {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {2, 1, 0}, {0, 4, 0}};
    const auto triangles = MinimalAreaTriangulation(arrow.data(), arrow.size());
    EXPECT_EQ(triangleSets(triangles), (std::set<std::set<int>>{{0, 1, 3}, {1, 2, 3}, {0, 3, 4}}));
    // The areas are 2 for (0,1,3), 4 for (1,2,3) and 4 for (0,3,4), which adds up to 10: the 16 of
    // the square less the notch of 6.
    EXPECT_FLOAT_EQ(totalArea(arrow, triangles), 10.f);
}

TEST(MinimalAreaTriangulationTest, MatchesExhaustiveSearchOnBentLoops) {
    // A fixed seed gives the same loops on every run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> jitter(-0.4f, 0.4f);
    for (int n = 5; n <= 8; n++)
        for (int trial = 0; trial < 20; trial++) {
            std::vector<P> loop(n);
            for (int k = 0; k < n; k++) {
                const float angle = 6.2831853f * k / n;
                // Points near the unit circle, jittered in plane and lifted by up to 0.8 in z, so
                // the loops are bent and need not be convex.
                loop[k] = {std::cos(angle) + jitter(rng), std::sin(angle) + jitter(rng), jitter(rng) * 2.f};
            }
            const auto triangles = MinimalAreaTriangulation(loop.data(), loop.size());
            // Any triangulation of an n-vertex loop has n - 2 triangles.
            ASSERT_EQ(triangles.size(), size_t(n - 2));
            // Every polygon edge is used by one triangle and every vertex appears.
            std::map<std::pair<int, int>, int> edgeUse;
            for (const auto& t : triangles)
                for (int e = 0; e < 3; e++) {
                    const int a = t[e], b = t[(e + 1) % 3];
                    edgeUse[{std::min(a, b), std::max(a, b)}]++;
                }
            for (int k = 0; k < n; k++) {
                const int a = k, b = (k + 1) % n;
                EXPECT_EQ((edgeUse[{std::min(a, b), std::max(a, b)}]), 1) << "n " << n << " edge " << k;
            }
            // The total area must match the enumerated minimum over all triangulations, within
            // 1e-4.
            EXPECT_NEAR(totalArea(loop, triangles), bruteForceMinimum(loop, 0, n - 1), 1e-4f) << "n " << n;
        }
}

TEST(AddIsoPolygonsTest, PolygonsTrianglesAndShortLoops) {
    const std::vector<P> points = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 2, 1}};
    int counter = 5;
    {
        FakeMesh mesh;
        // With the first flag set, the five-vertex loop is written as a single face in reverse
        // order, and one face is reported.
        EXPECT_EQ(_AddIsoPolygons(mesh, loopOf(points), true, true, counter, true), 1);
        EXPECT_EQ(mesh.polygons, (std::vector<std::vector<int>>{{14, 13, 12, 11, 10}}));
    }
    {
        // Three vertices: one reversed triangle, even with barycentres on.
        FakeMesh mesh;
        // A loop of three vertices is always written as one triangle, reversed, even with
        // barycentres on.
        EXPECT_EQ(_AddIsoPolygons(mesh, loopOf({points[0], points[1], points[2]}), false, true, counter, true), 1);
        EXPECT_EQ(mesh.polygons, (std::vector<std::vector<int>>{{12, 11, 10}}));
    }
    for (size_t n : {0u, 1u, 2u}) {
        FakeMesh mesh;
        const std::vector<P> shortLoop(points.begin(), points.begin() + n);
        // Loops of fewer than three vertices write nothing and return n - 2, that is 0, -1 and -2;
        // the counter stays 5 throughout.
        EXPECT_EQ(_AddIsoPolygons(mesh, loopOf(shortLoop), false, true, counter, true), static_cast<int>(n) - 2);
        EXPECT_TRUE(mesh.polygons.empty());
    }
    EXPECT_EQ(counter, 5);
}

TEST(AddIsoPolygonsTest, BarycentreFanOnlyWhereVerticesMayBeAdded) {
    // Vertices 0 and 2 are not neighbours and share z: the loop needs a barycentre.
    const std::vector<P> square = {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}};
    int counter = 7;
    FakeMesh mesh;
    mesh.vertices.resize(3);
    // With the last flag false no vertex may be added, so a loop that needs a barycentre writes
    // nothing, returns -1, and leaves the vertices and counter as they were.
    EXPECT_EQ(_AddIsoPolygons(mesh, loopOf(square), false, true, counter, false), -1);
    EXPECT_TRUE(mesh.polygons.empty());
    EXPECT_EQ(mesh.vertices.size(), 3u);
    EXPECT_EQ(counter, 7);

    // Now the barycentre (1,1,0) is appended as vertex 3 and the counter goes from 7 to 8. Each
    // loop edge k to k+1 gets the triangle (k, 3, k+1), four in all, kept in loop order.
    EXPECT_EQ(_AddIsoPolygons(mesh, loopOf(square), false, true, counter, true), 4);
    EXPECT_EQ(counter, 8);
    ASSERT_EQ(mesh.vertices.size(), 4u);
    EXPECT_EQ(mesh.vertices[3].point, (P{1, 1, 0}));
    EXPECT_EQ(mesh.polygons, (std::vector<std::vector<int>>{{10, 3, 11}, {11, 3, 12}, {12, 3, 13}, {13, 3, 10}}));

    // Without barycentres the same loop is triangulated and written reversed.
    FakeMesh plain;
    // With the barycentre flag off, the square is split along 0-2 as in the planar-square case;
    // each triangle is written reversed and no vertex is added.
    EXPECT_EQ(_AddIsoPolygons(plain, loopOf(square), false, false, counter, true), 2);
    EXPECT_EQ(plain.polygons, (std::vector<std::vector<int>>{{12, 11, 10}, {10, 13, 12}}));
    EXPECT_TRUE(plain.vertices.empty());
}

TEST(AddIsoPolygonsTest, NoSharedCoordinateMeansTriangulation) {
    // Only neighbours on the loop share coordinates (3 and 0 share z, for instance).
    const std::vector<P> loop = {{0, 0, 0}, {1, 0.1f, 0.3f}, {1.5f, 1, 0.5f}, {0.2f, 1.2f, 0}};
    int counter = 0;
    FakeMesh mesh;
    // No pair of non-neighbours shares a coordinate, so no barycentre is needed even though adding
    // one is forbidden: two triangles are written and the counter stays 0.
    EXPECT_EQ(_AddIsoPolygons(mesh, loopOf(loop), false, true, counter, false), 2);
    EXPECT_EQ(mesh.polygons.size(), 2u);
    EXPECT_EQ(counter, 0);
}

TEST(AddIsoPolygonsTest, FailedTriangulationThrowsWithMessage) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // With NaN coordinates the triangulation returns 0 triangles instead of the 3 a five-vertex
    // loop needs; _AddIsoPolygons prints that message to stderr, throws it, and writes no face.
    const std::vector<P> loop(5, P{nan, nan, nan});
    int counter = 0;
    FakeMesh mesh;
    testing::internal::CaptureStderr();
    std::string what;
    try {
        _AddIsoPolygons(mesh, loopOf(loop), false, false, counter, true);
    } catch (const std::runtime_error& e) {
        what = e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(what, "[ERROR] Minimal area triangulation failed: 0 != 3");
    EXPECT_NE(err.find("[ERROR] Minimal area triangulation failed: 0 != 3\n"), std::string::npos);
    EXPECT_TRUE(mesh.polygons.empty());
}

// The paired-key lookup of a vertex-pair map.
auto pairLookup(const std::map<int64_t, int64_t>& pairs) {
    // Returns false when the key has no partner, and otherwise writes the partner to next. pairs
    // is captured by reference, so the map must outlive the lambda.
    return [&pairs](int64_t key, int64_t& next) {
        auto it = pairs.find(key);
        if (it == pairs.end()) return false;
        next = it->second;
        return true;
    };
}

TEST(CloseIsoLoopsTest, ChainsSegmentsAndPairedKeys) {
    const auto noPairs = [](int64_t, int64_t&) { return false; };
    std::vector<std::vector<int64_t>> loops;
    int64_t open = -1;

    // Two loops, segments shuffled; the last segment starts the first loop.
    std::vector<_IsoEdge> edges = {{2, 3}, {7, 8}, {4, 1}, {8, 9}, {1, 2}, {9, 7}, {3, 4}};
    // Each chained segment is removed from edges, and each loop lists the start keys of its
    // segments in chain order.
    ASSERT_TRUE(_CloseIsoLoops(edges, noPairs, loops, open));
    EXPECT_TRUE(edges.empty());
    EXPECT_EQ(loops, (std::vector<std::vector<int64_t>>{{4, 1, 2, 3}, {7, 8, 9}}));

    // A coarse edge whose halves carry vertices 5 and 6 joins the two pieces of the curve.
    const std::map<int64_t, int64_t> pairs = {{5, 6}, {6, 5}};
    const auto paired = pairLookup(pairs);
    loops.clear();
    edges = {{6, 1}, {1, 5}};
    // (6,1) then (1,5) ends at 5, which no segment starts; the pair lookup leads from 5 to 6,
    // where (6,1) begins, so the loop closes as 5, 6, 1.
    ASSERT_TRUE(_CloseIsoLoops(edges, paired, loops, open));
    EXPECT_EQ(loops, (std::vector<std::vector<int64_t>>{{5, 6, 1}}));

    // An end with neither a segment nor a pair.
    loops.clear();
    edges = {{1, 2}, {3, 1}};
    // Nothing starts at 2 and 2 has no pair, so the call fails and reports the stuck key 2 in
    // open.
    EXPECT_FALSE(_CloseIsoLoops(edges, noPairs, loops, open));
    EXPECT_EQ(open, 2);
}

TEST(CloseIsoLoopsTest, PairsThatLeadInACircleFailInsteadOfHanging) {
    const std::map<int64_t, int64_t> pairs = {{2, 3}, {3, 2}};
    const auto paired = pairLookup(pairs);
    std::vector<std::vector<int64_t>> loops;
    int64_t open = -1;
    std::vector<_IsoEdge> edges = {{1, 2}};
    // 2 leads to 3 and 3 back to 2, and no segment starts at either; the call must notice the
    // cycle and return false with 2 in open instead of looping forever.
    EXPECT_FALSE(_CloseIsoLoops(edges, paired, loops, open));
    EXPECT_EQ(open, 2);
}

TEST(OrientedIsoEdgeTest, LowFacesAreReversed) {
    const _IsoEdge edge(4, 9);
    for (unsigned f = 0; f < 6; f++) {
        // Faces 0, 2 and 4 swap the two ends of the segment, and faces 1, 3 and 5 keep it as
        // given.
        const bool reversed = f == 0 || f == 2 || f == 4;
        EXPECT_EQ(OrientedIsoEdge(edge, f), reversed ? _IsoEdge(9, 4) : _IsoEdge(4, 9)) << f;
    }
}

}  // namespace
}  // namespace poisson
