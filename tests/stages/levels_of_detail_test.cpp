#include "stages/levels_of_detail.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "io/model_io.h"
#include "io/ply.h"
#include "mesh/mesh.h"
#include "mesh/skeleton_data.h"
#include "meshtools/parallel_loop.h"
#include "resources/resource_manager.h"
#include "stages/lod_packaging.h"
#include "test_support.h"
#include "texture/texture_repacker.h"
#include "utils/file_system.h"

namespace {

using Faces = std::vector<std::vector<size_t>>;
using UvMapping = std::vector<std::vector<cv::Point2d>>;

std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void expectUvNear(const cv::Point2d& actual, const cv::Point2d& expected, const std::string& what) {
    EXPECT_NEAR(actual.x, expected.x, 1e-5) << what;
    EXPECT_NEAR(actual.y, expected.y, 1e-5) << what;
}

// The head mesh: a 6 x 6 vertex grid, 50 triangles, a 64 x 32 texture and pixel UVs
// (u = 10 i + 1, v = 5 j + 1); the second triangle gives vertex 7 a second UV, as on
// a seam. The level templates number the grid's first 18 vertices in
// reverse; the mesh faces outside those rows are the additional faces.
class LevelsOfDetailTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager = std::make_unique<vantor::ResourceManagerFilesystem>(resources.path(), nullptr);
        vantor::ResourceManager::initializeResourceManager(manager.get());
        for (int j = 0; j < 6; ++j)
            for (int i = 0; i < 6; ++i) mesh.vertices.emplace_back(0.01f * i, 0.01f * j, 0.001f * i * j);
        auto uvOf = [](size_t v) { return cv::Point2d(10.0 * (v % 6) + 1, 5.0 * (v / 6) + 1); };
        for (size_t j = 0; j < 5; ++j) {
            for (size_t i = 0; i < 5; ++i) {
                const size_t a = j * 6 + i;
                mesh.faces.push_back({a, a + 1, a + 6});
                mesh.faces.push_back({a + 1, a + 7, a + 6});
            }
        }
        for (const std::vector<size_t>& f : mesh.faces) mesh.parametrization.uvMapping.push_back({uvOf(f[0]), uvOf(f[1]), uvOf(f[2])});
        mesh.parametrization.uvMapping[1][1] = cv::Point2d(60, 30);  // a seam copy of vertex 7
        mesh.parametrization.texture = cv::Mat(32, 64, CV_8UC3, cv::Scalar(1, 2, 3));

        // Template vertex t is mesh vertex 17 - t; the template covers rows 0..2.
        for (int t = 0; t < 18; ++t) sourceTemplateIndices.push_back(17 - t);
        for (size_t f = 0; f < mesh.faces.size(); ++f) {
            const std::vector<size_t>& face = mesh.faces[f];
            const bool covered = face[0] < 18 && face[1] < 18 && face[2] < 18;
            if (covered) {
                templateFaces.push_back({17 - face[0], 17 - face[1], 17 - face[2]});
                UvMapping::value_type corners;
                for (size_t k = 0; k < 3; ++k) {
                    // Fractions of the 2048 layout that land on the mesh's own pixels.
                    const cv::Point2d uv = mesh.parametrization.uvMapping[f][k];
                    corners.emplace_back(uv.x / 64.0, uv.y / 32.0);
                }
                templateUv.push_back(corners);
            } else {
                additionalFaces.push_back(face);
                additionalUv.push_back(mesh.parametrization.uvMapping[f]);
            }
        }
        makeDirectoryWithParents(resources.file("templates/sub/LOD"));
        const std::vector<cv::Point3f> templateVertices(18, cv::Point3f(0, 0, 0));
        for (int level : {0, 2, 4, 6, 7}) {
            tesmo::saveModelToBinPLY(resources.file("templates/sub/LOD/LOD" + std::to_string(level) + ".ply"),
                                     &templateVertices, nullptr, &templateFaces, &templateUv, "", nullptr, nullptr,
                                     nullptr, PHYSICAL_UNITS_METERS, false);
        }
        // Level 3 has no template. Level 5's template uses a vertex the map does not have.
        Faces bad = {{0, 1, 18}};
        const std::vector<cv::Point3f> badVertices(19, cv::Point3f(0, 0, 0));
        UvMapping badUv = {{{0, 0}, {0, 0}, {0, 0}}};
        tesmo::saveModelToBinPLY(resources.file("templates/sub/LOD/LOD5.ply"), &badVertices, nullptr, &bad, &badUv,
                                 "", nullptr, nullptr, nullptr, PHYSICAL_UNITS_METERS, false);
        weights.assign(mesh.vertices.size(), 1.f);
        const size_t F = mesh.faces.size();
        rules = {SimplificationRule(F, F, 1e-4f, FLT_MAX), SimplificationRule(0, 0, 1e-4f, FLT_MAX),
                 SimplificationRule(20, 20, 1e-4f, FLT_MAX), SimplificationRule(F, F, 1e-4f, FLT_MAX),
                 SimplificationRule(F, F, 1e-4f, FLT_MAX), SimplificationRule(F, F, 1e-4f, FLT_MAX),
                 SimplificationRule(30, 30, 1e-4f, FLT_MAX), SimplificationRule(10, 10, 1e-4f, FLT_MAX)};
        groups["expressions"]["smile"] = std::vector<cv::Point3f>(mesh.vertices.size(), cv::Point3f(0, 0, 0.01f));
    }
    void TearDown() override { vantor::ResourceManager::cleanResourceManager(); }

    vantor::ComputeLodBody makeBody() {
        vantor::ComputeLodBody body;
        body.mesh = &mesh;
        body.subtypeTemplateFolder = &templateFolder;
        body.outputLodFolder = &outputFolder;
        body.rules = &rules;
        body.sourceTemplateIndices = &sourceTemplateIndices;
        body.verticesWeights = &weights;
        body.additionalFaces = &additionalFaces;
        body.additionalUvMapping = &additionalUv;
        body.blendshapes = &groups;
        body.meshFormat = MESH_FORMAT_PLY;
        return body;
    }

    vantor_test::TempDir resources, output;
    std::unique_ptr<vantor::ResourceManagerFilesystem> manager;
    vantor::Mesh mesh{std::string()};
    std::string templateFolder = "templates/sub";
    std::string outputFolder = output.path();
    std::vector<int> sourceTemplateIndices;
    std::vector<float> weights;
    Faces templateFaces, additionalFaces;
    UvMapping templateUv, additionalUv;
    std::vector<SimplificationRule> rules;
    vantor::BlendshapeGroupsMap groups;
};

TEST(LodNamesTest, FileNamesAndVertexGathering) {
    EXPECT_EQ(vantor::getLODFilenameFromIndex(7, ".obj"), "LOD7.obj");
    EXPECT_EQ(vantor::getLODFilenameFromIndex(7, ""), "LOD7");
    EXPECT_EQ(vantor::getLODFilenameFromIndex(-2, ".ply"), "LOD-2.ply");
    std::vector<cv::Point3f> source = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}};
    std::vector<size_t> indices = {2, 0};
    std::vector<cv::Point3f> target = {{9, 9, 9}};
    vantor::compressVertices(indices, source, target);
    EXPECT_EQ(target, (std::vector<cv::Point3f>{{2, 2, 2}, {0, 0, 0}}));
    indices = {3};
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::compressVertices(indices, source, target); },
                                            "vertex index out of range"));
}

TEST_F(LevelsOfDetailTest, LevelsAreWrittenInParallelAndAFailingLevelSparesTheOthers) {
    // Level 4's template is cut short; level 7's file cannot be written (a folder
    // stands in its place).
    const std::string level4 = resources.file("templates/sub/LOD/LOD4.ply");
    std::filesystem::resize_file(level4, std::filesystem::file_size(level4) - 20);
    makeDirectoryWithParents(output.file("LOD7.ply"));
    vantor::ComputeLodBody body = makeBody();
    vantor_test::StderrRedirect log;
    // A level file that cannot be written is no fault of the level: it reaches the caller.
    EXPECT_THROW(vantor::parallelFor(cv::Range(0, 8), body, -1, true), std::exception);
    EXPECT_TRUE(vantor_test::hasLogLine(log.text(), 'E', "Level of detail 7 was not written")) << log.text();
    // A level whose template is missing, cannot be read or does not fit the head is left
    // out, never written without its face.
    EXPECT_TRUE(vantor_test::hasLogLine(log.text(), 'E',
                                        "Level of detail 3 is left out (resource 'templates/sub/LOD/LOD3.ply' is missing)"))
        << log.text();
    EXPECT_TRUE(vantor_test::hasLogLine(log.text(), 'E', "Level of detail 4 is left out (")) << log.text();
    EXPECT_TRUE(vantor_test::hasLogLine(log.text(), 'E',
                                        "Level of detail 5 is left out (resource 'templates/sub/LOD/LOD5.ply' does not "
                                        "fit the head: face 0 uses vertex 18, beyond the template's 18 vertices)"))
        << log.text();
    for (int level = 0; level < 7; ++level) {
        EXPECT_EQ(doesFileExist(output.file("LOD" + std::to_string(level) + ".ply")), level < 3 || level > 5) << level;
    }

    // Level 0 keeps every face: the carried-over template faces, then the additional ones,
    // with normalised UVs; every mesh vertex stays.
    std::vector<cv::Point3f> vertices;
    Faces faces;
    UvMapping uv;
    std::string textureName;
    tesmo::loadModel(output.file("LOD0.ply"), &vertices, nullptr, &faces, &uv, nullptr, &textureName, nullptr);
    EXPECT_EQ(vertices, mesh.vertices);
    ASSERT_EQ(faces.size(), mesh.faces.size());
    EXPECT_EQ(pathToFilename(textureName), "model.jpg");
    for (size_t f = 0; f < faces.size(); ++f) {
        const auto found = std::find(mesh.faces.begin(), mesh.faces.end(), faces[f]);
        ASSERT_NE(found, mesh.faces.end()) << f;
        const size_t original = static_cast<size_t>(found - mesh.faces.begin());
        for (size_t k = 0; k < 3; ++k) {
            // The seam vertex takes, per face, the UV that keeps the face small: its
            // far copy is never chosen.
            const size_t v = faces[f][k];
            const cv::Point2d expected(10.0 * (v % 6) + 1, 5.0 * (v / 6) + 1);
            expectUvNear(uv[f][k], cv::Point2d(expected.x / 64.0, expected.y / 32.0), "face " + std::to_string(original));
        }
    }
    // Level 1 (face limit 0) is the mesh as it is, naming "model.jpg".
    tesmo::loadModel(output.file("LOD1.ply"), &vertices, nullptr, &faces, &uv, nullptr, &textureName, nullptr);
    EXPECT_EQ(faces, mesh.faces);
    expectUvNear(uv[1][1], cv::Point2d(60 / 64.0, 30 / 32.0), "seam copy kept");
    // Level 2 is decimated to its target and keeps all vertices.
    tesmo::loadModel(output.file("LOD2.ply"), &vertices, nullptr, &faces, &uv, nullptr, nullptr, nullptr);
    EXPECT_EQ(vertices.size(), mesh.vertices.size());
    EXPECT_LE(faces.size(), 20u);
    EXPECT_GT(faces.size(), 0u);
    // Level 6 is decimated further.
    tesmo::loadModel(output.file("LOD6.ply"), &vertices, nullptr, &faces, nullptr, nullptr, nullptr, nullptr);
    EXPECT_LE(faces.size(), 30u);
    EXPECT_EQ(vertices.size(), mesh.vertices.size());
}

// A level template that reads but does not fit the head leaves its level out with one
// ERROR line naming the resource and the fault; no check fails and nothing is thrown,
// and the other levels are written.
TEST_F(LevelsOfDetailTest, ALevelTemplateThatDoesNotFitLeavesItsLevelOut) {
    const std::string folder = output.file("LOD");
    vantor::ComputeLodBody body = makeBody();
    body.outputLodFolder = &folder;
    std::vector<unsigned char> written(rules.size(), 0);
    body.writtenLevels = &written;
    vantor_test::StderrRedirect log;
    EXPECT_NO_THROW(body(cv::Range(5, 7)));
    const std::string text = log.text();
    EXPECT_TRUE(vantor_test::hasLogLine(text, 'E',
                                        "Level of detail 5 is left out (resource 'templates/sub/LOD/LOD5.ply' does not "
                                        "fit the head: face 0 uses vertex 18, beyond the template's 18 vertices)"))
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_FALSE(doesFileExist(folder + "/LOD5.ply"));
    EXPECT_TRUE(doesFileExist(folder + "/LOD6.ply"));
    EXPECT_EQ(written, (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 1, 0}));
}

// What makes a level template, or bust/mobile's template of the template part, unfit:
// each fault found without throwing, in words that name the face or vertex.
TEST_F(LevelsOfDetailTest, TemplateFaultsNameWhatDoesNotFit) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<int> unmapped = sourceTemplateIndices;
    unmapped[3] = -1;
    const Faces corner3 = {{0, 1, 2}, {3, 4, 5}};
    const UvMapping uv2 = {{{0, 0}, {0, 0}, {0, 0}}, {{0, 0}, {0, 0}, {0, 0}}};
    const struct {
        const char* label;
        Faces faces;
        UvMapping uv;
        const std::vector<int>* map;
        const char* fault;
    } levels[] = {
        {"fits", templateFaces, templateUv, &sourceTemplateIndices, ""},
        {"no faces", {}, {}, &sourceTemplateIndices, "it has no faces"},
        {"no uv", templateFaces, {}, &sourceTemplateIndices, "it has no texture coordinates"},
        {"uv short", corner3, {uv2[0]}, &sourceTemplateIndices, "1 faces with texture coordinates, 2 faces"},
        {"corner short", corner3, {uv2[0], {{0, 0}, {0, 0}}}, &sourceTemplateIndices,
         "face 1 has 3 corners and 2 texture coordinates"},
        {"infinite uv", corner3, {uv2[0], {{0, 0}, {inf, 0}, {0, 0}}}, &sourceTemplateIndices,
         "face 1 has a texture coordinate that is not a finite number"},
        {"beyond", {{0, 1, 18}}, {uv2[0]}, &sourceTemplateIndices,
         "face 0 uses vertex 18, beyond the template's 18 vertices"},
        {"unmapped", corner3, uv2, &unmapped, "face 1 uses template vertex 3, which is not a vertex of the head"},
    };
    for (const auto& c : levels) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(vantor::levelTemplateFault(c.faces, c.uv, *c.map, mesh.vertices.size()), c.fault);
    }
    // A map onto a vertex the mesh does not have is no mesh vertex either.
    EXPECT_EQ(vantor::levelTemplateFault(corner3, uv2, sourceTemplateIndices, 15),
              "face 0 uses template vertex 0, which is not a vertex of the head");

    EXPECT_EQ(vantor::templatePartFault(18, templateFaces, sourceTemplateIndices, mesh.vertices.size()), "");
    EXPECT_EQ(vantor::templatePartFault(17, templateFaces, sourceTemplateIndices, mesh.vertices.size()),
              "it has 17 vertices, fewer than the template's 18");
    EXPECT_EQ(vantor::templatePartFault(18, {}, sourceTemplateIndices, mesh.vertices.size()), "it has no faces");
    EXPECT_EQ(vantor::templatePartFault(19, {{0, 1, 18}}, sourceTemplateIndices, mesh.vertices.size()),
              "face 0 uses vertex 18, beyond the template's 18 vertices");
    EXPECT_EQ(vantor::templatePartFault(18, corner3, unmapped, mesh.vertices.size()),
              "face 1 uses template vertex 3, which is not a vertex of the head");
}

// The folder of the level files is made (with its parents) only when a level is
// written, and writtenLevels tells which were: levels whose templates are missing leave
// no folder behind.
TEST_F(LevelsOfDetailTest, TheFolderIsMadeOnlyWhenALevelIsWritten) {
    std::filesystem::remove(resources.file("templates/sub/LOD/LOD0.ply"));
    const std::string folder = output.file("avatar/LOD");
    vantor::ComputeLodBody body = makeBody();
    body.outputLodFolder = &folder;
    std::vector<unsigned char> written(rules.size(), 0);
    body.writtenLevels = &written;
    vantor_test::StderrRedirect log;
    body(cv::Range(0, 1));
    body(cv::Range(3, 4));
    EXPECT_TRUE(vantor_test::hasLogLine(log.text(), 'E', "Level of detail 0 is left out (")) << log.text();
    EXPECT_FALSE(std::filesystem::exists(output.file("avatar")));
    EXPECT_EQ(written, std::vector<unsigned char>(rules.size(), 0));

    // Level 1 is the mesh as it is (face limit 0), level 2 a simplified one.
    body(cv::Range(1, 3));
    EXPECT_TRUE(doesFileExist(folder + "/LOD1.ply"));
    EXPECT_TRUE(doesFileExist(folder + "/LOD2.ply"));
    EXPECT_EQ(written, (std::vector<unsigned char>{0, 1, 1, 0, 0, 0, 0, 0}));
}

// GLB levels embed the texture and carry the extra texture and keep the blendshapes; the
// mesh as it is (level 1, face limit 0: no extras) embeds the texture too. The folder
// the parallel levels share gets no image file from them.
TEST_F(LevelsOfDetailTest, GlbLevelsEmbedTheirTextures) {
    mesh.additionalTextures["metallic_map.jpg"] = cv::Mat(32, 64, CV_8UC3, cv::Scalar(9, 9, 9));
    vantor::ComputeLodBody body = makeBody();
    body.meshFormat = MESH_FORMAT_GLB;
    body.passTexture = true;
    for (int level : {0, 1, 2}) body(cv::Range(level, level + 1));
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(output.path())) {
        EXPECT_EQ(entry.path().extension(), ".glb") << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 3u);
    for (int level : {0, 1, 2}) {
        SCOPED_TRACE(level);
        const std::string glb = bytesOf(output.file("LOD" + std::to_string(level) + ".glb"));
        ASSERT_GT(glb.size(), 20u);
        uint32_t jsonLength = 0;
        std::memcpy(&jsonLength, glb.data() + 12, 4);
        Json::Value document;
        std::istringstream text(glb.substr(20, jsonLength));
        std::string errors;
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &document, &errors)) << errors;
        // The metallic map, which no glTF material property fits, is carried in the
        // buffer and listed in the extras, not as an image of the document.
        ASSERT_EQ(document["images"].size(), 1u) << document["images"];
        const Json::Value& maps = document["extras"]["extraMaps"];
        ASSERT_EQ(maps.size(), level == 1 ? 0u : 1u) << document["extras"];
        for (const Json::Value& map : maps) {
            EXPECT_EQ(map["name"].asString(), "metallic_map.jpg");
            EXPECT_GT(map["byteLength"].asUInt(), 0u) << map;
        }
        for (const Json::Value& image : document["images"]) {
            EXPECT_TRUE(image.isMember("bufferView")) << image;
            EXPECT_FALSE(image.isMember("uri")) << image;
        }
        EXPECT_EQ(document["meshes"][0]["primitives"][0]["material"].asInt(), 0);
        if (level != 1) {
            EXPECT_EQ(document["meshes"][0]["extras"]["targetNames"][0].asString(), "smile");
        }

        cv::Mat texture;
        tesmo::loadModel(output.file("LOD" + std::to_string(level) + ".glb"), nullptr, nullptr, nullptr, nullptr,
                         &texture, nullptr, nullptr);
        EXPECT_EQ(texture.size(), mesh.parametrization.texture.size());
    }
}

TEST_F(LevelsOfDetailTest, RepackerWithoutRectanglesMovesOnlyTemplateUvs) {
    vantor::TextureRepacker repacker;
    repacker.fallbackUv = cv::Point2d(512, 1024);  // in the 2048 layout
    vantor::ComputeLodBody body = makeBody();
    body.textureRepacker = &repacker;
    body(cv::Range(4, 5));
    Faces faces;
    UvMapping uv;
    tesmo::loadModel(output.file("LOD4.ply"), nullptr, nullptr, &faces, &uv, nullptr, nullptr, nullptr);
    ASSERT_EQ(faces.size(), templateFaces.size() + additionalFaces.size());
    // Faces away from the row of vertices the two sets share show the two sources.
    for (size_t f = 0; f < faces.size(); ++f) {
        const size_t lowest = *std::min_element(faces[f].begin(), faces[f].end());
        const size_t highest = *std::max_element(faces[f].begin(), faces[f].end());
        if (highest < 12) {
            // 512 of 2048 scaled to the 64-pixel texture, then normalised: 0.25, 0.5.
            expectUvNear(uv[f][0], cv::Point2d(0.25, 0.5), "template face");
        } else if (lowest >= 18) {
            const cv::Point2d pixel = additionalUv[f - templateFaces.size()][0];
            expectUvNear(uv[f][0], cv::Point2d(pixel.x / 64.0, pixel.y / 32.0), "additional face");
        }
    }
}

std::string levelTemplateBytes(size_t verticesCount, const Faces& faces, const UvMapping& uv) {
    vantor_test::TempDir dir;
    const std::vector<cv::Point3f> vertices(verticesCount, cv::Point3f(0, 0, 0));
    tesmo::saveModelToBinPLY(dir.file("t.ply"), &vertices, nullptr, &faces, &uv, "", nullptr, nullptr, nullptr,
                             PHYSICAL_UNITS_METERS, false);
    return bytesOf(dir.file("t.ply"));
}

TEST(ApplyLodTest, CutsAModelToTheTemplateVertices) {
    const UvMapping uv = {{{0.1, 0.2}, {0.3, 0.4}, {0.5, 0.6}}};
    std::istringstream stream(levelTemplateBytes(10, {{5, 2, 9}}, uv));
    std::vector<cv::Point3f> vertices;
    for (int i = 0; i < 10; ++i) vertices.emplace_back(static_cast<float>(i), 0.f, 0.f);
    Faces faces = {{0, 1, 2}};
    UvMapping uvMapping;
    vantor::BlendshapeGroupsMap groups;
    groups["set"]["a"] = vertices;
    vantor::applyLOD(vantor::readLevelTemplate(stream), vertices, faces, uvMapping, groups);
    EXPECT_EQ(vertices, (std::vector<cv::Point3f>{{2, 0, 0}, {5, 0, 0}, {9, 0, 0}}));
    EXPECT_EQ(faces, (Faces{{1, 0, 2}}));
    ASSERT_EQ(uvMapping.size(), 1u);
    expectUvNear(uvMapping[0][2], cv::Point2d(0.5, 0.6), "uv");
    EXPECT_EQ(groups["set"]["a"], vertices);

    // A template reaching beyond the model changes nothing.
    std::istringstream beyond(levelTemplateBytes(12, {{5, 2, 11}}, uv));
    std::vector<cv::Point3f> small = {{1, 1, 1}};
    const vantor::LevelTemplate beyondLevel = vantor::readLevelTemplate(beyond);
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::applyLOD(beyondLevel, small, faces, uvMapping, groups); },
                                            "vertex index out of range"));
    EXPECT_EQ(small.size(), 1u);
}

TEST(LodPackagingTest, CutsModelsBlendshapeFoldersAndSkeletons) {
    vantor_test::TempDir in, out;
    std::vector<cv::Point3f> vertices;
    for (int i = 0; i < 10; ++i) vertices.emplace_back(static_cast<float>(i), 1.f, 2.f);
    const Faces ownFaces = {{0, 1, 2}, {3, 4, 5}};
    const UvMapping ownUv = {{{0, 0}, {1, 0}, {0, 1}}, {{0, 0}, {1, 0}, {0, 1}}};
    tesmo::saveModel(in.file("model.obj"), &vertices, nullptr, &ownFaces, &ownUv, "model.jpg", nullptr, nullptr,
                     nullptr, PHYSICAL_UNITS_METERS, false);
    const std::vector<cv::Point3f> seven(vertices.begin(), vertices.begin() + 7);
    tesmo::saveModel(in.file("other.ply"), &seven, nullptr, nullptr, nullptr, "", nullptr, nullptr, nullptr,
                     PHYSICAL_UNITS_METERS, false);
    makeDirectoryWithParents(in.file("bs/sub/deeper"));
    makeDirectoryWithParents(in.file("bs/empty/none"));
    {
        std::ofstream a(in.file("bs/a.bin"), std::ios::binary);
        a.write(reinterpret_cast<const char*>(vertices.data()), 120);
        std::ofstream b(in.file("bs/b.bin"), std::ios::binary);
        b.write(reinterpret_cast<const char*>(vertices.data()), 119);
        std::ofstream d(in.file("bs/sub/deeper/d.bin"), std::ios::binary);
        d.write(reinterpret_cast<const char*>(vertices.data()), 120);
    }
    tesmo::saveModel(in.file("bs/c.ply"), &vertices, nullptr, &ownFaces, nullptr, "", nullptr, nullptr, nullptr,
                     PHYSICAL_UNITS_METERS, false);
    std::vector<cv::Vec4f> boneWeights(10);
    std::vector<cv::Vec4i> boneIndices(10);
    for (int i = 0; i < 10; ++i) {
        boneWeights[i] = cv::Vec4f(static_cast<float>(i), 0, 0, 0);
        boneIndices[i] = cv::Vec4i(i, 0, 0, 0);
    }
    makeDirectoryWithParents(in.file("rig"));
    makeDirectoryWithParents(in.file("rig7"));
    saveSkeletonData(in.file("rig/skeleton.bin"), {{0, 0, 0}, {0, 1, 0}}, {{0, 1}}, boneWeights, boneIndices);
    saveSkeletonData(in.file("rig7/skeleton.bin"), {{0, 0, 0}}, {},
                     std::vector<cv::Vec4f>(boneWeights.begin(), boneWeights.begin() + 7),
                     std::vector<cv::Vec4i>(boneIndices.begin(), boneIndices.begin() + 7));
    makeDirectoryWithParents(out.file("rig"));
    makeDirectoryWithParents(out.file("rig7"));

    const UvMapping levelUv = {{{0.1, 0.2}, {0.3, 0.4}, {0.5, 0.6}}};
    std::istringstream stream(levelTemplateBytes(10, {{5, 2, 9}}, levelUv));
    const std::map<std::string, std::string> paths = {
        {in.file("model.obj"), out.file("model.obj")},   {in.file("other.ply"), out.file("other.ply")},
        {in.file("bs"), out.file("bs")},                 {in.file("rig/skeleton.bin"), out.file("rig/skeleton.bin")},
        {in.file("rig7/skeleton.bin"), out.file("rig7/skeleton.bin")}, {in.file("nothing"), out.file("nothing")}};
    vantor_test::StderrRedirect log;
    vantor::applyLOD(stream, paths);
    const std::string text = log.text();

    // The OBJ model: kept vertices, the level's face and UVs, its own texture name.
    std::vector<cv::Point3f> read;
    Faces faces;
    UvMapping uv;
    std::string textureName;
    tesmo::loadModel(out.file("model.obj"), &read, nullptr, &faces, &uv, nullptr, &textureName, nullptr);
    EXPECT_EQ(read, (std::vector<cv::Point3f>{vertices[2], vertices[5], vertices[9]}));
    EXPECT_EQ(faces, (Faces{{1, 0, 2}}));
    EXPECT_EQ(textureName, out.file("model.jpg"));
    // Inconsistent inputs are copied unchanged.
    EXPECT_TRUE(vantor_test::hasLogLine(text, 'E', "Inconsistent data. Input mesh: " + in.file("other.ply") +
                                                       " has 7 vertices. Template has 10 vertices"))
        << text;
    EXPECT_EQ(bytesOf(out.file("other.ply")), bytesOf(in.file("other.ply")));
    EXPECT_TRUE(vantor_test::hasLogLine(text, 'E', "Inconsistent data: " + in.file("bs/b.bin"))) << text;
    EXPECT_EQ(bytesOf(out.file("bs/b.bin")), bytesOf(in.file("bs/b.bin")));
    EXPECT_TRUE(vantor_test::hasLogLine(text, 'E', "Unknown inputPath type: " + in.file("nothing"))) << text;
    // Binary blendshapes keep the kept vertices' 12-byte records, in any depth.
    const std::string a = bytesOf(out.file("bs/a.bin"));
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(0, std::memcmp(a.data(), &vertices[2], 12));
    EXPECT_EQ(0, std::memcmp(a.data() + 24, &vertices[9], 12));
    EXPECT_EQ(bytesOf(out.file("bs/sub/deeper/d.bin")), a);
    EXPECT_FALSE(doesDirectoryExist(out.file("bs/empty")));
    tesmo::loadModel(out.file("bs/c.ply"), &read, nullptr, &faces, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(read.size(), 3u);
    EXPECT_EQ(faces, (Faces{{1, 0, 2}}));
    // The skeleton keeps nodes and bones and cuts the per-vertex data.
    std::vector<cv::Point3f> nodes;
    std::vector<std::vector<size_t>> bones;
    std::vector<cv::Vec4f> w;
    std::vector<cv::Vec4i> idx;
    loadSkeletonData(out.file("rig/skeleton.bin"), nodes, bones, w, idx);
    EXPECT_EQ(nodes.size(), 2u);
    EXPECT_EQ(bones, (std::vector<std::vector<size_t>>{{0, 1}}));
    EXPECT_EQ(idx, (std::vector<cv::Vec4i>{{2, 0, 0, 0}, {5, 0, 0, 0}, {9, 0, 0, 0}}));
    EXPECT_TRUE(vantor_test::hasLogLine(text, 'E', "Inconsistent data. Input skeleton: " +
                                                       in.file("rig7/skeleton.bin") + " has 7 vertices."))
        << text;
    EXPECT_EQ(bytesOf(out.file("rig7/skeleton.bin")), bytesOf(in.file("rig7/skeleton.bin")));
}

}  // namespace
