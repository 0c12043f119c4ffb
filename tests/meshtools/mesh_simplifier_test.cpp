#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "meshtools/mesh_simplifier.h"
#include "meshtools/parallel_loop.h"
#include "meshtools_fixtures.h"
#include "test_support.h"

using meshtools_test::Faces;
using meshtools_test::UvLists;
using Points = std::vector<cv::Point3f>;
using vantor::msTriangle;
using vantor::msVertex;
using vantor::Simplifier;

namespace {

const float kLargest = std::numeric_limits<float>::max();

// The simplifier's structures for a mesh, linked the way the driver links them
// (neighbours in order of first meeting, symmetric, border bits set).
struct Structure {
    std::vector<msVertex> vertices;
    std::vector<msTriangle> triangles;
    std::vector<int> heap;

    Structure(const Points& points, const Faces& faces) : vertices(points.size()), triangles(faces.size()) {
        for (size_t i = 0; i < points.size(); ++i) {
            vertices[i].position[0] = points[i].x;
            vertices[i].position[1] = points[i].y;
            vertices[i].position[2] = points[i].z;
            vertices[i].id = static_cast<int>(i);
            vertices[i].heapIndex = static_cast<int>(i);
            heap.push_back(static_cast<int>(i));
        }
        for (size_t f = 0; f < faces.size(); ++f) {
            msTriangle& t = triangles[f];
            for (int k = 0; k < 3; ++k) {
                t.vertices[k] = &vertices[faces[f][k]];
                t.vertices[k]->faces.push_back(&t);
            }
            vantor::msComputeNormal(t);
            for (int k = 0; k < 3; ++k) link(t.vertices[k], t.vertices[(k + 1) % 3]);
        }
        for (msVertex& v : vertices) {
            for (size_t k = 0; k < v.neighbors.size(); ++k) {
                msVertex* n = v.neighbors[k];
                if (std::find(n->neighbors.begin(), n->neighbors.end(), &v) == n->neighbors.end()) {
                    v.deleted |= 2u;
                    n->deleted |= 2u;
                    n->neighbors.push_back(&v);
                }
            }
        }
    }
    static void link(msVertex* a, msVertex* b) {
        if (std::find(a->neighbors.begin(), a->neighbors.end(), b) == a->neighbors.end()) a->neighbors.push_back(b);
    }
    size_t liveTriangles() const {
        return static_cast<size_t>(std::count_if(triangles.begin(), triangles.end(),
                                                 [](const msTriangle& t) { return t.vertices[0] != nullptr; }));
    }
};

// Centre 0 with the ring 1..4 around it in the plane z = 0. With `collinear`, ring
// vertex 1 lies on the line through 2 and 3, so collapsing 0 onto 1 would flatten
// the surviving triangle (1, 2, 3); otherwise 1, the nearest, is the cheapest target.
Structure fan(bool collinear) {
    const Points points = {{0, 0, 0}, {0.25f, 0, 0}, {0, 1, 0}, {-0.25f, collinear ? 2.0f : 1.9f, 0}, {0, -1, 0}};
    return Structure(points, {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 1}});
}

Structure tetrahedron() {
    return Structure({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}});
}

// A grid of 2 x 2 cells; vertex 4 is the interior one.
Structure smallGrid() {
    Points v;
    Faces f;
    meshtools_test::flatGrid(2, 2, v, f);
    v[4] = {0.5f, 0.02f, 0};  // close to border vertex 1
    return Structure(v, f);
}

}  // namespace

// The vertex lists against std::vector under a random run of the operations they
// allow: same entries in the same order, membership exact through the signature
// (which must never rule out a present entry), inline and heap-held storage alike.
TEST(MeshSimplifier, PointerListBehavesAsAVector) {
    std::vector<msVertex> pool(100);
    std::mt19937 random(7);
    vantor::PointerList<msVertex*, 8, true> list;
    std::vector<msVertex*> model;
    auto same = [&](const vantor::PointerList<msVertex*, 8, true>& l, const std::vector<msVertex*>& m) {
        if (!std::equal(l.begin(), l.end(), m.begin(), m.end())) return false;
        for (msVertex& v : pool) {
            if (l.contains(&v) != (std::find(m.begin(), m.end(), &v) != m.end())) return false;
        }
        return true;
    };
    for (int step = 0; step < 3000; ++step) {
        // Grow to about 30 entries and shrink again, so the list crosses its inline size.
        const bool grow = (step / 150) % 2 == 0;
        if (grow || model.empty()) {
            msVertex* v = &pool[random() % pool.size()];
            list.push_back(v);
            model.push_back(v);
        } else {
            const size_t i = random() % model.size();
            list.eraseAt(i);
            model[i] = model.back();
            model.pop_back();
        }
        ASSERT_TRUE(same(list, model)) << "step " << step;
        if (step % 500 == 0) {
            const vantor::PointerList<msVertex*, 8, true> copy = list;
            list.push_back(&pool[0]);
            EXPECT_TRUE(same(copy, model)) << "a copy does not share storage";
            list.pop_back();
        }
    }
    list.clear();
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(list.contains(model.front()));
}

TEST(MeshSimplifier, HeapMoves) {
    std::vector<msVertex> v(5);
    std::vector<int> heap = {0, 1, 2, 3, 4};
    const float costs[] = {5, 3, 3, 4, 7};
    for (int i = 0; i < 5; ++i) {
        v[i].cost = costs[i];
        v[i].heapIndex = i;
    }
    // Equal children: the vertex sinks into the right one.
    vantor::MaybeSinkDown(heap, v, 0);
    EXPECT_EQ(heap, (std::vector<int>{2, 1, 0, 3, 4}));
    EXPECT_EQ(v[0].heapIndex, 2);
    EXPECT_EQ(v[2].heapIndex, 0);
    // Equal costs never swap; the root never floats.
    v[0].cost = 3;
    EXPECT_FALSE(vantor::MaybeFloatUp(heap, v, 2));
    EXPECT_FALSE(vantor::MaybeFloatUp(heap, v, 0));
    v[4].cost = 1;
    EXPECT_TRUE(vantor::MaybeFloatUp(heap, v, 4));
    EXPECT_EQ(heap[0], 4);
    EXPECT_EQ(v[4].heapIndex, 0);
    // A NaN cost never moves.
    v[4].cost = std::numeric_limits<float>::quiet_NaN();
    vantor::MaybeSinkDown(heap, v, 0);
    EXPECT_EQ(heap[0], 4);
}

TEST(MeshSimplifier, LinkTestAndCollapse) {
    Structure grid = smallGrid();
    std::vector<msVertex>& v = grid.vertices;
    int common = -1;
    EXPECT_TRUE(vantor::CollapseForbidden(&v[4], nullptr, common));
    EXPECT_EQ(common, -1) << "a null target leaves the count alone";

    // Interior edge: two common neighbours, two triangles go.
    EXPECT_FALSE(vantor::CollapseForbidden(&v[4], &v[1], common));
    EXPECT_EQ(common, 2);
    std::vector<bool> marked(v.size(), false);
    std::vector<msVertex*> affected;
    Simplifier simplifier(true, 0, 1);
    simplifier.msCollapse(grid.heap, v, &v[4], &v[1], marked, affected);
    EXPECT_EQ(grid.liveTriangles(), 6u);
    EXPECT_TRUE(v[4].deleted & 1u);
    EXPECT_EQ(v[4].cost, 1e30f);
    EXPECT_EQ(affected.size(), 6u) << "the centre's neighbours: 0, 1, 3, 5, 7, 8";
    for (const msVertex& w : v) {
        if (&w == &v[4]) continue;
        EXPECT_EQ(std::count(w.neighbors.begin(), w.neighbors.end(), &v[4]), 0) << w.id;
        for (const msTriangle* t : w.faces) {
            ASSERT_NE(t->vertices[0], nullptr) << w.id;
            for (const msVertex* corner : t->vertices) EXPECT_NE(corner, &v[4]) << w.id;
        }
    }

    // Border edge: one common neighbour, one triangle goes. A border vertex may not
    // go onto an interior one.
    Structure other = smallGrid();
    EXPECT_FALSE(vantor::CollapseForbidden(&other.vertices[1], &other.vertices[0], common));
    EXPECT_EQ(common, 1);
    simplifier.msCollapse(other.heap, other.vertices, &other.vertices[1], &other.vertices[0], marked, affected);
    EXPECT_EQ(other.liveTriangles(), 7u);
    Structure third = smallGrid();
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::CollapseForbidden(&third.vertices[1], &third.vertices[4], common); },
        "Check failed: v2->deleted & 2 "));
}

TEST(MeshSimplifier, CollapseCostTargets) {
    Simplifier simplifier(true, 0, 1);
    const float regularizer = 1e-4f;

    // Nearest admissible neighbour wins; a candidate that would flatten a surviving
    // triangle is dropped, and of two equal candidates the earlier one wins.
    Structure open = fan(false);
    simplifier.msComputeEdgeCostAtVertex(&open.vertices[0], regularizer);
    EXPECT_EQ(open.vertices[0].collapseTarget, &open.vertices[1]);
    Structure degenerate = fan(true);
    simplifier.msComputeEdgeCostAtVertex(&degenerate.vertices[0], regularizer);
    EXPECT_EQ(degenerate.vertices[0].collapseTarget, &degenerate.vertices[2]) << "2 and 4 cost the same";
    // d = 1, flat (G = 1), target valence 4 (one interior and two border neighbours).
    EXPECT_FLOAT_EQ(degenerate.vertices[0].cost, static_cast<float>(std::exp(4.0) * regularizer));

    // Weights: 0 gives cost 0 with a target, NaN cost 0 without one.
    Structure weighted = fan(false);
    weighted.vertices[0].weight = 0;
    simplifier.msComputeEdgeCostAtVertex(&weighted.vertices[0], regularizer);
    EXPECT_EQ(weighted.vertices[0].cost, 0.0f);
    EXPECT_EQ(weighted.vertices[0].collapseTarget, &weighted.vertices[1]);
    weighted.vertices[0].weight = std::numeric_limits<float>::quiet_NaN();
    simplifier.msComputeEdgeCostAtVertex(&weighted.vertices[0], regularizer);
    EXPECT_EQ(weighted.vertices[0].cost, 0.0f);
    EXPECT_EQ(weighted.vertices[0].collapseTarget, nullptr);

    // UV seams: only a neighbour with the same flag qualifies.
    Structure seam = fan(false);
    seam.vertices[0].onUvSeam = 1;
    seam.vertices[4].onUvSeam = 1;
    simplifier.msComputeEdgeCostAtVertex(&seam.vertices[0], regularizer);
    EXPECT_EQ(seam.vertices[0].collapseTarget, &seam.vertices[4]);
    seam.vertices[4].onUvSeam = 0;
    seam.vertices[0].weight = 2;
    simplifier.msComputeEdgeCostAtVertex(&seam.vertices[0], regularizer);
    EXPECT_EQ(seam.vertices[0].collapseTarget, nullptr);
    EXPECT_EQ(seam.vertices[0].cost, kLargest * 2.0f);

    // A border vertex never takes an interior target, however near.
    Structure grid = smallGrid();
    simplifier.msComputeEdgeCostAtVertex(&grid.vertices[1], regularizer);
    ASSERT_NE(grid.vertices[1].collapseTarget, nullptr);
    EXPECT_TRUE(grid.vertices[1].collapseTarget->deleted & 2u);

    // Every neighbour of a tetrahedron's vertex sees all the others: nothing examined.
    Structure tetra = tetrahedron();
    for (msVertex& v : tetra.vertices) {
        simplifier.msComputeEdgeCostAtVertex(&v, regularizer);
        EXPECT_EQ(v.collapseTarget, nullptr);
        EXPECT_EQ(v.cost, kLargest);
    }

    // A vertex without neighbours.
    msVertex lonely;
    simplifier.msComputeEdgeCostAtVertex(&lonely, regularizer);
    EXPECT_EQ(lonely.cost, 1e22f);
    EXPECT_EQ(lonely.collapseTarget, nullptr);
}

TEST(MeshSimplifier, SliverBonusOnlyWhenEnabled) {
    Structure a = fan(false), b = fan(false), c = fan(false);
    Simplifier(true, 0.0f, 1).msComputeEdgeCostAtVertex(&a.vertices[0], 1e-4f);
    Simplifier(true, 1e6f, 1).msComputeEdgeCostAtVertex(&b.vertices[0], 1e-4f);
    Simplifier(false, 1e6f, 1).msComputeEdgeCostAtVertex(&c.vertices[0], 1e-4f);
    EXPECT_EQ(a.vertices[0].cost, b.vertices[0].cost);
    EXPECT_LT(c.vertices[0].cost, b.vertices[0].cost);
}

TEST(MeshSimplifier, DriverChecksAndPlainCases) {
    Points vertices;
    Faces faces;
    meshtools_test::flatGrid(4, 4, vertices, faces);
    vertices.push_back({9, 9, 9});  // in no face
    const std::vector<float> weights(vertices.size(), 1.0f);
    Simplifier simplifier(true, 0, std::numeric_limits<int>::max());
    std::vector<Points> outVertices = {{{1, 2, 3}}};
    std::vector<Faces> outFaces;

    // Mismatched weights or UV lists: failed checks, outputs untouched.
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] {
            simplifier.vmSimplifyMesh(vertices, std::vector<float>(3, 1.0f), faces, {{10, 10, 1e-4f, kLargest}},
                                      outVertices, outFaces);
        },
        "Check failed: verticesWeights.size() == vertices.size() (3 vs. 26)"));
    const UvLists shortUvs(faces.size() - 1, std::vector<cv::Point2d>(3));
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] {
            simplifier.vmSimplifyMesh(vertices, weights, faces, {{10, 10, 1e-4f, kLargest}}, outVertices, outFaces,
                                      nullptr, nullptr, &shortUvs);
        },
        "Check failed: uvMapping->size() == faces.size() (31 vs. 32)"));
    EXPECT_EQ(outVertices, (std::vector<Points>{{{1, 2, 3}}}));

    // A target at the face count copies the mesh; the lone vertex survives every rule,
    // in its place, with a NaN normal; face counts drop rule by rule.
    std::vector<Points> normals;
    std::vector<std::vector<size_t>> original;
    const std::string log = meshtools_test::captureVerbose([&] {
        simplifier.vmSimplifyMesh(vertices, weights, faces,
                                  {{32, 32, 1e-4f, kLargest}, {20, 20, 1e-4f, kLargest}, {40, 40, 1e-4f, kLargest}},
                                  outVertices, outFaces, &normals, &original);
    });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "Simplification...")) << log;
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "done.")) << log;
    ASSERT_EQ(outVertices.size(), 3u);
    EXPECT_EQ(outVertices[0], vertices);
    EXPECT_EQ(outFaces[0], faces);
    EXPECT_LE(outFaces[1].size(), 20u);
    EXPECT_GE(outFaces[1].size(), 19u);
    EXPECT_EQ(outFaces[2], outFaces[1]) << "a later, larger target changes nothing";
    for (size_t r = 0; r < 3; ++r) {
        ASSERT_EQ(normals[r].size(), outVertices[r].size());
        ASSERT_EQ(original[r].size(), outVertices[r].size());
        EXPECT_TRUE(std::is_sorted(original[r].begin(), original[r].end()));
        EXPECT_EQ(original[r].back(), vertices.size() - 1);
        EXPECT_EQ(outVertices[r].back(), cv::Point3f(9, 9, 9));
        EXPECT_TRUE(std::isnan(normals[r].back().x));
        for (size_t i = 0; i + 1 < normals[r].size(); ++i) {
            EXPECT_NEAR(normals[r][i].z, 1.0f, 1e-6) << r << " " << i;
            EXPECT_EQ(outVertices[r][i], vertices[original[r][i]]);
        }
        EXPECT_TRUE(meshtools_test::isOrientedManifold(outFaces[r]));
    }
}

TEST(MeshSimplifier, ThreadCapAndNestingDoNotChangeTheResult) {
    Points vertices;
    Faces faces;
    meshtools_test::grid(30, 30, [](size_t i, size_t j) { return 0.01f * static_cast<float>((i * i + 3 * j) % 7); },
                         vertices, faces);
    const std::vector<float> weights(vertices.size(), 1.0f);
    const std::vector<SimplificationRule> rules = {{600, 600, 1e-4f, kLargest}, {200, 200, 1e-4f, kLargest}};
    vantor::ScopedOpenCvThreads eight(8);

    std::vector<Points> reference, capped, nested;
    std::vector<Faces> referenceFaces, cappedFaces, nestedFaces;
    Simplifier(true, 0, std::numeric_limits<int>::max()).vmSimplifyMesh(vertices, weights, faces, rules, reference,
                                                                         referenceFaces);
    EXPECT_EQ(cv::getNumThreads(), 8);
    Simplifier(true, 0, 2).vmSimplifyMesh(vertices, weights, faces, rules, capped, cappedFaces);
    EXPECT_EQ(cv::getNumThreads(), 8) << "the cap ends with the call";
    Simplifier(true, 0, -1).vmSimplifyMesh(vertices, weights, faces, rules, capped, cappedFaces);
    EXPECT_EQ(cv::getNumThreads(), 8);

    class Outer : public cv::ParallelLoopBody {
    public:
        Outer(const std::function<void()>& f) : f_(f) {}
        void operator()(const cv::Range&) const override { f_(); }
        std::function<void()> f_;
    } outer([&] { Simplifier(true, 0, 2).vmSimplifyMesh(vertices, weights, faces, rules, nested, nestedFaces); });
    vantor::parallelFor(cv::Range(0, 1), outer, 1, false);

    EXPECT_EQ(capped, reference);
    EXPECT_EQ(cappedFaces, referenceFaces);
    EXPECT_EQ(nested, reference);
    EXPECT_EQ(nestedFaces, referenceFaces);
}

// A 20,000-face wavy sheet with a UV seam down its middle and a heavily weighted
// disk, reduced to 5,000 and then 1,000 faces in one call.
TEST(MeshSimplifier, RuleChainKeepsSeamBorderAndManifold) {
    const size_t n = 100;
    Points vertices;
    Faces faces;
    meshtools_test::grid(n, n,
                         [&](size_t i, size_t j) {
                             const double x = static_cast<double>(i) / n, y = static_cast<double>(j) / n;
                             return static_cast<float>(0.05 * std::cos(6 * M_PI * (x - 0.5)) * std::cos(4 * M_PI * y));
                         },
                         vertices, faces);
    ASSERT_EQ(faces.size(), 20000u);
    const UvLists uvs = meshtools_test::seamUvs(vertices, faces);
    auto inDisk = [](const cv::Point3f& p, float cx) { return std::hypot(p.x - cx, p.y - 0.5f) < 0.15f; };
    std::vector<float> weights(vertices.size(), 1.0f);
    for (size_t i = 0; i < vertices.size(); ++i) {
        if (inDisk(vertices[i], 0.25f)) weights[i] = 5.0f;
    }

    std::vector<Points> outVertices;
    std::vector<Faces> outFaces;
    std::vector<std::vector<size_t>> original;
    Simplifier(true, 0, std::numeric_limits<int>::max())
        .vmSimplifyMesh(vertices, weights, faces, {{5000, 5000, 1e-4f, kLargest}, {1000, 1000, 1e-4f, kLargest}},
                        outVertices, outFaces, nullptr, &original, &uvs);

    const size_t targets[] = {5000, 1000};
    for (size_t r = 0; r < 2; ++r) {
        const Points& v = outVertices[r];
        const Faces& f = outFaces[r];
        EXPECT_LE(f.size(), targets[r]);
        EXPECT_GE(f.size(), targets[r] - 1);
        EXPECT_TRUE(meshtools_test::isOrientedManifold(f)) << r;
        EXPECT_TRUE(meshtools_test::verticesAreManifold(v.size(), f)) << r;

        // Seam: no face reaches across x = 0.5, and its two ends stay.
        size_t straddling = 0;
        for (const auto& face : f) {
            bool left = false, right = false;
            for (size_t k : face) {
                left = left || v[k].x < 0.5f;
                right = right || v[k].x > 0.5f;
            }
            straddling += left && right;
        }
        EXPECT_EQ(straddling, 0u) << r;
        EXPECT_NE(std::find(v.begin(), v.end(), vertices[n / 2]), v.end()) << r;
        EXPECT_NE(std::find(v.begin(), v.end(), vertices[n * (n + 1) + n / 2]), v.end()) << r;

        // Border: border vertices only move along the outline, so every single-face
        // edge joins two outline vertices; only corners may be cut (the collapse
        // rules do not single them out), which loses little area.
        auto onOutline = [](const cv::Point3f& p) { return p.x == 0 || p.x == 1 || p.y == 0 || p.y == 1; };
        size_t borderEdges = 0;
        for (const auto& edge : meshtools_test::edgeUse(f)) {
            if (edge.second != 1) continue;
            ++borderEdges;
            EXPECT_TRUE(onOutline(v[edge.first.first]) && onOutline(v[edge.first.second])) << r;
        }
        size_t outlineVertices = 0;
        for (const cv::Point3f& p : v) outlineVertices += onOutline(p);
        EXPECT_EQ(borderEdges, outlineVertices) << r << ": the outline is one closed loop";
        double area = 0;
        for (const auto& face : f) {
            const cv::Point3f &a = v[face[0]], &b = v[face[1]], &c = v[face[2]];
            area += 0.5 * ((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x));
        }
        EXPECT_GT(area, 0.99) << r;
        EXPECT_LE(area, 1.0 + 1e-6) << r;

        // Weights: the heavy disk keeps clearly more vertices than its mirror image.
        size_t heavy = 0, plain = 0;
        for (const cv::Point3f& p : v) {
            heavy += inDisk(p, 0.25f);
            plain += inDisk(p, 0.75f);
        }
        EXPECT_GT(heavy, plain * 3 / 2) << r << ": " << heavy << " vs " << plain;
    }
    // The second level continues from the first.
    EXPECT_TRUE(std::includes(original[0].begin(), original[0].end(), original[1].begin(), original[1].end()));
}

// A rule that cannot go on ends with an ERROR line and the mesh as far as it got:
// with weight 1 the cheapest vertex has exactly the largest finite cost; with a
// larger weight its cost is infinite and can no longer be pushed down the heap.
TEST(MeshSimplifier, RuleWithoutAdmissibleCollapseStops) {
    const Points tetra = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const Faces faces = {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}};
    for (float weight : {1.0f, 2.0f}) {
        std::vector<Points> outVertices;
        std::vector<Faces> outFaces;
        const std::string log = meshtools_test::captureVerbose([&] {
            Simplifier(true, 0, 1).vmSimplifyMesh(tetra, std::vector<float>(4, weight), faces,
                                                  {{1, 1, 1e-4f, kLargest}, {0, 0, 1e-4f, kLargest}}, outVertices,
                                                  outFaces);
        });
        EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "Simplification stopped!")) << weight;
        ASSERT_EQ(outFaces.size(), 2u);
        EXPECT_EQ(outFaces[0], faces) << weight;
        EXPECT_EQ(outFaces[1], faces) << weight;
        EXPECT_EQ(outVertices[1], tetra) << weight;
    }
}
