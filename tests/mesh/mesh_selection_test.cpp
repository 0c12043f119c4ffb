/*
 * Tests face selection on meshes: flood fill from seed faces, connected component labels, boundary
 * faces, dilation by rings and by shared vertices, and face clustering. Functions that walk
 * neighbours need Mesh::neighboringFaces, which withEdges fills through findEdgesFast, and
 * dilation by vertex needs vertex2faces; the failing cases check the text raised when those tables
 * are missing or stale. Expected selections are sorted face indices, and table-driven cases report
 * their index on failure.
 */
#include <gtest/gtest.h>

#include <limits>

#include "mesh/mesh.h"
#include "mesh/mesh_selection.h"
#include "mesh_fixtures.h"
#include "test_support.h"

using vantor::Mesh;
using Faces = std::vector<std::vector<size_t>>;
using Selection = std::vector<size_t>;

namespace {

// Checked against labels to show that each face received a real label.
const size_t kNone = std::numeric_limits<size_t>::max();

// Fills neighbour tables so the selection functions accept the mesh.
Mesh withEdges(const std::vector<cv::Point3f>& vertices, const Faces& faces) {
    Mesh mesh = mesh_test::makeMesh(vertices, faces);
    mesh.findEdgesFast(false);
    return mesh;
}

// Two separate strips: faces 0-2 form one strip, faces 3-4 another; faces listed so
// that the components interleave: 0, 1, 3 | 2, 4.
Mesh twoStrips() {
    std::vector<cv::Point3f> v;
    // Vertex i sits at x = i, with y alternating between 0 and 1.
    for (int i = 0; i < 10; ++i) v.emplace_back(static_cast<float>(i), static_cast<float>(i % 2), 0.0f);
    // Faces 0, 1 and 3 share vertices among 1 to 4, and faces 2 and 4 share 6 and 7; no vertex
    // links the two groups.
    return withEdges(v, {{0, 1, 2}, {1, 2, 3}, {5, 6, 7}, {2, 3, 4}, {6, 7, 8}});
}

}  // namespace

TEST(MeshSelection, FloodFillAndComponentLabels) {
    const Mesh mesh = twoStrips();
    struct Case {
        Selection seeds;
        Selection expected;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{0}, {0, 1, 3}},
        {{4}, {2, 4}},
        {{3, 2}, {0, 1, 2, 3, 4}},
        {{1, 1, 0, 1}, {0, 1, 3}},  // repeated seeds are taken once
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // Pre-filled with 99 to show the output is replaced, not appended to.
        Selection selected = {99};
        Mesh subMesh("");
        vantor::selectConnectedComponents(mesh, cases[i].seeds, &selected, &subMesh);
        EXPECT_EQ(selected, cases[i].expected) << "case " << i;
        EXPECT_EQ(subMesh.faces.size(), cases[i].expected.size()) << "case " << i;
    }
    const Mesh empty("");
    Selection selected = {1};
    // With no faces and no seeds, the call needs no neighbour tables and clears the output.
    vantor::selectConnectedComponents(empty, {}, &selected, nullptr);
    EXPECT_TRUE(selected.empty());
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::selectConnectedComponents(mesh_test::triangleStrip(2), {0}, nullptr, nullptr); },
        "mesh.neighboringFaces.size() == mesh.faces.size() (0 vs. 2)"));

    struct LabelCase {
        const char* name;
        Mesh mesh;
        Selection labels;
    };
    const std::vector<cv::Point3f> six = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}, {6, 5, 5}, {5, 6, 5}};
    const std::vector<LabelCase> labelCases = {
        {"two disjoint triangles", mesh_test::makeMesh(six, {{0, 1, 2}, {3, 4, 5}}), {0, 1}},
        {"first and last touch", mesh_test::makeMesh(six, {{0, 1, 2}, {3, 4, 5}, {2, 1, 3}}), {0, 1, 0}},
        {"interleaved strips", twoStrips(), {0, 0, 1, 0, 1}},
        {"same triangle twice", mesh_test::makeMesh(six, {{0, 1, 2}, {0, 1, 2}}), {0, 0}},
        {"no faces", mesh_test::makeMesh(six, {}), {}},
    };
    for (const LabelCase& c : labelCases) {
        // Pre-filled with seven 7s to show labels is resized to one entry per face.
        Selection labels = {7, 7, 7, 7, 7, 7, 7};
        const std::string log = captureVerbose([&] { vantor::findConnectedComponents(c.mesh, labels); });
        EXPECT_EQ(labels, c.labels) << c.name;
        EXPECT_FALSE(vantor_test::hasLogLine(log, 'E', "invalid component index")) << c.name;
    }
}

TEST(MeshSelection, BoundaryAndDilation) {
    const Mesh strip = withEdges(mesh_test::triangleStrip(5).vertices, mesh_test::triangleStrip(5).faces);
    Selection boundary;
    Mesh boundaryMesh("");
    vantor::findBoundary(strip, &boundary, &boundaryMesh);
    // In an open strip every face touches the border.
    EXPECT_EQ(boundary, (Selection{0, 1, 2, 3, 4}));
    EXPECT_EQ(boundaryMesh.faces.size(), 5u);
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::findBoundary(mesh_test::unitCube(), &boundary, nullptr); },
                                            "!mesh.neighboringFaces.empty()"));
    Mesh cube = mesh_test::unitCube();
    cube.findEdgesFast(false);
    vantor::findBoundary(cube, &boundary, nullptr);
    // The closed cube has no boundary faces.
    EXPECT_TRUE(boundary.empty());

    struct Case {
        Selection selection;
        int rings;
        Selection expected;
    };
    // Zero and one ring give the same set here; repeated seeds are taken once.
    const std::vector<Case> cases = {
        {{}, 3, {}},
        {{2}, 0, {1, 2, 3}},
        {{2}, 1, {1, 2, 3}},
        {{2}, 2, {0, 1, 2, 3, 4}},
        {{4, 0, 4}, 1, {0, 1, 3, 4}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        Selection dilated;
        Mesh dilatedMesh("");
        vantor::dilateSelection(strip, cases[i].selection, cases[i].rings, &dilated, &dilatedMesh);
        EXPECT_EQ(dilated, cases[i].expected) << "case " << i;
        EXPECT_EQ(dilatedMesh.faces.size(), cases[i].expected.size()) << "case " << i;
    }

    // A fan of four triangles around vertex 0: any one face reaches all by vertex.
    const Mesh fan = mesh_test::makeMesh(std::vector<cv::Point3f>(6),
                                         {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 5}, {1, 2, 3}});
    Selection around;
    vantor::dilateSelectionByVertexNeighbourhood(fan, {2}, &around, nullptr);
    // Face 2, (0,3,4), meets faces 0, 1 and 3 at vertex 0 and face 4 at vertex 3.
    EXPECT_EQ(around, (Selection{0, 1, 2, 3, 4}));
    Mesh stale = fan;
    // Emptying vertex2faces makes the call fail the size check.
    stale.vertex2faces.clear();
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::dilateSelectionByVertexNeighbourhood(stale, {0}, &around, nullptr); },
        "mesh.vertex2faces.size() == mesh.vertices.size() (0 vs. 6)"));
}

TEST(MeshSelection, FacesClusterization) {
    // A strip of six unit-spaced triangles: centres lie one apart along x.
    Mesh strip = mesh_test::triangleStrip(6);
    std::vector<size_t> labels;
    // Six clusters for six faces leave each face on its own.
    strip.facesClusterization(labels, 6);
    EXPECT_EQ(labels, (Selection{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(strip.neighboringFaces.size(), 6u) << "edges built on demand";

    // A single cluster merges the whole connected strip.
    strip.facesClusterization(labels, 1);
    EXPECT_EQ(labels, Selection(6, 0));

    // Equal distances merge in slot order: (0,1) first, then (2,3), then (4,5).
    strip.facesClusterization(labels, 3);
    EXPECT_EQ(labels, (Selection{0, 0, 1, 1, 2, 2}));

    // Clusters never join across components.
    Mesh parts = twoStrips();
    // One cluster is asked for, but the two components stay apart, so their labels follow the
    // component labels.
    parts.facesClusterization(labels, 1);
    EXPECT_EQ(labels, (Selection{0, 0, 1, 0, 1}));
    EXPECT_NE(labels[0], kNone);
}
