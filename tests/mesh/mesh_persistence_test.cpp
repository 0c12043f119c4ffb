/*
 * Tests saving and loading meshes and blendshapes: Mesh::save and write to PLY and PNG, encrypted
 * saves, blendshape export as point clouds, and the binary blendshape folder writers, readers and
 * appliers. Files go into a vantor_test::TempDir and are read back through
 * tesmo::loadModelFromBinPLY via the LoadedModel helper, so the checks see what reached disk
 * rather than the in-memory mesh. Failing calls are matched by their check text via
 * failsWithCheck, and the test then checks that no file was written or that the blendshapes loaded
 * before were kept.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <opencv2/imgcodecs.hpp>

#include "io/ply.h"
#include "mesh/blendshapes_io.h"
#include "mesh/mesh.h"
#include "mesh_fixtures.h"
#include "resources/encryption.h"
#include "test_support.h"
#include "utils/file_system.h"

using vantor::Mesh;
using Points = std::vector<cv::Point3f>;
using Uvs = std::vector<std::vector<cv::Point2d>>;

namespace {

// What loadBinary reads back from a PLY; units stays PHYSICAL_UNITS_UNKNOWN unless the file sets
// it.
struct LoadedModel {
    Points vertices;
    Points normals;
    std::vector<std::vector<size_t>> faces;
    Uvs uvs;
    PhysicalUnits units = PHYSICAL_UNITS_UNKNOWN;
};

// Reads an unencrypted binary PLY; the nullptr slots skip outputs these tests never check.
LoadedModel loadBinary(const std::string& path) {
    LoadedModel model;
    tesmo::loadModelFromBinPLY(path, &model.vertices, &model.normals, &model.faces, &model.uvs, nullptr, nullptr,
                               &model.units);
    return model;
}

// Returns at most the first 40 bytes of a file, enough to see whether a PLY header begins it.
std::string firstLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    return text.substr(0, 40);
}

// A textured triangle pair on a 1024 x 512 texture, with normals.
Mesh texturedMesh() {
    Mesh mesh = mesh_test::makeMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {{0, 1, 2}, {1, 3, 2}});
    mesh.verticesNormals = Points(4, cv::Point3f(0, 0, 1));
    // UVs are in texture pixels; (512,256) is the centre of 1024 x 512 and so reads back
    // normalised as (0.5,0.5).
    mesh.parametrization.uvMapping = {{{512, 256}, {1024, 0}, {0, 512}}, {{1024, 0}, {1024, 512}, {0, 512}}};
    mesh.parametrization.texture = cv::Mat(512, 1024, CV_8UC3, cv::Scalar(1, 2, 3));
    mesh.units = PHYSICAL_UNITS_CENTIMETRES;
    return mesh;
}

}  // namespace

TEST(MeshPersistence, SaveHandsTheRightItemsToTheWriters) {
    vantor_test::TempDir dir;
    const Mesh mesh = texturedMesh();
    const Uvs pixelUvs = mesh.parametrization.uvMapping;

    // With a texture file name and every flag set, the PLY holds normals, units and normalised
    // UVs, and the texture is written as a PNG.
    mesh.save(dir.file("full.ply"), dir.file("full.png"), true, true, nullptr, true);
    LoadedModel full = loadBinary(dir.file("full.ply"));
    EXPECT_EQ(full.vertices, mesh.vertices);
    EXPECT_EQ(full.normals, mesh.verticesNormals);
    EXPECT_EQ(full.units, PHYSICAL_UNITS_CENTIMETRES);
    ASSERT_EQ(full.uvs.size(), 2u);
    EXPECT_NEAR(full.uvs[0][0].x, 0.5, 1e-6);
    EXPECT_NEAR(full.uvs[0][0].y, 0.5, 1e-6);
    EXPECT_TRUE(doesFileExist(dir.file("full.png")));
    EXPECT_EQ(mesh.parametrization.uvMapping, pixelUvs) << "the mesh keeps its pixel UVs";

    // Read back by the loading constructor: pixels again, to the file's precision.
    const Mesh reloaded(dir.file("full.ply"), false, false, true);
    ASSERT_EQ(reloaded.parametrization.uvMapping.size(), 2u);
    EXPECT_NEAR(reloaded.parametrization.uvMapping[0][0].x, 512, 1e-3);
    EXPECT_NEAR(reloaded.parametrization.uvMapping[0][0].y, 256, 1e-3);

    // No texture name: neither UVs nor texture, even with normalisation asked for.
    mesh.save(dir.file("bare.ply"), "", true, false, nullptr, true);
    LoadedModel bare = loadBinary(dir.file("bare.ply"));
    EXPECT_TRUE(bare.uvs.empty());
    EXPECT_TRUE(bare.normals.empty());

    Mesh noNormals = texturedMesh();
    noNormals.verticesNormals.clear();
    noNormals.save(dir.file("plain.ply"), "", true, true, nullptr, false);
    EXPECT_TRUE(loadBinary(dir.file("plain.ply")).normals.empty());

    // Not a full save: ASCII PLY whatever the extension.
    mesh.save(dir.file("text.obj"), "", false, false, nullptr, false);
    // An ASCII PLY starts with "ply", a newline and "format ascii 1.0", exactly 20 bytes.
    EXPECT_EQ(firstLines(dir.file("text.obj")).substr(0, 20), "ply\nformat ascii 1.0");

    Mesh empty("");
    // An empty mesh has no texture, so asking for one fails the texture-size check before the PLY
    // is created.
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { empty.save(dir.file("never.ply"), dir.file("never.png"), true, false, nullptr, true); },
        "texture.cols && texture.rows"));
    EXPECT_FALSE(doesFileExist(dir.file("never.ply")));
}

TEST(MeshPersistence, EncryptedSaveSealsModelAndTexture) {
    vantor_test::TempDir dir;
    Mesh mesh = texturedMesh();
    // The encrypted flag applies to both the PLY and the texture file.
    mesh.encrypted = true;
    mesh.save(dir.file("sealed.ply"), dir.file("sealed.png"), true, true, nullptr, true);

    // Neither file reads as plain data...
    EXPECT_EQ(firstLines(dir.file("sealed.ply")).find("ply"), std::string::npos);
    EXPECT_TRUE(cv::imread(dir.file("sealed.png")).empty());
    // ...and both decrypt to what a plain save writes.
    LoadedModel model;
    // The trailing true, absent from loadBinary, is what lets the sealed PLY read back.
    tesmo::loadModelFromBinPLY(dir.file("sealed.ply"), &model.vertices, &model.normals, &model.faces, &model.uvs,
                               nullptr, nullptr, &model.units, nullptr, nullptr, nullptr, nullptr, true);
    EXPECT_EQ(model.vertices, mesh.vertices);
    EXPECT_EQ(model.faces, mesh.faces);
    EXPECT_EQ(model.uvs.size(), 2u);
    const std::vector<unsigned char> png = vantor::getDecryptedFileContent(dir.file("sealed.png"));
    const cv::Mat texture = cv::imdecode(png, cv::IMREAD_COLOR);
    ASSERT_FALSE(texture.empty());
    // An infinity norm of 0 means the decrypted texture matches the original pixel for pixel.
    EXPECT_EQ(cv::norm(texture, mesh.parametrization.texture, cv::NORM_INF), 0);
}

TEST(MeshPersistence, WriteSavesGeometryOnly) {
    vantor_test::TempDir dir;
    const Mesh mesh = texturedMesh();
    // write keeps the faces but drops UVs and normals, and logs that the texture is not saved.
    const std::string log = vantor_test::captureStderr([&] { mesh.write(dir.file("geometry.ply")); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "texture is not saved"));
    LoadedModel model = loadBinary(dir.file("geometry.ply"));
    EXPECT_EQ(model.faces, mesh.faces);
    EXPECT_TRUE(model.uvs.empty());
    EXPECT_TRUE(model.normals.empty());

    // An encrypted mesh without a texture name has no texture file to encrypt.
    Mesh encrypted = mesh_test::makeMesh(mesh.vertices, mesh.faces);
    encrypted.encrypted = true;
    encrypted.write(dir.file("sealed.ply"));
    EXPECT_TRUE(doesFileExist(dir.file("sealed.ply")));
}

TEST(MeshPersistence, SaveBlendshapesWritesShapesAsPointCloudsInMetres) {
    vantor_test::TempDir dir;
    Mesh mesh = texturedMesh();
    mesh.encrypted = true;
    const std::string folder = dir.file("shapes/nested");
    // The mesh has no blendshapes yet, so the call writes nothing.
    mesh.saveBlendshapes(folder, ".ply", true);
    EXPECT_FALSE(doesDirectoryExist(folder)) << "nothing to save, no folder";

    mesh.blendshapes["up"] = Points(4, cv::Point3f(0, 0, 1));
    mesh.blendshapes["zero"] = Points(4, cv::Point3f(0, 0, 0));
    mesh.saveBlendshapes(folder, ".ply", true);
    LoadedModel up = loadBinary(pathJoin(folder, "up.ply"));
    // (1,1,1) is vertex 3, (1,1,0), plus the stored (0,0,1), and the file is tagged in metres.
    EXPECT_EQ(up.vertices[3], cv::Point3f(1, 1, 1));
    // With the third argument true, shapes are written as point clouds without faces; false below
    // writes the mesh faces as well.
    EXPECT_TRUE(up.faces.empty());
    EXPECT_EQ(up.units, PHYSICAL_UNITS_METERS);
    mesh.saveBlendshapes(folder, "_f.ply", false);
    EXPECT_EQ(loadBinary(pathJoin(folder, "zero_f.ply")).faces, mesh.faces);

    // Three points against four vertices fails the per-shape size check.
    mesh.blendshapes["short"] = Points(3);
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { mesh.saveBlendshapes(folder, ".x.ply", true); },
                                            "it->second.size() == vertices.size() (3 vs. 4)"));
    EXPECT_FALSE(doesFileExist(pathJoin(folder, "up.x.ply"))) << "'short' sorts first and stops the run";
}

TEST(MeshPersistence, BlendshapeFoldersWriteAndReadBack) {
    vantor_test::TempDir dir;
    Mesh mesh = mesh_test::makeMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
    // Each group becomes a subfolder with one .bin file per shape; 'smile' appears in both groups.
    const BlendshapeGroups groups = {
        {"face", {{"smile", {{0, 0.5f, 0}, {0, 0, 0}, {0.25f, 0, 0}}}, {"blink", Points(3, cv::Point3f(0, 0, 0))}}},
        {"body", {{"smile", Points(3, cv::Point3f(1, 1, 1))}}}};
    saveBinBlendshapes(dir.file("sets"), groups);
    EXPECT_TRUE(doesFileExist(dir.file("sets/face/smile.bin")));
    EXPECT_TRUE(doesFileExist(dir.file("sets/body/smile.bin")));

    // Named files: target positions = vertex + offset.
    std::vector<std::string> names = {"smile"};
    mesh.loadBlendshapes(dir.file("sets/face"), &names);
    ASSERT_EQ(mesh.blendshapes.size(), 1u);
    // Vertex 2 is (0,1,0) and its offset is (0.25,0,0), so the target is (0.25,1,0).
    EXPECT_EQ(mesh.blendshapes["smile"], (Points{{0, 0.5f, 0}, {1, 0, 0}, {0.25f, 1, 0}}));

    // Without names, every file of the folder tree, sorted; the names come back.
    names.clear();
    mesh.loadBlendshapes(dir.file("sets/face"), &names);
    EXPECT_EQ(names, (std::vector<std::string>{"blink", "smile"}));
    EXPECT_EQ(mesh.blendshapes["blink"], mesh.vertices) << "zero offsets give the neutral mesh";
    // The whole tree names "smile" twice (body/ before face/), which is refused.
    const auto loaded = mesh.blendshapes;
    names.clear();
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { mesh.loadBlendshapes(dir.file("sets"), &names); },
                                            "blendshapes.size() == blendshapeNamesPtr->size() (2 vs. 3)"));
    // Names from both subfolders are appended before the size check fails; the duplicate 'smile'
    // gives 2 map entries for 3 names.
    EXPECT_EQ(names, (std::vector<std::string>{"smile", "blink", "smile"}));
    EXPECT_EQ(mesh.blendshapes, loaded);

    // Failures leave the loaded blendshapes as they were.
    Mesh single = mesh_test::makeMesh(mesh.vertices, mesh.faces);
    names = {"smile"};
    single.loadBlendshapes(dir.file("sets/body"), &names);
    const auto before = single.blendshapes;
    Mesh bigger("");
    bigger = single;
    bigger.vertices.push_back({0, 0, 0});
    std::vector<std::string> missing = {"frown"};
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { single.loadBlendshapes(dir.file("sets/body"), &missing); },
                                            "filesize(path.c_str()) == expectedFileSize (-1 vs. 36)"));
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { bigger.loadBlendshapes(dir.file("sets/body"), &names); },
                                            "(36 vs. 48)"));
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { single.loadBlendshapes(dir.file("none"), &names); },
                                            "doesDirectoryExist(inputBlendshapesDirPath)"));
    EXPECT_EQ(single.blendshapes, before);
    EXPECT_EQ(bigger.blendshapes, before);

    Mesh noVertices("");
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { noVertices.loadBlendshapes(dir.file("none"), nullptr); },
                                            "numVertices > 0 (0 vs. 0)"));
    single.loadBlendshapes(dir.file("none"), nullptr);
    EXPECT_TRUE(single.blendshapes.empty()) << "without a list a missing folder reads nothing";
}

TEST(MeshPersistence, BinaryBlendshapeWritersAndAppliers) {
    vantor_test::TempDir dir;
    const float threshold = 1e-4f;
    const float below = std::nextafter(threshold, 0.0f);
    // 'a' is written twice, the second time with a NaN, and 'b' lies just below the 1e-4
    // threshold.
    saveBinBlendshapes(dir.file("set"), {"a", "b", "a"},
                       {{{threshold, 0, 0}}, {{below, 0, 0}}, {{0, std::nanf(""), 0}}}, threshold);
    std::vector<std::vector<cv::Point3f>> offsets;
    // Reads 1 vertex from each named file into offsets, in the order of the names.
    loadBinBlendshapes(dir.file("set"), 1, {"a", "b"}, offsets);
    EXPECT_EQ(offsets[0], (Points{{0, 0, 0}})) << "the later 'a' (NaN) replaced the first and became zero";
    EXPECT_EQ(offsets[1], (Points{{0, 0, 0}})) << "below the threshold";
    saveBinBlendshapes(dir.file("set"), {"c"}, {{{threshold, 0, 0}}}, threshold);
    loadBinBlendshapes(dir.file("set"), 1, {"c"}, offsets);
    EXPECT_EQ(offsets[0], (Points{{threshold, 0, 0}})) << "exactly the threshold is kept";
    // Offset lists and names must match in count.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { saveBinBlendshapes(dir.file("set"), {"x"}, {}, threshold); },
                                            "targetVertices.size() == blendshapesNames.size() (0 vs. 1)"));

    // An empty set writes no directory.
    const std::string log = captureVerbose([&] { saveBinBlendshapes(dir.file("empty"), BlendshapeSet(), threshold); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "Tried save empty blendshapes set!"));
    EXPECT_FALSE(doesDirectoryExist(dir.file("empty")));

    // A file of 12 N - 1 bytes, and a stray file in a folder tree, fail the size check.
    std::ofstream(dir.file("set/short.bin"), std::ios::binary) << std::string(11, 'x');
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { loadBinBlendshapes(dir.file("set"), 1, {"short"}, offsets); },
                                            "(11 vs. 12)"));
    std::vector<std::string> names;
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { loadBin2BlendshapesInFolder(dir.file("set"), 2, names, offsets); }, "(12 vs. 24)"));

    Mesh mesh = mesh_test::makeMesh({{0, 0, 0}, {1, 1, 1}}, {});
    const BlendshapeGroups sets = {{"s", {{"smile", {{2, 0, 0}, {0, 2, 0}}}, {"blink", {{9, 9, 9}, {9, 9, 9}}}}}};
    // With weight 0.5, (0,0,0) + (1,0,0) and (1,1,1) + (0,1,0); 'blink' has no weight and 'absent'
    // has no shape, so neither has any effect.
    applyBlendshapes(mesh, sets, {{"smile", 0.5f}, {"absent", 1.0f}});
    EXPECT_EQ(mesh.vertices, (Points{{1, 0, 0}, {1, 2, 1}}));

    std::vector<std::vector<cv::Point3f>> two = {Points(2), Points(2)};
    std::vector<float> one = {1.0f};
    // Each offset list needs a coefficient.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { moveMeshVertices(mesh, two, one); },
                                            "deltaVertices.size() == coeffs.size() (2 vs. 1)"));
    std::vector<std::vector<cv::Point3f>> shortList = {Points(2, cv::Point3f(1, 0, 0)), Points(1)};
    std::vector<float> weights = {1.0f, 1.0f};
    // Every offset list must hold one point per vertex; the checks run before any vertex moves.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { moveMeshVertices(mesh, shortList, weights); },
                                            "deltaVertices[blendshapeNum].size() == verticesCount (1 vs. 2)"));
    EXPECT_EQ(mesh.vertices, (Points{{1, 0, 0}, {1, 2, 1}})) << "no vertex moved";

    // Each named offset is added to the current vertices and saved as a PLY: (1,0,0) + (0,0,1) =
    // (1,0,1).
    savePLYBlendshapes(mesh, {"lift"}, {Points(2, cv::Point3f(0, 0, 1))}, dir.file("ply"));
    LoadedModel lifted = loadBinary(dir.file("ply/lift.ply"));
    EXPECT_EQ(lifted.vertices, (Points{{1, 0, 1}, {1, 2, 2}}));
}
