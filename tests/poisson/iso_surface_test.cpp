#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "poisson/bspline.h"
#include "poisson/hypercube_tables.h"
#include "poisson/iso_surface.h"
#include "poisson/parameters.h"
#include "poisson/reconstruction.h"
#include "thread_count.h"

namespace {

using poisson::Point3f;

std::vector<cv::Point3f> toCv(const std::vector<Point3f>& points) {
    std::vector<cv::Point3f> out;
    for (const Point3f& p : points) out.emplace_back(p[0], p[1], p[2]);
    return out;
}

// Reconstruction at a reduced depth, restoring the parameter afterwards.
struct Mesh {
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> polygons;
};

Mesh reconstruct(const std::vector<cv::Point3f>& points, const std::vector<cv::Point3f>& normals, int depth,
                 int threads) {
    const int savedDepth = poisson::Depth.value;
    poisson::Depth.value = depth;
    Mesh mesh;
    try {
        vantor::computeMesh_cuttingEdge(points, normals, &mesh.vertices, &mesh.polygons, threads);
    } catch (...) {
        poisson::Depth.value = savedDepth;
        throw;
    }
    poisson::Depth.value = savedDepth;
    return mesh;
}

struct Topology {
    bool triangles = true;
    bool closedAndOriented = true;  // every directed edge once, its reverse once
    int eulerCharacteristic = 0;
    double signedVolume = 0;
};

Topology topology(const Mesh& mesh) {
    Topology t;
    std::map<std::pair<size_t, size_t>, int> directed;
    std::set<size_t> used;
    for (const auto& polygon : mesh.polygons) {
        if (polygon.size() != 3) t.triangles = false;
        for (size_t k = 0; k < polygon.size(); k++) {
            directed[{polygon[k], polygon[(k + 1) % polygon.size()]}]++;
            used.insert(polygon[k]);
        }
        if (polygon.size() == 3) {
            const cv::Point3f &a = mesh.vertices[polygon[0]], &b = mesh.vertices[polygon[1]],
                              &c = mesh.vertices[polygon[2]];
            t.signedVolume += a.dot(b.cross(c)) / 6.0;
        }
    }
    size_t undirected = 0;
    for (const auto& [edge, count] : directed) {
        const auto reverse = directed.find({edge.second, edge.first});
        if (count != 1 || reverse == directed.end() || reverse->second != 1) t.closedAndOriented = false;
        if (edge.first < edge.second) undirected++;
    }
    // Manifold at the vertices too: the triangles around each vertex form one fan.
    t.eulerCharacteristic =
        static_cast<int>(used.size()) - static_cast<int>(undirected) + static_cast<int>(mesh.polygons.size());
    return t;
}

// Vertices whose triangle fan around them is not a single cycle.
int nonManifoldVertices(const Mesh& mesh) {
    std::map<size_t, std::map<size_t, size_t>> fans;  // vertex -> (next -> previous) around it
    for (const auto& p : mesh.polygons)
        for (size_t k = 0; k < 3; k++) fans[p[k]][p[(k + 1) % 3]] = p[(k + 2) % 3];
    int bad = 0;
    for (const auto& [v, fan] : fans) {
        size_t start = fan.begin()->first, current = start, steps = 0;
        do {
            const auto it = fan.find(current);
            if (it == fan.end()) break;
            current = it->second;
            steps++;
        } while (current != start && steps <= fan.size());
        if (current != start || steps != fan.size()) bad++;
    }
    return bad;
}

double area(const Mesh& mesh) {
    double sum = 0;
    for (const auto& p : mesh.polygons)
        sum += 0.5 * cv::norm((mesh.vertices[p[1]] - mesh.vertices[p[0]]).cross(mesh.vertices[p[2]] - mesh.vertices[p[0]]));
    return sum;
}

TEST(IsoSurfaceTest, SphereGivesAClosedOutwardGenusZeroSurfaceNearTheSamples) {
  // Depth 7, and the system's own depth 8.
  for (int depth : {7, 8}) {
    if (depth > 7 && poisson_test::kThreadSanitizer) continue;
    SCOPED_TRACE("depth " + std::to_string(depth));
    std::vector<Point3f> points, normals;
    const float radius = 2.f;
    poisson_test::spherePoints(20000, radius, Point3f({1.f, -0.5f, 3.f}), points, normals);
    const Mesh mesh = reconstruct(toCv(points), toCv(normals), depth, 2);
    ASSERT_GT(mesh.polygons.size(), 1000u);
    const Topology t = topology(mesh);
    EXPECT_TRUE(t.triangles);
    EXPECT_TRUE(t.closedAndOriented);
    EXPECT_EQ(nonManifoldVertices(mesh), 0);
    EXPECT_EQ(t.eulerCharacteristic, 2);
    // Outward normals: the faces turn counter-clockwise seen from outside.
    EXPECT_NEAR(t.signedVolume, 4.0 / 3.0 * M_PI * radius * radius * radius, 0.05 * 33.5);
    double worst = 0;
    for (const cv::Point3f& v : mesh.vertices)
        worst = std::max(worst, std::fabs(cv::norm(v - cv::Point3f(1.f, -0.5f, 3.f)) - radius));
    EXPECT_LT(worst, 0.01 * radius);
  }
}

TEST(IsoSurfaceTest, TorusGivesAClosedSurfaceOfGenusOne) {
    const double R = 1.0, r = 0.4;
    std::vector<cv::Point3f> points, normals;
    const int nu = 200, nv = 80;
    for (int i = 0; i < nu; i++)
        for (int j = 0; j < nv; j++) {
            const double u = 2 * M_PI * (i + 0.5 * (j & 1)) / nu, v = 2 * M_PI * j / nv;
            const cv::Point3f n(std::cos(v) * std::cos(u), std::cos(v) * std::sin(u), std::sin(v));
            points.emplace_back((R + r * std::cos(v)) * std::cos(u), (R + r * std::cos(v)) * std::sin(u),
                                r * std::sin(v));
            normals.push_back(n);
        }
    for (int depth : {7, 8}) {
    if (depth > 7 && poisson_test::kThreadSanitizer) continue;
    SCOPED_TRACE("depth " + std::to_string(depth));
    const Mesh mesh = reconstruct(points, normals, depth, 2);
    const Topology t = topology(mesh);
    EXPECT_TRUE(t.triangles);
    EXPECT_TRUE(t.closedAndOriented);
    EXPECT_EQ(nonManifoldVertices(mesh), 0);
    EXPECT_EQ(t.eulerCharacteristic, 0);
    EXPECT_GT(t.signedVolume, 0);
    double worst = 0;
    for (const cv::Point3f& p : mesh.vertices) {
        const double ring = std::hypot(p.x, p.y) - R;
        worst = std::max(worst, std::fabs(std::hypot(ring, static_cast<double>(p.z)) - r));
    }
    EXPECT_LT(worst, 0.01 * (R + r));
    }
}

TEST(IsoSurfaceTest, OneAndSeveralThreadsGiveTheSameMesh) {
  // Depth 6 on a small sphere, and depth 8 (the system's) on a larger one.
  for (auto [count, depth] : {std::pair<int, int>{5000, 6}, {20000, 8}}) {
    if (depth > 6 && poisson_test::kThreadSanitizer) continue;
    SCOPED_TRACE("depth " + std::to_string(depth));
    std::vector<Point3f> points, normals;
    poisson_test::spherePoints(count, 1.f, Point3f({0.f, 0.f, 0.f}), points, normals);
    const Mesh one = reconstruct(toCv(points), toCv(normals), depth, 1);
    // Two threads, and three (the nodes of a slab do not split evenly among them).
    for (int threads : {2, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const Mesh two = reconstruct(toCv(points), toCv(normals), depth, threads);
        ASSERT_EQ(one.vertices.size(), two.vertices.size());
        // The coefficients do not depend on the thread count, and vertices are numbered in
        // node order however the nodes are shared: they agree exactly.
        size_t moved = 0;
        for (size_t i = 0; i < one.vertices.size(); i++) moved += one.vertices[i] != two.vertices[i];
        EXPECT_EQ(moved, 0u);
        // Faces are not compared one by one: segments handed up from finer cells are merged
        // in thread order, so a loop of a coarse cell may start elsewhere and take the other
        // diagonal. The triangle count, the area and the enclosed volume agree.
        ASSERT_EQ(one.polygons.size(), two.polygons.size());
        EXPECT_NEAR(topology(one).signedVolume, topology(two).signedVolume, 1e-4 * topology(one).signedVolume);
        EXPECT_NEAR(area(one), area(two), 1e-4 * area(one));
        EXPECT_TRUE(topology(two).closedAndOriented);
    }
  }
}

TEST(IsoSurfaceTest, RepeatedRunsOnOneThreadCountGiveTheSameFaces) {
    // Work that one thread does for the whole team (small slabs, loops closed with a new
    // centre vertex) must land in the same per-thread lists whichever thread gets to it
    // first, or the faces come out in another order, some of them turned, run to run.
    const int depth = poisson_test::kThreadSanitizer ? 6 : 8;
    std::vector<Point3f> points, normals;
    poisson_test::spherePoints(depth == 8 ? 20000 : 5000, 1.f, Point3f({0.f, 0.f, 0.f}), points, normals);
    const Mesh first = reconstruct(toCv(points), toCv(normals), depth, 3);
    for (int run = 1; run < 6; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        const Mesh again = reconstruct(toCv(points), toCv(normals), depth, 3);
        ASSERT_EQ(first.vertices, again.vertices);
        ASSERT_EQ(first.polygons.size(), again.polygons.size());
        size_t differing = 0;
        for (size_t i = 0; i < first.polygons.size(); i++) differing += first.polygons[i] != again.polygons[i];
        EXPECT_EQ(differing, 0u);
    }
}

TEST(IsoSurfaceTest, NormalLengthDoesNotChangeTheMesh) {
    std::vector<Point3f> points, normals;
    poisson_test::spherePoints(3000, 1.f, Point3f({0.f, 0.f, 0.f}), points, normals);
    std::vector<cv::Point3f> longNormals = toCv(normals);
    for (cv::Point3f& n : longNormals) n *= 3.f;
    const Mesh unit = reconstruct(toCv(points), toCv(normals), 6, 2);
    const Mesh scaled = reconstruct(toCv(points), longNormals, 6, 2);
    ASSERT_EQ(unit.vertices.size(), scaled.vertices.size());
    ASSERT_EQ(unit.polygons.size(), scaled.polygons.size());
    for (size_t i = 0; i < unit.vertices.size(); i++) EXPECT_LT(cv::norm(unit.vertices[i] - scaled.vertices[i]), 1e-5);
}

TEST(IsoSurfaceTest, ExtractionOptionsKeepTheSurfaceClosed) {
    std::vector<Point3f> points, normals;
    poisson_test::spherePoints(4000, 1.f, Point3f({0.f, 0.f, 0.f}), points, normals);
    const int savedDepth = poisson::Depth.value;
    poisson::Depth.value = 6;
    poisson_test::ThreadCount threads(2);
    poisson::ImplicitSurface surface = poisson::ReconstructImplicit(toCv(points), toCv(normals));
    poisson::Depth.value = savedDepth;
    struct Case {
        bool nonLinearFit, addBarycenter, polygonMesh, flipOrientation;
    };
    const Case cases[] = {
        {true, true, false, false}, {false, true, false, false}, {true, false, false, false},
        {true, true, false, true},  {true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nonLinearFit << c.addBarycenter << c.polygonMesh << c.flipOrientation);
        poisson::CoredVectorMeshData store;
        const poisson::IsoSurfaceExtractor::VertexFiller filler = [](poisson::PlyVertexWithData& v, const Point3f& p,
                                                                     float, float) { v.point = p; };
        poisson::IsoSurfaceExtractor::Extract(*surface.tree, nullptr, surface.solution, surface.isoValue, store, filler,
                                              c.nonLinearFit, c.addBarycenter, c.polygonMesh, c.flipOrientation);
        Mesh mesh;
        poisson::ReadMeshStore(store, surface.inverseXForm, &mesh.vertices, &mesh.polygons);
        const Topology t = topology(mesh);
        EXPECT_EQ(t.triangles, !c.polygonMesh);
        EXPECT_TRUE(t.closedAndOriented);
        EXPECT_EQ(t.eulerCharacteristic, 2);
        if (!c.polygonMesh) {
            EXPECT_EQ(t.signedVolume > 0, !c.flipOrientation);
        }
        double worst = 0;
        for (const cv::Point3f& v : mesh.vertices) worst = std::max(worst, std::fabs(cv::norm(v) - 1.0));
        EXPECT_LT(worst, 0.02);
    }
}

TEST(VertexDataTest, KeysNameOneElementFromEveryCellAndDifferAcrossDepths) {
    poisson::SliceData::SetHyperCubeTables();
    struct Cell {
        int depth, x, y, z;
        unsigned element;
    };
    auto edgeKey = [](const Cell& c, int idx[3]) {
        poisson::RegularTreeNode node;
        node.depth = static_cast<uint16_t>(c.depth);
        node.offset[0] = static_cast<uint16_t>(c.x);
        node.offset[1] = static_cast<uint16_t>(c.y);
        node.offset[2] = static_cast<uint16_t>(c.z);
        return poisson::_VertexData::EdgeIndex(&node, c.element, 3, idx);
    };
    // The x-edge at y = 2/4, z = 3/4 from the middle of cell 1 in x, at depth 2 of 3: seen
    // from the four cells around it (edges 0, 3, 8 and 11 of those cells).
    int idx[3];
    const int64_t key = edgeKey({2, 1, 2, 3, 0}, idx);
    EXPECT_EQ(idx[0], 6);
    EXPECT_EQ(idx[1], 8);
    EXPECT_EQ(idx[2], 12);
    EXPECT_EQ(key, 6 | int64_t(8) << 21 | int64_t(12) << 42);
    for (const Cell& c : {Cell{2, 1, 1, 3, 3}, Cell{2, 1, 2, 2, 8}, Cell{2, 1, 1, 2, 11}})
        EXPECT_EQ(edgeKey(c, idx), key) << c.y << " " << c.z;
    // Its two halves one depth finer are other edges, and differ from each other.
    const int64_t low = edgeKey({3, 2, 4, 6, 0}, idx), high = edgeKey({3, 3, 4, 6, 0}, idx);
    EXPECT_NE(low, key);
    EXPECT_NE(high, key);
    EXPECT_NE(low, high);
    // A face is named by its middle: face 5 (z high) of a cell is face 0 of the cell above.
    poisson::RegularTreeNode below, above;
    below.depth = above.depth = 2;
    above.offset[2] = 1;
    EXPECT_EQ(poisson::_VertexData::FaceIndex(&below, 5, 3), poisson::_VertexData::FaceIndex(&above, 0, 3));
    EXPECT_NE(poisson::_VertexData::FaceIndex(&below, 0, 3), poisson::_VertexData::FaceIndex(&above, 0, 3));
}

TEST(QuadraticSolutionsTest, RootsAsTheExtractionUsesThem) {
    struct Case {
        double a0, a1, a2, value;
        std::vector<double> roots;
    };
    const Case cases[] = {
        {-1, 0, 1, 0, {-1, 1}},    // two real roots, smaller first
        {1, -2, 1, 0, {1, 1}},     // a double root counts twice
        {1, 0, 1, 0, {}},          // complex pair: none
        {0.5, -1, 0, 0, {0.5}},    // linear
        {3, 0, 0, 0, {}},          // constant
        {0, 0, 1, 4, {-2, 2}},     // against a value
    };
    for (const Case& c : cases) {
        poisson::Polynomial<2> p;
        p.coefficients[0] = c.a0;
        p.coefficients[1] = c.a1;
        p.coefficients[2] = c.a2;
        double roots[2];
        const int n = p.getSolutions(c.value, roots, 0.0);
        ASSERT_EQ(n, static_cast<int>(c.roots.size())) << c.a0 << " " << c.a1 << " " << c.a2;
        for (int i = 0; i < n; i++) EXPECT_DOUBLE_EQ(roots[i], c.roots[i]);
    }
}

}  // namespace
