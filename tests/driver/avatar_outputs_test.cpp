// The run's outputs: files per format and output mode, "model.json", "blendshapes.json",
// the generated haircut, the body textures, levels of detail and the skeleton, driven
// through writeOutputs with a run state filled by the test.
#include "driver/avatar_outputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/filenames.h"
#include "driver/head_pipeline_run.h"
#include "driver/head_pipeline_stages.h"
#include "external_reader.h"
#include "fbx/fbx_export.h"
#include "head_shape.h"
#include "io/corner_split.h"
#include "io_test_util.h"
#include "kit_tree.h"
#include "kit_writer.h"
#include "mesh/mesh.h"
#include "networks.h"
#include "pipeline/avatar_data.h"
#include "pipeline/head_pipeline_parameters.h"
#include "pipeline/internal_parameters.h"
#include "resources/resource_manager.h"
#include "resources/resource_policy.h"
#include "test_support.h"

namespace fs = std::filesystem;
using vantor_test::captureStderr;
using vantor_test::failsWithCheck;
using vantor_test::hasLogLine;
using vantor_test::TempDir;

namespace {

// Every output mesh format the tests loop over; each name is both the value parsed by
// stringToMeshFormat and the file extension, as in "model." + name.
const std::vector<std::string> kAllFormats = {"ply", "obj", "fbx", "gltf", "glb"};

// Open and parse failures are EXPECTs, not ASSERTs, so the test goes on and the caller gets
// whatever the parser left in root; the message names the path and the parser's errors.
Json::Value readJson(const std::string& path) {
    Json::Value root;
    std::ifstream in(path);
    EXPECT_TRUE(in.is_open()) << path;
    Json::CharReaderBuilder builder;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << path << ": " << errors;
    return root;
}

// A set of member names, so that key comparisons ignore order and show missing and extra keys
// together in a failure.
std::set<std::string> keysOf(const Json::Value& object) {
    const std::vector<std::string> names = object.getMemberNames();
    return std::set<std::string>(names.begin(), names.end());
}

// The validator's report, "errors: N warnings: M" and the messages.
std::string validatorReport(const std::string& file) {
    // Runs the validator script under node, with the tools folder and the file as arguments; a
    // nonzero exit status fails the test, but the output is still returned for the caller's own
    // checks.
    int status = -1;
    const std::string output =
        vantor_test::runProgram({"node", VANTOR_GLTF_VALIDATOR_SCRIPT, VANTOR_NODE_TOOLS_DIR, file}, status);
    EXPECT_EQ(status, 0) << output;
    return output;
}

// Wrapped in do/while(false) so the macro acts as one statement. It skips the test when node is
// absent and fails it when the validator package is not installed. Because it holds an ASSERT, it
// can only be used in a function returning void, such as a test body.
#define REQUIRE_GLTF_VALIDATOR()                                                                           \
    do {                                                                                                   \
        VANTOR_SKIP_WITHOUT_PROGRAM("node", "the glTF validator checks the written files");                \
        ASSERT_TRUE(std::ifstream(VANTOR_NODE_TOOLS_DIR "/node_modules/gltf-validator/package.json").good()) \
            << "the glTF validator is missing: run scripts/install-gltf-validator.sh";                     \
    } while (false)

void expectValidGltf(const std::string& file) {
    const std::string report = validatorReport(file);
    // rfind with position 0 is a prefix test: the report must begin with "errors: 0 ", so warnings
    // are allowed but any error fails.
    EXPECT_EQ(report.rfind("errors: 0 ", 0), 0u) << file << "\n" << report;
}

// assimp opens the file and finds faces in it.
void expectAssimpOpens(const std::string& file) {
    // The file must import with exit status 0 and yield at least one face; the importer's output
    // is attached to both failures.
    const io_test::ImportCounts counts = io_test::assimpInfo(file);
    EXPECT_EQ(counts.status, 0) << file << "\n" << counts.output;
    EXPECT_GT(counts.faces, 0) << file << "\n" << counts.output;
}

// A 3 x 3 grid of vertices (8 triangles) with a 64 x 32 texture. The lower faces' UVs
// are moved by one pixel, so the middle row's three vertices have two UVs each (a seam).
vantor::Mesh gridHead() {
    // Vertex v sits at column v % 3 and row v / 3. Each cell gives faces {a, c, b} and {b, c, d},
    // so faces 0 to 3 come from the upper row of cells and faces 4 to 7 from the lower one.
    vantor::Mesh mesh{std::string()};
    for (int y = 0; y < 3; ++y) {
        // The height 0.01 * (x + y) is linear in the indices, so the grid is a tilted plane with
        // no fold.
        for (int x = 0; x < 3; ++x) mesh.vertices.emplace_back(0.1f * x, -0.1f * y, 0.01f * (x + y));
    }
    for (size_t y = 0; y < 2; ++y) {
        for (size_t x = 0; x < 2; ++x) {
            const size_t a = 3 * y + x, b = a + 1, c = a + 3, d = a + 4;
            mesh.faces.push_back({a, c, b});
            mesh.faces.push_back({b, c, d});
        }
    }
    // UVs are in texture pixels: u = 4 + 20 * column and v = 2 + 12 * row. For vertex 0 that is
    // (4, 2), which the outputs test expects normalised to (4/64, 2/32).
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        std::vector<cv::Point2d> corners;
        for (size_t v : mesh.faces[f]) {
            // The lower faces' v is shifted by 1. Vertex 4, for example, gets (24, 14) in the
            // upper faces and (24, 15) in the lower ones, so vertices 3, 4 and 5 each carry two
            // UVs.
            const double shift = f >= 4 ? 1.0 : 0.0;
            corners.emplace_back(4.0 + 20.0 * static_cast<double>(v % 3), 2.0 + 12.0 * static_cast<double>(v / 3) + shift);
        }
        mesh.parametrization.uvMapping.push_back(corners);
    }
    mesh.parametrization.texture = cv::Mat(32, 64, CV_8UC3, cv::Scalar(40, 90, 200));
    // The extra texture has the main texture's size and is stored under the lips mask name;
    // non-FBX outputs are expected to write it as "lips_mask.png".
    mesh.additionalTextures[filenames::avatarLipsMaskFilename] = cv::Mat(32, 64, CV_8UC1, cv::Scalar(255));
    return mesh;
}

// The grid with its lower row lifted: its two strips meet at an angle along the middle
// row, where the UV seam runs, so that each side alone would give that row other normals.
vantor::Mesh foldedGrid() {
    vantor::Mesh mesh = gridHead();
    // Only vertices 6 to 8, the bottom row, are lifted. The faces on either side of row 1 then lie
    // in different planes, so a normal computed from one side alone differs from the smooth one.
    for (size_t v = 6; v < 9; ++v) mesh.vertices[v].z += 0.08f;
    return mesh;
}

// Two sets; offsets grow with the vertex index so that copies can be traced.
vantor::BlendshapeSets gridBlendshapes(size_t vertexCount) {
    vantor::BlendshapeSets sets;
    std::vector<cv::Point3f> smile, aa;
    for (size_t i = 0; i < vertexCount; ++i) {
        // Each shape's offsets differ per vertex: smile.x is 0.001 * (i + 1), so even vertex 0
        // moves, and aa.z is 0.0005 * i. This lets a copied vertex be matched to its source by
        // value.
        smile.emplace_back(0.001f * static_cast<float>(i + 1), 0.f, 0.f);
        aa.emplace_back(0.f, 0.002f, 0.0005f * static_cast<float>(i));
    }
    sets["emotions"] = {{"smile", smile}};
    sets["visemes"] = {{"aa", aa}};
    return sets;
}

// One run state over the parameters, output folder and avatar of the fixture.
class OutputsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs before each test, so the FBX saver is registered before any writeOutputs call with
        // MESH_FORMAT_FBX; PLY is the default a test may override.
        vantor::registerFbxModelSaver();
        params.outputMeshFormat = MESH_FORMAT_PLY;
    }

    // The run; `subtype` is the resolved one, the requested one is params.subtype.
    std::unique_ptr<vantor::HeadPipelineRun> makeRun(HeadPipelineSubtype subtype, const std::string& folder,
                                                     vantor::AvatarData* avatarData) {
        // Every progress value the run reports is appended to progress. avatarData may be null,
        // and then nothing is moved into an avatar.
        auto run = std::make_unique<vantor::HeadPipelineRun>(params, folder, std::string(),
                                                             [this](float p) { progress.push_back(p); }, avatarData);
        run->subtype = subtype;
        // For BUST_STATIC this gives "templates/bust/static", the same string the model
        // information carries as "pipeline_subtype".
        run->templateFolder = std::string("templates/") + headPipelineSubtype2string(subtype);
        run->internal = std::make_unique<HeadPipelineInternalParameters>(subtype);
        // These two keys are all that model.json holds when no modelInfo switch is on.
        run->modelInfo["pipeline"] = "head_2.0";
        run->modelInfo["pipeline_subtype"] = headPipelineSubtype2string(subtype);
        run->head = gridHead();
        // One offset per head vertex, nine for the grid, as createBlendshapeSets would leave them.
        run->blendshapes = gridBlendshapes(run->head.vertices.size());
        return run;
    }

    HeadPipelineParameters params{std::string()};
    TempDir output;
    vantor::AvatarData avatar;
    std::vector<float> progress;
};

TEST_F(OutputsTest, EveryFormatWritesItsFilesAndFillsTheAvatar) {
    for (const std::string& name : kAllFormats) {
        SCOPED_TRACE(name);
        const MeshFormat format = stringToMeshFormat(name);
        params.outputMeshFormat = format;
        const std::string folder = output.file(name);
        // The run moves its data into the avatar, so the avatar is reset for each format so that
        // nothing is left over from the previous one.
        avatar = vantor::AvatarData();
        progress.clear();
        auto run = makeRun(BUST_STATIC, folder, &avatar);
        run->generatedHaircutRequested = true;
        run->generatedHaircutName = filenames::generatedHaircutName;
        run->generatedHaircut = foldedGrid();
        // The folder is created first; writing files needs it to exist in this mode.
        fs::create_directories(folder);
        vantor::writeOutputs(*run);

        const bool fbx = format == MESH_FORMAT_FBX;
        const bool gltf = format == MESH_FORMAT_GLTF || format == MESH_FORMAT_GLB;
        const std::string model = folder + "/model." + name;
        EXPECT_TRUE(fs::is_regular_file(model));
        // Exactly two progress reports, 0.95 then 1.0, whatever the format.
        EXPECT_EQ(progress, (std::vector<float>{0.95f, 1.0f}));
        // The FBX file carries the extra textures and blendshapes itself.
        EXPECT_EQ(fs::exists(folder + "/lips_mask.png"), !fbx);
        EXPECT_EQ(fs::exists(folder + "/blendshapes"), !fbx);
        EXPECT_EQ(fs::exists(folder + "/blendshapes.json"), !fbx);
        EXPECT_EQ(fs::exists(folder + "/model.jpg"), !fbx);  // FBX embeds its texture
        EXPECT_FALSE(fs::exists(folder + "/LOD"));  // bust/static makes no levels

        // The head moved into the avatar; glTF splits the seam's three vertices.
        const size_t vertexCount = gltf ? 12 : 9;
        ASSERT_EQ(avatar.vertices.size(), vertexCount);
        // Vertices and blendshapes are moved out of the run, not copied, so the run's containers
        // end up empty.
        EXPECT_TRUE(run->head.vertices.empty());
        EXPECT_EQ(avatar.texture.size(), cv::Size(64, 32));
        EXPECT_NEAR(avatar.uvMapping[0][0].x, 4.0 / 64, 1e-12);
        EXPECT_NEAR(avatar.uvMapping[0][0].y, 2.0 / 32, 1e-12);
        EXPECT_EQ(avatar.additionalTextures.count(filenames::avatarLipsMaskFilename), 1u);
        ASSERT_EQ(avatar.blendshapes.size(), 2u);
        EXPECT_TRUE(run->blendshapes.empty());
        for (const auto& set : avatar.blendshapes) {
            for (const auto& shape : set.second) EXPECT_EQ(shape.second.size(), vertexCount) << shape.first;
        }
        if (gltf) {
            // A split vertex keeps its offset on its copy: the copies are of vertices 3, 4, 5.
            const auto& smile = avatar.blendshapes["emotions"]["smile"];
            // The copies at indices 9, 10 and 11 come from vertices 3, 4 and 5, and each keeps its
            // source's offset.
            for (size_t copy = 0; copy < 3; ++copy) EXPECT_EQ(smile[9 + copy], smile[3 + copy]) << copy;
        }
        // The generated haircut is split as the head is, and its copies name their vertices.
        const std::vector<size_t> sources = {0, 1, 2, 3, 4, 5, 6, 7, 8, 3, 4, 5};
        EXPECT_EQ(avatar.vertexSources, gltf ? sources : std::vector<size_t>());
        ASSERT_EQ(avatar.haircutModels.count(filenames::generatedHaircutName), 1u);
        const vantor::MireloModel& haircut = avatar.haircutModels[filenames::generatedHaircutName];
        EXPECT_EQ(haircut.vertices.size(), vertexCount);
        EXPECT_EQ(haircut.vertexSources, gltf ? sources : std::vector<size_t>());
        if (gltf) {
            // Its file shades it as one surface: the copies of a seam vertex carry one normal,
            // that of the unsplit haircut.
            const vantor::Mesh unsplit = foldedGrid();
            // Normals of the unsplit folded haircut. Splitting must not change shading, so each
            // written normal must match its source's smooth normal across the fold.
            const std::vector<cv::Point3f> expected = vantor::smoothVertexNormals(unsplit.vertices, unsplit.faces);
            const std::vector<cv::Point3f> normals =
                io_test::writtenNormals(folder + "/haircuts/" + filenames::generatedHaircutFilename + "." + name);
            ASSERT_EQ(normals.size(), sources.size());
            for (size_t v = 0; v < normals.size(); ++v) {
                EXPECT_EQ(normals[v], normals[sources[v]]) << "the copy " << v << " of vertex " << sources[v];
                EXPECT_LT(cv::norm(normals[v] - expected[sources[v]]), 1e-6) << v;
            }
        }
        EXPECT_EQ(avatar.info["pipeline"].asString(), "head_2.0");

        if (!fbx) {
            const Json::Value index = readJson(folder + "/blendshapes.json");
            EXPECT_EQ(keysOf(index), (std::set<std::string>{"emotions", "visemes"}));
            EXPECT_EQ(index["emotions"].asString(), "blendshapes/emotions");
            EXPECT_EQ(index["visemes"].asString(), "blendshapes/visemes");
            // Each vertex takes 12 bytes, three floats, in a shape file: 144 bytes for glTF's 12
            // vertices and 108 for the other formats' 9.
            EXPECT_EQ(fs::file_size(folder + "/blendshapes/emotions/smile.bin"), 12 * vertexCount);
            EXPECT_EQ(fs::file_size(folder + "/blendshapes/visemes/aa.bin"), 12 * vertexCount);
        }
        // The written model.json and avatar.info must be the same JSON value.
        EXPECT_EQ(readJson(folder + "/model.json"), avatar.info);
    }
}

TEST_F(OutputsTest, EveryWrittenModelOpensInAssimpAndGltfPassesTheValidator) {
    // Both the model and the generated haircut of each format are opened in assimp; the glTF and
    // GLB files are also validated. No avatar is passed here, so files are the only output.
    VANTOR_SKIP_WITHOUT_PROGRAM("assimp", "an independent reader opens the written models");
    REQUIRE_GLTF_VALIDATOR();
    for (const std::string& name : kAllFormats) {
        SCOPED_TRACE(name);
        params.outputMeshFormat = stringToMeshFormat(name);
        const std::string folder = output.file(name);
        fs::create_directories(folder);
        auto run = makeRun(BUST_STATIC, folder, nullptr);
        run->generatedHaircutRequested = true;
        run->generatedHaircutName = filenames::generatedHaircutName;
        run->generatedHaircut = gridHead();
        vantor::writeOutputs(*run);
        for (const std::string& model : {folder + "/model." + name, folder + "/haircuts/generated." + name}) {
            expectAssimpOpens(model);
            if (name == "gltf" || name == "glb") expectValidGltf(model);
        }
    }
}

TEST_F(OutputsTest, OutputModesDecideBetweenFilesAndAvatarData) {
    struct Case {
        int mode;
        bool withAvatar;
        bool files;
        bool filled;
    };
    // Mode 0 writes files only, even when an avatar is given. Mode 1 writes files and fills the
    // avatar when there is one. Mode 2 fills the avatar only and writes nothing.
    const Case cases[] = {{0, true, true, false}, {1, true, true, true}, {1, false, true, false},
                          {2, true, false, true}, {2, false, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " avatar " << c.withAvatar);
        params.outputMode = c.mode;
        params.modelInfoHairColor = true;
        avatar = vantor::AvatarData();
        progress.clear();
        // note: mode 2 gets a folder that does not exist; it must not appear.
        const std::string folder = output.file("mode" + std::to_string(c.mode) + (c.withAvatar ? "a" : "n"));
        if (c.mode != 2) fs::create_directories(folder);
        auto run = makeRun(BUST_STATIC, folder, c.withAvatar ? &avatar : nullptr);
        run->hairColor = cv::Scalar(10, 20, 30, 0);
        run->generatedHaircutRequested = true;
        run->generatedHaircutName = filenames::generatedHaircutName;
        run->generatedHaircut = gridHead();
        // The caller's hook comes once, before anything is created in the folder, and
        // only when files are written.
        int hookCalls = 0;
        // The hook checks the folder at the moment it is called, which shows that nothing was
        // created before it.
        run->beforeFirstFile = [&] {
            ++hookCalls;
            EXPECT_TRUE(fs::is_empty(folder));
        };
        vantor::writeOutputs(*run);

        EXPECT_EQ(hookCalls, c.files ? 1 : 0);
        // In mode 2 the folder was never created, so this also shows that writeOutputs does not
        // create it.
        EXPECT_EQ(fs::exists(folder), c.files);
        if (c.files) {
            EXPECT_TRUE(fs::exists(folder + "/model.ply"));
            EXPECT_TRUE(fs::exists(folder + "/model.json"));
            EXPECT_TRUE(fs::exists(folder + "/haircuts/generated.ply"));
        }
        EXPECT_EQ(progress, (std::vector<float>{0.95f, 1.0f}));
        if (c.filled) {
            EXPECT_EQ(avatar.vertices.size(), 9u);
            EXPECT_EQ(avatar.blendshapes.size(), 2u);
            EXPECT_EQ(avatar.info["pipeline_subtype"].asString(), "bust/static");
            // The colour scalar is BGR, so red is its third component, 30.
            EXPECT_EQ(avatar.info["hair_color"]["red"].asInt(), 30);
            ASSERT_EQ(avatar.haircutModels.count(filenames::generatedHaircutName), 1u);
            EXPECT_EQ(avatar.haircutModels[filenames::generatedHaircutName].vertices.size(), 9u);
        } else if (c.withAvatar) {
            EXPECT_TRUE(avatar.vertices.empty());
            EXPECT_TRUE(avatar.blendshapes.empty());
            EXPECT_TRUE(avatar.info.isNull());
            EXPECT_TRUE(avatar.haircutModels.empty());
        }
    }
}

// A hook that throws (the command line's emptying of the folder failing) ends the run
// with its exception before any file is written.
TEST_F(OutputsTest, HookThatThrowsStopsTheFirstFile) {
    auto run = makeRun(BUST_STATIC, output.path(), nullptr);
    // The hook throws before anything is written; the same exception must reach the caller
    // unchanged, and the folder must stay empty.
    run->beforeFirstFile = [] { throw std::runtime_error("the folder cannot be emptied"); };
    try {
        vantor::writeOutputs(*run);
        ADD_FAILURE() << "the hook's exception was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the folder cannot be emptied");
    }
    EXPECT_TRUE(fs::is_empty(output.path()));
}

TEST_F(OutputsTest, GeneratedHaircutJoinsTheHaircutList) {
    params.outputMeshFormat = MESH_FORMAT_OBJ;
    auto run = makeRun(BUST_MOBILE, output.path(), &avatar);
    run->internal->createLod = false;
    // One transformed haircut was written before, one listed haircut was not.
    run->haircuts = {"short/bob", "long/waves"};
    run->producedHaircuts = {"haircuts/model_bob.obj"};
    run->generatedHaircutRequested = true;
    run->generatedHaircutName = filenames::generatedHaircutName;
    run->generatedHaircut = gridHead();
    vantor::writeOutputs(*run);

    EXPECT_TRUE(fs::is_regular_file(output.file("haircuts/generated.obj")));
    // With OBJ the haircut's texture is written beside it as a PNG.
    EXPECT_TRUE(fs::is_regular_file(output.file("haircuts/generated.png")));
    const Json::Value list = readJson(output.file("haircuts.json"));
    EXPECT_EQ(keysOf(list), (std::set<std::string>{"short/bob", "base/generated"}));
    EXPECT_EQ(list["short/bob"].asString(), "haircuts/model_bob.obj");
    EXPECT_EQ(list["base/generated"].asString(), "haircuts/generated.obj");
    // The haircut moved into the avatar with normalised UVs.
    const vantor::MireloModel& haircut = avatar.haircutModels[filenames::generatedHaircutName];
    EXPECT_EQ(haircut.vertices.size(), 9u);
    // 4/64 is vertex 0's u of 4 pixels divided by the 64-pixel texture width.
    EXPECT_NEAR(haircut.uvMapping[0][0].x, 4.0 / 64, 1e-12);
    EXPECT_TRUE(run->generatedHaircut.vertices.empty());
}

TEST_F(OutputsTest, ModelInformationFollowsItsSwitches) {
    // No switch: only the pipeline keys.
    {
        auto run = makeRun(BUST_STATIC, output.path(), &avatar);
        vantor::writeOutputs(*run);
        // With every switch off, model.json holds only the two keys makeRun set.
        EXPECT_EQ(keysOf(readJson(output.file("model.json"))),
                  (std::set<std::string>{"pipeline", "pipeline_subtype"}));
    }
    params.modelInfoHairColor = true;
    params.modelInfoPredictHaircut = true;
    params.modelInfoEyeIrisColor = true;
    params.modelInfoEyeScleraColor = true;
    params.modelInfoSkinColor = true;
    auto run = makeRun(BUST_STATIC, output.path(), &avatar);
    // BGR with out-of-range values: red 300 clamps to 255, green 20.6 rounds to 21 and blue 10.4
    // rounds to 10.
    run->hairColor = cv::Scalar(10.4, 20.6, 300, 0);
    run->predictedHaircutName = "medium";
    // The scores are written as "haircut_full_info"; "haircut_name" comes from
    // predictedHaircutName.
    run->haircutScores = {{"bald", 0.125f}, {"medium", 0.75f}, {"short", 0.125f}};
    run->irisColor = cv::Scalar(1, 2, 3, 0);
    run->scleraColor = cv::Scalar(250, 251, 252, 0);
    // Red 129 and green 128 pass unchanged, and blue -5 clamps to 0.
    run->skinColor = cv::Scalar(-5, 128, 129, 0);
    vantor::writeOutputs(*run);

    const Json::Value info = readJson(output.file("model.json"));
    EXPECT_EQ(keysOf(info), (std::set<std::string>{"pipeline", "pipeline_subtype", "hair_color", "haircut_name",
                                                    "haircut_full_info", "eye_iris_color", "eye_sclera_color",
                                                    "skin_color"}));
    auto expectColor = [&](const char* key, int red, int green, int blue) {
        EXPECT_EQ(info[key]["red"].asInt(), red) << key;
        EXPECT_EQ(info[key]["green"].asInt(), green) << key;
        EXPECT_EQ(info[key]["blue"].asInt(), blue) << key;
    };
    // BGR components; rounded and clamped.
    expectColor("hair_color", 255, 21, 10);
    expectColor("eye_iris_color", 3, 2, 1);
    expectColor("eye_sclera_color", 252, 251, 250);
    expectColor("skin_color", 129, 128, 0);
    EXPECT_EQ(info["haircut_name"].asString(), "medium");
    EXPECT_EQ(keysOf(info["haircut_full_info"]), (std::set<std::string>{"bald", "medium", "short"}));
    EXPECT_DOUBLE_EQ(info["haircut_full_info"]["medium"].asDouble(), 0.75);
    EXPECT_EQ(info, avatar.info);
}

TEST_F(OutputsTest, FacialLandmarksOnlyForTheHeadSubtypes) {
    params.modelInfoFacialLandmarks68 = true;
    // The requested subtype is a bust, so the landmarks switch only logs an error, and the key is
    // absent from both the file and the avatar.
    params.subtype = BUST_MOBILE;
    auto run = makeRun(BUST_MOBILE, output.path(), &avatar);
    run->internal->createLod = false;
    const std::string log = captureStderr([&] { vantor::writeOutputs(*run); });
    EXPECT_TRUE(hasLogLine(log, 'E', "Landmarks are unavailable for this pipeline.")) << log;
    EXPECT_FALSE(readJson(output.file("model.json")).isMember("facial_landmarks_68"));
    EXPECT_FALSE(avatar.info.isMember("facial_landmarks_68"));
}

TEST_F(OutputsTest, FailedWritesFailTheRun) {
    struct Case {
        const char* blocked;  // a folder stands where this file goes
        const char* logged;   // the ERROR line before the failed check, or null
        const char* check;    // the failed check
    };
    const Case cases[] = {
        {"model.json", "Cannot open the file for writing: ", "Could not open file for writing, file: "},
        {"blendshapes.json", "cannot open the file ", "Could not open file for writing, file: "},
        {"lips_mask.png", nullptr, "Could not open file for writing, file: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocked);
        const std::string folder = output.file(std::string("blocked_") + c.blocked);
        const std::string path = folder + "/" + c.blocked;
        // A directory created at the file's own path makes opening it for writing fail.
        fs::create_directories(path);
        progress.clear();
        auto run = makeRun(BUST_STATIC, folder, &avatar);
        bool threw = false;
        const std::string log = captureStderr([&] {
            try {
                vantor::writeOutputs(*run);
            } catch (const std::exception&) {
                threw = true;
            }
        });
        EXPECT_TRUE(threw);
        if (c.logged) {
            // The ERROR line names the full path of the file that could not be written.
            EXPECT_TRUE(hasLogLine(log, 'E', c.logged + path)) << log;
        }
        EXPECT_NE(log.find(c.check + path), std::string::npos) << log;
        // The final 1.0 progress report is never reached once a write fails.
        EXPECT_TRUE(std::find(progress.begin(), progress.end(), 1.0f) == progress.end());
        // model.ply exists in all three cases, so the model is written before model.json,
        // blendshapes.json and lips_mask.png. model.json is absent in all three, so it comes after
        // the other two.
        EXPECT_TRUE(fs::exists(folder + "/model.ply"));  // written before stays
        EXPECT_FALSE(fs::is_regular_file(folder + "/model.json"));
    }
}

TEST_F(OutputsTest, BodyTexturesAreTheQuadrantsOfAShrunkTexture) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        params.outputMode = mode;
        // The body textures are expected whatever the format, so FBX here stands for any format.
        params.outputMeshFormat = MESH_FORMAT_FBX;  // written with every format
        const std::string folder = output.file("tindra" + std::to_string(mode));
        // In mode 2 the folder is not created, and no texture file may appear.
        if (mode == 1) fs::create_directories(folder);
        auto run = makeRun(TINDRA_MALE, folder, &avatar);
        run->internal->createLod = false;
        // A 64 x 32 texture with one colour per quadrant, as a "texture_size" setting leaves it.
        cv::Mat& texture = run->head.parametrization.texture;
        // BGR colours, one per quadrant: top left, top right, bottom left, bottom right, in the
        // order of the four file names below.
        const cv::Scalar colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
        texture(cv::Rect(0, 0, 32, 16)).setTo(colours[0]);
        texture(cv::Rect(32, 0, 32, 16)).setTo(colours[1]);
        texture(cv::Rect(0, 16, 32, 16)).setTo(colours[2]);
        texture(cv::Rect(32, 16, 32, 16)).setTo(colours[3]);
        vantor::writeOutputs(*run);
        const char* names[4] = {"face_texture.jpg", "torso_texture.jpg", "legs_texture.jpg", "arms_texture.jpg"};
        for (int k = 0; k < 4; ++k) {
            const std::string path = folder + "/" + names[k];
            if (mode == 2) {
                EXPECT_FALSE(fs::exists(path));
                continue;
            }
            const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
            // A quadrant of the 64 x 32 texture is 32 x 16. The mean tolerance of 8 allows for
            // JPEG loss.
            ASSERT_EQ(image.size(), cv::Size(32, 16)) << names[k];
            const cv::Scalar mean = cv::mean(image);
            for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(mean[ch], colours[k][ch], 8) << names[k] << " " << ch;
        }
    }
}

TEST(BodyTextureCrops, FullTexturesKeepTheSquaresSmallerOnesGiveQuadrants) {
    struct Case {
        cv::Size texture;
        cv::Rect face, arms;
    };
    // 8192 wide gives 4096 squares even when the height is 9000. A 4096 square gives 2048 squares.
    // 8192 x 4096 gives 4096 x 2048 quadrants. 5 x 3 halves by rounding down to 2 x 1, so the arms
    // start at (2, 1).
    const Case cases[] = {
        {{8192, 8192}, {0, 0, 4096, 4096}, {4096, 4096, 4096, 4096}},
        {{8192, 9000}, {0, 0, 4096, 4096}, {4096, 4096, 4096, 4096}},
        {{4096, 4096}, {0, 0, 2048, 2048}, {2048, 2048, 2048, 2048}},
        {{8192, 4096}, {0, 0, 4096, 2048}, {4096, 2048, 4096, 2048}},
        {{5, 3}, {0, 0, 2, 1}, {2, 1, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.texture);
        const std::vector<vantor::BodyTextureCrop> crops = vantor::bodyTextureCrops(c.texture);
        ASSERT_EQ(crops.size(), 4u);
        EXPECT_EQ(crops[0].filename, "face_texture.jpg");
        EXPECT_EQ(crops[3].filename, "arms_texture.jpg");
        EXPECT_EQ(crops[0].rect, c.face);
        EXPECT_EQ(crops[3].rect, c.arms);
        // Each crop lies inside the texture: intersecting with the texture's rectangle leaves it
        // unchanged.
        for (const auto& crop : crops) EXPECT_EQ(crop.rect & cv::Rect(cv::Point(), c.texture), crop.rect);
    }
    // A width of 1 halves to 0, and an empty size has no quadrants; both fail a check whose
    // message contains "too small".
    EXPECT_TRUE(failsWithCheck([] { vantor::bodyTextureCrops(cv::Size(1, 64)); }, "too small"));
    EXPECT_TRUE(failsWithCheck([] { vantor::bodyTextureCrops(cv::Size()); }, "too small"));
}

TEST(TemplateToHeadMap, FirstExactlyEqualVertexOrNone) {
    const float nan = std::nanf("");
    const std::vector<cv::Point3f> head = {{1, 2, 3}, {0, 0, 0}, {1, 2, 3}, {nan, 0, 0}, {4, 5, 6}};
    const std::vector<cv::Point3f> templ = {{1, 2, 3}, {4, 5, 6}, {-0.f, 0, -0.f}, {1, 2, 3.0001f}, {nan, 0, 0}};
    // templ[0] matches head[0], not the later head[2]. (-0, 0, -0) equals (0, 0, 0) because -0 ==
    // 0, giving 1. 3.0001 is not exactly 3, giving -1. NaN equals nothing, giving -1 even though
    // head[3] holds a NaN.
    EXPECT_EQ(vantor::mapTemplateToHeadVertices(templ, head), (std::vector<int>{0, 4, 1, -1, -1}));
    EXPECT_TRUE(vantor::mapTemplateToHeadVertices({}, head).empty());
    // An empty head leaves every template vertex unmatched, so the result has one -1 per template
    // vertex.
    EXPECT_EQ(vantor::mapTemplateToHeadVertices(templ, {}), std::vector<int>(5, -1));
}

// Face classifiers of the kit (constant answers) over a temporary resources folder.
class OutputsClassifierTest : public OutputsTest {
protected:
    void SetUp() override {
        OutputsTest::SetUp();
        // Writes the kit's full set of networks into the temporary resources folder. It is
        // installed as the global resource manager for this test, and TearDown clears it so later
        // tests do not use it.
        kit::KitContents contents;
        contents.full = true;
        kit::KitWriter writer(resources.path());
        kit::writeNetworks(writer, contents);
        vantor::ResourceManager::initializeResourceManager(&manager);
    }
    void TearDown() override { vantor::ResourceManager::initializeResourceManager(nullptr); }

    TempDir resources;
    // Declared after resources, so the folder exists when the manager is built from its path.
    vantor::ResourceManagerFilesystem manager{resources.path(), nullptr};
};

TEST_F(OutputsClassifierTest, ClassifiersWriteTheirAnswers) {
    params.modelInfoGender = true;
    params.modelInfoRace = true;
    params.modelInfoAge = true;
    auto run = makeRun(BUST_STATIC, output.path(), &avatar);
    // A plain 600 x 600 photo, with the landmarks shifted by 40 pixels so that they lie inside it.
    run->photo = cv::Mat(600, 600, CV_8UC3, cv::Scalar(90, 110, 150));
    run->landmarks = kit::yawedLandmarks(0.f);
    for (cv::Point2f& p : run->landmarks) p += cv::Point2f(40.f, 40.f);
    // classifyPerson must run before writeOutputs; the answers it stores in the run are what the
    // gender, age and race switches write.
    vantor::classifyPerson(*run);
    vantor::writeOutputs(*run);
    const Json::Value info = readJson(output.file("model.json"));
    // The classifiers answer constants: a two-way tie at 0.5, 0.8 for "not_child", and 1/3 over
    // three races.
    EXPECT_EQ(info["gender"].asString(), "female");  // a tie goes to the first class
    EXPECT_NEAR(info["gender_confidence"].asDouble(), 0.5, 1e-5);
    EXPECT_EQ(info["age"].asString(), "not_child");
    EXPECT_NEAR(info["age_confidence"].asDouble(), 0.8, 1e-5);
    EXPECT_NEAR(info["race_confidence"].asDouble(), 1.0 / 3, 1e-5);
    EXPECT_EQ(info["races"].size(), 3u);
    EXPECT_EQ(info, avatar.info);
}

// The minimal resource kit's templates: levels of detail and the skeleton of
// "bust/mobile", landmarks of "head/mobile".
class OutputsKitTest : public OutputsTest {
protected:
    void SetUp() override {
        OutputsTest::SetUp();
        // An ASSERT in SetUp ends the test before the manager is installed when the kit is
        // missing.
        ASSERT_TRUE(fs::is_directory(kKit)) << "the resource kit fixture is missing: " << kKit;
        vantor::ResourceManager::initializeResourceManager(&manager);
    }
    void TearDown() override { vantor::ResourceManager::initializeResourceManager(nullptr); }

    // The subtype's full template as the finished head, textured, and as the template
    // vertices aligned with it.
    void useTemplateHead(vantor::HeadPipelineRun& run, const std::string& subtype) {
        // The head and its texture are loaded from the subtype's template, and the extra textures
        // are dropped.
        run.head = vantor::Mesh(kKit + "/templates/" + subtype + "/template_full.ply", false, false, true);
        ASSERT_FALSE(run.head.parametrization.texture.empty());
        run.head.additionalTextures.clear();
        // Template vertices equal to the head's, so every template vertex maps to its own head
        // vertex.
        run.fittedTemplateVertices = run.head.vertices;
        run.blendshapes.clear();
        // One shape, "lift", that moves every vertex 0.001 along y; the glTF and FBX checks below
        // look for it.
        std::vector<cv::Point3f> lift(run.head.vertices.size(), cv::Point3f(0.f, 0.001f, 0.f));
        run.blendshapes["emotions"]["lift"] = lift;
        run.reconstructionPoint3d = run.head.vertices[2309];
    }

    const std::string kKit = VANTOR_KIT_DIR "/plain";
    vantor::ResourceManagerFilesystem manager{kKit, new vantor::ResourcePolicyPlain};
};

TEST_F(OutputsKitTest, LevelsOfDetailAndSkeletonOfTheBust) {
    VANTOR_SKIP_WITHOUT_PROGRAM("assimp", "an independent reader opens the written models");
    REQUIRE_GLTF_VALIDATOR();
    // The skinned head is written beside the model of any format (not with OBJ here,
    // which shows that it needs addSkeleton).
    for (const std::string name : {"ply", "fbx", "gltf", "obj"}) {
        SCOPED_TRACE(name);
        params.outputMeshFormat = stringToMeshFormat(name);
        // Only OBJ runs without addSkeleton, which shows the skinned head depends on that switch
        // and not on the format.
        const bool skeleton = name != std::string("obj");
        params.addSkeleton = skeleton;
        const std::string folder = output.file(name);
        fs::create_directories(folder);
        auto run = makeRun(BUST_MOBILE, folder, &avatar);
        useTemplateHead(*run, "bust/mobile");
        const size_t faceCount = run->head.faces.size();
        const std::string log = captureStderr([&] {
            vantor_test::VerboseLog verbose;
            vantor::writeOutputs(*run);
        });
        EXPECT_TRUE(hasLogLine(log, 'I', "Creation LOD...")) << log;
        EXPECT_EQ(hasLogLine(log, 'I', "Adding Skeleton..."), skeleton) << log;

        // Level 0 keeps every face of the head (its template part from the level
        // template); the last is the smallest. An FBX level carries the texture and
        // the blendshape itself, level 0 included.
        std::vector<long> faces;
        // Eight levels, LOD0 to LOD7, each opened with assimp and its face count recorded.
        for (int level = 0; level < 8; ++level) {
            SCOPED_TRACE(level);
            const std::string path = folder + "/LOD/LOD" + std::to_string(level) + "." + name;
            ASSERT_TRUE(fs::is_regular_file(path)) << path;
            const io_test::ImportCounts counts = io_test::assimpInfo(path);
            EXPECT_EQ(counts.status, 0) << counts.output;
            faces.push_back(counts.faces);
            // Only FBX levels are expected to embed the texture and carry the blendshape.
            if (name != "fbx") continue;
            EXPECT_EQ(counts.embeddedTextures, 1) << counts.output;
            EXPECT_EQ(io_test::assimpMorphTargets(path, output.path()), 1);
        }
        // Level 0 keeps every face of the head, and the last level has fewer.
        EXPECT_EQ(faces[0], static_cast<long>(faceCount));
        EXPECT_LT(faces[7], faces[0]);
        // The shared level texture is written only when the format does not embed it.
        EXPECT_EQ(fs::exists(folder + "/LOD/model.jpg"), name != "fbx");

        expectAssimpOpens(folder + "/model." + name);
        if (name == "gltf") {
            // The model keeps its own file and buffer: its morph target, no skin.
            const Json::Value model = readJson(folder + "/model.gltf");
            // The plain model has no skin; the skeleton goes only to model_skinned.gltf.
            EXPECT_FALSE(model.isMember("skins"));
            EXPECT_EQ(model["meshes"][0]["extras"]["targetNames"][0].asString(), "lift");
            EXPECT_EQ(model["buffers"][0]["uri"].asString(), "model.bin");
            expectValidGltf(folder + "/model.gltf");
        }
        if (!skeleton) {
            EXPECT_FALSE(fs::exists(folder + "/model_skinned.gltf"));
            continue;
        }
        // The rigged head: eight nodes, five joints, one skin. Its texture is the
        // model's "model.jpg", inside its buffer where no such file is written (FBX).
        ASSERT_TRUE(fs::is_regular_file(folder + "/model_skinned.gltf"));
        ASSERT_TRUE(fs::is_regular_file(folder + "/model_skinned.bin"));
        const Json::Value gltf = readJson(folder + "/model_skinned.gltf");
        EXPECT_EQ(gltf["nodes"].size(), 8u);
        EXPECT_EQ(gltf["skins"][0]["joints"].size(), 5u);
        EXPECT_EQ(gltf["buffers"][0]["uri"].asString(), "model_skinned.bin");
        ASSERT_EQ(gltf["images"].size(), 1u);
        // With FBX no model.jpg is written, so the skinned file must carry the image in its buffer
        // through a bufferView.
        if (name == "fbx") {
            EXPECT_FALSE(fs::exists(folder + "/model.jpg"));
            EXPECT_TRUE(gltf["images"][0].isMember("bufferView")) << gltf["images"];
        } else {
            EXPECT_EQ(gltf["images"][0]["uri"].asString(), "model.jpg");
        }
        expectValidGltf(folder + "/model_skinned.gltf");

        // "eyeLeft" sits in the subject's own left eye, over the template's landmarks
        // 42-47 (x > 0); a joint's translation is relative to its parent.
        const Json::Value& nodes = gltf["nodes"];
        // Each node's parent is found from the children lists; the root keeps -1, which ends the
        // walk below.
        std::vector<int> parents(nodes.size(), -1);
        int eyeLeft = -1;
        for (Json::ArrayIndex n = 0; n < nodes.size(); ++n) {
            for (const Json::Value& child : nodes[n]["children"]) parents.at(child.asUInt()) = static_cast<int>(n);
            if (nodes[n]["name"].asString() == "eyeLeft") eyeLeft = static_cast<int>(n);
        }
        ASSERT_GE(eyeLeft, 0);
        double jointX = 0;
        // Joint translations are relative to the parent, so summing x from eyeLeft up to the root
        // gives its x in the model's frame.
        for (int n = eyeLeft; n >= 0; n = parents[static_cast<size_t>(n)]) {
            jointX += nodes[static_cast<Json::ArrayIndex>(n)]["translation"][0].asDouble();
        }
        const std::array<cv::Point3d, 68> landmarks = kit::landmarkTargets();
        double leftEyeX = 0;
        // The mean x of landmarks 42 to 47 in the template frame. Above 0.02 it lies clearly on
        // the positive side, and the joint must be within 0.005 of it.
        for (int k = 42; k < 48; ++k) leftEyeX += kit::toTemplateFrame(landmarks[k]).x / 6;
        EXPECT_GT(leftEyeX, 0.02);
        EXPECT_NEAR(jointX, leftEyeX, 0.005);
    }
}

TEST_F(OutputsKitTest, NoLevelsOrSkeletonWithoutFiles) {
    // Mode 2 with addSkeleton: neither levels nor the skeleton are made, no folder appears, and
    // the avatar still gets every head vertex.
    params.outputMode = 2;
    params.addSkeleton = true;
    const std::string folder = output.file("none");
    auto run = makeRun(BUST_MOBILE, folder, &avatar);
    useTemplateHead(*run, "bust/mobile");
    const size_t vertexCount = run->head.vertices.size();
    vantor::writeOutputs(*run);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(avatar.vertices.size(), vertexCount);
}

TEST_F(OutputsKitTest, FacialLandmarksOfTheHeadTemplate) {
    params.modelInfoFacialLandmarks68 = true;
    params.subtype = HEAD_MOBILE;
    auto run = makeRun(HEAD_MOBILE, output.path(), &avatar);
    useTemplateHead(*run, "head/mobile");
    vantor::writeOutputs(*run);
    const Json::Value landmarks = readJson(output.file("model.json"))["facial_landmarks_68"];
    // 204 values are 68 landmarks with three coordinates each, and every one must be finite.
    ASSERT_EQ(landmarks.size(), 204u);
    for (const Json::Value& value : landmarks) EXPECT_TRUE(std::isfinite(value.asDouble()));
    EXPECT_EQ(avatar.info["facial_landmarks_68"], landmarks);
}

}  // namespace
