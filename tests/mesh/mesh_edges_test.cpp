/*
 * Checks how meshes record their edges: the edge-to-faces map, the edge keys of one face, the two
 * neighbour rebuilds findEdges and findEdgesFast with the watertightness flag, boundary vertices,
 * vertex adjacency, and the walk along a boundary that starts at a vertex. Each mesh comes from
 * the mesh_test helpers, which fill vertex2faces before any edge function runs. Verbose output is
 * captured from standard error and searched for INFO ('I') and WARNING ('W') lines.
 */
#include <gtest/gtest.h>

#include "mesh/mesh.h"
#include "mesh/mesh_edges.h"
#include "mesh_fixtures.h"
#include "test_support.h"

using vantor::EdgeKey;
using vantor::Mesh;
using Faces = std::vector<std::vector<size_t>>;
using Lists = std::vector<std::vector<size_t>>;

TEST(MeshEdges, EdgeMapAndFaceEdges) {
    vantor::EdgeToFacesMap map;
    // Each key puts the smaller index first, whatever the winding. Face {2, 1, 0} gives (0, 1),
    // (0, 2) and (1, 2), and the shared edge (1, 2) lists faces 0 and 1 in index order.
    vantor::computeEdgeToFacesMap({{2, 1, 0}, {2, 1, 3}}, map);
    const vantor::EdgeToFacesMap expected = {
        {{0, 1}, {0}}, {{0, 2}, {0}}, {{1, 2}, {0, 1}}, {{1, 3}, {1}}, {{2, 3}, {1}}};
    EXPECT_EQ(map, expected);

    // The five starting entries are replaced by one key per side. Here the sides come out as (3,
    // 5), (5, 7) and then (7, 3), each stored small index first.
    std::vector<EdgeKey> edges(5);
    vantor::getFaceEdges({7, 3, 5}, edges);
    EXPECT_EQ(edges, (std::vector<EdgeKey>{{3, 5}, {5, 7}, {3, 7}}));
}

TEST(MeshEdges, NeighboursOfBothRebuilds) {
    // slowNeighbours is what findEdges gives and fastNeighbours what findEdgesFast gives.
    // fastFaces2edge maps a pair of faces to the edge they share. When a pair shares more than one
    // edge, as with the same triangle given twice, the map keeps a single entry.
    struct Case {
        const char* name;
        Faces faces;
        Lists slowNeighbours;
        Lists fastNeighbours;
        std::map<EdgeKey, EdgeKey> fastFaces2edge;
        bool watertight;
    };
    const std::vector<Case> cases = {
        {"no faces", {}, {}, {}, {}, true},
        {"one triangle", {{0, 1, 2}}, {{}}, {{}}, {}, false},
        {"two triangles", {{0, 1, 2}, {2, 1, 3}}, {{1}, {0}}, {{1}, {0}}, {{{0, 1}, {1, 2}}}, false},
        {"same triangle twice", {{0, 1, 2}, {2, 0, 1}}, {{}, {}}, {{1, 1, 1}, {0, 0, 0}}, {{{0, 1}, {1, 2}}}, true},
        {"edge in three faces",
         {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}},
         {{1, 2}, {0, 2}, {0, 1}},
         {{1, 2}, {0, 2}, {0, 1}},
         {{{0, 1}, {0, 1}}, {{0, 2}, {0, 1}}, {{1, 2}, {0, 1}}},
         false},
    };
    for (const Case& c : cases) {
        Mesh slow = mesh_test::makeMesh(std::vector<cv::Point3f>(5), c.faces);
        // Set the flag to the opposite of the expected answer, so that the check after findEdges
        // shows it was not written.
        slow.isWatertight = !c.watertight;
        slow.findEdges();
        EXPECT_EQ(slow.neighboringFaces, c.slowNeighbours) << c.name;
        EXPECT_EQ(slow.isWatertight, !c.watertight) << c.name << ": findEdges leaves the flag alone";

        Mesh fast = mesh_test::makeMesh(std::vector<cv::Point3f>(5), c.faces);
        fast.findEdgesFast(false);
        EXPECT_EQ(fast.neighboringFaces, c.fastNeighbours) << c.name;
        EXPECT_EQ(fast.faces2edge, c.fastFaces2edge) << c.name;
        EXPECT_EQ(fast.isWatertight, c.watertight) << c.name;
        // isMeshWatertight on the bare face lists must agree with the flag that findEdgesFast
        // sets, including true when there are no faces.
        EXPECT_EQ(vantor::isMeshWatertight(c.faces), c.watertight) << c.name;
    }
}

TEST(MeshEdges, VerboseFastRebuildReportsEdgesAndWatertightness) {
    Mesh mesh = mesh_test::makeMesh(std::vector<cv::Point3f>(5), {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}});
    std::string log = captureVerbose([&] { mesh.findEdgesFast(true); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "Checking mesh watertightness..."));
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "WARNING! Edge with 3 faces"));
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "WARNING!!! This mesh is not watertight!"));

    Mesh cube = mesh_test::unitCube();
    log = captureVerbose([&] { cube.findEdgesFast(true); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "Mesh is watertight!"));
    EXPECT_TRUE(cube.isWatertight);
    // Each cube triangle has three sides, and each side is shared with exactly one other triangle.
    for (const std::vector<size_t>& neighbours : cube.neighboringFaces) EXPECT_EQ(neighbours.size(), 3u);
}

TEST(MeshEdges, BoundaryVerticesAndAdjacency) {
    std::vector<size_t> boundary = {9, 0};
    // The result keeps the 9 that was already there and adds 0 only once, so the output behaves as
    // a sorted set merged with its earlier content.
    vantor::computeBoundaryVertices({{0, 1, 2}}, boundary);
    EXPECT_EQ(boundary, (std::vector<size_t>{0, 1, 2, 9}));

    Mesh cube = mesh_test::unitCube();
    // Emptied first because earlier content would survive the call.
    boundary.clear();
    vantor::computeBoundaryVertices(cube.faces, boundary);
    EXPECT_TRUE(boundary.empty());

    Mesh triangle = mesh_test::makeMesh(std::vector<cv::Point3f>(4), {{0, 1, 2}});
    // Cleared so that the size check below shows that computeVerticesAdjacency rebuilds
    // vertex2faces. Each vertex lists the corners that follow it in face order, and vertex 3,
    // which is in no face, gets an empty list.
    triangle.vertex2faces.clear();
    Lists adjacency;
    vantor::computeVerticesAdjacency(triangle, adjacency);
    EXPECT_EQ(adjacency, (Lists{{1, 2}, {2, 0}, {0, 1}, {}}));
    EXPECT_EQ(triangle.vertex2faces.size(), 4u);
}

TEST(MeshEdges, BoundaryWalk) {
    Mesh triangle = mesh_test::makeMesh(std::vector<cv::Point3f>(3), {{0, 1, 2}});
    // The placeholder edge shows that the walk replaces the vector instead of appending to it.
    std::vector<EdgeKey> boundary = {{7, 7}};
    std::string log = captureVerbose([&] { vantor::getBoundaryWithVertex(triangle, 0, boundary); });
    EXPECT_EQ(boundary, (std::vector<EdgeKey>{{0, 1}, {1, 2}, {0, 2}}));
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "getBoundaryWithVertex could not find next face"));

    // On a closed surface every face has as many neighbours as corners.
    Mesh cube = mesh_test::unitCube();
    // The vector still holds the triangle's edges from the last call, and a failed start leaves it
    // empty.
    log = captureVerbose([&] { vantor::getBoundaryWithVertex(cube, 0, boundary); });
    EXPECT_TRUE(boundary.empty());
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "face has too many neighbors, this vertex can't lie on boundary!"));
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "could not find starting face!"));

    // A strip of four triangles (i, i+1, i+2): from vertex 0 the walk takes faces 0, 1
    // and 2, whose boundary edge (2, 4) touches face 0 again, and so it closes there.
    Mesh strip = mesh_test::triangleStrip(4);
    // Cleared to show that the walk rebuilds the neighbour lists itself: four faces give four
    // lists.
    strip.neighboringFaces.clear();
    log = captureVerbose([&] { vantor::getBoundaryWithVertex(strip, 0, boundary); });
    EXPECT_EQ(boundary, (std::vector<EdgeKey>{{0, 1}, {0, 2}, {1, 3}, {2, 4}}));
    EXPECT_FALSE(vantor_test::hasLogLine(log, 'W', "could not find next face"));
    EXPECT_EQ(strip.neighboringFaces.size(), 4u);
}
