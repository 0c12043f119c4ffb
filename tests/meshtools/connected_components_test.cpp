/*
 * Tests for grouping faces into connected pieces, keeping the largest piece and dropping isolated
 * pieces. Meshes are built from welded spheres and flat grids, each shifted along x so that pieces
 * stay apart in space. The tests check the face groups and per-face labels, and that UV lists stay
 * matched to their faces. They also check that unused vertices are dropped and that the logged
 * messages and CHECK failures appear on empty or mismatched input.
 */
#include <gtest/gtest.h>

#include "mesh/mesh.h"
#include "meshtools/connected_components.h"
#include "meshtools/vertex_welding.h"
#include "meshtools_fixtures.h"
#include "test_support.h"

using meshtools_test::Faces;
using meshtools_test::UvLists;
using Points = std::vector<cv::Point3f>;

namespace {

// Appends a closed sphere of 60 faces (10 segments, 4 rings) or an open grid of
// 10 x rows cells to `mesh`, shifted along x.
void addSphere60(Points& vertices, Faces& faces, float shift) {
    // The soup repeats shared corners; welding with a 0.1 tolerance joins them, leaving the 32
    // vertices (two poles and three rings of 10) that the selection test expects for a kept
    // sphere.
    meshtools_test::Soup soup = meshtools_test::sphereSoup(4, 10, 1.0f);
    vantor::mergeSameVertices(soup.vertices, soup.faces, 0.1f);
    // Vertices are appended, so every copied face index is offset by the count that was already
    // present.
    const size_t base = vertices.size();
    for (const cv::Point3f& p : soup.vertices) vertices.push_back(p + cv::Point3f(shift, 0, 0));
    for (auto f : soup.faces) {
        for (size_t& i : f) i += base;
        faces.push_back(f);
    }
}

// Gives 5 x rows cells and 10 * rows faces on 6 * (rows + 1) vertices; the selection test relies
// on these counts.
void addGrid(Points& vertices, Faces& faces, size_t rows, float shift) {
    Points v;
    Faces f;
    meshtools_test::flatGrid(5, rows, v, f);
    const size_t base = vertices.size();
    for (const cv::Point3f& p : v) vertices.push_back(p + cv::Point3f(shift, 0, 0));
    for (auto face : f) {
        for (size_t& i : face) i += base;
        faces.push_back(face);
    }
}

}  // namespace

TEST(ConnectedComponents, VertexAndEdgeConnectivity) {
    // Two triangles sharing vertex 2 only; face 2 lies apart.
    const Faces faces = {{0, 1, 2}, {5, 6, 7}, {2, 3, 4}};
    // Faces 0 and 2 share only vertex 2, so vertex connectivity joins them; groups come out in
    // order of their first face, and there is one label per face.
    std::vector<std::vector<std::vector<size_t>>> byVertex;
    std::vector<size_t> vertexLabels;
    vantor::findMeshConnectedComponents(8, faces, byVertex, &vertexLabels);
    EXPECT_EQ(byVertex, (std::vector<Faces>{{{0, 1, 2}, {2, 3, 4}}, {{5, 6, 7}}}));
    EXPECT_EQ(vertexLabels, (std::vector<size_t>{0, 1, 0}));

    // Pre-filled so the test shows that the output is replaced rather than appended to.
    std::vector<std::vector<size_t>> byEdge = {{99}};
    std::vector<int> edgeLabels;
    // Edge connectivity needs a shared edge, so sharing one vertex is not enough and each face
    // stands alone.
    vantor::findMeshConnectedByFaceComponents(faces, byEdge, &edgeLabels);
    EXPECT_EQ(byEdge, (std::vector<std::vector<size_t>>{{0}, {1}, {2}}));
    EXPECT_EQ(edgeLabels, (std::vector<int>{0, 1, 2}));

    // An edge in three faces joins all three; a shared edge joins faces 0 and 3.
    vantor::findMeshConnectedByFaceComponents({{0, 1, 2}, {5, 6, 7}, {0, 1, 3}, {2, 1, 8}, {1, 0, 4}}, byEdge,
                                              &edgeLabels);
    // Faces 0, 2 and 4 all use edge 0-1, and face 3 shares edge 1-2 with face 0, so four faces
    // form one group.
    EXPECT_EQ(byEdge, (std::vector<std::vector<size_t>>{{0, 2, 3, 4}, {1}}));
    EXPECT_EQ(edgeLabels, (std::vector<int>{0, 1, 0, 0, 0}));
}

TEST(ConnectedComponents, NoFaces) {
    // Pre-filled so the test shows that an empty face list clears the output.
    std::vector<std::vector<std::vector<size_t>>> components = {{{1, 2, 3}}};
    const std::string log = meshtools_test::captureVerbose([&] { vantor::findMeshConnectedComponents(3, {}, components); });
    EXPECT_TRUE(components.empty());
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "Found 0 connected components in mesh.")) << log;

    vantor::Mesh mesh("");
    mesh.vertices = {{0, 0, 0}};
    // With no faces there is no component to pick, so the index CHECK fails at 0 against 0.
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::selectMaxConnectedComponent(mesh, nullptr, false, 1); },
        "Check failed: bestConnectedComponentIndex < connectedComponents.size() (0 vs. 0)"));
}

TEST(ConnectedComponents, SelectMaxPrefersLargeEnoughWatertight) {
    struct Case {
        size_t gridRows;  // 5 x rows cells: 10 * rows faces
        bool preferWatertight;
        bool expectSphere;
    };
    // With the preference on, the 60-face closed sphere beats a 100-face grid but not a 120-face
    // one; with it off, the larger piece wins (a 100-face grid, or the sphere over a 50-face
    // grid).
    const std::vector<Case> cases = {{10, true, true}, {12, true, false}, {10, false, false}, {5, false, true}};
    for (const Case& c : cases) {
        vantor::Mesh mesh("");
        addGrid(mesh.vertices, mesh.faces, c.gridRows, 0.0f);
        addSphere60(mesh.vertices, mesh.faces, 5.0f);
        // One UV list per face, recording the face's position.
        for (size_t f = 0; f < mesh.faces.size(); ++f) {
            // Each UV list stores its face's original position in x; grid faces come first, so
            // sphere faces start at gridFaces.
            mesh.parametrization.uvMapping.push_back(std::vector<cv::Point2d>(3, cv::Point2d(f, 0)));
        }
        const size_t gridFaces = 10 * c.gridRows;
        vantor::Mesh rest("");
        vantor::selectMaxConnectedComponent(mesh, &rest, c.preferWatertight, 2);

        const size_t keptFaces = c.expectSphere ? 60 : gridFaces;
        EXPECT_EQ(mesh.faces.size(), keptFaces) << c.gridRows;
        EXPECT_EQ(rest.faces.size(), (c.expectSphere ? gridFaces : 60)) << c.gridRows;
        EXPECT_EQ(mesh.vertices.size(), c.expectSphere ? 32u : 6 * (c.gridRows + 1)) << c.gridRows;
        EXPECT_EQ(rest.vertices.size(), c.expectSphere ? 6 * (c.gridRows + 1) : 32u) << c.gridRows;
        ASSERT_EQ(mesh.parametrization.uvMapping.size(), keptFaces);
        // The first kept UV shows which piece was kept and that its faces keep their original
        // order.
        EXPECT_EQ(mesh.parametrization.uvMapping[0][0].x, c.expectSphere ? gridFaces : 0.0) << c.gridRows;
        ASSERT_EQ(rest.parametrization.uvMapping.size(), rest.faces.size());
        EXPECT_EQ(rest.parametrization.uvMapping[0][0].x, c.expectSphere ? 0.0 : gridFaces) << c.gridRows;
        // The sphere is shifted by 5 with radius 1, so its vertices lie at x >= 4; the check also
        // needs every grid vertex to stay below that.
        for (const cv::Point3f& p : mesh.vertices) EXPECT_EQ(p.x >= 4.0f, c.expectSphere);
    }
}

TEST(ConnectedComponents, SelectMaxLeavesMismatchedUvsAlone) {
    vantor::Mesh mesh("");
    addGrid(mesh.vertices, mesh.faces, 1, 0.0f);
    addGrid(mesh.vertices, mesh.faces, 2, 5.0f);
    // A single UV list cannot match 30 faces, so it is left as it is while the 20-face grid on 18
    // vertices is kept.
    mesh.parametrization.uvMapping = {{{1, 1}, {1, 1}, {1, 1}}};
    vantor::selectMaxConnectedComponent(mesh, nullptr, false, 1);
    EXPECT_EQ(mesh.faces.size(), 20u);
    EXPECT_EQ(mesh.vertices.size(), 18u);
    EXPECT_EQ(mesh.parametrization.uvMapping.size(), 1u);
}

TEST(ConnectedComponents, RemoveIsolatedPieces) {
    // Components: a grid of 10 faces (5 x 1, radius about 2.5 after scaling), a grid
    // of 20 faces, and a lone small triangle.
    Points vertices;
    Faces faces;
    addGrid(vertices, faces, 1, 0.0f);
    for (cv::Point3f& p : vertices) p *= 5.0f;
    addGrid(vertices, faces, 2, 10.0f);
    const size_t tri = vertices.size();
    vertices.insert(vertices.end(), {{20, 0, 0}, {20.1f, 0, 0}, {20, 0.1f, 0}});
    faces.push_back({tri, tri + 1, tri + 2});

    {  // Size and radius thresholds.
        Points v = vertices;
        Faces f = faces;
        // The unscaled 20-face grid is too narrow for radius 1, and the lone triangle has fewer
        // than 5 faces.
        vantor::RemoveIsolatedPieces(v, f, 5, 1.0f, false);
        EXPECT_EQ(f.size(), 10u) << "only the scaled grid is large and wide enough";
        // Assigning inside the call resets v and f to fresh copies before each run.
        vantor::RemoveIsolatedPieces(v = vertices, f = faces, 5, 0.5f, false);
        EXPECT_EQ(f.size(), 30u);
        EXPECT_EQ(v.size(), 12u + 18u);
        vantor::RemoveIsolatedPieces(v = vertices, f = faces, 1, 0.0f, false);
        EXPECT_EQ(f, faces) << "everything kept, in component order";
    }
    {  // Nothing passes: ERROR and no change.
        Points v = vertices;
        Faces f = faces;
        const std::string log = meshtools_test::captureVerbose([&] { vantor::RemoveIsolatedPieces(v, f, 100, 0.0f, false); });
        EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "Empty mesh after removing isolated pieces! Operation canceled!"));
        EXPECT_EQ(f, faces);
        EXPECT_EQ(v, vertices);
    }
    {  // Best only: the largest (20 faces) and the widest (the scaled grid).
        Points v = vertices;
        Faces f = faces;
        // Even when no piece meets the thresholds, best-only keeps both the piece with the most
        // faces and the widest one.
        vantor::RemoveIsolatedPieces(v, f, 1000, 1000.0f, true);
        EXPECT_EQ(f.size(), 30u);
        // Once the largest is also the widest, one component remains.
        Points v2 = vertices;
        // Only the faces are cut down; all vertices are passed in, so the 18 left show that unused
        // vertices are removed.
        Faces f2(faces.begin() + 10, faces.end());
        vantor::RemoveIsolatedPieces(v2, f2, 0, 0.0f, true);
        EXPECT_EQ(f2.size(), 20u);
        EXPECT_EQ(v2.size(), 18u);
    }
    {  // Weights: the heaviest small triangle is kept as well.
        std::vector<float> weights(vertices.size(), 1.0f);
        // The triangle's vertices weigh three times the rest, so best-only keeps it as the
        // heaviest piece.
        for (size_t i = tri; i < tri + 3; ++i) weights[i] = 3.0f;
        Points v = vertices;
        Faces f = faces;
        vantor::RemoveIsolatedPieces(v, f, 0, 0.0f, true, &weights);
        EXPECT_EQ(f.size(), 31u);
        weights.pop_back();
        EXPECT_TRUE(vantor_test::failsWithCheck(
            [&] { vantor::RemoveIsolatedPieces(v, f, 0, 0.0f, true, &weights); },
            "Check failed: verticesWeightsPtr->size() == vertices.size()"));
    }
}
