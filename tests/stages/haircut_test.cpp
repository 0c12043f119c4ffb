/*
 * Tests the haircut stage end to end. Each test fits a small cap of hair, made in a temporary
 * resource library, from a sphere template to a head that is the same sphere stretched along x, or
 * it drives the list, realign and read-back functions directly. SetUp installs a filesystem
 * resource manager over that library. Tests that swap in an encrypted manager put the fixture's
 * manager back before their local one is destroyed. Failures of single haircuts are checked
 * through `outputNames`, where an empty entry marks a haircut left out, and through the captured
 * log lines.
 */
#include "stages/haircut_transformation.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/filenames.h"
#include "io/corner_split.h"
#include "io/model_io.h"
#include "io/ply.h"
#include "io_test_util.h"
#include "pipeline/avatar_data.h"
#include "pipeline/head_pipeline_parameters.h"
#include "resources/encryption.h"
#include "resources/resource_manager.h"
#include "resources/resource_policy.h"
#include "resources/resource_utils.h"
#include "stages/haircut_lists.h"
#include "test_support.h"
#include "utils/file_system.h"

namespace {

using Faces = std::vector<std::vector<size_t>>;
using UvMapping = std::vector<std::vector<cv::Point2d>>;

// Builds a UV sphere with the north pole at index 0, `rings * segments` ring vertices, then the
// south pole last. With 8 rings and 12 segments that is 1 + 96 + 1 = 98 vertices and 12 + 7*12*2 +
// 12 = 192 faces.
void makeSphere(int rings, int segments, float radius, std::vector<cv::Point3f>& vertices, Faces& faces) {
    vertices.clear();
    faces.clear();
    vertices.emplace_back(0.f, radius, 0.f);
    for (int r = 1; r <= rings; ++r) {
        // `rings + 1` divisions keep every ring strictly between the poles. With 8 rings theta
        // runs from pi/9 to 8pi/9, so the top ring sits below the pole vertex at y = radius.
        const double theta = CV_PI * r / (rings + 1);
        for (int s = 0; s < segments; ++s) {
            const double phi = 2 * CV_PI * s / segments;
            vertices.emplace_back(static_cast<float>(radius * std::sin(theta) * std::cos(phi)),
                                  static_cast<float>(radius * std::cos(theta)),
                                  static_cast<float>(radius * std::sin(theta) * std::sin(phi)));
        }
    }
    vertices.emplace_back(0.f, -radius, 0.f);
    const size_t south = vertices.size() - 1;
    // Index of segment `s` on ring `r`. The modulo closes each ring: with 12 segments, at(1, 12)
    // gives 1, the same vertex as at(1, 0).
    auto at = [&](int r, int s) { return static_cast<size_t>(1 + (r - 1) * segments + (s % segments)); };
    // The north cap is a fan of triangles around vertex 0.
    for (int s = 0; s < segments; ++s) faces.push_back({0, at(1, s + 1), at(1, s)});
    for (int r = 1; r < rings; ++r) {
        for (int s = 0; s < segments; ++s) {
            // Each quad between ring r and ring r + 1 becomes two triangles that share the edge
            // from at(r, s + 1) to at(r + 1, s).
            faces.push_back({at(r, s), at(r, s + 1), at(r + 1, s)});
            faces.push_back({at(r, s + 1), at(r + 1, s + 1), at(r + 1, s)});
        }
    }
    // The south cap is a fan around the last vertex.
    for (int s = 0; s < segments; ++s) faces.push_back({at(rings, s), at(rings, s + 1), south});
}

// The head is the template under an affine map (a stretch along x and a shift); a
// haircut near the head then follows the same map, up to the accuracy of the smooth
// field (its per-vertex translations vary by a few tenths of a millimetre here).
cv::Point3f stretch(const cv::Point3f& p) { return cv::Point3f(1.2f * p.x, p.y, p.z) + cv::Point3f(0.f, 0.02f, 0.f); }

// The fixture holds the template sphere, the stretched head and a five-vertex hair cap. SetUp
// writes the cap into the library under "female/bob" (with weights) and "short" (without weights),
// next to a broken entry.
class HaircutTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every library read in the tests goes through this global manager, rooted at the
        // temporary `resources` folder.
        manager = std::make_unique<vantor::ResourceManagerFilesystem>(resources.path(), nullptr);
        vantor::ResourceManager::initializeResourceManager(manager.get());
        // With radius 0.1 the template's north pole is at y = 0.1. The cap's apex at 0.105 is
        // therefore 5 mm above it.
        makeSphere(8, 12, 0.1f, templateVertices, templateFaces);
        for (const cv::Point3f& p : templateVertices) headVertices.push_back(stretch(p));
        // A cap of hair over the top of the head, 5 mm out, with a UV seam at vertex 1.
        haircutVertices = {{0.f, 0.105f, 0.f}, {0.03f, 0.1f, 0.f}, {0.f, 0.1f, 0.03f}, {-0.03f, 0.1f, 0.f},
                           {0.f, 0.1f, -0.03f}};
        haircutFaces = {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 1}};
        // Vertex 1 gets UV (1.0, 0.5) in face 0 and (0.9, 0.5) in face 3. Every other vertex keeps
        // one UV across its faces, so vertex 1 is the only seam.
        haircutUv = {{{0.5, 0.5}, {1.0, 0.5}, {0.5, 1.0}},
                     {{0.5, 0.5}, {0.5, 1.0}, {0.0, 0.5}},
                     {{0.5, 0.5}, {0.0, 0.5}, {0.5, 0.0}},
                     {{0.5, 0.5}, {0.5, 0.0}, {0.9, 0.5}}};
        // All weights are 1, so every vertex follows the head fully, just as "short" does with no
        // weights at all.
        writeHaircut("female/bob", std::vector<float>(haircutVertices.size(), 1.f));
        writeHaircut("short", {});
        makeDirectoryWithParents(resources.file("haircuts/broken"));
        // A PLY header cut off mid-line. Reading it later fails a check, which the stage must
        // report as a damaged resource.
        std::ofstream(resources.file("haircuts/broken/mesh.ply")) << "ply\nformat binary_little_endian 1.0\nelement";
        cv::imwrite(resources.file("haircuts/broken/texture.png"), cv::Mat(8, 8, CV_8UC4, cv::Scalar(0, 0, 0, 255)));
    }
    void TearDown() override { vantor::ResourceManager::cleanResourceManager(); }

    // Writes one library haircut as a binary PLY in metres with the cap's faces and UVs, plus an
    // 8x8 BGRA texture of a fixed colour. An empty `weights` passes a null pointer, so no weights
    // are stored.
    void writeHaircut(const std::string& name, const std::vector<float>& weights) {
        const std::string folder = resources.file("haircuts/" + name);
        makeDirectoryWithParents(folder);
        tesmo::saveModelToBinPLY(folder + "/mesh.ply", &haircutVertices, nullptr, &haircutFaces, &haircutUv, "",
                                 nullptr, nullptr, nullptr, PHYSICAL_UNITS_METERS, false, nullptr,
                                 weights.empty() ? nullptr : &weights);
        cv::Mat texture(8, 8, CV_8UC4, cv::Scalar(10, 20, 30, 255));
        cv::imwrite(folder + "/texture.png", texture);
    }

    // Whole file as raw bytes, for comparing outputs and stored resources byte for byte.
    static std::string bytesOf(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // Checks only the first five fitted vertices, so a seam copy appended after them is ignored.
    // Each must lie within 0.6 mm of the stretched original, which covers the smooth field's
    // variation noted above `stretch`.
    void expectFollowsHead(const std::vector<cv::Point3f>& fitted) {
        ASSERT_GE(fitted.size(), haircutVertices.size());
        for (size_t v = 0; v < haircutVertices.size(); ++v) {
            EXPECT_LT(cv::norm(fitted[v] - stretch(haircutVertices[v])), 6e-4) << v;
        }
    }

    // `resources` is the library root and `output` the folder the stage writes into.
    vantor_test::TempDir resources, output;
    std::unique_ptr<vantor::ResourceManagerFilesystem> manager;
    std::vector<cv::Point3f> templateVertices, headVertices, haircutVertices;
    Faces templateFaces, haircutFaces;
    UvMapping haircutUv;
};

// A damaged library mesh costs its own haircut only, with an ERROR line that says why.
TEST_F(HaircutTest, DamagedLibraryMeshIsSkippedWithItsCause) {
    vantor_test::TempDir packed;
    // A separate encrypted library, so stored bytes can be damaged after packing while the plain
    // library stays intact.
    vantor::ResourceManagerFilesystem encrypted(
        packed.path(), new vantor::ResourcePolicyEncrypted(true, new vantor::ResourceEncryptor));
    for (const char* name : {"female/bob", "damaged"}) {
        // Both names get a good mesh; only "damaged" has its stored file overwritten below.
        encrypted.putResource(std::string("haircuts/") + name + "/mesh.ply", resources.file("haircuts/female/bob/mesh.ply"));
    }
    encrypted.putResource("haircuts/female/bob/texture.png", resources.file("haircuts/female/bob/texture.png"));
    {
        // Forty bytes of 'x' replace the encrypted mesh, so decryption itself fails.
        std::ofstream(encrypted.getResourcePath("haircuts/damaged/mesh.ply"), std::ios::binary | std::ios::trunc)
            << std::string(40, 'x');
    }
    vantor::ResourceManager::initializeResourceManager(&encrypted);
    std::vector<std::string> outputNames;
    vantor_test::StderrRedirect log;
    // The positional flags are, as the other tests use them: encrypt outputs, fit meshes rather
    // than point clouds, write files, fill the models map. Then come the mesh format, -1 and the
    // models map.
    vantor::transformHairsFast(templateVertices, headVertices, templateFaces, {"female/bob", "damaged"}, output.path(),
                               outputNames, false, true, true, false, MESH_FORMAT_PLY, -1, nullptr);
    const std::string text = log.text();
    // Restored right after the run, while `encrypted` is still alive and before any expectation
    // can end the test.
    vantor::ResourceManager::initializeResourceManager(manager.get());
    EXPECT_EQ(outputNames, (std::vector<std::string>{"haircuts/model_bob.ply", ""}));
    EXPECT_TRUE(vantor_test::hasLogLine(
        text, 'E', "Wrong resource: damaged (resource 'haircuts/damaged/mesh.ply' is damaged or was packed with other keys ("))
        << text;
}

// A library mesh that decrypts and reads but cannot be used is a wrong resource with its
// cause, never an unexpected error, and costs its own haircut only. It is found before
// use, so that no check fails on it: the ERROR line is the only line. Point clouds need
// no faces or texture coordinates.
TEST_F(HaircutTest, UnusableLibraryMeshIsAWrongResource) {
    // Each case writes one flawed or minimal mesh and runs it ahead of "female/bob". Bob's result
    // at index 1 shows that the failure stays with its own haircut.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<cv::Point3f> nanVertex = haircutVertices;
    nanVertex[2].y = nan;
    const std::vector<float> nanWeight = {1.f, 1.f, nan, 1.f, 1.f};
    UvMapping infiniteUv = haircutUv;
    // Face 3 is {0, 4, 1}, so this makes the UV of vertex 4 in that face infinite.
    infiniteUv[3][1].x = std::numeric_limits<double>::infinity();
    const std::vector<cv::Point3f> noVertices;
    const struct {
        const char* name;
        const std::vector<cv::Point3f>* vertices;
        const Faces* faces;
        const UvMapping* uv;
        const std::vector<float>* weights;
        bool meshes;
        const char* cause;  // empty: the haircut is made
    } cases[] = {
        {"nan_vertex", &nanVertex, &haircutFaces, &haircutUv, nullptr, true, "vertex 2 is not at a finite position"},
        {"nan_weight", &haircutVertices, &haircutFaces, &haircutUv, &nanWeight, true,
         "the weight of vertex 2 is not a finite number"},
        {"no_faces", &haircutVertices, nullptr, nullptr, nullptr, true, "it has no faces"},
        {"no_uv", &haircutVertices, &haircutFaces, nullptr, nullptr, true, "it has no texture coordinates"},
        {"infinite_uv", &haircutVertices, &haircutFaces, &infiniteUv, nullptr, true,
         "face 3 has a texture coordinate that is not a finite number"},
        {"empty", &noVertices, nullptr, nullptr, nullptr, false, "it has no vertices"},
        {"cloud", &haircutVertices, nullptr, nullptr, nullptr, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = resources.file(std::string("haircuts/") + c.name);
        makeDirectoryWithParents(folder);
        // Null faces, UVs or weights are left out of the file, which is how the "no_faces",
        // "no_uv" and point cloud cases are made.
        tesmo::saveModelToBinPLY(folder + "/mesh.ply", c.vertices, nullptr, c.faces, c.uv, "", nullptr, nullptr,
                                 nullptr, PHYSICAL_UNITS_METERS, false, nullptr, c.weights);
        cv::imwrite(folder + "/texture.png", cv::Mat(8, 8, CV_8UC4, cv::Scalar(10, 20, 30, 255)));
        vantor_test::TempDir folderOut;
        std::vector<std::string> outputNames;
        std::string text;
        {
            vantor_test::StderrRedirect log;
            vantor::transformHairsFast(templateVertices, headVertices, templateFaces, {c.name, "female/bob"},
                                       folderOut.path(), outputNames, false, c.meshes, true, false, MESH_FORMAT_PLY,
                                       -1, nullptr);
            text = log.text();
        }
        // Point clouds are named "cloud_" and meshes "model_", so the expected names follow
        // `c.meshes`.
        const std::string prefix = c.meshes ? "haircuts/model_" : "haircuts/cloud_";
        EXPECT_EQ(outputNames[1], prefix + "bob.ply");
        // An empty cause marks the one case that must succeed, the point cloud without faces. It
        // must also log nothing at all.
        if (*c.cause == '\0') {
            EXPECT_EQ(outputNames[0], prefix + c.name + ".ply");
            EXPECT_EQ(text, "");
            continue;
        }
        EXPECT_EQ(outputNames[0], "");
        const std::string line = std::string("Wrong resource: ") + c.name + " (resource 'haircuts/" + c.name +
                                 "/mesh.ply' is damaged (" + c.cause + "))";
        EXPECT_TRUE(vantor_test::hasLogLine(text, 'E', line)) << text;
        // Exactly one newline means the ERROR line is the whole log, so no failed check was
        // printed before it.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        // A refused haircut leaves no partial file behind.
        EXPECT_FALSE(doesFileExist(folderOut.file(prefix + c.name + ".ply")));
    }
}

// A library texture that is missing, or damaged inside (images are stored without
// compression, so a changed byte decrypts without complaint), leaves its whole haircut
// out with the same ERROR line in every format: no mesh, no texture copied, no model.
TEST_F(HaircutTest, MissingOrDamagedTextureLeavesTheHaircutOut) {
    vantor_test::TempDir packed;
    vantor::ResourceManagerFilesystem encrypted(
        packed.path(), new vantor::ResourcePolicyEncrypted(true, new vantor::ResourceEncryptor));
    for (const char* name : {"female/bob", "damaged", "missing"}) {
        // "missing" gets a mesh but never a texture; "damaged" gets one that is corrupted below.
        encrypted.putResource(std::string("haircuts/") + name + "/mesh.ply", resources.file("haircuts/female/bob/mesh.ply"));
    }
    for (const char* name : {"female/bob", "damaged"}) {
        encrypted.putResource(std::string("haircuts/") + name + "/texture.png",
                              resources.file("haircuts/female/bob/texture.png"));
    }
    {
        const std::string stored = encrypted.getResourcePath("haircuts/damaged/texture.png");
        std::string bytes = bytesOf(stored);
        // Flips the lowest bit of the middle byte of the encrypted file. Per the note above the
        // test, decryption still succeeds, so the fault surfaces only when the PNG is read.
        bytes[bytes.size() / 2] ^= 0x01;
        std::ofstream(stored, std::ios::binary | std::ios::trunc) << bytes;
    }
    vantor::ResourceManager::initializeResourceManager(&encrypted);
    const struct {
        MeshFormat format;
        bool files;  // else the models of the API's output
    } cases[] = {{MESH_FORMAT_PLY, true}, {MESH_FORMAT_FBX, true}, {MESH_FORMAT_GLB, true}, {MESH_FORMAT_GLB, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + (c.files ? " files" : " models"));
        vantor_test::TempDir folder;
        std::vector<std::string> outputNames;
        std::map<std::string, vantor::MireloModel> models;
        vantor_test::StderrRedirect log;
        vantor::transformHairsFast(templateVertices, headVertices, templateFaces, {"female/bob", "damaged", "missing"},
                                   folder.path(), outputNames, false, true, c.files, !c.files, c.format, -1, &models);
        const std::string text = log.text();
        EXPECT_TRUE(vantor_test::hasLogLine(text, 'E',
                                            "Wrong resource: damaged (resource 'haircuts/damaged/texture.png' "
                                            "is damaged or was packed with other keys (PNG chunk "))
            << text;
        EXPECT_TRUE(vantor_test::hasLogLine(
            text, 'E', "Wrong resource: missing (resource 'haircuts/missing/texture.png' is missing)"))
            << text;
        // An expected case: no line calls it unexpected.
        EXPECT_EQ(text.find("Unsuspected error"), std::string::npos) << text;
        // The decoder's own message must not leak into the log; only the wrapped ERROR line may
        // name the PNG fault.
        EXPECT_EQ(text.find("libpng"), std::string::npos) << text;
        EXPECT_EQ(outputNames[1], "");
        EXPECT_EQ(outputNames[2], "");
        std::vector<std::string> written;
        // The haircuts folder is listed only if it exists, so a models-only run can pass with no
        // folder at all.
        if (doesDirectoryExist(folder.file("haircuts"))) listFilesInDirectory(folder.file("haircuts"), written);
        std::sort(written.begin(), written.end());
        if (c.files) {
            const std::string model = "model_bob" + getFileExtensionForMeshFormat(c.format);
            const std::vector<std::string> expected =
                c.format == MESH_FORMAT_FBX ? std::vector<std::string>{model} : std::vector<std::string>{"bob.png", model};
            EXPECT_EQ(written, expected);
        } else {
            EXPECT_TRUE(written.empty());
            // Only bob is in the map: a haircut left out adds no model entry, not even an empty
            // one.
            ASSERT_EQ(models.size(), 1u);
            EXPECT_EQ(models.count("female/bob"), 1u);
            EXPECT_FALSE(models.at("female/bob").texture.empty());
        }
    }
    vantor::ResourceManager::initializeResourceManager(manager.get());
}

TEST_F(HaircutTest, FitsMeshesAndWritesThemWithTheirTexturesAndList) {
    // A good mesh, a broken mesh, an absent folder, a path that climbs out of the library (refused
    // even though it would reach "short"), then "short" itself.
    const std::vector<std::string> names = {"female/bob", "broken", "missing", "../haircuts/short", "short"};
    // A stale entry shows that the output list is replaced, not appended to: five names give
    // exactly five entries.
    std::vector<std::string> outputNames = {"stale"};
    vantor_test::StderrRedirect log;
    vantor::transformHairsFast(templateVertices, headVertices, templateFaces, names, output.path(), outputNames, false,
                               true, true, false, MESH_FORMAT_PLY, -1, nullptr);
    const std::string text = log.text();
    ASSERT_EQ(outputNames, (std::vector<std::string>{"haircuts/model_bob.ply", "", "", "", "haircuts/model_short.ply"}));
    EXPECT_TRUE(vantor_test::hasLogLine(
        text, 'E', "Wrong resource: broken (resource 'haircuts/broken/mesh.ply' is damaged (Check failed: "))
        << text;
    EXPECT_EQ(text.find("Unsuspected error"), std::string::npos) << text;
    EXPECT_TRUE(vantor_test::hasLogLine(text, 'E',
                                        "Wrong resource: missing (resource 'haircuts/missing/mesh.ply' is missing)"))
        << text;
    EXPECT_TRUE(vantor_test::hasLogLine(
        text, 'E', "Wrong resource: ../haircuts/short (not a name inside the haircut library)"))
        << text;

    std::vector<cv::Point3f> fitted;
    Faces faces;
    UvMapping uv;
    std::string textureName;
    tesmo::loadModel(output.file("haircuts/model_bob.ply"), &fitted, nullptr, &faces, &uv, nullptr, &textureName,
                     nullptr);
    expectFollowsHead(fitted);
    // Fitting moves vertices only; faces come back unchanged, with one UV triple per face.
    EXPECT_EQ(faces, haircutFaces);
    EXPECT_EQ(uv.size(), haircutFaces.size());
    // The texture is named after the last part of "female/bob".
    EXPECT_EQ(pathToFilename(textureName), "bob.png");
    // The texture is the library file's bytes.
    EXPECT_EQ(bytesOf(output.file("haircuts/bob.png")), bytesOf(resources.file("haircuts/female/bob/texture.png")));
    // Without weights in the file every vertex follows with weight 1.
    tesmo::loadModel(output.file("haircuts/model_short.ply"), &fitted, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr);
    expectFollowsHead(fitted);

    // The list records only haircuts with a non-empty output name, so looking up "broken" fails
    // its check.
    vantor::saveHaircutsList(names, outputNames, output.path());
    EXPECT_EQ(vantor::tryFindHaircutFileNameInJson("female/bob", output.file("haircuts.json")),
              "haircuts/model_bob.ply");
    EXPECT_EQ(vantor::tryFindHaircutFileNameInJson("short", output.file("haircuts.json")), "haircuts/model_short.ply");
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::tryFindHaircutFileNameInJson("broken", output.file("haircuts.json")); },
        "!haircutComputedCloudFilename.empty()"));
}

// In glTF the haircut's texture stands beside it and its material refers to it; a GLB
// carries the texture inside as well. Either way the texture reads back with the mesh.
// The mesh is split at its UV seam (vertex 1, where the cap's first and last faces meet at
// an angle), yet it shades as one surface: both copies of vertex 1 carry the normal of the
// unsplit fitted cap, as does every other vertex; alone, the writer would give each copy
// the normal of its own side.
TEST_F(HaircutTest, GltfAndGlbMeshesCarryTheirTextureAndSeamNormals) {
    // glTF writes the texture beside the model as well as naming it; GLB also writes "bob.png"
    // (checked next) but names no file inside.
    for (MeshFormat format : {MESH_FORMAT_GLTF, MESH_FORMAT_GLB}) {
        const std::string extension = format == MESH_FORMAT_GLB ? ".glb" : ".gltf";
        SCOPED_TRACE(extension);
        vantor_test::TempDir folder;
        std::vector<std::string> outputNames;
        std::map<std::string, vantor::MireloModel> models;
        vantor::transformHairsFast(templateVertices, headVertices, templateFaces, {"female/bob"}, folder.path(),
                                   outputNames, false, true, true, true, format, -1, &models);
        ASSERT_EQ(outputNames, std::vector<std::string>{"haircuts/model_bob" + extension});
        EXPECT_EQ(bytesOf(folder.file("haircuts/bob.png")), bytesOf(resources.file("haircuts/female/bob/texture.png")));
        const std::string model = bytesOf(folder.file("haircuts/model_bob" + extension));
        // A GLB names no file; the ".gltf" file names the image beside it.
        EXPECT_EQ(model.find("bob.png") != std::string::npos, format == MESH_FORMAT_GLTF);
        Faces faces;
        cv::Mat texture;
        tesmo::loadModel(folder.file("haircuts/model_bob" + extension), nullptr, nullptr, &faces, nullptr, &texture,
                         nullptr, nullptr);
        ASSERT_EQ(texture.size(), cv::Size(8, 8));
        EXPECT_EQ(cv::norm(texture, cv::Mat(8, 8, CV_8UC4, cv::Scalar(10, 20, 30, 255)), cv::NORM_INF), 0);
        EXPECT_EQ(faces.size(), haircutFaces.size());

        const vantor::MireloModel& fitted = models["female/bob"];
        const std::vector<size_t>& sources = fitted.vertexSources;
        // The split appends one copy of vertex 1, the seam vertex, as vertex 5; entries 0 to 4
        // name themselves.
        ASSERT_EQ(sources, (std::vector<size_t>{0, 1, 2, 3, 4, 1}));
        ASSERT_EQ(fitted.vertices.size(), sources.size());
        // The fitted cap before its split: the split keeps its vertices' indices.
        const std::vector<cv::Point3f> unsplit(fitted.vertices.begin(),
                                               fitted.vertices.begin() + haircutVertices.size());
        const std::vector<cv::Point3f> expected = vantor::smoothVertexNormals(unsplit, haircutFaces);
        const std::vector<cv::Point3f> normals = io_test::writtenNormals(folder.file("haircuts/model_bob" + extension));
        ASSERT_EQ(normals.size(), sources.size());
        for (size_t v = 0; v < normals.size(); ++v) {
            // For v below 5 this compares a vertex with itself; the real check is vertex 5 against
            // vertex 1.
            EXPECT_EQ(normals[v], normals[sources[v]]) << "the copy " << v << " of vertex " << sources[v];
            EXPECT_LT(cv::norm(normals[v] - expected[sources[v]]), 1e-6) << v;
        }
    }
}

// Point cloud, files and models together, in OBJ.
TEST_F(HaircutTest, PointCloudsAndInMemoryModels) {
    const std::vector<std::string> names = {"female/bob"};
    std::vector<std::string> outputNames;
    std::map<std::string, vantor::MireloModel> models;
    vantor::transformHairsFast(templateVertices, headVertices, templateFaces, names, output.path(), outputNames, false,
                               false, true, true, MESH_FORMAT_OBJ, -1, &models);
    ASSERT_EQ(outputNames, (std::vector<std::string>{"haircuts/cloud_bob.obj"}));
    EXPECT_TRUE(doesFileExist(output.file("haircuts/cloud_bob.obj")));
    // A point cloud gets no texture, on disk or in the model.
    EXPECT_FALSE(doesFileExist(output.file("haircuts/bob.png")));
    ASSERT_EQ(models.count("female/bob"), 1u);
    expectFollowsHead(models["female/bob"].vertices);
    EXPECT_TRUE(models["female/bob"].faces.empty());
    EXPECT_TRUE(models["female/bob"].texture.empty());
    EXPECT_TRUE(models["female/bob"].vertexSources.empty());

    // glTF meshes are split along UV seams, in memory too: vertex 1 has two UVs, and its
    // copy names it, so that whoever writes the model again can join them.
    models.clear();
    vantor::transformHairsFast(templateVertices, headVertices, templateFaces, names, output.path(), outputNames, false,
                               true, false, true, MESH_FORMAT_GLTF, -1, &models);
    // No files are written, yet the list keeps one empty entry per name.
    EXPECT_EQ(outputNames, std::vector<std::string>{""});
    const vantor::MireloModel& model = models["female/bob"];
    // Five cap vertices plus the one seam copy.
    EXPECT_EQ(model.vertices.size(), haircutVertices.size() + 1);
    expectFollowsHead(model.vertices);
    EXPECT_EQ(model.faces.size(), haircutFaces.size());
    EXPECT_EQ(model.texture.channels(), 4);
    EXPECT_EQ(model.vertexSources, (std::vector<size_t>{0, 1, 2, 3, 4, 1}));

    // No names: the folder is still made, nothing else happens.
    vantor_test::TempDir other;
    // `outputNames` still holds {""} from the run above and must come back empty.
    vantor::transformHairsFast(templateVertices, headVertices, templateFaces, {}, other.path(), outputNames, false,
                               true, true, false, MESH_FORMAT_PLY, -1, nullptr);
    EXPECT_TRUE(outputNames.empty());
    EXPECT_TRUE(doesDirectoryExist(other.file("haircuts")));
}

TEST_F(HaircutTest, RealignPushesTheHaircutClearOfTheHead) {
    // A flat sheet 1 mm above the top of the head pole; the head surface there lies
    // within the 0.01 reach, closer than the 3 mm offset.
    std::vector<cv::Point3f> sheet;
    Faces sheetFaces;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) sheet.emplace_back(-0.02f + 0.01f * i, 0.101f, -0.02f + 0.01f * j);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            const size_t a = static_cast<size_t>(i * 5 + j);
            // Two triangles per grid cell, with vertex a at row i and column j of the 5 by 5 grid.
            sheetFaces.push_back({a, a + 1, a + 5});
            sheetFaces.push_back({a + 1, a + 6, a + 5});
        }
    }
    std::vector<cv::Point3f> moved = sheet;
    // The template sphere serves as the head, with a 3 mm offset and a 0.01 reach.
    vantor::realignHaircut(templateVertices, templateFaces, moved, sheetFaces, 0.003f, 0.01f);
    // After realignment the centre is 2.5 to 6 mm above the pole: pushed out to about the 3 mm
    // offset, not far past it.
    EXPECT_GT(moved[12].y, 0.1025f);
    EXPECT_LT(moved[12].y, 0.106f);

    // Far from the head nothing moves.
    std::vector<cv::Point3f> far = sheet;
    // Lifted 10 cm, every vertex is well beyond the 0.01 reach.
    for (cv::Point3f& p : far) p.y += 0.1f;
    std::vector<cv::Point3f> same = far;
    vantor::realignHaircut(templateVertices, templateFaces, same, sheetFaces, 0.003f, 0.01f);
    for (size_t v = 0; v < far.size(); ++v) EXPECT_LT(cv::norm(same[v] - far[v]), 1e-6) << v;

    std::vector<cv::Point3f> empty;
    // The faces still name vertices that the empty list lacks; the call must just leave the list
    // empty.
    vantor::realignHaircut(templateVertices, templateFaces, empty, sheetFaces, 0.003f, 0.01f);
    EXPECT_TRUE(empty.empty());
}

TEST_F(HaircutTest, ListsSkipFailedHaircutsAndKeepAnOldListWhenAllFailed) {
    // "b" failed, so the list holds only "a" and "c".
    vantor::saveHaircutsList({"a", "b", "c"}, {"haircuts/model_a.ply", "", "haircuts/cloud_c.ply"}, output.path());
    const std::string list = output.file("haircuts.json");
    EXPECT_EQ(vantor::tryFindHaircutFileNameInJson("a", list), "haircuts/model_a.ply");
    EXPECT_EQ(vantor::tryFindHaircutFileNameInJson("c", list), "haircuts/cloud_c.ply");
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::tryFindHaircutFileNameInJson("b", list); },
                                            "!haircutComputedCloudFilename.empty()"));
    const std::string before = bytesOf(list);
    // When every haircut failed, the existing list is kept byte for byte instead of being
    // overwritten with an empty one.
    vantor::saveHaircutsList({"a", "b"}, {"", ""}, output.path());
    EXPECT_EQ(bytesOf(list), before);

    std::ofstream(output.file("array.json")) << "[1, 2]";
    std::ofstream(output.file("bad.json")) << "{";
    std::ofstream(output.file("number.json")) << "{\"a\": 3}";
    // Each malformed list fails with its own check: not an object, unparsable, a value that is no
    // file name, and no file at all.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"array.json", "holds no haircut list"},
        {"bad.json", "isParsingSuccessful"},
        {"number.json", "!haircutComputedCloudFilename.empty()"},
        {"missing.json", "fin.is_open()"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(vantor_test::failsWithCheck(
            [&] { vantor::tryFindHaircutFileNameInJson("a", output.file(c.first)); }, c.second))
            << c.first;
    }
    // The output folder does not exist, so writing the list fails its check.
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::saveHaircutsList({"a"}, {"x"}, output.file("no/such/folder")); }, "cannot open the file"));
}

TEST_F(HaircutTest, FittedHaircutsAreReadBackWithLibraryFallbacks) {
    const std::vector<std::string> names = {"female/bob"};
    std::vector<std::string> outputNames;
    // A point cloud, so the fitted file holds vertices only.
    vantor::transformHairsFast(templateVertices, headVertices, templateFaces, names, output.path(), outputNames, false,
                               false, true, false, MESH_FORMAT_PLY, -1, nullptr);
    vantor::saveHaircutsList(names, outputNames, output.path());

    // A point cloud: faces, UVs and texture come from the library.
    std::vector<cv::Point3f> vertices;
    Faces faces;
    UvMapping uv;
    cv::Mat texture;
    // Faces, UVs and texture are filled from the library entry, since the point cloud has none.
    ASSERT_TRUE(vantor::getHaircutFromDisk("female/bob", output.path(), &vertices, &faces, &uv, &texture));
    expectFollowsHead(vertices);
    EXPECT_EQ(faces, haircutFaces);
    EXPECT_EQ(uv.size(), haircutFaces.size());
    EXPECT_EQ(texture.channels(), 4);

    // A list naming a file outside its folder is refused.
    std::ofstream(output.file("haircuts.json")) << "{\"female/bob\": \"../outside.ply\"}";
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { vantor::getHaircutFromDisk("female/bob", output.path(), &vertices, nullptr, nullptr, nullptr); },
        "leaves"));

    // In memory: an entry of vertices only.
    std::map<std::string, vantor::MireloModel> models;
    models["female/bob"].vertices = haircutVertices;
    // "gone" has no library folder, so any read that needs faces, UVs or texture would fail for
    // it.
    models["gone"].vertices = haircutVertices;
    faces.clear();
    uv.clear();
    EXPECT_FALSE(vantor::getHaircut("none", models, &vertices, &faces, &uv, &texture, nullptr));
    // Faces and UVs are missing from the entry and come from the library.
    ASSERT_TRUE(vantor::getHaircut("female/bob", models, &vertices, &faces, &uv, nullptr, nullptr));
    EXPECT_EQ(vertices, haircutVertices);
    EXPECT_EQ(faces, haircutFaces);
    EXPECT_EQ(uv.size(), haircutFaces.size());
    // Only vertices wanted: the library (absent for "gone") is not read.
    ASSERT_TRUE(vantor::getHaircut("gone", models, &vertices, nullptr, nullptr, nullptr, nullptr));
    // A texture is a copy; recolouring it leaves the entry's alone.
    models["female/bob"].texture = cv::Mat(4, 4, CV_8UC3, cv::Scalar(200, 200, 200));
    const cv::Scalar red(0, 0, 255);
    ASSERT_TRUE(vantor::getHaircut("female/bob", models, nullptr, nullptr, nullptr, &texture, &red));
    EXPECT_NE(cv::mean(texture), cv::mean(models["female/bob"].texture));
    // The entry is still all 200 in every channel after recolouring, so only the returned copy
    // changed.
    EXPECT_EQ(cv::countNonZero(models["female/bob"].texture.reshape(1) != 200), 0);
}

TEST_F(HaircutTest, AddsHaircutsToAStoredAvatar) {
    // A mobile head template in the library, which the stage reads to fit the stored avatar.
    makeDirectoryWithParents(resources.file("templates/head/mobile"));
    tesmo::saveModelToBinPLY(resources.file("templates/head/mobile/template_full.ply"), &templateVertices, nullptr,
                             &templateFaces, nullptr, "", nullptr, nullptr, nullptr, PHYSICAL_UNITS_METERS, false);
    // The stored avatar is the stretched head on the template's faces.
    tesmo::saveModelToBinPLY(output.file("avatar.ply"), &headVertices, nullptr, &templateFaces, nullptr, "", nullptr,
                             nullptr, nullptr, PHYSICAL_UNITS_METERS, false);
    HeadPipelineParameters parameters{std::string()};
    parameters.subtype = HEAD_MOBILE;
    // "missing" must not stop "female/bob" from being fitted and listed.
    parameters.haircuts = {"female/bob", "missing"};
    parameters.saveHaircutMeshes = true;
    // A nested folder that does not exist yet; the list found in it shows it was made.
    const std::string folder = output.file("new/result");
    vantor::addHaircutsToAvatar(parameters, output.file("avatar.ply"), folder);
    EXPECT_EQ(vantor::tryFindHaircutFileNameInJson("female/bob", folder + "/haircuts.json"), "haircuts/model_bob.ply");
    std::vector<cv::Point3f> fitted;
    tesmo::loadModel(folder + "/haircuts/model_bob.ply", &fitted, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    expectFollowsHead(fitted);
}

TEST_F(HaircutTest, EncryptedOutputsDecryptToTheirPlainForms) {
    std::vector<std::string> outputNames;
    vantor::transformHairsFast(templateVertices, headVertices, templateFaces, {"female/bob"}, output.path(),
                               outputNames, true, true, true, false, MESH_FORMAT_PLY, -1, nullptr);
    ASSERT_EQ(outputNames, std::vector<std::string>{"haircuts/model_bob.ply"});
    const std::string library = bytesOf(resources.file("haircuts/female/bob/texture.png"));
    const std::string stored = bytesOf(output.file("haircuts/bob.png"));
    // The stored texture must differ from the library file, showing it was encrypted.
    EXPECT_NE(stored, library);
    std::string plain;
    vantor::decryptSymmetric(stored.data(), static_cast<int>(stored.size()), plain);
    EXPECT_EQ(plain, library);
    std::vector<cv::Point3f> fitted;
    // The final `true` reads the encrypted PLY, whose vertices must still follow the head.
    tesmo::loadModelFromBinPLY(output.file("haircuts/model_bob.ply"), &fitted, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true);
    expectFollowsHead(fitted);
}

}  // namespace
