/*
 * Checks building a Mesh from binary PLY files that tesmo::saveModelToBinPLY writes into a
 * temporary folder. The tests cover UVs scaled to pixels when the texture loads, UVs kept
 * normalised when it does not, normals that are recomputed, dropped or repaired, failure on a
 * missing file, loading from a stream (which never reads textures), read replacing a whole mesh,
 * and refusal of faces that index vertices the file lacks. Log lines are matched by level: 'I' for
 * INFO, 'W' for WARNING and 'E' for ERROR.
 */
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <fstream>
#include <memory>

#include "io/ply.h"
#include "mesh/mesh.h"
#include "mesh_fixtures.h"
#include "test_support.h"

using vantor::Mesh;

namespace {

const std::vector<cv::Point3f> kVertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
// Face (0, 2, 1) winds clockwise seen from +z, so its normal points along -z. Face (0, 1, 3) lies
// in the plane y = 0.
const std::vector<std::vector<size_t>> kFaces = {{0, 2, 1}, {0, 1, 3}};
// Normalised, as files hold them.
const std::vector<std::vector<cv::Point2d>> kUvs = {{{0, 0}, {0.5, 0.25}, {1, 1}}, {{0.25, 0.5}, {0.75, 0.5}, {0, 1}}};

// Writes a binary PLY model with the io module's writer. With `texture`, the image is
// written beside the model as "tex.png".
std::string writeModel(const vantor_test::TempDir& dir, const std::vector<cv::Point3f>* normals,
                       const cv::Mat* texture, bool withUvs = true) {
    // Null pointers leave out that data. With withUvs false, the file holds no UV coordinates. The
    // units are written as millimetres, which TexturedModelGetsPixelUvsAndItsTexture checks after
    // loading.
    const std::string path = dir.file("model.ply");
    tesmo::saveModelToBinPLY(path, &kVertices, normals, &kFaces, withUvs ? &kUvs : nullptr, dir.file("tex.png"),
                             texture, nullptr, nullptr, PHYSICAL_UNITS_MILLIMETERS, false);
    return path;
}

}  // namespace

TEST(MeshLoading, TexturedModelGetsPixelUvsAndItsTexture) {
    vantor_test::TempDir dir;
    const cv::Mat texture(64, 128, CV_8UC3, cv::Scalar(10, 20, 30));
    const std::string path = writeModel(dir, nullptr, &texture);

    std::string textureName;
    Mesh mesh(path, false, false, true, &textureName);
    // textureName receives the path of the texture file that was loaded, so only its end is
    // compared.
    EXPECT_EQ(textureName.substr(textureName.size() - 7), "tex.png");
    EXPECT_EQ(mesh.vertices, kVertices);
    EXPECT_EQ(mesh.faces, kFaces);
    EXPECT_EQ(mesh.units, PHYSICAL_UNITS_MILLIMETERS);
    EXPECT_TRUE(mesh.verticesNormals.empty());
    ASSERT_EQ(mesh.parametrization.texture.size(), texture.size());
    ASSERT_EQ(mesh.parametrization.uvMapping.size(), kUvs.size());
    for (size_t f = 0; f < kUvs.size(); ++f) {
        for (size_t c = 0; c < 3; ++c) {
            // u is scaled by the texture width (128) and v by its height (64). For example, (0.5,
            // 0.25) becomes (64, 16).
            EXPECT_NEAR(mesh.parametrization.uvMapping[f][c].x, kUvs[f][c].x * 128, 1e-3) << f << "," << c;
            EXPECT_NEAR(mesh.parametrization.uvMapping[f][c].y, kUvs[f][c].y * 64, 1e-3) << f << "," << c;
        }
    }
    EXPECT_EQ(mesh.vertex2faces.size(), kVertices.size());
    // With these arguments vertex2faces is built but edges are not found, so there are no
    // neighbour lists.
    EXPECT_TRUE(mesh.neighboringFaces.empty());

    Mesh viaRead("");
    // readTexturedMesh must give the same pixel UVs as the constructor asked to read textures.
    viaRead.readTexturedMesh(path);
    EXPECT_EQ(viaRead.parametrization.uvMapping, mesh.parametrization.uvMapping);
}

TEST(MeshLoading, MissingTextureKeepsNormalisedUvs) {
    vantor_test::TempDir dir;
    const std::string path = writeModel(dir, nullptr, nullptr);
    std::unique_ptr<Mesh> mesh;
    const std::string log = captureVerbose([&] { mesh.reset(new Mesh(path, false, false, true)); });
    EXPECT_TRUE(mesh->parametrization.texture.empty());
    ASSERT_EQ(mesh->parametrization.uvMapping.size(), 2u);
    EXPECT_NEAR(mesh->parametrization.uvMapping[0][1].x, 0.5, 1e-6);
    EXPECT_NEAR(mesh->parametrization.uvMapping[0][1].y, 0.25, 1e-6);
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "initialize texture not loaded, we won't scale uv coords"));
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "requsted to read texture but it is empty in a mesh from " + path));
    // No UV warning, because the file does hold UVs even though the texture is missing.
    EXPECT_FALSE(vantor_test::hasLogLine(log, 'W', "requsted to read uvMapping"));

    const std::string noUvs = writeModel(dir, nullptr, nullptr, false);
    // A file without UVs gets the UV warning in its place.
    const std::string secondLog = captureVerbose([&] { Mesh plain(noUvs, false, false, true); });
    EXPECT_TRUE(vantor_test::hasLogLine(secondLog, 'W', "requsted to read uvMapping but it is empty in a mesh from "));
}

TEST(MeshLoading, NormalsAreRecomputedOrRepaired) {
    vantor_test::TempDir dir;
    {
        const std::string path = writeModel(dir, nullptr, nullptr);
        std::unique_ptr<Mesh> mesh;
        std::string log = captureVerbose([&] { mesh.reset(new Mesh(path)); });
        EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "Normals were recomputed!"));
        ASSERT_EQ(mesh->verticesNormals.size(), kVertices.size());
        EXPECT_NEAR(mesh->verticesNormals[2].z, -1.0f, 1e-6f);  // only in face (0, 2, 1), which faces -z
        EXPECT_EQ(mesh->neighboringFaces.size(), kFaces.size()) << "edges are found by default";

        // With the second and third arguments false, normals are neither computed nor reported.
        log = captureVerbose([&] { mesh.reset(new Mesh(path, false, false)); });
        EXPECT_TRUE(mesh->verticesNormals.empty());
        EXPECT_FALSE(vantor_test::hasLogLine(log, 'W', "Normals"));
    }
    {
        const std::vector<cv::Point3f> zeros(kVertices.size(), cv::Point3f(0, 0, 0));
        // All four stored normals are zero: the loader counts them, logs an error and keeps no
        // normals at all.
        const std::string path = writeModel(dir, &zeros, nullptr);
        std::unique_ptr<Mesh> mesh;
        const std::string log = captureVerbose([&] { mesh.reset(new Mesh(path)); });
        EXPECT_TRUE(mesh->verticesNormals.empty());
        EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "zero normals count: 4 (out of 4)"));
        EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "norm of a normal is not one"));
    }
    {
        // Only vertex 1 has a zero normal. It is replaced by (0, 0, 1), and the other three are
        // kept as written.
        const std::vector<cv::Point3f> some = {{0, 0, 1}, {0, 0, 0}, {1, 0, 0}, {0, 2, 0}};
        const std::string path = writeModel(dir, &some, nullptr);
        std::unique_ptr<Mesh> mesh;
        const std::string log = captureVerbose([&] { mesh.reset(new Mesh(path)); });
        ASSERT_EQ(mesh->verticesNormals.size(), 4u);
        EXPECT_EQ(mesh->verticesNormals[1], cv::Point3f(0, 0, 1));
        EXPECT_EQ(mesh->verticesNormals[3], cv::Point3f(0, 2, 0)) << "a long normal is reported, not changed";
        EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "zero normals count: 1 (out of 4)"));
    }
}

TEST(MeshLoading, MissingFileFailsAndStreamsNeverReadTextures) {
    vantor_test::TempDir dir;
    // Loading a path that does not exist fails a check.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { Mesh mesh(dir.file("absent.ply")); },
                                            "doesFileExist(filename) file doesn't exist: "));

    const cv::Mat texture(8, 8, CV_8UC3, cv::Scalar::all(1));
    const std::string path = writeModel(dir, nullptr, &texture);
    std::ifstream stream(path, std::ios::binary);
    std::unique_ptr<Mesh> mesh;
    // From a stream, texture reading is refused even though it was asked for, and no UVs are kept.
    // Normals are still computed, and the two open triangles leave isWatertight false.
    const std::string log = captureVerbose([&] { mesh.reset(new Mesh(&stream, "in.ply", true, true, true)); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "Could not read texture, use filesystem version to load texture"));
    EXPECT_EQ(mesh->vertices, kVertices);
    EXPECT_TRUE(mesh->parametrization.uvMapping.empty());
    EXPECT_TRUE(mesh->parametrization.texture.empty());
    EXPECT_EQ(mesh->verticesNormals.size(), kVertices.size());
    EXPECT_FALSE(mesh->isWatertight);

    Mesh viaRead("");
    // A blendshape placed before read must be gone afterwards.
    viaRead.blendshapes["old"] = {};
    viaRead.read(path);
    EXPECT_EQ(viaRead.faces, kFaces);
    EXPECT_TRUE(viaRead.blendshapes.empty()) << "read replaces the whole mesh";
    // read also finds edges: there is one neighbour list per face.
    EXPECT_EQ(viaRead.neighboringFaces.size(), kFaces.size());
}

TEST(MeshLoading, FacesOverVerticesWithoutPositionsAreRefused) {
    // Three vertices are declared but none has a position: the faces would name
    // vertices the mesh does not hold.
    vantor_test::TempDir dir;
    const std::string path = dir.file("noxyz.ply");
    std::ofstream out(path, std::ios::binary);
    // The header declares three vertices with no properties and one face as a list of vertex
    // indices.
    out << "ply\nformat binary_little_endian 1.0\nelement vertex 3\nelement face 1\n"
           "property list uchar int vertex_indices\nend_header\n";
    // One face record, laid out as the header declares.
    const char face[13] = {3, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
    out.write(face, sizeof(face));
    out.close();
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { Mesh mesh(path); }, "names a vertex the file does not hold"));
}
