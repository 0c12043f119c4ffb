// The simplifier against its plain reference form (simplifier_reference.h): the same
// collapses in the same order, so every output must match to the bit. A change in the
// cost arithmetic, in tie-breaking or in the heap's order shows up as a different
// mesh on at least one of these cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "meshtools/mesh_simplifier.h"
#include "meshtools/parallel_loop.h"
#include "meshtools_fixtures.h"
#include "simplifier_reference.h"
#include "test_support.h"

using meshtools_test::Faces;
using meshtools_test::UvLists;
using Points = std::vector<cv::Point3f>;

namespace {

const float kLargest = std::numeric_limits<float>::max();

struct Case {
    explicit Case(std::string caseName) : name(std::move(caseName)) {}
    std::string name;
    Points vertices;
    Faces faces;
    std::vector<float> weights;
    std::vector<SimplificationRule> rules;
    UvLists uvs;  // empty: no UV mapping
    bool disableSliverBonus = true;
    float sliverThreshold = 0;
};

// The benchmark's mesh at a smaller size: a closed bumpy torus.
void torus(int around, int tube, Points& vertices, Faces& faces) {
    for (int i = 0; i < around; ++i) {
        for (int j = 0; j < tube; ++j) {
            const double u = 2 * M_PI * i / around, v = 2 * M_PI * j / tube;
            const double r = 0.3 + 0.03 * std::sin(7 * u) * std::cos(5 * v) + 0.01 * std::sin(23 * u + 11 * v);
            vertices.emplace_back(static_cast<float>((1 + r * std::cos(v)) * std::cos(u)),
                                  static_cast<float>((1 + r * std::cos(v)) * std::sin(u)),
                                  static_cast<float>(r * std::sin(v)));
        }
    }
    auto index = [&](int i, int j) { return static_cast<size_t>((i % around) * tube + (j % tube)); };
    for (int i = 0; i < around; ++i) {
        for (int j = 0; j < tube; ++j) {
            faces.push_back({index(i, j), index(i + 1, j), index(i + 1, j + 1)});
            faces.push_back({index(i, j), index(i + 1, j + 1), index(i, j + 1)});
        }
    }
}

// Indexed latitude-longitude sphere; each pole is one vertex of valence `segments`.
void sphere(size_t rings, size_t segments, Points& vertices, Faces& faces) {
    vertices.push_back(meshtools_test::spherePoint(0, 0, rings, segments, 1.0f));
    for (size_t i = 1; i < rings; ++i) {
        for (size_t j = 0; j < segments; ++j) vertices.push_back(meshtools_test::spherePoint(i, j, rings, segments, 1.0f));
    }
    const size_t south = vertices.size();
    vertices.push_back(meshtools_test::spherePoint(rings, 0, rings, segments, 1.0f));
    auto at = [&](size_t ring, size_t segment) { return 1 + (ring - 1) * segments + segment % segments; };
    for (size_t j = 0; j < segments; ++j) {
        faces.push_back({0, at(1, j), at(1, j + 1)});
        faces.push_back({south, at(rings - 1, j + 1), at(rings - 1, j)});
        for (size_t i = 1; i + 1 < rings; ++i) {
            faces.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
            faces.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
        }
    }
}

std::vector<Case> cases() {
    std::vector<Case> all;
    std::mt19937 random(56);
    auto add = [&](Case c) {
        if (c.weights.empty()) c.weights.assign(c.vertices.size(), 1.0f);
        all.push_back(std::move(c));
    };

    {
        Case c("torus");
        torus(60, 24, c.vertices, c.faces);
        c.rules = {{1000, 1000, 1e-4f, kLargest}, {288, 288, 1e-4f, kLargest}, {30, 30, 1e-4f, kLargest}};
        add(std::move(c));
    }
    {
        // Large enough (batch above 512) that the stale costs are refreshed in parallel.
        Case c("large torus");
        torus(250, 110, c.vertices, c.faces);
        c.rules = {{20000, 20000, 1e-4f, kLargest}, {2000, 2000, 1e-4f, kLargest}};
        add(std::move(c));
    }
    {
        // Regular flat grid: many collapses cost exactly the same, so ties decide.
        Case c("flat grid");
        meshtools_test::flatGrid(30, 30, c.vertices, c.faces);
        c.rules = {{900, 900, 1e-4f, kLargest}, {100, 100, 0.0f, kLargest}};
        add(std::move(c));
    }
    {
        // Wavy sheet: border, UV seam, heavy, free (0), untouchable (NaN) and light
        // vertices; the last rule stops at its cost bound.
        Case c("seam, weights, border");
        meshtools_test::grid(40, 40,
                             [](size_t i, size_t j) {
                                 return static_cast<float>(0.05 * std::cos(0.47 * i) * std::cos(0.31 * j));
                             },
                             c.vertices, c.faces);
        c.uvs = meshtools_test::seamUvs(c.vertices, c.faces);
        std::uniform_real_distribution<float> weight(0.2f, 5.0f);
        for (size_t i = 0; i < c.vertices.size(); ++i) c.weights.push_back(i % 7 == 0 ? weight(random) : 1.0f);
        for (size_t i = 0; i < c.vertices.size(); i += 97) c.weights[i] = 0.0f;
        for (size_t i = 13; i < c.vertices.size(); i += 800) c.weights[i] = std::numeric_limits<float>::quiet_NaN();
        c.rules = {{2000, 2000, 1e-4f, kLargest}, {600, 600, 1e-3f, kLargest}, {50, 400, 1e-4f, 2e-3f}};
        add(std::move(c));
    }
    {
        // Jittered bumpy grid with the sliver bonus on.
        Case c("jittered, sliver bonus");
        std::uniform_real_distribution<float> jitter(-0.3f, 0.3f);
        meshtools_test::grid(35, 30, [&](size_t, size_t) { return 0.02f * jitter(random); }, c.vertices, c.faces);
        for (cv::Point3f& p : c.vertices) {
            if (p.x > 0 && p.x < 1 && p.y > 0 && p.y < 1) {
                p.x += jitter(random) / 35;
                p.y += jitter(random) / 30;
            }
        }
        c.rules = {{700, 700, 1e-4f, kLargest}, {120, 120, 1e-4f, kLargest}};
        c.disableSliverBonus = false;
        c.sliverThreshold = 0.5f;
        add(std::move(c));
    }
    {
        // Poles of valence 80 and collinear ring points.
        Case c("sphere");
        sphere(12, 80, c.vertices, c.faces);
        c.rules = {{600, 600, 1e-4f, kLargest}, {60, 60, 1e-4f, kLargest}};
        add(std::move(c));
    }
    {
        // Not a manifold: fins on interior edges (three faces on an edge), a face given
        // twice, faces with a repeated corner and a vertex in no face.
        Case c("non-manifold");
        meshtools_test::grid(16, 16, [](size_t i, size_t j) { return 0.01f * static_cast<float>((i * j) % 5); },
                             c.vertices, c.faces);
        const size_t count = c.faces.size();
        for (size_t f = 20; f < count; f += 37) {
            c.vertices.emplace_back(c.vertices[c.faces[f][0]] + cv::Point3f(0.01f, 0.02f, 0.1f));
            c.faces.push_back({c.faces[f][0], c.faces[f][1], c.vertices.size() - 1});
        }
        c.faces.push_back(c.faces[100]);
        c.faces.push_back({40, 40, 41});
        c.faces.push_back({60, 61, 60});
        c.vertices.emplace_back(3, 3, 3);
        c.rules = {{200, 200, 1e-4f, kLargest}, {20, 20, 1e-4f, kLargest}};
        add(std::move(c));
    }
    {
        // Degenerate geometry: coincident vertices (zero-length edges, equal costs) and
        // zero-area triangles, which rule out candidates that would flatten them.
        Case c("coincident and collinear");
        meshtools_test::grid(20, 20, [](size_t i, size_t j) { return 0.02f * static_cast<float>((i + 2 * j) % 3); },
                             c.vertices, c.faces);
        for (size_t i = 0; i + 1 < c.vertices.size(); i += 5) c.vertices[i] = c.vertices[i + 1];
        for (size_t i = 22; i < 42; ++i) c.vertices[i].z = 0.0f;
        c.rules = {{300, 300, 1e-4f, kLargest}, {40, 40, 1e-4f, kLargest}};
        add(std::move(c));
    }
    {
        // Faces of a closed surface wound inconsistently: every fan with a flipped face
        // is not a consistently oriented ring.
        Case c("flipped faces");
        torus(30, 12, c.vertices, c.faces);
        for (size_t f = 0; f < c.faces.size(); f += 61) std::swap(c.faces[f][1], c.faces[f][2]);
        c.rules = {{300, 300, 1e-4f, kLargest}, {40, 40, 1e-4f, kLargest}};
        add(std::move(c));
    }
    {
        // No admissible collapse at all: the rules stop.
        Case c("tetrahedron");
        c.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        c.faces = {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}};
        c.rules = {{1, 1, 1e-4f, kLargest}, {0, 0, 1e-4f, kLargest}};
        add(std::move(c));
    }
    return all;
}

bool sameBits(const std::vector<Points>& a, const std::vector<Points>& b) {
    if (a.size() != b.size()) return false;
    for (size_t r = 0; r < a.size(); ++r) {
        if (a[r].size() != b[r].size()) return false;
        if (!a[r].empty() && std::memcmp(a[r].data(), b[r].data(), a[r].size() * sizeof(cv::Point3f)) != 0) return false;
    }
    return true;
}

// Where two per-rule lists first differ ("" when they are equal), so that a failure
// names the rule and the entry instead of printing whole meshes.
template <typename T>
std::string firstDifference(const std::vector<std::vector<T>>& got, const std::vector<std::vector<T>>& expected) {
    if (got.size() != expected.size()) return "rule counts differ";
    for (size_t r = 0; r < got.size(); ++r) {
        const size_t n = std::min(got[r].size(), expected[r].size());
        for (size_t i = 0; i < n; ++i) {
            if (!(got[r][i] == expected[r][i])) return "rule " + std::to_string(r) + ", entry " + std::to_string(i);
        }
        if (got[r].size() != expected[r].size()) {
            return "rule " + std::to_string(r) + ": " + std::to_string(got[r].size()) + " entries instead of " +
                   std::to_string(expected[r].size());
        }
    }
    return "";
}

size_t countLines(const std::string& log, const std::string& text) {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
}

}  // namespace

TEST(MeshSimplifierEquivalence, SameMeshesAsTheReference) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const UvLists* uvs = c.uvs.empty() ? nullptr : &c.uvs;
        std::vector<Points> expectedVertices, expectedNormals;
        std::vector<Faces> expectedFaces;
        std::vector<std::vector<size_t>> expectedOriginal;
        int expectedStops = 0;
        simplifier_reference::simplify(c.disableSliverBonus, c.sliverThreshold, c.vertices, c.weights, c.faces,
                                       c.rules, expectedVertices, expectedFaces, &expectedNormals, &expectedOriginal,
                                       uvs, &expectedStops);
        ASSERT_EQ(expectedFaces.size(), c.rules.size());
        ASSERT_TRUE(expectedFaces.back().size() < c.faces.size() || expectedStops > 0) << "a case that does nothing";

        // One thread and OpenCV's default (8 here): the cost passes may run anywhere.
        for (int threads : {1, 8}) {
            SCOPED_TRACE(threads);
            vantor::ScopedOpenCvThreads scope(threads);
            std::vector<Points> outVertices, outNormals;
            std::vector<Faces> outFaces;
            std::vector<std::vector<size_t>> original;
            const std::string log = vantor_test::captureStderr([&] {
                vantor::Simplifier(c.disableSliverBonus, c.sliverThreshold, std::numeric_limits<int>::max())
                    .vmSimplifyMesh(c.vertices, c.weights, c.faces, c.rules, outVertices, outFaces, &outNormals,
                                    &original, uvs);
            });
            EXPECT_EQ(countLines(log, "Simplification stopped!"), static_cast<size_t>(expectedStops));
            EXPECT_EQ(firstDifference(outFaces, expectedFaces), "") << "faces";
            EXPECT_EQ(firstDifference(original, expectedOriginal), "") << "input indices of the vertices";
            EXPECT_TRUE(sameBits(outVertices, expectedVertices)) << "vertices";
            EXPECT_TRUE(sameBits(outNormals, expectedNormals)) << "normals";
        }
    }
}
