/*
 * Tests welding and clean-up of indexed meshes: the face degeneracy test, compaction of unused
 * vertices, merging of identical or coincident vertices, and splitting vertices whose corners
 * carry different UVs, in both point and flat-float forms. The optional outputs (weights, oldToNew
 * and newToOld maps, parallel vertex arrays, per-face UVs) are checked against hand-traced values.
 * Two end-to-end cases weld a triangle soup, drop unused vertices and run LaplacianSmooth,
 * checking topology, volume and shape.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mesh/mesh_edges.h"
#include "meshtools/laplacian_smoothing.h"
#include "meshtools/surface_measures.h"
#include "meshtools/vertex_welding.h"
#include "meshtools_fixtures.h"
#include "test_support.h"

using meshtools_test::Faces;
using meshtools_test::UvLists;
using Points = std::vector<cv::Point3f>;
using Indices = std::vector<size_t>;

TEST(VertexWelding, FaceDegeneracy) {
    // A face is degenerate when two cyclically adjacent indices are equal: {0, 1, 2, 0} wraps from
    // last to first, while the repeated 0 in {0, 1, 0, 2} is not adjacent. Empty faces count as
    // not degenerate.
    const std::vector<std::pair<Indices, bool>> cases = {
        {{}, false}, {{0, 1, 2}, false}, {{0, 1, 1}, true}, {{2, 1, 2}, true}, {{0, 1, 0, 2}, false}, {{0, 1, 2, 0}, true}};
    for (const auto& c : cases) EXPECT_EQ(vantor::isFaceDegenerated(c.first), c.second) << ::testing::PrintToString(c.first);
}

TEST(VertexWelding, RemoveUnreferencedVertices) {
    // Every vertex used: nothing changes and the map is the identity.
    Points vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    Faces faces = {{2, 1, 0}};
    std::vector<float> weights = {1, 2, 3};
    // Preloading four 7s shows that the map is overwritten and resized to the vertex count, not
    // appended to.
    Indices newToOld = {7, 7, 7, 7};
    vantor::removeUnreferencedVertices(vertices, faces, &weights, &newToOld);
    EXPECT_EQ(faces, (Faces{{2, 1, 0}}));
    EXPECT_EQ(weights, (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(newToOld, (Indices{0, 1, 2}));

    // Vertices 0 and 2 unused: survivors keep their order, faces and weights follow.
    vertices = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}};
    faces = {{4, 1, 3}, {3, 1, 4}};
    weights = {10, 11, 12, 13, 14};
    vantor::removeUnreferencedVertices(vertices, faces, &weights, &newToOld);
    EXPECT_EQ(vertices, (Points{{1, 0, 0}, {3, 0, 0}, {4, 0, 0}}));
    // Survivors 1, 3 and 4 take new indices 0, 1 and 2, so face {4, 1, 3} becomes {2, 0, 1}.
    EXPECT_EQ(faces, (Faces{{2, 0, 1}, {1, 0, 2}}));
    EXPECT_EQ(weights, (std::vector<float>{11, 13, 14}));
    EXPECT_EQ(newToOld, (Indices{1, 3, 4}));

    // No faces: every vertex goes.
    faces.clear();
    // The weights and map pointers are optional and can be left out.
    vantor::removeUnreferencedVertices(vertices, faces);
    EXPECT_TRUE(vertices.empty());

    // Weights of the wrong length: a failed check, nothing changed.
    vertices = {{0, 0, 0}, {1, 0, 0}};
    faces = {{1, 1, 1}};
    weights = {1};
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::removeUnreferencedVertices(vertices, faces, &weights); },
                                            "Check failed: verticesWeights->size() == vertices.size() (1 vs. 2)"));
    // The weights check fires before anything is compacted, so both vertices remain.
    EXPECT_EQ(vertices.size(), 2u);
}

TEST(VertexWelding, MergeSameVerticesOnlyWeldsIdenticalPositions) {
    // Closer than the cell size but not identical: nothing merges, maps are identities.
    Points vertices = {{0, 0, 0}, {1e-6f, 0, 0}, {0, 1, 0}};
    Faces faces = {{0, 1, 2}};
    Indices oldToNew, newToOld;
    // A cell size of 10 puts the two points in one cell, yet they stay apart, so the cell size
    // only groups candidates and never decides a merge.
    vantor::mergeSameVertices(vertices, faces, 10.0f, nullptr, &oldToNew, &newToOld);
    EXPECT_EQ(vertices.size(), 3u);
    EXPECT_EQ(oldToNew, (Indices{0, 1, 2}));
    EXPECT_EQ(newToOld, (Indices{0, 1, 2}));

    // Identical vertices merge whatever the cell size; NaN never merges.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float cellSize : {1e-4f, 0.5f, 1e6f}) {
        vertices = {{0.25f, -3, 7}, {nan, 0, 0}, {0.25f, -3, 7}, {nan, 0, 0}};
        faces = {{0, 1, 3}, {2, 3, 1}};
        // Vertices 0 and 2 merge, while the two NaN vertices stay distinct because NaN never
        // compares equal. That gives 3 vertices and oldToNew {0, 1, 0, 2}, so face {2, 3, 1}
        // becomes {0, 2, 1}.
        vantor::mergeSameVertices(vertices, faces, cellSize, nullptr, &oldToNew, &newToOld);
        EXPECT_EQ(vertices.size(), 3u) << cellSize;
        EXPECT_EQ(oldToNew, (Indices{0, 1, 0, 2})) << cellSize;
        EXPECT_EQ(faces, (Faces{{0, 1, 2}, {0, 2, 1}})) << cellSize;
    }
}

TEST(VertexWelding, MergeSameVerticesGroupsAndDegenerateFaces) {
    // Three identical vertices become one; its newToOld entry is the largest index.
    Points vertices = {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {2, 0, 0}};
    Faces faces = {{0, 3, 4}, {1, 4, 3}, {2, 3, 4}};
    Indices oldToNew, newToOld;
    vantor::mergeSameVertices(vertices, faces, 0.01f, nullptr, &oldToNew, &newToOld);
    EXPECT_EQ(vertices, (Points{{1, 1, 1}, {0, 0, 0}, {2, 0, 0}}));
    EXPECT_EQ(oldToNew, (Indices{0, 0, 0, 1, 2}));
    // The merged vertex's newToOld entry is 2, the last of 0, 1 and 2, while its new index is 0.
    EXPECT_EQ(newToOld, (Indices{2, 3, 4}));
    EXPECT_EQ(faces, (Faces{{0, 1, 2}, {0, 2, 1}, {0, 1, 2}}));

    // Without duplicates a degenerate face stays; one duplicate pair makes every
    // degenerate face go, the last face moving into the freed place with its UVs.
    vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    faces = {{0, 0, 1}, {0, 1, 2}, {1, 2, 3}};
    UvLists uvs = {{{0, 0}, {0, 0}, {0, 0}}, {{1, 1}, {1, 1}, {1, 1}}, {{2, 2}, {2, 2}, {2, 2}}};
    vantor::mergeSameVertices(vertices, faces, 0.5f, &uvs);
    // With no duplicate positions, nothing merges and face {0, 0, 1} is kept even though it is
    // degenerate.
    EXPECT_EQ(faces.size(), 3u);

    vertices.push_back({1, 1, 0});  // duplicate of vertex 3
    faces.push_back({2, 4, 1});
    uvs.push_back({{3, 3}, {3, 3}, {3, 3}});
    vantor::mergeSameVertices(vertices, faces, 0.5f, &uvs);
    EXPECT_EQ(vertices.size(), 4u);
    // Vertex 4 folds into 3, so the appended face {2, 4, 1} becomes {2, 3, 1}. It then takes slot
    // 0, freed by the degenerate face, which is why uvs[0] now holds (3, 3).
    EXPECT_EQ(faces, (Faces{{2, 3, 1}, {0, 1, 2}, {1, 2, 3}}));
    ASSERT_EQ(uvs.size(), 3u);
    EXPECT_EQ(uvs[0][0], cv::Point2d(3, 3));
    EXPECT_EQ(uvs[1][0], cv::Point2d(1, 1));
    EXPECT_EQ(uvs[2][0], cv::Point2d(2, 2));

    uvs.pop_back();
    // The UV list is one face short of the face list, which trips the size check.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::mergeSameVertices(vertices, faces, 0.5f, &uvs); },
                                            "Check failed: faces.size() == uvMapping->size() (3 vs. 2)"));
}

TEST(VertexWelding, MergeCloseVerticesRemapsToSmallestIndex) {
    Points vertices = {{0, 0, 0}, {5, 5, 5}, {0, 0, 0}, {5, 5, 5}, {0, 0, 0}};
    Faces faces = {{4, 3, 2}, {1, 0, 3}};
    // Positions 0, 2 and 4 and positions 1 and 3 coincide. Each index is remapped to the smallest
    // index with the same position (4→0, 3→1, 2→0), but the vertex array is not compacted and the
    // resulting degenerate faces stay.
    vantor::mergeCloseVertices(vertices, faces);
    EXPECT_EQ(vertices.size(), 5u);
    EXPECT_EQ(faces, (Faces{{0, 1, 0}, {1, 0, 1}}));
}

TEST(VertexWelding, SplitVerticesByUvMapping) {
    // Vertex 0 is in three faces with UVs A, B, A: one copy, for B.
    const cv::Point2d a(1, 1), b(2, 2), c(3, 3);
    Points vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    Faces faces = {{0, 1, 2}, {0, 2, 3}, {0, 3, 1}};
    const UvLists uvs = {{a, c, c}, {b, c, c}, {a, c, c}};
    std::vector<Points> arrays = {{{9, 0, 0}, {9, 1, 0}, {9, 2, 0}, {9, 3, 0}}};
    Indices newToOld;
    // Vertices 1, 2 and 3 see only UV c, so only vertex 0 splits. Face 1 gets copy 4 for UV b, and
    // face 2 reuses vertex 0 for UV a. The parallel array gets vertex 0's entry (9, 0, 0)
    // appended, and newToOld maps copy 4 back to 0.
    vantor::splitVerticesByUvMapping(vertices, faces, uvs, &arrays, &newToOld);
    EXPECT_EQ(vertices.size(), 5u);
    EXPECT_EQ(vertices[4], cv::Point3f(0, 0, 0));
    EXPECT_EQ(faces, (Faces{{0, 1, 2}, {4, 2, 3}, {0, 3, 1}}));
    EXPECT_EQ(newToOld, (Indices{0, 1, 2, 3, 0}));
    EXPECT_EQ(arrays[0].back(), cv::Point3f(9, 0, 0));

    // A NaN UV never matches: the corner stays, its copy is unreferenced.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    faces = {{0, 1, 2}, {0, 2, 1}};
    vantor::splitVerticesByUvMapping(vertices, faces, {{a, a, a}, {{nan, 0}, a, a}});
    // The NaN corner still appends a copy, so the vertex count grows from 3 to 4 while the faces
    // stay as they were.
    EXPECT_EQ(vertices.size(), 4u);
    EXPECT_EQ(faces, (Faces{{0, 1, 2}, {0, 2, 1}}));

    // Size checks run before anything changes.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::splitVerticesByUvMapping(vertices, faces, {{a, a, a}}); },
                                            "Check failed: faces.size() == uvMapping.size() (2 vs. 1)"));
    std::vector<Points> shortArrays = {Points(1)};
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::splitVerticesByUvMapping(vertices, faces, {{a, a, a}, {a, a, a}}, &shortArrays); },
        "Check failed: (*verticesArray)[j].size() == vertices.size() (1 vs. 4)"));
    // Neither failed check added vertices; the count is still 4 from the NaN case.
    EXPECT_EQ(vertices.size(), 4u);
}

TEST(VertexWelding, SplitVerticesByUvMappingFlat) {
    std::vector<float> vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
    Faces faces = {{0, 1, 2}, {2, 1, 3}};
    // Vertex 1 and vertex 2 each get a second UV in face 1.
    const std::vector<float> uvs = {0, 0, 1, 0, 0, 1, /**/ 5, 5, 6, 6, 1, 1};
    std::vector<std::vector<float>> arrays = {{0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4}};
    const auto lists = vantor::splitVerticesByUvMapping(vertices, faces, uvs, &arrays);
    // Copies are numbered by original vertex, not by corner order: vertex 1's copy is 4 and vertex
    // 2's is 5, even though face 1 lists vertex 2 first.
    EXPECT_EQ(lists, (std::vector<Indices>{{0}, {1, 4}, {2, 5}, {3}}));
    EXPECT_EQ(faces, (Faces{{0, 1, 2}, {5, 4, 3}}));
    // Two copies of three floats each take the coordinate list from 12 to 18 floats; the copies
    // repeat the positions of vertices 1 and 2.
    EXPECT_EQ(vertices.size(), 18u);
    EXPECT_EQ(std::vector<float>(vertices.begin() + 12, vertices.end()), (std::vector<float>{1, 0, 0, 0, 1, 0}));
    EXPECT_EQ(std::vector<float>(arrays[0].begin() + 12, arrays[0].end()), (std::vector<float>{0, 0, 2, 0, 0, 3}));

    Faces quads = {{0, 1, 2, 3}};
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::splitVerticesByUvMapping(vertices, quads, std::vector<float>(8, 0.0f)); },
        "Check failed: faces[i].size() == 3 (4 vs. 3)"));
}

// The whole clean-up chain on a sphere made of loose triangles: welding closes it,
// drops the collapsed pole triangles, and smoothing draws it inwards evenly.
TEST(VertexWelding, WeldCleanAndSmoothSphere) {
    const size_t rings = 12, segments = 16;
    meshtools_test::Soup soup = meshtools_test::sphereSoup(rings, segments, 1.0f);
    soup.vertices.push_back({5, 5, 5});  // a stray vertex no face uses
    EXPECT_FALSE(vantor::isMeshWatertight(soup.faces));

    vantor::mergeSameVertices(soup.vertices, soup.faces, 0.01f);
    vantor::removeUnreferencedVertices(soup.vertices, soup.faces);
    // For 12 rings and 16 segments this gives 2 + 11·16 = 178 vertices and 2·16·11 = 352 faces.
    // The stray vertex at (5,5,5) is gone because no face refers to it.
    EXPECT_EQ(soup.vertices.size(), 2 + (rings - 1) * segments);
    EXPECT_EQ(soup.faces.size(), 2 * segments * (rings - 1));
    EXPECT_TRUE(vantor::isMeshWatertight(soup.faces));
    EXPECT_TRUE(meshtools_test::isOrientedManifold(soup.faces));
    const float volume = vantor::calcVolume(soup.vertices, soup.faces);
    EXPECT_GT(volume, 3.5f);
    // The welded polyhedron is inscribed in the unit sphere, so its volume lies below 4π/3 ≈ 4.19;
    // 3.5 is the lower bound the test accepts.
    EXPECT_LT(volume, 4.0f * static_cast<float>(M_PI) / 3.0f);

    Points smoothed = soup.vertices, smoothedFixed = soup.vertices;
    vantor::LaplacianSmooth(smoothed, soup.faces, 5, false);
    vantor::LaplacianSmooth(smoothedFixed, soup.faces, 5, true);
    EXPECT_EQ(smoothed, smoothedFixed) << "a closed mesh has no border to keep";
    cv::Point3f center(0, 0, 0);
    for (size_t i = 0; i < smoothed.size(); ++i) {
        EXPECT_LT(cv::norm(smoothed[i]), 1.0) << i;
        // Smoothing moves vertices inwards but keeps them within 0.6 to 1 of the origin, and the
        // symmetric sphere keeps its centroid within 1e-5 of the origin.
        EXPECT_GT(cv::norm(smoothed[i]), 0.6) << i;
        center += smoothed[i];
    }
    EXPECT_LT(cv::norm(center * (1.0f / smoothed.size())), 1e-5);
    EXPECT_LT(vantor::calcVolume(smoothed, soup.faces), volume);
}

// The same on a noisy grid: welding gives the indexed grid back and smoothing with a
// fixed border keeps the outline while flattening the inside.
TEST(VertexWelding, WeldCleanAndSmoothGrid) {
    const size_t n = 10;
    // The noise takes values 0, 0.01, 0.02, 0.03 and 0.04, so roughness below is measured as the
    // distance of each inner vertex's z from 0.02.
    auto noise = [](size_t i, size_t j) { return static_cast<float>(((i * 7 + j * 13) % 5)) * 0.01f; };
    Points gridVertices;
    Faces gridFaces;
    meshtools_test::grid(n, n, noise, gridVertices, gridFaces);
    meshtools_test::Soup soup;
    for (const auto& f : gridFaces) soup.add(gridVertices[f[0]], gridVertices[f[1]], gridVertices[f[2]]);

    vantor::mergeSameVertices(soup.vertices, soup.faces, 0.05f);
    // An n × n grid of squares has (n+1)² = 121 shared corners once the soup's repeated corners
    // are welded with cell size 0.05.
    ASSERT_EQ(soup.vertices.size(), (n + 1) * (n + 1));
    EXPECT_EQ(soup.faces.size(), gridFaces.size());
    EXPECT_TRUE(meshtools_test::isOrientedManifold(soup.faces));

    const Points before = soup.vertices;
    vantor::LaplacianSmooth(soup.vertices, soup.faces, 20, true);
    double roughnessBefore = 0, roughnessAfter = 0;
    for (size_t i = 0; i < before.size(); ++i) {
        const cv::Point3f& p = before[i];
        // The border is recognised by exact x or y coordinates of 0 or 1; with a fixed border,
        // those vertices must come back bit for bit.
        const bool onBorder = p.x == 0 || p.y == 0 || p.x == 1 || p.y == 1;
        if (onBorder) {
            EXPECT_EQ(soup.vertices[i], p) << i;
        } else {
            roughnessBefore += std::fabs(p.z - 0.02);
            roughnessAfter += std::fabs(soup.vertices[i].z - 0.02);
        }
    }
    // Twenty smoothing passes must at least halve the total deviation of the inner vertices.
    EXPECT_LT(roughnessAfter, 0.5 * roughnessBefore);
}
