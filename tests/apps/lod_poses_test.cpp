// Levels of detail and posed models derived from a finished avatar.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>
#include <opencv2/core.hpp>

#include "core/check.h"
#include "fbx/fbx_export.h"
#include "io/corner_split.h"
#include "front_end.h"
#include "io/model_io.h"
#include "io_test_util.h"
#include "pipeline/avatar_data.h"
#include "resources/resource_manager.h"
#include "resources/resource_policy.h"
#include "stages/levels_of_detail.h"
#include "test_support.h"

namespace fs = std::filesystem;
using vantor_test::captureStderr;
using vantor_test::hasLogLine;
using vantor_test::TempDir;

namespace {

// Six vertices, four triangles, one set "s" of two blendshapes.
vantor::AvatarData makeAvatar(bool withBlendshapes = true) {
    vantor::AvatarData avatar;
    avatar.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0.5f}, {2, 1, 0.5f}};
    avatar.faces = {{0, 1, 2}, {0, 2, 3}, {1, 4, 5}, {1, 5, 2}};
    for (const auto& face : avatar.faces) {
        std::vector<cv::Point2d> corners;
        for (size_t v : face) {
            corners.emplace_back(avatar.vertices[v].x / 2.0, avatar.vertices[v].y);
        }
        avatar.uvMapping.push_back(corners);
    }
    avatar.texture = cv::Mat(16, 16, CV_8UC3, cv::Scalar(20, 120, 220));
    if (withBlendshapes) {
        std::vector<cv::Point3f> smile, blink;
        for (size_t i = 0; i < avatar.vertices.size(); ++i) {
            const float f = static_cast<float>(i + 1);
            smile.emplace_back(0.01f * f, 0, 0);
            blink.emplace_back(0, -0.02f * f, 0.005f * f);
        }
        avatar.blendshapes["s"] = {{"smile", smile}, {"blink", blink}};
    }
    avatar.info["pipeline"] = "head";
    return avatar;
}

// The level faces use vertices 1, 2, 4 and 5 of the model (renumbered 0..3).
const std::vector<size_t> kKept = {1, 2, 4, 5};
const std::vector<std::vector<size_t>> kLevelFaces = {{1, 4, 5}, {1, 5, 2}};
const std::vector<std::vector<size_t>> kReindexedFaces = {{0, 2, 3}, {0, 3, 1}};
const std::vector<std::vector<cv::Point2d>> kLevelUv = {{{0.5, 0.25}, {0.75, 0.25}, {0.75, 0.5}},
                                                        {{0.5, 0.25}, {0.75, 0.5}, {0.5, 0.5}}};

// A resources folder holding level `lod` of the head/mobile template, installed as
// the process's resource manager for the fixture's lifetime.
class LodResources : public ::testing::Test {
protected:
    void SetUp() override {
        vantor::registerFbxModelSaver();
        const fs::path folder = fs::path(resources.path()) / "templates" / "head" / "mobile" / "LOD";
        fs::create_directories(folder);
        // The level file holds the template's whole vertex array (positions do not matter).
        std::vector<cv::Point3f> templateVertices(6, cv::Point3f(9, 9, 9));
        for (int lod : {2, 3, 7}) {
            tesmo::saveModel((folder / ("LOD" + std::to_string(lod) + ".ply")).string(), &templateVertices, nullptr,
                             &kLevelFaces, &kLevelUv, "", nullptr, nullptr, nullptr, PHYSICAL_UNITS_METERS, false);
        }
        manager = std::make_unique<vantor::ResourceManagerFilesystem>(resources.path(), new vantor::ResourcePolicyPlain);
        vantor::ResourceManager::initializeResourceManager(manager.get());
    }
    void TearDown() override { vantor::ResourceManager::cleanResourceManager(); }

    TempDir resources;
    TempDir output;
    std::unique_ptr<vantor::ResourceManagerFilesystem> manager;
};

std::vector<float> readFloats(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> values(fs::file_size(path) / sizeof(float));
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
    return values;
}

void expectPointsNear(const std::vector<cv::Point3f>& actual, const std::vector<cv::Point3f>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i].x, expected[i].x, 1e-6) << i;
        EXPECT_NEAR(actual[i].y, expected[i].y, 1e-6) << i;
        EXPECT_NEAR(actual[i].z, expected[i].z, 1e-6) << i;
    }
}

// The corner positions of two face lists agree face by face.
void expectCornersNear(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                       const std::vector<cv::Point3f>& expectedVertices,
                       const std::vector<std::vector<size_t>>& expectedFaces) {
    ASSERT_EQ(faces.size(), expectedFaces.size());
    std::vector<cv::Point3f> corners, expectedCorners;
    for (size_t f = 0; f < faces.size(); ++f) {
        ASSERT_EQ(faces[f].size(), expectedFaces[f].size());
        for (size_t k = 0; k < faces[f].size(); ++k) {
            ASSERT_LT(faces[f][k], vertices.size());
            corners.push_back(vertices[faces[f][k]]);
            expectedCorners.push_back(expectedVertices[expectedFaces[f][k]]);
        }
    }
    expectPointsNear(corners, expectedCorners);
}

TEST_F(LodResources, LevelIsWrittenPerFormatAndTheAvatarIsReducedInPlace) {
    struct Case {
        int lod;
        MeshFormat format;
        std::string modelFile;
        bool blendshapeFiles;
    };
    const std::vector<Case> cases = {
        {7, MESH_FORMAT_PLY, "LOD7.ply", true},
        {3, MESH_FORMAT_OBJ, "LOD3.obj", true},
        {2, MESH_FORMAT_FBX, "LOD2.fbx", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modelFile);
        vantor::AvatarData avatar = makeAvatar();
        const vantor::AvatarData original = avatar;
        const fs::path lodFolder = fs::path(output.path()) / ("out" + std::to_string(c.lod)) / "LOD";
        fs::create_directories(lodFolder.parent_path());

        generateLod(c.lod, readLevelOfDetail(c.lod), lodFolder.string(), c.format, avatar);

        // In memory: only the kept vertices, the level's faces and UVs, gathered offsets.
        std::vector<cv::Point3f> keptVertices;
        for (size_t v : kKept) keptVertices.push_back(original.vertices[v]);
        expectPointsNear(avatar.vertices, keptVertices);
        EXPECT_EQ(avatar.faces, kReindexedFaces);
        ASSERT_EQ(avatar.uvMapping.size(), kLevelUv.size());
        for (size_t f = 0; f < kLevelUv.size(); ++f) {
            for (size_t k = 0; k < 3; ++k) {
                EXPECT_NEAR(avatar.uvMapping[f][k].x, kLevelUv[f][k].x, 1e-6);
                EXPECT_NEAR(avatar.uvMapping[f][k].y, kLevelUv[f][k].y, 1e-6);
            }
        }
        for (const std::string name : {"smile", "blink"}) {
            std::vector<cv::Point3f> gathered;
            for (size_t v : kKept) gathered.push_back(original.blendshapes.at("s").at(name)[v]);
            expectPointsNear(avatar.blendshapes.at("s").at(name), gathered);
        }
        EXPECT_EQ(cv::norm(avatar.texture, original.texture, cv::NORM_INF), 0.0);
        EXPECT_EQ(avatar.info, original.info);

        // On disk.
        ASSERT_TRUE(fs::is_regular_file(lodFolder / c.modelFile));
        EXPECT_GT(fs::file_size(lodFolder / c.modelFile), 0u);
        EXPECT_EQ(fs::is_directory(lodFolder / "blendshapes"), c.blendshapeFiles);
        if (c.format != MESH_FORMAT_FBX) {
            EXPECT_TRUE(fs::is_regular_file(lodFolder / "model.jpg"));
            std::vector<cv::Point3f> vertices;
            std::vector<std::vector<size_t>> faces;
            tesmo::loadModel((lodFolder / c.modelFile).string(), &vertices, nullptr, &faces, nullptr, nullptr,
                             nullptr, nullptr);
            expectPointsNear(vertices, keptVertices);
            EXPECT_EQ(faces, kReindexedFaces);
        }
        if (c.blendshapeFiles) {
            // 12 bytes per kept vertex, the gathered offsets.
            const fs::path smileFile = lodFolder / "blendshapes" / "s" / "smile.bin";
            ASSERT_TRUE(fs::is_regular_file(smileFile));
            EXPECT_EQ(fs::file_size(smileFile), 12u * kKept.size());
            EXPECT_TRUE(fs::is_regular_file(lodFolder / "blendshapes" / "s" / "blink.bin"));
            const std::vector<float> values = readFloats(smileFile);
            for (size_t i = 0; i < kKept.size(); ++i) {
                EXPECT_FLOAT_EQ(values[3 * i], 0.01f * static_cast<float>(kKept[i] + 1));
            }
        }
    }
}

TEST_F(LodResources, ModelWithoutBlendshapesGetsNoBlendshapeFolder) {
    vantor::AvatarData avatar = makeAvatar(false);
    const fs::path lodFolder = fs::path(output.path()) / "LOD";
    generateLod(7, readLevelOfDetail(7), lodFolder.string(), MESH_FORMAT_PLY, avatar);
    EXPECT_TRUE(fs::is_regular_file(lodFolder / "LOD7.ply"));
    EXPECT_FALSE(fs::exists(lodFolder / "blendshapes"));
}

// A level that cannot be read is refused by its option, the resource's own name and
// why, before any avatar exists; one that does not fit the avatar, or a folder that
// cannot be made, fails generateLod with the avatar untouched.
TEST_F(LodResources, LevelThatCannotBeReadOrUsedFails) {
    const fs::path levels = fs::path(resources.path()) / "templates" / "head" / "mobile" / "LOD";
    std::ofstream(levels / "LOD4.ply") << "ply\nformat binary_little_endian 1.0\nelement vertex 1000\n"
                                          "property float x\nend_header\n";
    const struct {
        int lod;
        std::string text;  // the start of the failure's text
    } cases[] = {
        {5, "-lod 5: resource 'templates/head/mobile/LOD/LOD5.ply' is missing"},
        {4, "-lod 4: resource 'templates/head/mobile/LOD/LOD4.ply' does not read as a level of detail (Check failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lod);
        std::string text;
        captureStderr([&] {
            try {
                readLevelOfDetail(c.lod);
            } catch (const vantor::Failure& e) {
                text = e.what();
            }
        });
        EXPECT_EQ(text.substr(0, c.text.size()), c.text) << text;
    }

    // Level 7 keeps vertex 5, which this avatar lacks.
    vantor::AvatarData avatar = makeAvatar();
    avatar.vertices.resize(5);
    for (auto& shape : avatar.blendshapes.at("s")) shape.second.resize(5);
    const vantor::AvatarData original = avatar;
    const fs::path lodFolder = fs::path(output.path()) / "LOD";
    const vantor::LevelTemplate level = readLevelOfDetail(7);
    std::string text;
    try {
        generateLod(7, level, lodFolder.string(), MESH_FORMAT_PLY, avatar);
    } catch (const vantor::Failure& e) {
        text = e.what();
    }
    EXPECT_EQ(text,
              "-lod 7: resource 'templates/head/mobile/LOD/LOD7.ply' does not fit the head: it uses vertex 5, the "
              "head has 5");
    EXPECT_EQ(avatar.vertices, original.vertices);
    EXPECT_EQ(avatar.faces, original.faces);
    EXPECT_FALSE(fs::exists(lodFolder));

    // A folder that cannot be made is an error, not a silent success.
    avatar = makeAvatar();
    const fs::path unreachable = fs::path(output.path()) / "missing" / "LOD";
    EXPECT_ANY_THROW(generateLod(7, level, unreachable.string(), MESH_FORMAT_PLY, avatar));
    EXPECT_FALSE(fs::exists(unreachable));
}

// The level is cut out of the unsplit numbering: a glTF avatar's vertex sources (one
// a vertex of the full head) are dropped with the full head.
TEST_F(LodResources, PosesAfterALevelUseTheReducedModel) {
    vantor::AvatarData avatar = makeAvatar();
    avatar.vertexSources = {0, 1, 2, 3, 4, 5};
    generateLod(7, readLevelOfDetail(7), (fs::path(output.path()) / "LOD").string(), MESH_FORMAT_PLY, avatar);
    EXPECT_TRUE(avatar.vertexSources.empty());
    TempDir poses;
    std::ofstream(fs::path(poses.path()) / "a.txt") << "smile=1\n";
    applyMorphPoses(poses.path(), output.path(), avatar, MESH_FORMAT_PLY);
    std::vector<cv::Point3f> vertices;
    tesmo::loadModel((fs::path(output.path()) / "morph_models" / "a.ply").string(), &vertices, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(vertices.size(), kKept.size());
}

class MorphPoses : public ::testing::Test {
protected:
    void writePose(const std::string& file, const std::string& text) {
        std::ofstream(fs::path(poses.path()) / file) << text;
    }
    fs::path morphFolder() const { return fs::path(output.path()) / "morph_models"; }

    TempDir poses;
    TempDir output;
};

TEST_F(MorphPoses, EachTextPoseGivesOnePosedModel) {
    writePose("a.txt", "smile=0.5\nblink=2 other=7\n");
    writePose("b.txt", "unknown=3\n");
    writePose("c.json", "smile=1\n");
    for (MeshFormat format : {MESH_FORMAT_PLY, MESH_FORMAT_OBJ}) {
        const std::string extension = format == MESH_FORMAT_PLY ? ".ply" : ".obj";
        SCOPED_TRACE(extension);
        fs::remove_all(morphFolder());
        vantor::AvatarData avatar = makeAvatar();
        const vantor::AvatarData original = avatar;

        applyMorphPoses(poses.path(), output.path(), avatar, format);

        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(morphFolder())) {
            files.push_back(entry.path().filename().string());
        }
        std::sort(files.begin(), files.end());
        if (format == MESH_FORMAT_PLY) {
            EXPECT_EQ(files, (std::vector<std::string>{"a.ply", "b.ply", "model.jpg"}));
        } else {
            // The OBJ writer adds its material file next to each model.
            EXPECT_EQ(files, (std::vector<std::string>{"a.obj", "a.obj.mtl", "b.obj", "b.obj.mtl", "model.jpg"}));
        }

        const auto& smile = original.blendshapes.at("s").at("smile");
        const auto& blink = original.blendshapes.at("s").at("blink");
        std::vector<cv::Point3f> posed;
        for (size_t i = 0; i < original.vertices.size(); ++i) {
            posed.push_back(original.vertices[i] + 0.5f * smile[i] + 2.0f * blink[i]);
        }
        std::vector<cv::Point3f> vertices;
        std::vector<std::vector<size_t>> faces;
        std::vector<std::vector<cv::Point2d>> uv;
        cv::Mat texture;
        tesmo::loadModel((morphFolder() / ("a" + extension)).string(), &vertices, nullptr, &faces, &uv, &texture,
                         nullptr, nullptr);
        // Compared corner by corner: the OBJ reader may split vertices at UV seams.
        expectCornersNear(vertices, faces, posed, original.faces);
        ASSERT_EQ(uv.size(), original.uvMapping.size());
        EXPECT_NEAR(uv[0][1].x, original.uvMapping[0][1].x, 1e-6);
        EXPECT_NEAR(uv[0][1].y, original.uvMapping[0][1].y, 1e-6);
        EXPECT_EQ(texture.size(), original.texture.size());

        // Weights naming no blendshape leave the head as it is.
        vertices.clear();
        faces.clear();
        tesmo::loadModel((morphFolder() / ("b" + extension)).string(), &vertices, nullptr, &faces, nullptr, nullptr,
                         nullptr, nullptr);
        expectCornersNear(vertices, faces, original.vertices, original.faces);

        // The avatar itself is not posed.
        EXPECT_EQ(avatar.vertices, original.vertices);
    }
}

// The avatar of a glTF run is split at its UV seams: here vertices 1 and 2 are repeated
// (6 and 7) for the right-hand quad, which bends away from the left one. A posed glTF
// model shades the copies alike, with the normals of its unsplit posed surface.
TEST_F(MorphPoses, PosedGltfHeadSplitAtItsSeamsShadesTheCopiesAlike) {
    writePose("a.txt", "smile=0.5\nblink=2\n");
    vantor::AvatarData avatar = makeAvatar();
    avatar.vertices.push_back(avatar.vertices[1]);
    avatar.vertices.push_back(avatar.vertices[2]);
    avatar.faces[2] = {6, 4, 5};
    avatar.faces[3] = {6, 5, 7};
    for (auto& shape : avatar.blendshapes["s"]) {
        shape.second.push_back(shape.second[1]);
        shape.second.push_back(shape.second[2]);
    }
    avatar.vertexSources = {0, 1, 2, 3, 4, 5, 1, 2};
    applyMorphPoses(poses.path(), output.path(), avatar, MESH_FORMAT_GLTF);

    std::vector<cv::Point3f> posed;
    for (size_t i = 0; i < avatar.vertices.size(); ++i) {
        posed.push_back(avatar.vertices[i] + 0.5f * avatar.blendshapes["s"]["smile"][i] +
                        2.0f * avatar.blendshapes["s"]["blink"][i]);
    }
    const std::vector<cv::Point3f> expected = vantor::sharedSeamNormals(posed, avatar.faces, avatar.vertexSources);
    const std::vector<cv::Point3f> normals = io_test::writtenNormals((morphFolder() / "a.gltf").string());
    ASSERT_EQ(normals.size(), avatar.vertices.size());
    // note: the two quads meet at an angle: each side alone would give its copy another normal.
    for (size_t v : {1, 2}) EXPECT_EQ(normals[v], normals[v + 5]) << "the copies of vertex " << v;
    expectPointsNear(normals, expected);
}

// Set "t" shares "smile" with "s", so the model files name them "s/smile" and "t/smile".
TEST_F(MorphPoses, PosesNameShapesAsTheModelFilesDo) {
    vantor::AvatarData avatar = makeAvatar();
    std::vector<cv::Point3f> raise;
    for (size_t i = 0; i < avatar.vertices.size(); ++i) raise.emplace_back(0, 0, 0.03f * static_cast<float>(i + 1));
    avatar.blendshapes["t"] = {{"smile", raise}};
    const auto& s = avatar.blendshapes.at("s");
    writePose("both.txt", "smile=1\n");
    writePose("one.txt", "t/smile=1\n");
    writePose("typos.txt", "t/smile=1 t/smil=2 =3 blink=0.5 x/blink=4\n");
    writePose("none.txt", "s/Smile=1\n");

    const std::string log = captureStderr([&] { applyMorphPoses(poses.path(), output.path(), avatar, MESH_FORMAT_PLY); });

    struct Case {
        std::string pose;
        std::vector<std::pair<const std::vector<cv::Point3f>*, float>> moves;
    };
    const std::vector<Case> cases = {
        {"both", {{&s.at("smile"), 1.0f}, {&raise, 1.0f}}},
        {"one", {{&raise, 1.0f}}},
        {"typos", {{&raise, 1.0f}, {&s.at("blink"), 0.5f}}},
        {"none", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pose);
        std::vector<cv::Point3f> posed = avatar.vertices;
        for (const auto& move : c.moves) {
            for (size_t v = 0; v < posed.size(); ++v) posed[v] += move.second * (*move.first)[v];
        }
        std::vector<cv::Point3f> vertices;
        std::vector<std::vector<size_t>> faces;
        tesmo::loadModel((morphFolder() / (c.pose + ".ply")).string(), &vertices, nullptr, &faces, nullptr, nullptr,
                         nullptr, nullptr);
        expectCornersNear(vertices, faces, posed, avatar.faces);
    }
    // One line per pose file with names of no shape, shown without -log, naming the file;
    // the entry without a name is refused when the file is read.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
    const std::string folder = poses.path();
    EXPECT_TRUE(hasLogLine(log, 'E', "Morph pose file " + (fs::path(folder) / "typos.txt").string() +
                                         ": line 1: \"=3\" has no blendshape name; it is skipped"))
        << log;
    EXPECT_TRUE(hasLogLine(log, 'W', "Morph pose file " + (fs::path(folder) / "typos.txt").string() +
                                         ": no blendshape of the model is named \"t/smil\" or \"x/blink\"; they "
                                         "move nothing"))
        << log;
    EXPECT_TRUE(hasLogLine(log, 'W', "Morph pose file " + (fs::path(folder) / "none.txt").string() +
                                         ": no blendshape of the model is named \"s/Smile\"; it moves nothing"))
        << log;
}

TEST_F(MorphPoses, NoPosesGiveAnEmptyFolderAndNoBlendshapesWriteNothing) {
    writePose("notes.md", "smile=1\n");
    vantor::AvatarData avatar = makeAvatar();
    applyMorphPoses(poses.path(), output.path(), avatar, MESH_FORMAT_PLY);
    ASSERT_TRUE(fs::is_directory(morphFolder()));
    EXPECT_TRUE(fs::is_empty(morphFolder()));

    fs::remove_all(morphFolder());
    writePose("a.txt", "smile=1\n");
    vantor::AvatarData bare = makeAvatar(false);
    const std::string log = captureStderr([&] { applyMorphPoses(poses.path(), output.path(), bare, MESH_FORMAT_PLY); });
    EXPECT_TRUE(hasLogLine(log, 'E', "Unable to apply morph poses: blendshapes doesn't exist")) << log;
    EXPECT_FALSE(fs::exists(morphFolder()));
}

TEST_F(MorphPoses, PoseNamesStayPlainFilesInTheTargetFolder) {
    // A hidden ".txt" would name a pose with an empty name: it is not a pose file.
    writePose(".txt", "smile=1\n");
    writePose("-x y;z.txt", "smile=1\n");
    vantor::AvatarData avatar = makeAvatar();
    applyMorphPoses(poses.path(), output.path(), avatar, MESH_FORMAT_PLY);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(morphFolder())) {
        files.push_back(entry.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"-x y;z.ply", "model.jpg"}));
}

// A pose file that is not a regular file is skipped with a WARNING line that gives the
// reason, and never opened: a FIFO would block the opening until a writer comes, a device
// could be read without end. The poses are applied in a child that an alarm ends, so
// that a blocking open fails the test instead of hanging it.
TEST_F(MorphPoses, PoseFilesThatAreNoRegularFileAreSkippedWithTheReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    writePose("a.txt", "smile=1\n");
    const fs::path fifo = fs::path(poses.path()) / "fifo.txt";
    const fs::path device = fs::path(poses.path()) / "null.txt";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/null", device);
    const auto child = [&] {
        alarm(60);
        vantor::AvatarData avatar = makeAvatar();
        const std::string log =
            captureStderr([&] { applyMorphPoses(poses.path(), output.path(), avatar, MESH_FORMAT_PLY); });
        const bool asExpected =
            hasLogLine(log, 'W', "Morph pose file " + fifo.string() + " skipped (not a regular file: a FIFO)") &&
            hasLogLine(log, 'W',
                       "Morph pose file " + device.string() + " skipped (not a regular file: a character device)") &&
            fs::is_regular_file(morphFolder() / "a.ply") && !fs::exists(morphFolder() / "fifo.ply") &&
            !fs::exists(morphFolder() / "null.ply");
        if (!asExpected) std::fprintf(stderr, "%s\n", log.c_str());
        _exit(asExpected ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(MorphPoses, BlendshapeOfTheWrongLengthFailsAfterEarlierPoses) {
    writePose("a.txt", "blink=1\n");
    writePose("b.txt", "smile=1\n");
    vantor::AvatarData avatar = makeAvatar();
    avatar.blendshapes["s"]["smile"].pop_back();
    EXPECT_ANY_THROW(applyMorphPoses(poses.path(), output.path(), avatar, MESH_FORMAT_PLY));
    EXPECT_TRUE(fs::is_regular_file(morphFolder() / "a.ply"));
    EXPECT_FALSE(fs::exists(morphFolder() / "b.ply"));
}

}  // namespace
