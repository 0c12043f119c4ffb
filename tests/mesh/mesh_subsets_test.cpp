/*
 * Checks the ways a Mesh yields a smaller mesh: cutting by a vertex mask, picking or removing
 * faces, dropping vertices no face uses, and selecting faces below a plane. The fixture gives each
 * face a UV tag equal to its source index, so uvTags shows which source faces survived and in what
 * order. Each test compares the output's vertices, faces and UV rows, and checks which derived
 * tables (vertex2faces, neighboringFaces) are rebuilt or left empty and which fields are copied or
 * left alone. Failed checks must leave the target as it was.
 */
#include <gtest/gtest.h>

#include "mesh/mesh.h"
#include "mesh_fixtures.h"
#include "test_support.h"

using vantor::Mesh;
using Faces = std::vector<std::vector<size_t>>;

namespace {

// Four vertices, three triangles, one UV entry per face (u = face index), normals,
// a texture, a blendshape and edges.
Mesh sourceMesh() {
    Mesh mesh = mesh_test::makeMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, -1}}, {{0, 2, 3}, {0, 1, 2}, {1, 3, 2}});
    mesh.verticesNormals = {{0, 0, 1}, {0, 0, 2}, {0, 0, 3}, {0, 0, 4}};
    for (size_t f = 0; f < mesh.faces.size(); ++f)
        mesh.parametrization.uvMapping.push_back(std::vector<cv::Point2d>(3, cv::Point2d(f, 0)));
    mesh.parametrization.texture = cv::Mat(2, 2, CV_8UC3, cv::Scalar::all(5));
    mesh.blendshapes["smile"] = std::vector<cv::Point3f>(4, cv::Point3f(1, 0, 0));
    // Builds the edge tables, so the tests can see whether a cut clears or rebuilds them.
    mesh.findEdgesFast(false);
    return mesh;
}

// Reads the u of each face's first UV corner; sourceMesh sets it to the face index, so the result
// lists the source faces kept, in output order.
std::vector<double> uvTags(const Mesh& mesh) {
    std::vector<double> tags;
    for (const auto& uv : mesh.parametrization.uvMapping) tags.push_back(uv[0].x);
    return tags;
}

}  // namespace

TEST(MeshSubsets, VertexCutRenumbersAndKeepsOnlyWholeFaces) {
    const Mesh source = sourceMesh();
    struct Case {
        std::vector<uchar> mask;
        cv::Size shape;  // the mask's matrix shape (columns, rows)
        std::vector<cv::Point3f> vertices;
        Faces faces;
        std::vector<double> uvTags;
    };
    // Case 0: mask values 255, 1 and 7 all count as kept, so vertices 0, 2 and 3 survive, and only
    // face {0,2,3} has every corner kept; it becomes {0,1,2} with tag 0. Case 1 puts the same
    // values in a 2 x 2 matrix and expects the same result, so the mask is read in element order
    // whatever its shape. Case 3 has three entries: vertex 3, past the end, is dropped and only
    // face 1 remains.
    const std::vector<Case> cases = {
        {{255, 0, 1, 7}, {1, 4}, {{0, 0, 0}, {0, 1, 0}, {1, 1, -1}}, {{0, 1, 2}}, {0}},
        {{255, 0, 1, 7}, {2, 2}, {{0, 0, 0}, {0, 1, 0}, {1, 1, -1}}, {{0, 1, 2}}, {0}},
        {{0, 0, 0, 0}, {4, 1}, {}, {}, {}},
        {{1, 1, 1}, {3, 1}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}, {1}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        cv::Mat mask(c.shape, CV_8UC1);
        std::copy(c.mask.begin(), c.mask.end(), mask.begin<uchar>());
        Mesh out("");
        // This blendshape must survive, showing that getMeshSubset writes only the fields checked
        // below.
        out.blendshapes["kept"] = {};
        source.getMeshSubset(mask, out);
        EXPECT_EQ(out.vertices, c.vertices) << "case " << i;
        EXPECT_EQ(out.faces, c.faces) << "case " << i;
        EXPECT_EQ(uvTags(out), c.uvTags) << "case " << i;
        EXPECT_EQ(out.verticesNormals.size(), c.vertices.size()) << "case " << i;
        // Equal data pointers: the subset shares the source texture buffer instead of holding its
        // own pixels.
        EXPECT_EQ(out.parametrization.texture.data, source.parametrization.texture.data) << "case " << i;
        // A vertex cut leaves both edge tables empty even though the source had them.
        EXPECT_TRUE(out.vertex2faces.empty() && out.neighboringFaces.empty()) << "case " << i;
        EXPECT_EQ(out.blendshapes.count("kept"), 1u) << "case " << i << ": other fields are not written";
    }

    Mesh untouched = sourceMesh();
    try {
        // A float mask fails the type assertion as a cv::Exception; the test pins its code, text
        // and raising function.
        source.getMeshSubset(cv::Mat(4, 1, CV_32FC1), untouched);
        FAIL() << "a float mask is refused";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, cv::Error::StsAssert);
        EXPECT_EQ(e.err, "verticesMask.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))");
        EXPECT_EQ(e.func, "getMeshSubset");
    }
    // The target still has sourceMesh's four vertices, so the check runs before anything is
    // written.
    EXPECT_EQ(untouched.vertices.size(), 4u);
}

TEST(MeshSubsets, FaceCutsKeepEveryVertex) {
    const Mesh source = sourceMesh();
    Mesh out("");
    // The index list keeps its order and its duplicate, and all four vertices are kept without
    // renumbering.
    source.getMeshSubsetFromFaces(std::vector<size_t>{2, 0, 2}, out);
    EXPECT_EQ(out.faces, (Faces{{1, 3, 2}, {0, 2, 3}, {1, 3, 2}}));
    EXPECT_EQ(uvTags(out), (std::vector<double>{2, 0, 2}));
    EXPECT_EQ(out.vertices, source.vertices);
    // vertex2faces is rebuilt from the new faces; vertex 3 is a corner of all three.
    EXPECT_EQ(out.vertex2faces[3], (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(out.blendshapes, source.blendshapes);

    // An empty selection gives no faces or UVs but still one empty vertex2faces entry per vertex.
    source.getMeshSubsetFromFaces(std::vector<size_t>{}, out);
    EXPECT_TRUE(out.faces.empty() && out.parametrization.uvMapping.empty());
    EXPECT_EQ(out.vertex2faces, std::vector<std::vector<size_t>>(4));

    // A bool list shorter than the face list is accepted; face 2, past its end, is not selected.
    source.getMeshSubsetFromFaces(std::vector<bool>{false, true}, out);
    EXPECT_EQ(out.faces, (Faces{{0, 1, 2}}));
    cv::Mat faceMask = (cv::Mat_<uchar>(1, 3) << 0, 0, 9);
    source.getMeshSubsetFromFaces(faceMask, out);
    EXPECT_EQ(out.faces, (Faces{{1, 3, 2}}));
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { source.getMeshSubsetFromFaces(cv::Mat(1, 3, CV_16UC1), out); },
                                            "facesMask.type() == CV_8UC1"));
    // Unlike the bool list, a byte mask must have exactly one entry per face.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { source.getMeshSubsetFromFaces(cv::Mat(1, 2, CV_8UC1), out); },
                                            "facesMask.total() == faces.size() (2 vs. 3)"));
}

TEST(MeshSubsets, FaceRemovalAndUnreferencedVertices) {
    const Mesh strip = mesh_test::triangleStrip(6);
    Mesh stripWithEdges = strip;
    stripWithEdges.findEdgesFast(false);
    Mesh out("");
    // Index 17 is past the strip's faces and the call still succeeds; faces 1 and 5 go and the
    // rest keep their order.
    stripWithEdges.removeFacesFromMesh(std::vector<size_t>{5, 1, 17}, out);
    EXPECT_EQ(out.faces, (Faces{{0, 1, 2}, {2, 3, 4}, {3, 4, 5}, {4, 5, 6}}));
    EXPECT_EQ(out.neighboringFaces, (std::vector<std::vector<size_t>>{{}, {2}, {1, 3}, {2}}))
        << "edges rebuilt because the source had them";
    EXPECT_EQ(out.vertices.size(), 8u);

    // With nothing to remove the faces come back unchanged.
    strip.removeFacesFromMesh(std::vector<size_t>{}, out);
    EXPECT_EQ(out.faces, strip.faces);
    EXPECT_TRUE(out.neighboringFaces.empty()) << "no edges in the source, none rebuilt";

    Mesh inPlace = stripWithEdges;
    inPlace.blendshapes["b"] = std::vector<cv::Point3f>(8);
    // The in-place overload takes one flag per face: faces 0, 1 and 5 are removed and blendshapes
    // stay.
    inPlace.removeFacesFromMesh(std::vector<bool>{true, true, false, false, false, true});
    EXPECT_EQ(inPlace.faces, (Faces{{2, 3, 4}, {3, 4, 5}, {4, 5, 6}}));
    EXPECT_EQ(inPlace.blendshapes.count("b"), 1u);

    // Vertices 0, 1 and 7 are no longer used.
    Mesh reduced("");
    // Dropping vertices 0 and 1 shifts every remaining index down by two.
    inPlace.removeUnreferencedVertices(reduced);
    EXPECT_EQ(reduced.vertices.size(), 5u);
    EXPECT_EQ(reduced.faces, (Faces{{0, 1, 2}, {1, 2, 3}, {2, 3, 4}}));
    // The in-place form gives the same vertices but clears blendshapes and vertex2faces.
    inPlace.removeUnreferencedVertices();
    EXPECT_EQ(inPlace.vertices, reduced.vertices);
    EXPECT_TRUE(inPlace.blendshapes.empty());
    EXPECT_TRUE(inPlace.vertex2faces.empty());

    Mesh stale = strip;
    // The extra vertex makes the vertex count differ from vertex2faces, which
    // removeUnreferencedVertices refuses.
    stale.vertices.push_back({0, 0, 0});
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { stale.removeUnreferencedVertices(out); },
                                            "vertex2faces.size() == vertices.size()"));
}

TEST(MeshSubsets, FacesOnPlaneOrBelow) {
    // Face 0 all below z = 0, face 1 one corner below, face 2 on the plane.
    const Mesh mesh = mesh_test::makeMesh(
        {{0, 0, -1}, {1, 0, -1}, {0, 1, -1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 5}},
        {{0, 1, 2}, {0, 4, 6}, {3, 4, 5}});
    std::vector<bool> flags;
    // With true only faces whose corners are all below qualify, and at threshold 0 a corner
    // exactly on the plane does not count, so only face 0 is flagged.
    mesh.getFacesOnPlaneOrBelow(cv::Vec4f(0, 0, 1, 0), &flags, nullptr, 0.0f, true);
    EXPECT_EQ(flags, (std::vector<bool>{true, false, false}));
    Mesh below("");
    // With false one corner below is enough, so face 1 (corners at z -1, 0, 5) joins, and the
    // selected faces are copied into below.
    mesh.getFacesOnPlaneOrBelow(cv::Vec4f(0, 0, 1, 0), &flags, &below, 0.0f, false);
    EXPECT_EQ(flags, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(below.faces, (Faces{{0, 1, 2}, {0, 4, 6}}));
    // A threshold just above zero takes in the corners on the plane.
    mesh.getFacesOnPlaneOrBelow(cv::Vec4f(0, 0, 1, 0), &flags, nullptr, 1e-6f, true);
    // Face 2's corners at z = 0 now count, while face 1's corner at z = 5 still keeps it out.
    EXPECT_EQ(flags, (std::vector<bool>{true, false, true}));
}
