// The program run on the sample portrait with the synthetic kit, once per subtype of
// the kit, and its avatar judged as a user would: exit code, progress, files, mesh
// sanity, geometry, texture, the face against the photo, levels of detail. Built twice:
// on the minimal kit (bust/static, bust/mobile, head/mobile) and, with
// VANTOR_E2E_FULL, on the full kit for every subtype with the optional features.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "../dnn/crafted_layers.h"
#include "avatar_checks.h"
#include "avatar_render.h"
#include "client_checks.h"
#include "core/pipeline_config.h"
#include "dnn/dnn_init.h"
#include "dnn/dnn_manager.h"
#include "driver/head_pipeline.h"
#include "external_reader.h"
#include "fbx/fbx_export.h"
#include "fbx/fbx_manager_scope.h"
#include "fbx/fbx_scene.h"
#include "head_network.h"
#include "io/model_io.h"
#include "io/ply.h"
#include "io_test_util.h"
#include "mesh/mesh.h"
#include "pipeline/head_pipeline_parameters.h"
#include "resources/resource_manager.h"
#include "resources/resource_policy.h"
#include "test_support.h"
#include "texture/lips_mask.h"
#include "texture/mesh_landmarks.h"

namespace {

namespace fs = std::filesystem;

enum Extras : unsigned {
    kNone = 0,
    kClosed = 1,          // no boundary at all (the bust's bottom is capped, or a watertight head)
    kLod = 2,             // LOD/LOD0..7 beside the model
    kBody = 4,            // body.jpg
    kUma = 8,             // body_texture.jpg, eyes_texture.jpg, bones.bin
    kTindra = 16,         // the four quadrant textures, eyes_texture.jpg and "coeffs"
    kMobileTopology = 32, // the head/mobile landmark table applies
    kLegacyTopology = 64, // the head/legacy landmark table applies
};

struct Subtype {
    const char* name;
    e2e::PipelineRoad road;
    unsigned extras;
};

const std::string kKitDir = VANTOR_KIT_DIR;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Json::Value readJson(const std::string& path) {
    Json::Value value;
    std::istringstream text(readFile(path));
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &value, &errors)) << path << ": " << errors;
    return value;
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

// A run that succeeds must not have failed a check on its way: a failed check in a
// skipped item is a fault of the kit or of the program, not a user's mistake.
void expectNoFailedCheck(int status, const std::string& log) {
    if (status == 0) {
        EXPECT_EQ(log.find("Check failed"), std::string::npos) << log;
    }
}

// The program on `photo` with `resources`, writing into `output`.
vantor_test::ProgramRun runAvatar(const std::string& photo, const std::string& output, const std::string& resources,
                                  std::vector<std::string> options) {
    std::vector<std::string> args{vantor_test::builtProgram("vantor-avatar"), photo, output, resources};
    args.insert(args.end(), options.begin(), options.end());
    vantor_test::ProgramRun run = vantor_test::runProgramSeparately(args);
    expectNoFailedCheck(run.status, run.out + run.err);
    return run;
}

// What assimp and Blender show on an FBX avatar: its colour texture "model.jpg" as the
// diffuse colour (skin, redder than blue, where the extra maps are grey, black or blue)
// and, when it has one, "normal_map.png" as the normal map. `folder` takes the images
// the clients read from the file.
void expectClientsShowTheAvatarTexture(const std::string& model, const std::string& folder, bool withNormalMap) {
    const auto check = [&](const io_test::ClientTextures& found) {
        ASSERT_EQ(found.status, 0) << found.output;
        ASSERT_TRUE(found.byRole.count("diffuse")) << found.output;
        const io_test::ClientTexture& diffuse = found.byRole.at("diffuse");
        EXPECT_EQ(diffuse.name, "model.jpg");
        const cv::Scalar colour = cv::mean(cv::imread(diffuse.file, cv::IMREAD_COLOR));
        EXPECT_GT(colour[2], colour[0] + 40) << diffuse.file << ": " << colour;
        EXPECT_EQ(found.byRole.count("normal"), withNormalMap ? 1u : 0u);
        if (!withNormalMap || !found.byRole.count("normal")) return;
        const io_test::ClientTexture& normal = found.byRole.at("normal");
        EXPECT_EQ(normal.name, "normal_map.png");
        const cv::Scalar direction = cv::mean(cv::imread(normal.file, cv::IMREAD_COLOR));
        EXPECT_GT(direction[0], direction[2] + 60) << normal.file << ": " << direction;
    };
    VANTOR_SKIP_WITHOUT_PROGRAM("assimp", "an independent reader shows the avatar's texture");
    fs::create_directories(folder + "/assimp");
    {
        SCOPED_TRACE("assimp on " + model);
        check(io_test::assimpTextures(model, folder + "/assimp"));
    }
    VANTOR_SKIP_WITHOUT_PROGRAM("blender", "a modelling program shows the avatar's texture");
    fs::create_directories(folder + "/blender");
    SCOPED_TRACE("Blender on " + model);
    check(io_test::blenderTextures("fbx", model, folder + "/blender"));
}

// The names of the blend-shape channels of an FBX file, as our own reader finds them.
std::vector<std::string> fbxChannelNames(const std::string& path) {
    FbxScene* scene = nullptr;
    const fbx_detail::ManagerPtr manager = fbx_detail::createManagerWithScene("", scene);
    ::testing::internal::CaptureStdout();
    const bool read = LoadScene(manager.get(), scene, path.c_str());
    const std::string report = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(read) << path << "\n" << report;
    std::vector<std::string> names;
    for (const FbxBlendShapeChannel* channel : scene->objectsOf<FbxBlendShapeChannel>()) names.push_back(channel->GetName());
    return names;
}

// The pipeline called in-process, as a host calls it (the only way to ask for glTF or
// GLB): `params` with the sample portrait into `output`. The run must succeed without
// a failed check.
void runPipelineApi(const HeadPipelineParameters& params, const std::string& output, std::vector<float>* progress) {
    const DnnInit dnnInit(false);
    const std::unique_ptr<vantor::DnnManager> manager(vantor::createDnnManager());
    vantor::InputImageData input;
    input.imageFilename = VANTOR_SAMPLE_PORTRAIT;
    int code = -1;
    const std::string log = vantor_test::captureStderr([&] {
        code = vantor::runHeadPipelineApp(*manager, input, params, output, "", [progress](float f) {
            if (progress != nullptr) progress->push_back(f);
        }, nullptr);
    });
    ASSERT_EQ(code, 0) << log;
    expectNoFailedCheck(code, log);
}

// The glTF and GLB files below `folder`, as paths relative to it, sorted.
std::vector<std::string> gltfFiles(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string extension = entry.path().extension().string();
        if (extension == ".glb" || extension == ".gltf") files.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The JSON document of a glTF or GLB file.
Json::Value gltfDocument(const std::string& path) {
    if (path.size() < 4 || path.compare(path.size() - 4, 4, ".glb") != 0) return readJson(path);
    Json::Value value;
    std::istringstream text(io_test::glbJsonChunk(readFile(path)));
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &value, &errors)) << path << ": " << errors;
    return value;
}

// The strings of a JSON array, sorted.
std::vector<std::string> sortedStrings(const Json::Value& array) {
    std::vector<std::string> strings;
    for (const Json::Value& item : array) strings.push_back(item.asString());
    std::sort(strings.begin(), strings.end());
    return strings;
}

// The morph-target names the blendshape sets of a run give its models: the shapes of
// every set in "blendshapes.json", a name found in several sets as "<set>/<name>".
std::vector<std::string> expectedTargetNames(const std::string& output) {
    std::map<std::string, std::vector<std::string>> setsOfShape;
    const Json::Value sets = readJson(output + "/blendshapes.json");
    for (const std::string& set : sets.getMemberNames()) {
        for (const auto& entry : fs::directory_iterator(output + "/" + sets[set].asString())) {
            if (entry.path().extension() == ".bin") setsOfShape[entry.path().stem().string()].push_back(set);
        }
    }
    std::vector<std::string> names;
    for (const auto& [shape, owners] : setsOfShape) {
        if (owners.size() == 1) names.push_back(shape);
        for (size_t i = 0; owners.size() > 1 && i < owners.size(); ++i) names.push_back(owners[i] + "/" + shape);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What Blender makes of each file (tests/io/blender_inspect.py, one run for all of
// them): its report by relative path.
std::map<std::string, Json::Value> blenderReports(const std::string& folder, const std::vector<std::string>& files) {
    std::vector<std::string> args{"blender", "-b", "--factory-startup", "--python-exit-code", "3", "--python",
                                  VANTOR_BLENDER_INSPECT_SCRIPT, "--"};
    for (const std::string& file : files) args.push_back(folder + "/" + file);
    int status = -1;
    const std::string output = vantor_test::runProgram(args, status);
    EXPECT_EQ(status, 0) << output;
    std::map<std::string, Json::Value> reports;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("inspect ", 0) != 0) continue;
        Json::Value report;
        std::istringstream text(line.substr(8));
        std::string errors;
        EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &report, &errors)) << line;
        reports[fs::relative(report["file"].asString(), folder).string()] = report;
    }
    return reports;
}

// Every glTF and GLB file of a run as clients see it: the glTF validator finds neither
// an error nor a warning, nor an unused object (a material, texture or image no mesh
// uses); a GLB holds every image in its buffer (no file is referred to) and the mesh
// has a material with a texture, as in the ".gltf" files, whose normal texture is the
// normal map (with tangents) in the files of `withNormalMap`; assimp opens it and
// finds a GLB's texture (and normal map) embedded; Blender imports one mesh whose material shows one
// image of `textureSize` (by file) as its base colour and, in the files of
// `withNormalMap`, one more as its normals. Point clouds ("cloud_" haircuts) have no
// texture. Blender's reports go to `blender` for the checks of the caller.
void checkGltfClients(const std::string& output, const std::vector<std::string>& files,
                      const std::map<std::string, cv::Size>& textureSize, std::map<std::string, Json::Value>& blender,
                      const std::set<std::string>& withNormalMap = {}) {
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const bool glb = fs::path(file).extension() == ".glb";
        const bool cloud = fs::path(file).filename().string().rfind("cloud_", 0) == 0;
        const Json::Value document = gltfDocument(output + "/" + file);
        if (!cloud) {
            EXPECT_GE(document["images"].size(), 1u);
            const Json::Value& primitive = document["meshes"][0]["primitives"][0];
            ASSERT_TRUE(primitive.isMember("material"));
            const Json::Value& material = document["materials"][primitive["material"].asInt()];
            const bool normal = withNormalMap.count(file) > 0;
            EXPECT_EQ(material.isMember("normalTexture"), normal) << material;
            EXPECT_EQ(primitive["attributes"].isMember("TANGENT"), normal) << primitive["attributes"];
            if (normal) {
                const int image = document["textures"][material["normalTexture"]["index"].asInt()]["source"].asInt();
                EXPECT_EQ(document["images"][image]["name"].asString(), "normal_map") << document["images"];
            }
        }
        for (const Json::Value& image : document["images"]) {
            if (glb) {
                EXPECT_FALSE(image.isMember("uri")) << image;
                EXPECT_TRUE(image.isMember("bufferView")) << image;
            }
        }
        int status = -1;
        const std::string report = vantor_test::runProgram(
            {"node", VANTOR_GLTF_VALIDATOR_SCRIPT, VANTOR_NODE_TOOLS_DIR, output + "/" + file}, status);
        EXPECT_EQ(status, 0) << report;
        EXPECT_EQ(report.rfind("errors: 0 warnings: 0", 0), 0u) << report;
        EXPECT_EQ(report.find("UNUSED_OBJECT"), std::string::npos) << report;

        const io_test::ImportCounts counts = io_test::assimpInfo(output + "/" + file);
        EXPECT_EQ(counts.status, 0) << counts.output;
        if (glb && !cloud) {
            EXPECT_EQ(counts.embeddedTextures, withNormalMap.count(file) ? 2 : 1) << counts.output;
        }
    }
    blender = blenderReports(output, files);
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const Json::Value& report = blender[file];
        ASSERT_EQ(report["meshes"].size(), 1u) << report;
        const Json::Value& images = report["meshes"][0]["images"];
        const auto size = textureSize.find(file);
        if (size == textureSize.end()) {
            EXPECT_EQ(images.size(), 0u) << report;
            continue;
        }
        const bool normal = withNormalMap.count(file) > 0;
        ASSERT_EQ(images.size(), normal ? 2u : 1u) << report;
        std::map<std::string, Json::Value> byRole;
        for (const Json::Value& image : images) byRole[image["role"].asString()] = image;
        ASSERT_EQ(byRole.count("Base Color"), 1u) << report;
        EXPECT_EQ(byRole["Base Color"]["size"][0].asInt(), size->second.width) << report;
        EXPECT_EQ(byRole["Base Color"]["size"][1].asInt(), size->second.height) << report;
        EXPECT_EQ(byRole.count("Normal"), normal ? 1u : 0u) << report;
    }
}

// The detectors of the program read the kit's plain tree while a test runs.
class KitResources : public ::testing::Environment {
public:
    void SetUp() override {
        manager_ = std::make_unique<vantor::ResourceManagerFilesystem>(kKitDir + "/plain", nullptr);
        vantor::ResourceManager::initializeResourceManager(manager_.get());
    }
    void TearDown() override {
        vantor::ResourceManager::initializeResourceManager(nullptr);
        manager_.reset();
    }

private:
    std::unique_ptr<vantor::ResourceManagerFilesystem> manager_;
};
::testing::Environment* const kKitEnvironment = ::testing::AddGlobalTestEnvironment(new KitResources);

// The face of the frontal rendering against the face of the photo: the program's face
// finder and landmarks on both, the rendering mapped onto the photo by the similarity
// that best carries its landmarks onto the photo's, refined to the best grey match near
// it, then the grey correlation inside the photo's face outline, and the colour around
// skin points (cheeks, nose ridge).
struct FaceComparison {
    double correlation = 0;
    double colourDistance = 0;
};

::testing::AssertionResult compareFaces(const cv::Mat& photo, const cv::Mat& rendering, const cv::Mat& coverage,
                                        FaceComparison& result) {
    vantor::LipsLandmarkDetectors detectors = vantor::defaultLipsLandmarkDetectors();
    cv::Rect photoBox, renderBox;
    if (!detectors.detectFace(photo, photoBox)) return ::testing::AssertionFailure() << "no face on the photo";
    if (!detectors.detectFace(rendering, renderBox)) return ::testing::AssertionFailure() << "no face on the rendering";
    std::vector<cv::Point2f> photoMarks, renderMarks;
    detectors.findLandmarks(photo, photoBox, photoMarks);
    detectors.findLandmarks(rendering, renderBox, renderMarks);
    if (photoMarks.size() != 68 || renderMarks.size() != 68) return ::testing::AssertionFailure() << "no 68 landmarks";

    const cv::Mat fromLandmarks = cv::estimateAffinePartial2D(renderMarks, photoMarks);
    if (fromLandmarks.empty()) return ::testing::AssertionFailure() << "no similarity between the landmark sets";

    // The face window: the outline of the jaw and brows shrunk by a tenth toward the
    // landmarks' centre, which keeps the texture seams along the jaw out.
    cv::Point2f centre(0, 0);
    for (const cv::Point2f& p : photoMarks) centre += p * (1.0f / 68);
    std::vector<cv::Point> outline;
    for (int k = 0; k < 27; ++k) {
        const cv::Point2f p = centre + (photoMarks[k] - centre) * 0.9f;
        outline.push_back(cv::Point(cvRound(p.x), cvRound(p.y)));
    }
    std::vector<cv::Point> hull;
    cv::convexHull(outline, hull);
    cv::Mat mask(photo.size(), CV_8UC1, cv::Scalar(0));
    cv::fillConvexPoly(mask, hull, cv::Scalar(255));

    // The kit's face finder places the face from the skin around it: on a rendering whose
    // skin runs on down the neck (no collar under the chin, as on the photo) it lands
    // low and large. Its similarity is only the start: the registration searches two
    // fifths of the eye-corner distance each way and a fifth in scale around it for the
    // best match of the grey faces (the template's own painting stays near 0.4).
    cv::Mat photoGrey, renderGrey;
    cv::cvtColor(photo, photoGrey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(rendering, renderGrey, cv::COLOR_BGR2GRAY);
    // Both a little blurred: the rendering is resampled twice (texture, then warp) and
    // has lost the photo's finest grain.
    cv::GaussianBlur(photoGrey, photoGrey, cv::Size(0, 0), 1.5);
    cv::GaussianBlur(renderGrey, renderGrey, cv::Size(0, 0), 1.5);
    const double eyeCorners = cv::norm(photoMarks[36] - photoMarks[45]);
    const e2e::Registration registration =
        e2e::refineRegistration(photoGrey, renderGrey, coverage, mask, fromLandmarks, 0.4 * eyeCorners, 0.2);
    const cv::Mat& toPhoto = registration.transform;

    cv::Mat warped, warpedCoverage;
    cv::warpAffine(rendering, warped, toPhoto, photo.size(), cv::INTER_LINEAR);
    cv::warpAffine(coverage, warpedCoverage, toPhoto, photo.size(), cv::INTER_NEAREST);
    mask &= warpedCoverage;
    if (cv::countNonZero(mask) < 100) return ::testing::AssertionFailure() << "the faces hardly overlap";

    cv::Mat warpedGrey;
    cv::cvtColor(warped, warpedGrey, cv::COLOR_BGR2GRAY);
    cv::GaussianBlur(warpedGrey, warpedGrey, cv::Size(0, 0), 1.5);
    result.correlation = e2e::maskedCorrelation(photoGrey, warpedGrey, mask);

    // Cheek centres (between the jaw and the nose wings) and the nose ridge.
    const std::vector<cv::Point2f> skin{(photoMarks[2] + photoMarks[31]) * 0.5f,
                                        (photoMarks[14] + photoMarks[35]) * 0.5f, photoMarks[28], photoMarks[29]};
    const int radius = std::max(2, cvRound(cv::norm(photoMarks[36] - photoMarks[45]) * 0.05));
    result.colourDistance = e2e::colourDistance(e2e::meanColourAround(photo, skin, radius),
                                                e2e::meanColourAround(warped, skin, radius));
    return ::testing::AssertionSuccess();
}

// The most faces level `level` of bust/mobile may hold: the face target the program
// decimates to (for level 0 the model's own face count) plus the faces of the level
// template.
size_t levelFaceBound(int level, size_t modelFaces) {
    const size_t targets[8] = {modelFaces, 40000, 30000, 20000, 10000, 8000, 7000, 4000};
    const vantor::Mesh levelTemplate(kKitDir + "/plain/templates/bust/mobile/LOD/LOD" + std::to_string(level) + ".ply",
                                     false, false, false);
    return targets[level] + levelTemplate.faces.size();
}

// Each level of detail of bust/mobile meets the model's faces around its template:
// every border edge of the level (on positions, so that a level split at its UV seams
// counts as whole) is a border edge of the model. A template whose border skips
// vertices the faces around it use leaves three such edges per skipped vertex.
void expectLevelsWithoutCracks(const std::string& output, const std::string& extension) {
    std::vector<cv::Point3f> modelVertices;
    std::vector<std::vector<size_t>> modelFaces;
    tesmo::loadModel(output + "/model." + extension, &modelVertices, nullptr, &modelFaces, nullptr, nullptr, nullptr,
                     nullptr);
    ASSERT_FALSE(modelFaces.empty());
    for (int level = 0; level < 8; ++level) {
        const std::string path = output + "/LOD/LOD" + std::to_string(level) + "." + extension;
        SCOPED_TRACE(path);
        std::vector<cv::Point3f> vertices;
        std::vector<std::vector<size_t>> faces;
        tesmo::loadModel(path, &vertices, nullptr, &faces, nullptr, nullptr, nullptr, nullptr);
        ASSERT_FALSE(faces.empty());
        const std::vector<e2e::PositionEdge> cracks =
            e2e::bordersNotInReference(vertices, faces, modelVertices, modelFaces);
        EXPECT_TRUE(cracks.empty()) << cracks.size() << " border edges the model lacks, the first from "
                                    << cracks.front().a << " to " << cracks.front().b;
    }
}

// The levels of detail of bust/mobile: eight sound meshes with ever fewer faces, each
// within its bound, all on the model's own vertex array, with UVs inside their texture,
// and without cracks against the model.
void checkLevelsOfDetail(const std::string& output, const vantor::Mesh& model) {
    size_t previous = 0;
    for (int level = 0; level < 8; ++level) {
        const std::string path = output + "/LOD/LOD" + std::to_string(level) + ".ply";
        SCOPED_TRACE(path);
        ASSERT_TRUE(fs::is_regular_file(path));
        const vantor::Mesh lod(path, false, false, true);
        const e2e::MeshSanity sanity = e2e::checkMeshSanity(lod.vertices, lod.faces);
        EXPECT_TRUE(sanity.sound()) << sanity.describe();
        EXPECT_EQ(e2e::unsharedVertices(model.vertices, lod.vertices, 1e-6f), 0u)
            << lod.vertices.size() << " vertices against the model's " << model.vertices.size();
        if (level > 0) {
            EXPECT_LT(lod.faces.size(), previous);
        }
        previous = lod.faces.size();
        EXPECT_LE(lod.faces.size(), levelFaceBound(level, model.faces.size()));
        const cv::Mat& texture = lod.parametrization.texture;
        ASSERT_FALSE(texture.empty());
        size_t outside = 0;
        for (const auto& corners : lod.parametrization.uvMapping)
            for (const cv::Point2d& uv : corners)
                if (!(uv.x >= 0 && uv.y >= 0 && uv.x <= texture.cols && uv.y <= texture.rows)) ++outside;
        EXPECT_EQ(outside, 0u);
    }
    EXPECT_TRUE(fs::is_regular_file(output + "/LOD/model.jpg"));
    expectLevelsWithoutCracks(output, "ply");
}

// The eyes symmetric within 5 mm and the frontmost point of the face on the nose,
// on the template table's landmarks of the finished head.
void checkFaceGeometry(const vantor::Mesh& model, bool legacyTopology) {
    std::vector<cv::Point3f> landmarks;
    vantor::mesh2landmarks(model.vertices, model.faces, landmarks, legacyTopology);
    ASSERT_EQ(landmarks.size(), 68u);
    // Height and spacing within 5 mm; with depth, which a portrait turned a little
    // leaves uneven on the fitted head, within 1 cm.
    const cv::Point3f asymmetry = e2e::eyeAsymmetry(landmarks);
    EXPECT_LT(std::hypot(asymmetry.x, asymmetry.y), 0.005) << "eye centres apart by " << asymmetry << " m";
    EXPECT_LT(cv::norm(asymmetry), 0.01) << "eye centres apart by " << asymmetry << " m";
    EXPECT_TRUE(e2e::frontmostPointOnNose(landmarks, model.vertices));
}

// Every check of one finished run.
void judgeAvatar(const Subtype& subtype, const vantor_test::ProgramRun& run, const std::string& output) {
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Done. Overall time: "), std::string::npos) << run.out;

    const std::vector<double> progress = e2e::progressValues(run.out);
    const std::vector<double> expected = e2e::expectedProgress(subtype.road);
    ASSERT_EQ(progress.size(), expected.size()) << run.out;
    for (size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(progress[k], expected[k], 1e-6) << k;

    std::vector<std::string> files{"model.ply", "model.jpg", "model.json"};
    if (subtype.extras & kBody) files.push_back("body.jpg");
    if (subtype.extras & kUma) files.insert(files.end(), {"body_texture.jpg", "eyes_texture.jpg", "bones.bin"});
    if (subtype.extras & kTindra)
        files.insert(files.end(),
                     {"face_texture.jpg", "torso_texture.jpg", "legs_texture.jpg", "arms_texture.jpg", "eyes_texture.jpg"});
    for (const std::string& name : files) EXPECT_TRUE(fs::is_regular_file(output + "/" + name)) << name;

    const Json::Value info = readJson(output + "/model.json");
    EXPECT_EQ(info["pipeline"].asString(), "head_2.0");
    const std::string resolved = info["pipeline_subtype"].asString();
    if (std::string(subtype.name) == "tindra/auto") {
        EXPECT_TRUE(resolved == "tindra/male" || resolved == "tindra/female") << resolved;
    } else {
        EXPECT_EQ(resolved, subtype.name);
    }
    if (subtype.extras & kTindra) {
        EXPECT_TRUE(info.isMember("coeffs"));
    }

    const vantor::Mesh model(output + "/model.ply", false, false, true);
    const e2e::MeshSanity sanity = e2e::checkMeshSanity(model.vertices, model.faces);
    EXPECT_TRUE(sanity.sound()) << sanity.describe();
    if (subtype.extras & kClosed) {
        EXPECT_EQ(sanity.boundaryEdges, 0u) << sanity.describe();
    }
    if (subtype.road == e2e::PipelineRoad::FittingPath) {
        EXPECT_EQ(sanity.components, 3u) << "the head and two eyeballs; " << sanity.describe();
    }

    cv::Point3f low(1e9f, 1e9f, 1e9f), high(-1e9f, -1e9f, -1e9f);
    for (const cv::Point3f& v : model.vertices) {
        low = {std::min(low.x, v.x), std::min(low.y, v.y), std::min(low.z, v.z)};
        high = {std::max(high.x, v.x), std::max(high.y, v.y), std::max(high.z, v.z)};
    }
    // The kit's bust reaches from the top of the head (-0.165 m) to the shoulders
    // (0.25 m): 0.415 m by design.
    EXPECT_GT(high.y - low.y, 0.14f);
    EXPECT_LT(high.y - low.y, 0.45f);
    if (subtype.extras & kMobileTopology) checkFaceGeometry(model, false);
    if (subtype.extras & kLegacyTopology) checkFaceGeometry(model, true);

    const cv::Mat texture = cv::imread(output + "/model.jpg", cv::IMREAD_COLOR);
    ASSERT_FALSE(texture.empty());
    // The avatar's texture whole, eyes included: uma2's layout gives the eyeballs squares
    // of their own, which the program writes as eyes_texture.jpg, while the other layouts
    // keep them in model.jpg (without its eyeballs the head/mobile texture spreads no more
    // than uma2's model.jpg alone).
    cv::Mat pixels = texture.reshape(3, static_cast<int>(texture.total()));
    if (subtype.extras & kUma) {
        const cv::Mat eyes = cv::imread(output + "/eyes_texture.jpg", cv::IMREAD_COLOR);
        ASSERT_FALSE(eyes.empty());
        cv::vconcat(pixels, eyes.reshape(3, static_cast<int>(eyes.total())), pixels);
    }
    const cv::Scalar spread = e2e::channelSpread(pixels);
    for (int c = 0; c < 3; ++c) EXPECT_GT(spread[c], 10.0) << "channel " << c;
    // The face chart of the 2048 x 2048 layouts must hold the person, not the template's painting.
    const cv::Mat painted =
        cv::imread(kKitDir + "/plain/templates/" + subtype.name + "/texture.jpg", cv::IMREAD_COLOR);
    if (!painted.empty() && painted.size() == texture.size() && texture.size() == cv::Size(2048, 2048)) {
        const cv::Rect faceChart(40, 40, 960, 790);
        cv::Mat difference;
        cv::absdiff(texture(faceChart), painted(faceChart), difference);
        const cv::Scalar meanDifference = cv::mean(difference);
        EXPECT_GT(meanDifference[0] + meanDifference[1] + meanDifference[2], 15.0);
    }

    cv::Mat coverage;
    const cv::Mat rendering = avatar_render::renderFront(model, 1.0, cv::Scalar(0, 0, 0), &coverage, true);
    const cv::Mat photo = cv::imread(VANTOR_SAMPLE_PORTRAIT, cv::IMREAD_COLOR);
    FaceComparison faces;
    ASSERT_TRUE(compareFaces(photo, rendering, coverage, faces));
    EXPECT_GT(faces.correlation, 0.6);
    EXPECT_LE(faces.colourDistance, 20.0);

    if (subtype.extras & kLod) checkLevelsOfDetail(output, model);

    VANTOR_SKIP_WITHOUT_PROGRAM("assimp", "an independent reader opens the avatar");
    const io_test::ImportCounts counts = io_test::assimpInfo(output + "/model.ply");
    EXPECT_EQ(counts.status, 0) << counts.output;
    EXPECT_EQ(counts.faces, static_cast<long>(model.faces.size())) << counts.output;
}

class AvatarRun : public ::testing::TestWithParam<Subtype> {};

TEST_P(AvatarRun, MakesASoundAvatarFromTheSamplePortrait) {
    const Subtype subtype = GetParam();
    vantor_test::TempDir out;
    const std::string output = out.file("avatar");
    const std::string params = kKitDir + "/kit-params/" + subtype.name + ".json";
    ASSERT_TRUE(fs::exists(params)) << params;
    const vantor_test::ProgramRun run =
        runAvatar(VANTOR_SAMPLE_PORTRAIT, output, kKitDir + "/resources", {"-paramsFile", params});
    // The sample decodes without a warning about its own colour chunk (the first line a
    // newcomer's run would print).
    EXPECT_EQ((run.out + run.err).find("libpng warning"), std::string::npos) << run.err;
    judgeAvatar(subtype, run, output);
}

std::string testName(const ::testing::TestParamInfo<Subtype>& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

using R = e2e::PipelineRoad;
#ifdef VANTOR_E2E_FULL
INSTANTIATE_TEST_SUITE_P(
    FullKit, AvatarRun,
    ::testing::Values(Subtype{"bust/static", R::NoTemplate, kClosed}, Subtype{"bust/mobile", R::MergePath, kLod},
                      Subtype{"head/mobile", R::FittingPath, kMobileTopology},
                      Subtype{"head/legacy", R::FittingPath, kLegacyTopology},
                      Subtype{"offline_international/legacy_with_female_body", R::FittingPath, kBody},
                      Subtype{"offline_international/legacy_with_male_body", R::FittingPath, kBody},
                      Subtype{"uma2/male", R::FittingPath, kUma}, Subtype{"uma2/female", R::FittingPath, kUma},
                      Subtype{"corvale/corvale_unified", R::FittingPath, kNone},
                      Subtype{"tindra/male", R::FittingPath, kTindra},
                      Subtype{"tindra/female", R::FittingPath, kTindra},
                      Subtype{"tindra/auto", R::FittingPath, kTindra}, Subtype{"quelt/male", R::FittingPath, kNone},
                      Subtype{"quelt/female", R::FittingPath, kNone},
                      Subtype{"nemble/watertight", R::FittingPath, kClosed}),
    testName);
#else
INSTANTIATE_TEST_SUITE_P(MinimalKit, AvatarRun,
                         ::testing::Values(Subtype{"bust/static", R::NoTemplate, kClosed},
                                           Subtype{"bust/mobile", R::MergePath, kLod},
                                           Subtype{"head/mobile", R::FittingPath, kMobileTopology}),
                         testName);
#endif

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Where the packed kit at `resources` stores the resource `name`.
std::string storedPath(const std::string& resources, const std::string& name) {
    const vantor::ResourceManagerFilesystem manager(
        resources, new vantor::ResourcePolicyEncrypted(true, new vantor::ResourceEncryptor));
    return manager.getResourcePath(name);
}

// A copy of the packed kit without the named resources.
// `storedNames`, when not null, receives the file names the removed resources had.
std::string kitWithout(const vantor_test::TempDir& dir, const std::vector<std::string>& names,
                       std::vector<std::string>* storedNames = nullptr) {
    const fs::path copy = fs::path(dir.path()) / "resources";
    fs::create_directories(copy);
    for (const fs::directory_entry& entry : fs::directory_iterator(kKitDir + "/resources")) {
        fs::copy_file(entry.path(), copy / entry.path().filename());
    }
    vantor::ResourceManagerFilesystem manager(copy.string(), new vantor::ResourcePolicyEncrypted(
                                                                 true, new vantor::ResourceEncryptor));
    for (const std::string& name : names) {
        const std::string stored = manager.getResourcePath(name);
        EXPECT_TRUE(fs::remove(stored)) << name << " is not in the kit";
        if (storedNames) storedNames->push_back(fs::path(stored).filename().string());
    }
    return copy.string();
}

// The values of a float accessor of a ".gltf" file (its buffer beside it) or a GLB file
// (its buffer inside), `components` a element.
std::vector<float> gltfFloats(const std::string& path, const Json::Value& document, int accessorIndex,
                              const std::string& type, size_t components) {
    std::vector<float> values;
    const Json::Value& accessor = document["accessors"][accessorIndex];
    EXPECT_EQ(accessor["componentType"].asInt(), 5126) << accessor;
    EXPECT_EQ(accessor["type"].asString(), type) << accessor;
    const Json::Value& view = document["bufferViews"][accessor["bufferView"].asInt()];
    const Json::Value& buffer = document["buffers"][view["buffer"].asInt()];
    const std::string bin = buffer.isMember("uri")
                                ? readFile((fs::path(path).parent_path() / buffer["uri"].asString()).string())
                                : io_test::glbBinChunk(readFile(path));
    const size_t stride = view.isMember("byteStride") ? view["byteStride"].asUInt() : 4 * components;
    const size_t start = view["byteOffset"].asUInt() + accessor["byteOffset"].asUInt();
    const size_t count = accessor["count"].asUInt();
    if (count == 0) return values;
    EXPECT_LE(start + (count - 1) * stride + 4 * components, bin.size()) << path;
    if (start + (count - 1) * stride + 4 * components > bin.size()) return values;
    values.resize(count * components);
    for (size_t i = 0; i < count; ++i) std::memcpy(&values[i * components], bin.data() + start + i * stride, 4 * components);
    return values;
}

using Position = std::tuple<float, float, float>;

Position positionOf(const cv::Point3f& p) { return Position(p.x, p.y, p.z); }

// The normals of a glTF or GLB mesh (the skinned head, the model, a level of detail, a
// haircut): one a vertex, of unit length, facing the way its triangles face; with
// `modelVertices` (the unsplit mesh, as a PLY run of the same avatar writes it), the
// copies of a vertex that mesh has once (a seam vertex, repeated for its UVs) share one
// normal, so that no seam shows in the shading; there are more than `fewestSeams` such
// vertices. A position the unsplit mesh has more than once (the two sides of a card)
// tells no copies apart and is left out.
void expectSmoothNormals(const std::string& path, const std::vector<cv::Point3f>* modelVertices,
                         size_t fewestSeams = 100) {
    const Json::Value document = gltfDocument(path);
    const Json::Value& attributes = document["meshes"][0]["primitives"][0]["attributes"];
    // note: no fatal failure here, so that the caller goes on to the next format.
    EXPECT_TRUE(attributes.isMember("NORMAL")) << attributes;
    if (!attributes.isMember("NORMAL")) return;
    const std::vector<float> positions = gltfFloats(path, document, attributes["POSITION"].asInt(), "VEC3", 3);
    const std::vector<float> normals = gltfFloats(path, document, attributes["NORMAL"].asInt(), "VEC3", 3);
    EXPECT_EQ(normals.size(), positions.size());
    EXPECT_FALSE(positions.empty());
    if (normals.size() != positions.size() || positions.empty()) return;
    const size_t count = positions.size() / 3;
    const auto vec = [](const std::vector<float>& values, size_t i) {
        return cv::Point3d(values[3 * i], values[3 * i + 1], values[3 * i + 2]);
    };
    double worstLength = 0;
    for (size_t i = 0; i < count; ++i) worstLength = std::max(worstLength, std::abs(cv::norm(vec(normals, i)) - 1.0));
    EXPECT_LT(worstLength, 1e-5);

    std::vector<std::vector<size_t>> faces;
    tesmo::loadModel(path, nullptr, nullptr, &faces, nullptr, nullptr, nullptr, nullptr);
    size_t facingAway = 0;
    for (const auto& face : faces) {
        const cv::Point3d a = vec(positions, face[0]), b = vec(positions, face[1]), c = vec(positions, face[2]);
        const cv::Point3d mean = vec(normals, face[0]) + vec(normals, face[1]) + vec(normals, face[2]);
        if ((b - a).cross(c - a).dot(mean) <= 0) ++facingAway;
    }
    EXPECT_LT(facingAway, faces.size() / 1000) << "of " << faces.size() << " triangles";

    if (modelVertices == nullptr) return;
    std::map<Position, size_t> inModel;
    for (const cv::Point3f& p : *modelVertices) ++inModel[positionOf(p)];
    std::map<Position, std::vector<size_t>> copies;
    for (size_t i = 0; i < count; ++i) {
        copies[Position(positions[3 * i], positions[3 * i + 1], positions[3 * i + 2])].push_back(i);
    }
    size_t seamVertices = 0, unlike = 0;
    for (const auto& [position, vertices] : copies) {
        const auto model = inModel.find(position);
        EXPECT_NE(model, inModel.end()) << "a vertex the model does not have";
        if (model == inModel.end() || vertices.size() < 2 || model->second != 1) continue;
        ++seamVertices;
        for (size_t v : vertices) {
            if (cv::norm(vec(normals, v) - vec(normals, vertices[0])) > 1e-6) {
                ++unlike;
                break;
            }
        }
    }
    EXPECT_GT(seamVertices, fewestSeams);
    EXPECT_EQ(unlike, 0u) << "seam vertices whose copies have different normals, of " << seamVertices;
}

// The last non-empty line of `text`.
std::string lastLine(const std::string& text) {
    const size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos) return std::string();
    const size_t newline = text.rfind('\n', end);
    const size_t start = newline == std::string::npos ? 0 : newline + 1;
    return text.substr(start, end + 1 - start);
}

// What a folder holds: every entry below it with its bytes (a file's) and its
// modification time. note: not the folder's own time, which the program's check that
// files can be created in it (a hidden file made and removed) moves.
using FolderState = std::map<std::string, std::pair<std::string, fs::file_time_type>>;

FolderState folderState(const std::string& folder) {
    FolderState state;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        state[name] = {entry.is_regular_file() ? readBytes(entry.path().string()) : std::string(),
                       fs::last_write_time(entry.path())};
    }
    return state;
}

// The files of an earlier run in `folder`, made for the test.
void writeEarlierAvatar(const std::string& folder) {
    fs::create_directories(folder + "/haircuts");
    writeText(folder + "/model.ply", "an earlier avatar");
    writeText(folder + "/model.json", "{}");
    writeText(folder + "/haircuts/bob.ply", "an earlier haircut");
}

#ifndef VANTOR_E2E_FULL
// Where the head network's 512 x 512 texture lies in the bust's padded layout.
const cv::Rect kBustHeadTexture(96, 64, 512, 512);

// The hair cap of the kit's head network on its 512 x 512 texture: 255 where the mask
// the network gives is at least `level`.
cv::Mat kitHairCap(double level) {
    const kit::HeadNetworkDesign design = kit::headNetworkDesign();
    const cv::Mat preActivation = kit::interpolateTable(design.tables[kit::kFieldMask], 512);
    cv::Mat cap(preActivation.size(), CV_8UC1);
    for (int y = 0; y < cap.rows; ++y)
        for (int x = 0; x < cap.cols; ++x)
            cap.at<uchar>(y, x) = (std::tanh(preActivation.at<double>(y, x)) + 1) / 2 >= level ? 255 : 0;
    return cap;
}

// How the program ends when one resource is missing. Each run ends before its first
// file, so the avatar of an earlier run stays in the output folder, byte for byte and
// untouched.
TEST(MissingResources, FailingReadsEndTheRunWithTheirCodes) {
    struct Case {
        const char* resource;  // removed from the kit
        const char* last;      // the start of the last line's text
    };
    const Case cases[] = {
        {"deep_learning/net.bin", "Exception: resource 'deep_learning/net.bin' is missing"},
        {"face_analysis/facenet.bin", "Exception: Check failed: "},
        {"templates/head/mobile/texture.jpg", "Exception: Check failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resource);
        vantor_test::TempDir dir;
        std::vector<std::string> stored;
        const std::string resources = kitWithout(dir, {c.resource}, &stored);
        const std::string output = dir.file("avatar");
        writeEarlierAvatar(output);
        const FolderState before = folderState(output);
        const vantor_test::ProgramRun run = runAvatar(VANTOR_SAMPLE_PORTRAIT, output, resources,
                                                      {"-paramsFile", kKitDir + "/kit-params/head/mobile.json"});
        EXPECT_EQ(run.status, 253) << run.out << run.err;
        EXPECT_EQ(run.out.find("Done. Overall time: "), std::string::npos);
        // The run must stop on the removed file, and its last line must say so by the
        // resource's own name.
        const std::string last = lastLine(run.err);
        EXPECT_EQ(last.find(c.last), last.find(']') + 2) << run.err;
        EXPECT_NE(last.find(c.resource), std::string::npos) << run.err;
        EXPECT_TRUE(folderState(output) == before) << "the earlier avatar was touched";
    }
}

// A photo without a face (a flat grey one) ends the run with 26 and one ERROR line that
// names the photo as given and says how it was searched, no failed check, and leaves the
// avatar of an earlier run as it was. A photo with a face then replaces that avatar:
// the folder is emptied when the run writes its own files.
TEST(OutputFolder, AnEarlierAvatarStaysUntilARunWritesItsOwn) {
    vantor_test::TempDir dir;
    const std::string output = dir.file("avatar");
    writeEarlierAvatar(output);
    const FolderState before = folderState(output);
    const std::string photo = dir.file("grey.png");
    ASSERT_TRUE(cv::imwrite(photo, cv::Mat(512, 384, CV_8UC3, cv::Scalar(128, 128, 128))));
    const std::vector<std::string> options = {"-paramsFile", kKitDir + "/kit-params/bust/static.json"};

    const vantor_test::ProgramRun faceless = runAvatar(photo, output, kKitDir + "/resources", options);
    EXPECT_EQ(faceless.status, 26) << faceless.err;
    EXPECT_EQ(faceless.out.find("Done. Overall time: "), std::string::npos);
    EXPECT_TRUE(vantor_test::hasLogLine(
        faceless.err, 'E',
        "] Face stage failed on the photo " + photo +
            ": no usable face (no face was found; the photo was searched upright, turned a quarter turn each way "
            "and upside down, for faces from about 20 x 26 pixels, 5 % of its width and height, up to its whole "
            "size)"))
        << faceless.err;
    const std::string last = lastLine(faceless.err);
    EXPECT_EQ(last.substr(last.find(']') + 2), "Avatar generation failed with error: 26") << faceless.err;
    EXPECT_EQ(faceless.err.find("Check failed"), std::string::npos) << faceless.err;
    EXPECT_FALSE(vantor_test::hasLogLine(faceless.err, 'F', "")) << faceless.err;
    std::istringstream lines(faceless.err);
    int errorLines = 0;
    for (std::string line; std::getline(lines, line);) errorLines += line.rfind('E', 0) == 0 ? 1 : 0;
    EXPECT_EQ(errorLines, 2) << faceless.err;
    EXPECT_TRUE(folderState(output) == before) << "the earlier avatar was touched";

    const vantor_test::ProgramRun portrait = runAvatar(VANTOR_SAMPLE_PORTRAIT, output, kKitDir + "/resources", options);
    ASSERT_EQ(portrait.status, 0) << portrait.err;
    EXPECT_FALSE(fs::exists(output + "/haircuts/bob.ply"));
    EXPECT_NE(readBytes(output + "/model.ply"), "an earlier avatar");
    EXPECT_EQ(readJson(output + "/model.json")["pipeline_subtype"].asString(), "bust/static");
}

// -lod on head/mobile (chosen by the parameters file) with its level missing from the kit
// is refused at once, before the photo is read or the output folder touched: the avatar
// of an earlier run stays.
TEST(MissingResources, LevelOfDetailIsRefusedBeforeAnyWork) {
    vantor_test::TempDir dir;
    const std::string name = "templates/head/mobile/LOD/LOD3.ply";
    const std::string resources = kitWithout(dir, {name});
    const std::string output = dir.file("avatar");
    fs::create_directories(output);
    writeText(output + "/model.json", "an earlier avatar");
    const std::string params = kKitDir + "/kit-params/head/mobile.json";
    const vantor_test::ProgramRun run =
        runAvatar(VANTOR_SAMPLE_PORTRAIT, output, resources, {"-paramsFile", params, "-lod", "3"});
    EXPECT_EQ(run.status, 253) << run.err;
    const std::string last = lastLine(run.err);
    EXPECT_EQ(last.substr(last.find(']') + 2), "Exception: -lod 3: resource '" + name + "' is missing") << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(output), {}), std::vector<fs::path>{output + "/model.json"});
    EXPECT_EQ(readBytes(output + "/model.json"), "an earlier avatar");
}

// A damaged resource (a byte flipped in the middle, or the file cut short) ends the run
// with the code of any failed read, and the last line names the resource by its own
// name, never by its stored one. An image is stored without compression, so a flipped
// byte decrypts without complaint: the image's own structure tells.
TEST(DamagedResources, TheLastLineNamesTheResource) {
    const struct {
        const char* name;
        const char* subtype;
    } resources[] = {{"face_analysis/facenet.bin", "bust/static"}, {"templates/head/mobile/texture.jpg", "head/mobile"}};
    const std::vector<std::function<void(std::string&)>> damages = {
        [](std::string& bytes) { bytes[bytes.size() / 2] ^= 0x01; },
        [](std::string& bytes) { bytes.resize(bytes.size() - 3); },
    };
    for (const auto& r : resources) {
        for (size_t d = 0; d < damages.size(); ++d) {
            SCOPED_TRACE(std::string(r.name) + " damage " + std::to_string(d));
            vantor_test::TempDir dir;
            const std::string resources = kitWithout(dir, {});
            const std::string stored = storedPath(resources, r.name);
            std::string bytes = readBytes(stored);
            damages[d](bytes);
            writeText(stored, bytes);
            const vantor_test::ProgramRun run =
                runAvatar(VANTOR_SAMPLE_PORTRAIT, dir.file("avatar"), resources,
                          {"-paramsFile", kKitDir + "/kit-params/" + r.subtype + ".json"});
            EXPECT_EQ(run.status, 253) << run.err;
            const std::string last = lastLine(run.err);
            EXPECT_NE(last.find("] Exception: resource '" + std::string(r.name) +
                                "' is damaged or was packed with other keys ("),
                      std::string::npos)
                << run.err;
            EXPECT_EQ(last.find("res_"), std::string::npos) << last;
        }
    }
}

// The optional items of one run, missing or damaged alike: a requested lips mask whose
// template mask is gone, a level of detail whose template is gone. Each is left out
// with one ERROR line, shown without -log, that names it and the resource; the run
// goes on, and no level is written without its template.
TEST(DamagedResources, OptionalItemsAreLeftOutWhetherMissingOrDamaged) {
    const std::vector<std::string> names = {"templates/bust/mobile/lips_mask.png",
                                            "templates/bust/mobile/LOD/LOD3.ply"};
    for (const bool missing : {true, false}) {
        SCOPED_TRACE(missing ? "missing" : "damaged");
        vantor_test::TempDir dir;
        const std::string resources = kitWithout(dir, missing ? names : std::vector<std::string>{});
        if (!missing) {
            for (const std::string& name : names) {
                const std::string stored = storedPath(resources, name);
                std::string bytes = readBytes(stored);
                bytes[bytes.size() / 2] ^= 0x01;
                writeText(stored, bytes);
            }
        }
        const std::string params = dir.file("params.json");
        writeText(params, R"({"pipeline_subtype": "bust/mobile", "additional_textures": ["lips_mask"]})");
        const std::string output = dir.file("avatar");
        const vantor_test::ProgramRun run = runAvatar(VANTOR_SAMPLE_PORTRAIT, output, resources, {"-paramsFile", params});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const std::string cause = missing ? "' is missing)" : "' is damaged or was packed with other keys (";
        EXPECT_TRUE(vantor_test::hasLogLine(run.err, 'E', "The lips mask is left out (resource '" + names[0] + cause))
            << run.err;
        EXPECT_TRUE(vantor_test::hasLogLine(run.err, 'E', "Level of detail 3 is left out (resource '" + names[1] + cause))
            << run.err;
        EXPECT_FALSE(fs::exists(output + "/lips_mask.png"));
        for (int level = 0; level < 8; ++level) {
            EXPECT_EQ(fs::exists(output + "/LOD/LOD" + std::to_string(level) + ".ply"), level != 3) << level;
        }
        EXPECT_TRUE(fs::is_regular_file(output + "/model.ply"));
        EXPECT_TRUE(fs::is_regular_file(output + "/model.json"));
    }
}

// bust/mobile's levels of detail are optional as a whole: without the subtype's
// "template_lod.ply" they are all left out with one ERROR line, and without every level
// template each level is left out with its own. Either way the run ends as usual with
// its "model.json", and leaves no "LOD" folder behind, not even one holding the shared
// texture alone.
TEST(MissingResources, LevelsOfDetailLeftOutLeaveNoFolder) {
    const std::string folder = "templates/bust/mobile/";
    std::vector<std::string> everyLevel;
    for (int level = 0; level < 8; ++level) everyLevel.push_back(folder + "LOD/LOD" + std::to_string(level) + ".ply");
    const struct {
        std::vector<std::string> removed;
        std::vector<std::string> lines;  // ERROR lines, each followed by its resource's cause
    } cases[] = {
        {{folder + "template_lod.ply"}, {"The levels of detail are left out (resource '" + folder + "template_lod.ply"}},
        {everyLevel,
         [&] {
             std::vector<std::string> lines;
             for (int level = 0; level < 8; ++level) {
                 lines.push_back("Level of detail " + std::to_string(level) + " is left out (resource '" +
                                 everyLevel[static_cast<size_t>(level)]);
             }
             return lines;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.removed.front());
        vantor_test::TempDir dir;
        const std::string resources = kitWithout(dir, c.removed);
        const std::string output = dir.file("avatar");
        const vantor_test::ProgramRun run = runAvatar(VANTOR_SAMPLE_PORTRAIT, output, resources,
                                                      {"-paramsFile", kKitDir + "/kit-params/bust/mobile.json"});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(lastLine(run.out).find("Done. Overall time: "), std::string::npos) << run.out;
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(vantor_test::hasLogLine(run.err, 'E', line + "' is missing)")) << line << "\n" << run.err;
        }
        EXPECT_FALSE(fs::exists(output + "/LOD"));
        EXPECT_TRUE(fs::is_regular_file(output + "/model.ply"));
        EXPECT_EQ(readJson(output + "/model.json")["pipeline_subtype"].asString(), "bust/mobile");
    }
}

// A level template that decrypts and reads but does not fit the head is a making of
// the levels that fails, not the end of the run: bust/mobile's "template_lod.ply" with
// fewer vertices than the template leaves every level out, a "LOD3.ply" with a face on
// a vertex the template lacks leaves its own level out, each with one ERROR line that
// names the resource and what does not fit, and no failed check. The run ends as
// usual with its "model.json".
TEST(DamagedResources, LevelTemplatesThatDoNotFitTheHeadAreLeftOut) {
    const std::string folder = "templates/bust/mobile/";
    const std::string part = folder + "template_lod.ply";
    const std::string level3 = folder + "LOD/LOD3.ply";
    using Faces = std::vector<std::vector<size_t>>;
    using UvMapping = std::vector<std::vector<cv::Point2d>>;
    const auto readPlain = [](const std::string& name, std::vector<cv::Point3f>& vertices, Faces& faces,
                              UvMapping* uv) {
        std::ifstream in(kKitDir + "/plain/" + name, std::ios::binary);
        tesmo::loadModelFromBinPLY(in, &vertices, nullptr, &faces, uv, nullptr, nullptr);
    };
    std::vector<cv::Point3f> partVertices;
    Faces partFaces;
    readPlain(part, partVertices, partFaces, nullptr);
    ASSERT_GT(partVertices.size(), 2u);
    const size_t templateCount = partVertices.size();
    const struct {
        std::string resource;
        // Writes the crafted template to the given path.
        std::function<void(const std::string&)> craft;
        std::string line;
        bool levelsWritten;  // the levels other than 3
    } cases[] = {
        {part,
         [&](const std::string& path) {
             // The first half of the vertices, with the faces among them.
             const size_t kept = templateCount / 2;
             std::vector<cv::Point3f> vertices(partVertices.begin(), partVertices.begin() + kept);
             Faces faces;
             for (const auto& face : partFaces) {
                 if (std::all_of(face.begin(), face.end(), [&](size_t v) { return v < kept; })) faces.push_back(face);
             }
             tesmo::saveModelToBinPLY(path, &vertices, nullptr, &faces, nullptr, "", nullptr, nullptr, nullptr,
                                      PHYSICAL_UNITS_METERS, false);
         },
         "The levels of detail are left out (resource '" + part + "' does not fit the head: it has " +
             std::to_string(templateCount / 2) + " vertices, fewer than the template's " +
             std::to_string(templateCount) + ")",
         false},
        {level3,
         [&](const std::string& path) {
             std::vector<cv::Point3f> vertices;
             Faces faces;
             UvMapping uv;
             readPlain(level3, vertices, faces, &uv);
             // One corner beyond the template's vertices, beside two of a face of the level.
             vertices.push_back(vertices.back());
             faces.push_back({faces[0][0], faces[0][1], templateCount});
             uv.push_back({{0.5, 0.5}, {0.5, 0.5}, {0.5, 0.5}});
             tesmo::saveModelToBinPLY(path, &vertices, nullptr, &faces, &uv, "", nullptr, nullptr, nullptr,
                                      PHYSICAL_UNITS_METERS, false);
         },
         "Level of detail 3 is left out (resource '" + level3 + "' does not fit the head: face " +
             "FACE uses vertex " + std::to_string(templateCount) + ", beyond the template's " +
             std::to_string(templateCount) + " vertices)",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resource);
        vantor_test::TempDir dir;
        const std::string resources = kitWithout(dir, {});
        const std::string crafted = dir.file("crafted.ply");
        c.craft(crafted);
        vantor::ResourceManagerFilesystem manager(
            resources, new vantor::ResourcePolicyEncrypted(true, new vantor::ResourceEncryptor));
        manager.putResource(c.resource, crafted);
        std::string line = c.line;
        if (line.find("FACE") != std::string::npos) {
            std::vector<cv::Point3f> vertices;
            Faces faces;
            std::ifstream in(crafted, std::ios::binary);
            tesmo::loadModelFromBinPLY(in, &vertices, nullptr, &faces, nullptr, nullptr, nullptr);
            line.replace(line.find("FACE"), 4, std::to_string(faces.size() - 1));
        }
        const std::string output = dir.file("avatar");
        const vantor_test::ProgramRun run = runAvatar(VANTOR_SAMPLE_PORTRAIT, output, resources,
                                                      {"-paramsFile", kKitDir + "/kit-params/bust/mobile.json"});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(lastLine(run.out).find("Done. Overall time: "), std::string::npos) << run.out;
        EXPECT_TRUE(vantor_test::hasLogLine(run.err, 'E', line)) << line << "\n" << run.err;
        EXPECT_EQ(fs::exists(output + "/LOD"), c.levelsWritten);
        for (int level = 0; level < 8; ++level) {
            EXPECT_EQ(fs::exists(output + "/LOD/LOD" + std::to_string(level) + ".ply"), c.levelsWritten && level != 3)
                << level;
        }
        EXPECT_TRUE(fs::is_regular_file(output + "/model.ply"));
        EXPECT_EQ(readJson(output + "/model.json")["pipeline_subtype"].asString(), "bust/mobile");
    }
}

// A library haircut whose mesh decrypts and reads but cannot be used (a vertex that is
// not a number, no texture coordinates) is a wrong resource with its cause, shown
// without -log, never an "Unsuspected error" and no failed check; the run goes on and
// the other haircut is made. (The minimal kit has no haircut library: the haircuts are
// added to a copy.)
TEST(DamagedResources, LibraryHaircutMeshesThatCannotBeUsedAreWrongResources) {
    vantor_test::TempDir dir;
    const std::string resources = kitWithout(dir, {});
    std::vector<cv::Point3f> templateVertices;
    {
        std::ifstream in(kKitDir + "/plain/templates/head/mobile/template_full.ply", std::ios::binary);
        tesmo::loadModelFromBinPLY(in, &templateVertices, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    ASSERT_GE(templateVertices.size(), 4u);
    // A small sheet on the template's first vertices, 2 mm out.
    std::vector<cv::Point3f> vertices;
    for (size_t v = 0; v < 4; ++v) vertices.push_back(templateVertices[v] * 1.002f);
    const std::vector<std::vector<size_t>> faces = {{0, 1, 2}, {0, 2, 3}};
    const std::vector<std::vector<cv::Point2d>> uv = {{{0, 0}, {1, 0}, {1, 1}}, {{0, 0}, {1, 1}, {0, 1}}};
    std::vector<cv::Point3f> nanVertex = vertices;
    nanVertex[1].x = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        const std::vector<cv::Point3f>* vertices;
        const std::vector<std::vector<cv::Point2d>>* uv;
        const char* cause;  // null: the haircut is made
    } haircuts[] = {
        {"test/good", &vertices, &uv, nullptr},
        {"test/nan_vertex", &nanVertex, &uv, "vertex 1 is not at a finite position"},
        {"test/no_uv", &vertices, nullptr, "it has no texture coordinates"},
    };
    vantor::ResourceManagerFilesystem manager(
        resources, new vantor::ResourcePolicyEncrypted(true, new vantor::ResourceEncryptor));
    const std::string texture = dir.file("texture.png");
    ASSERT_TRUE(cv::imwrite(texture, cv::Mat(8, 8, CV_8UC4, cv::Scalar(40, 60, 90, 255))));
    std::string names;
    for (const auto& h : haircuts) {
        const std::string mesh = dir.file("mesh.ply");
        tesmo::saveModelToBinPLY(mesh, h.vertices, nullptr, &faces, h.uv, "", nullptr, nullptr, nullptr,
                                 PHYSICAL_UNITS_METERS, false);
        manager.putResource(std::string("haircuts/") + h.name + "/mesh.ply", mesh);
        manager.putResource(std::string("haircuts/") + h.name + "/texture.png", texture);
        names += std::string(names.empty() ? "" : ", ") + "\"" + h.name + "\"";
    }
    const std::string params = dir.file("params.json");
    writeText(params, R"({"pipeline_subtype": "head/mobile", "haircuts": [)" + names + "]}");
    const std::string output = dir.file("avatar");
    const vantor_test::ProgramRun run = runAvatar(VANTOR_SAMPLE_PORTRAIT, output, resources, {"-paramsFile", params});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(lastLine(run.out).find("Done. Overall time: "), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("Unsuspected error"), std::string::npos) << run.err;
    const Json::Value list = readJson(output + "/haircuts.json");
    for (const auto& h : haircuts) {
        SCOPED_TRACE(h.name);
        const std::string base = fs::path(h.name).filename().string();
        EXPECT_EQ(list.isMember(h.name), h.cause == nullptr) << list.toStyledString();
        EXPECT_EQ(fs::exists(output + "/haircuts/model_" + base + ".ply"), h.cause == nullptr);
        if (h.cause) {
            EXPECT_TRUE(vantor_test::hasLogLine(run.err, 'E',
                                                std::string("Wrong resource: ") + h.name + " (resource 'haircuts/" +
                                                    h.name + "/mesh.ply' is damaged (" + h.cause + "))"))
                << run.err;
        }
    }
}

// A resource that decrypts and inflates but whose content is damaged: the face
// detector with one convolution's stride set to 0, the second landmark stage with a
// fully connected layer of 0 outputs, the head-yaw model with a tree's
// first child link at 2147483647. Each once ended the process by a signal (a division
// by zero, a fault inside xgboost) without a word; now the run ends with the code of a
// failed check and its last line names the fault, or, for the landmark stage, which the
// face stage reads as optional, with the face stage's code and ERROR line naming the
// photo. Beside them a face detector that OpenCV's shape inference refuses in the pass
// and a first landmark stage configured for a side its network does not take. No line
// is OpenCV's own, and each leaves the avatar of an earlier run as it was.
TEST(DamagedResources, DamagedNetworkAndTreeModelEndTheRunWithTheirFault) {
    const auto setAfter = [](std::string& bytes, const std::string& anchor, const std::string& key, size_t length,
                             const std::string& value) {
        const size_t at = bytes.find(key, bytes.find(anchor));
        ASSERT_NE(at, std::string::npos) << key;
        bytes.replace(at + key.size(), length, value);
    };
    // A dictionary entry of the network file: name length, name, then kind 0 (integer)
    // and one value.
    const auto entry = [](const std::string& key) {
        std::string bytes(4, '\0');
        bytes[0] = static_cast<char>(key.size());
        return bytes + key + std::string("\0\0\0\0\1\0\0\0", 8);
    };
    const struct {
        const char* resource;
        std::function<void(std::string&)> damage;
        int status;
        const char* line;  // start of the line that gives the fault
        const char* fault;
    } cases[] = {
        {"face_analysis/facenet.bin",
         [&](std::string& bytes) { setAfter(bytes, "Convolution", entry("stride"), 1, std::string(1, '\0')); },
         253, "Exception: Network file face_analysis/facenet.bin: layer \"", "has stride 0, below 1"},
        // The second landmark stage's "landmarks" layer gives 136 values; 0 of them.
        {"face_analysis/danv2_stage2r.bin",
         [&](std::string& bytes) {
             const size_t at = bytes.find(entry("num_output") + std::string("\x88\0", 2), bytes.find("landmarks"));
             ASSERT_NE(at, std::string::npos) << "no num_output 136 in \"landmarks\"";
             bytes[at + entry("num_output").size()] = '\0';
         },
         26, "Face stage failed on the photo " VANTOR_SAMPLE_PORTRAIT ": The second landmark stage could not be read: ",
         "Network file face_analysis/danv2_stage2r.bin: layer \"landmarks\" has num_output 0, below 1"},
        // OpenCV's shape inference throws inside the pass: locations of a batch of 2 beside
        // confidences of 1. Its own log lines, with its source paths, once came first.
        {"face_analysis/facenet.bin",
         [&](std::string& bytes) {
             vantor::dnn::Net detector;
             {
                 dnn_test::KernelMode plainWeights(false);
                 ASSERT_TRUE(detector.read(bytes.data(), bytes.size()));
             }
             std::vector<dnn_test::Added> head = dnn_test::detectionHead(dnn_test::Head());
             head.insert(head.end() - 1, {"loc_twice", "Concat", dnn_test::layerParams({{"axis", 0}}),
                                          {"head_loc", "head_loc"}});
             head.back().inputs[0] = "loc_twice";
             const vantor_test::TempDir work;
             bytes = dnn_test::withLayersBeforeTheLast(detector, head, work.file("facenet.bin"));
         },
         26, "Face stage failed on the photo " VANTOR_SAMPLE_PORTRAIT ": ", "(-215:Assertion failed) num == inputs[1][0] in function 'getMemoryShapes'"},
        // A side the first landmark stage's fully connected layers do not take: it once
        // passed the check and failed the face stage on OpenCV's assertion.
        {"face_analysis/danv2_config1.json", [](std::string& bytes) { bytes = "{\"resolution\": 256}\n"; }, 253,
         "Exception: Landmark stage configuration face_analysis/danv2_config1.json gives \"resolution\": 256, a side "
         "the network face_analysis/danv2_stage1r.bin does not take (the smallest side it takes is 128): ",
         "Network file face_analysis/danv2_stage1r.bin: layer \"moments\" takes an input of 1 x 1 x 256 x 256, 65536 "
         "values from axis 1, where its weights take 16384"},
        {"rotation_predictor/angle.model",
         [&](std::string& bytes) {
             const std::string key = "\"left_children\":[";
             const size_t at = bytes.find(key);
             ASSERT_NE(at, std::string::npos);
             setAfter(bytes, key, key, bytes.find(',', at) - at - key.size(), "2147483647");
         },
         253, "Exception: ", "The tree model has a child 2147483647 that is not one of the nodes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resource);
        vantor_test::TempDir dir;
        const std::string resources = kitWithout(dir, {});
        std::string bytes = readBytes(kKitDir + "/plain/" + c.resource);
        ASSERT_FALSE(bytes.empty());
        c.damage(bytes);
        const std::string damaged = dir.file("damaged");
        writeText(damaged, bytes);
        vantor::ResourceManagerFilesystem manager(
            resources, new vantor::ResourcePolicyEncrypted(true, new vantor::ResourceEncryptor));
        manager.putResource(c.resource, damaged);
        const std::string output = dir.file("avatar");
        writeEarlierAvatar(output);
        const FolderState before = folderState(output);
        const vantor_test::ProgramRun run = runAvatar(VANTOR_SAMPLE_PORTRAIT, output, resources, {});
        EXPECT_EQ(run.status, c.status) << run.err;
        // Refused before the first file: the avatar of an earlier run stays.
        EXPECT_TRUE(folderState(output) == before) << "the earlier avatar was touched";
        // The face stage's refusal is its one line, without a failed check.
        if (c.status == 26) {
            EXPECT_EQ(run.err.find("Check failed"), std::string::npos) << run.err;
            EXPECT_FALSE(vantor_test::hasLogLine(run.err, 'F', "")) << run.err;
        }
        EXPECT_TRUE(vantor_test::hasLogLine(run.err, 'E', c.line)) << run.err;
        const size_t at = run.err.find(std::string("] ") + c.line);
        const std::string line = at == std::string::npos ? "" : run.err.substr(at, run.err.find('\n', at) - at);
        EXPECT_NE(line.find(c.fault), std::string::npos) << run.err;
        // The program's own message: not OpenCV's, with the build machine's source path;
        // and no line of OpenCV's own logger.
        EXPECT_EQ(line.find("OpenCV("), std::string::npos) << line;
        EXPECT_EQ(line.find(".cpp:"), std::string::npos) << line;
        for (const std::string& printed : {run.out, run.err}) {
            for (const char* library : {"./modules/", "OpenCV(", "[ERROR:", "[ WARN:"}) {
                EXPECT_EQ(printed.find(library), std::string::npos) << printed;
            }
        }
    }
}
// A photo whose face has fewer pixels than the networks take in is warned about once;
// the same photo twice as large is not. The head network is left out so that each run
// stops soon after the face stage.
TEST(SmallPhotos, AFaceTooSmallForTheNetworksIsWarnedAbout) {
    const cv::Mat sample = cv::imread(VANTOR_SAMPLE_PORTRAIT, cv::IMREAD_COLOR);
    ASSERT_FALSE(sample.empty());
    vantor_test::TempDir dir;
    const std::string resources = kitWithout(dir, {"deep_learning/net.bin"});
    const struct {
        int side;
        bool warned;
    } cases[] = {{200, true}, {1024, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.side);
        cv::Mat photo;
        cv::resize(sample, photo, cv::Size(c.side, c.side), 0, 0, c.side < sample.cols ? cv::INTER_AREA : cv::INTER_CUBIC);
        const std::string path = dir.file("photo" + std::to_string(c.side) + ".png");
        ASSERT_TRUE(cv::imwrite(path, photo));
        const vantor_test::ProgramRun run = runAvatar(path, dir.file("avatar"), resources, {});
        EXPECT_EQ(run.status, 253) << run.err;  // after the face stage, on the missing head network
        const std::string warning = "pixels wide in the photo, less than the 154 the face networks take in";
        EXPECT_EQ(vantor_test::hasLogLine(run.err, 'W', warning), c.warned) << run.err;
    }
}

// A missing haircut is skipped with an error, a missing lips mask template leaves the
// lips mask out with an error, and so does a blendshape set with one shape file missing
// or without its list (a copy of "basic" without "list.txt"), each with the missing
// resource's name and no failed check; the rest of the avatar is made. The same run
// writes OBJ, which an independent reader opens.
TEST(MissingResources, OptionalItemsAreSkipped) {
    vantor_test::TempDir dir;
    const std::string params = dir.file("params.json");
    writeText(params, R"({"pipeline_subtype": "head/mobile", "haircuts": ["absent/none"],
                          "additional_textures": ["lips_mask"], "blendshapes": ["basic", "nolist"]})");
    const std::string resources =
        kitWithout(dir, {"templates/head/mobile/lips_mask.png", "blendshapes/basic/blendshapes/cheekPuff.ply"});
    {
        vantor::ResourceManagerFilesystem manager(
            resources, new vantor::ResourcePolicyEncrypted(true, new vantor::ResourceEncryptor));
        const fs::path basic = fs::path(kKitDir) / "plain" / "blendshapes" / "basic";
        for (const auto& entry : fs::recursive_directory_iterator(basic)) {
            const std::string relative = fs::relative(entry.path(), basic).string();
            if (entry.is_regular_file() && relative != "list.txt")
                manager.putResource("blendshapes/nolist/" + relative, entry.path().string());
        }
    }
    const std::string output = dir.file("avatar");
    const vantor_test::ProgramRun run =
        runAvatar(VANTOR_SAMPLE_PORTRAIT, output, resources, {"-paramsFile", params, "-f", "obj"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(vantor_test::hasLogLine(
        run.err, 'E', "Wrong resource: absent/none (resource 'haircuts/absent/none/mesh.ply' is missing)"))
        << run.err;
    EXPECT_TRUE(vantor_test::hasLogLine(
        run.err, 'E', "The lips mask is left out (resource 'templates/head/mobile/lips_mask.png' is missing)"))
        << run.err;
    EXPECT_TRUE(vantor_test::hasLogLine(run.err, 'E',
                                        "Can't create blendshapes set from folder: blendshapes/basic (resource "
                                        "'blendshapes/basic/blendshapes/cheekPuff.ply' is missing)"))
        << run.err;
    EXPECT_TRUE(vantor_test::hasLogLine(run.err, 'E',
                                        "Can't create blendshapes set from folder: blendshapes/nolist (resource "
                                        "'blendshapes/nolist/list.txt' is missing, and so is "
                                        "'blendshapes/nolist/right_side.bin')"))
        << run.err;
    EXPECT_FALSE(fs::exists(output + "/blendshapes"));
    EXPECT_FALSE(fs::exists(output + "/lips_mask.png"));
    EXPECT_TRUE(fs::is_regular_file(output + "/model.obj"));
    EXPECT_FALSE(fs::exists(output + "/haircuts/model_none.obj"));

    VANTOR_SKIP_WITHOUT_PROGRAM("assimp", "an independent reader opens the avatar");
    const io_test::ImportCounts counts = io_test::assimpInfo(output + "/model.obj");
    EXPECT_EQ(counts.status, 0) << counts.output;
    EXPECT_GT(counts.faces, 1000) << counts.output;
}

// Requested extras on the same kit: the lips mask and the hair colour.
TEST(RequestedFeatures, LipsMaskAndHairColour) {
    vantor_test::TempDir dir;
    const std::string params = dir.file("params.json");
    writeText(params, R"({"pipeline_subtype": "bust/static", "model_info": ["hair_color"],
                          "additional_textures": ["lips_mask"]})");
    const std::string output = dir.file("avatar");
    const vantor_test::ProgramRun run =
        runAvatar(VANTOR_SAMPLE_PORTRAIT, output, kKitDir + "/resources", {"-paramsFile", params});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const cv::Mat lips = cv::imread(output + "/lips_mask.png", cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(lips.empty());
    EXPECT_GT(cv::countNonZero(lips), 0);
    const Json::Value info = readJson(output + "/model.json");
    ASSERT_TRUE(info.isMember("hair_color")) << info.toStyledString();
    // The sample's hair is brown: red over green over blue.
    const Json::Value& hair = info["hair_color"];
    EXPECT_GT(hair["red"].asInt(), hair["green"].asInt());
    EXPECT_GT(hair["green"].asInt(), hair["blue"].asInt());

    // The texels under the hair cap carry that colour. The cap is where the kit's head
    // network gives a mask of (almost) 1. A few texels in from the cap's edge the blend
    // with the skin has no part.
    const cv::Mat texture = cv::imread(output + "/model.jpg", cv::IMREAD_COLOR);
    ASSERT_TRUE(kBustHeadTexture.br().x <= texture.cols && kBustHeadTexture.br().y <= texture.rows);
    const cv::Mat cap = kitHairCap(0.99);
    cv::Mat inner;
    cv::erode(cap, inner, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(9, 9)));
    cv::Mat mask(texture.size(), CV_8UC1, cv::Scalar(0));
    inner.copyTo(mask(kBustHeadTexture));
    const cv::Scalar colour(hair["blue"].asDouble(), hair["green"].asDouble(), hair["red"].asDouble());
    const e2e::ColourUnderMask match = e2e::colourUnderMask(texture, mask, colour, 15);
    EXPECT_GT(match.texels, 10000u);
    EXPECT_EQ(match.offColour, 0u) << "of " << match.texels << " texels under the cap";
}

// "slightly_cartoonish_texture" smooths the head texture with an edge-preserving filter:
// against the same run without it, the fine grain of the skin flattens, strong edges
// (eyes, brows, hair line) stay, the colours stay and the geometry is the same.
TEST(RequestedFeatures, SlightlyCartoonishTextureSmoothsTheGrainAndKeepsTheEdges) {
    vantor_test::TempDir dir;
    const std::string params = dir.file("params.json");
    writeText(params, R"({"pipeline_subtype": "bust/static",
                          "avatar_modifications": {"slightly_cartoonish_texture": true}})");
    const std::string plain = dir.file("plain"), stylised = dir.file("stylised");
    const vantor_test::ProgramRun plainRun = runAvatar(VANTOR_SAMPLE_PORTRAIT, plain, kKitDir + "/resources",
                                                       {"-paramsFile", kKitDir + "/kit-params/bust/static.json"});
    ASSERT_EQ(plainRun.status, 0) << plainRun.out << plainRun.err;
    const vantor_test::ProgramRun run =
        runAvatar(VANTOR_SAMPLE_PORTRAIT, stylised, kKitDir + "/resources", {"-paramsFile", params});
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    const cv::Mat before = cv::imread(plain + "/model.jpg", cv::IMREAD_COLOR);
    const cv::Mat after = cv::imread(stylised + "/model.jpg", cv::IMREAD_COLOR);
    ASSERT_EQ(before.size(), after.size());
    ASSERT_TRUE(kBustHeadTexture.br().x <= before.cols && kBustHeadTexture.br().y <= before.rows);
    const e2e::DetailKept kept = e2e::detailKept(before(kBustHeadTexture), after(kBustHeadTexture));
    EXPECT_LT(kept.fineGrain, 0.8);
    EXPECT_GT(kept.strongEdges, 0.85);
    EXPECT_LE(e2e::colourDistance(cv::mean(before(kBustHeadTexture)), cv::mean(after(kBustHeadTexture))), 1.0);
    EXPECT_EQ(readFile(plain + "/model.ply"), readFile(stylised + "/model.ply"));
}

// The command line writes PLY, OBJ or FBX only; a host that calls the pipeline itself
// can ask for binary glTF and, on bust/mobile, for the skinned glTF of the avatar. Every
// glTF and GLB file of the run (model, levels of detail, generated haircut, skinned
// model) passes the validator without a warning or an unused object, and every GLB
// carries its texture (checkGltfClients); each model keeps every blendshape as a morph
// target; the skinned mesh is a root of its scene and lies, at the rest pose, exactly
// where it was written.
TEST(ApiPath, GlbFilesAndSkinnedGltfSatisfyTheValidatorAndClients) {
    vantor_test::TempDir dir;
    const std::string output = dir.file("avatar");
    HeadPipelineParameters params{std::string()};
    ASSERT_TRUE(params.initParams(kKitDir + "/kit-params/bust/mobile.json", true));
    params.outputMeshFormat = MESH_FORMAT_GLB;
    params.addSkeleton = true;
    params.blendshapes = {"basic"};
    params.haircuts = {"base/generated"};
    params.saveHaircutMeshes = true;
    std::vector<float> progress;
    runPipelineApi(params, output, &progress);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0f);
    for (const char* name :
         {"model.glb", "model.jpg", "model_skinned.gltf", "model_skinned.bin", "haircuts/generated.png"})
        EXPECT_TRUE(fs::is_regular_file(output + "/" + name)) << name;

    std::vector<std::string> expectedFiles{"haircuts/generated.glb", "model.glb", "model_skinned.gltf"};
    for (int level = 0; level < 8; ++level) expectedFiles.push_back("LOD/LOD" + std::to_string(level) + ".glb");
    std::sort(expectedFiles.begin(), expectedFiles.end());
    const std::vector<std::string> files = gltfFiles(output);
    ASSERT_EQ(files, expectedFiles);

    const Json::Value skinned = readJson(output + "/model_skinned.gltf");
    ASSERT_EQ(skinned["skins"].size(), 1u) << skinned["skins"];
    for (Json::ArrayIndex n = 0; n < skinned["nodes"].size(); ++n) {
        const Json::Value& node = skinned["nodes"][n];
        for (const Json::Value& child : node["children"]) {
            EXPECT_FALSE(skinned["nodes"][child.asInt()].isMember("skin")) << "node " << n << " is the skin's parent";
        }
    }

    const std::vector<std::string> targets = expectedTargetNames(output);
    ASSERT_FALSE(targets.empty());
    for (const std::string& file : files) {
        if (file == "model_skinned.gltf" || file.rfind("haircuts/", 0) == 0) continue;
        SCOPED_TRACE(file);
        EXPECT_EQ(sortedStrings(gltfDocument(output + "/" + file)["meshes"][0]["extras"]["targetNames"]), targets);
    }

    VANTOR_SKIP_WITHOUT_PROGRAM("node", "the glTF validator checks the written files");
    ASSERT_TRUE(std::ifstream(VANTOR_NODE_TOOLS_DIR "/node_modules/gltf-validator/package.json").good())
        << "the glTF validator is missing: run scripts/install-gltf-validator.sh";
    VANTOR_SKIP_WITHOUT_PROGRAM("assimp", "an independent reader opens the files");
    VANTOR_SKIP_WITHOUT_PROGRAM("blender", "Blender imports the files");
    const cv::Size headTexture = cv::imread(output + "/model.jpg").size();
    std::map<std::string, cv::Size> textureSize{
        {"haircuts/generated.glb", cv::imread(output + "/haircuts/generated.png").size()}};
    for (const std::string& file : files) textureSize.emplace(file, headTexture);
    std::map<std::string, Json::Value> blender;
    checkGltfClients(output, files, textureSize, blender);
    const Json::Value& rigged = blender["model_skinned.gltf"];
    EXPECT_EQ(rigged["armatures"].asInt(), 1) << rigged;
    ASSERT_TRUE(rigged["rest_error"].isDouble()) << rigged;
    EXPECT_LT(rigged["rest_error"].asDouble(), 1e-6) << rigged;
    // The skinned head has normals: Blender shades it smooth, as it does the model
    // (without normals it shades every face flat). Blender itself shades flat a face
    // whose corners all have its own normal, where the surface is flat.
    for (const char* name : {"model.glb", "model_skinned.gltf"}) {
        const Json::Value& mesh = blender[name]["meshes"][0];
        EXPECT_GT(mesh["faces"].asInt(), 1000) << name;
        EXPECT_GT(mesh["smooth_faces"].asInt(), mesh["faces"].asInt() * 9 / 10) << name << ": " << mesh;
    }
    EXPECT_EQ(sortedStrings(blender["model.glb"]["meshes"][0]["shape_keys"]), targets);
    for (const char* name : {"model.glb", "model_skinned.gltf"}) {
        EXPECT_GT(io_test::assimpInfo(output + "/" + name).faces, 1000) << name;
    }
}

using TriangleKey = std::array<Position, 3>;
using TriangleUvs = std::array<cv::Point2d, 3>;

// A triangle by its corners' positions with their UVs, turned (winding kept) so that its
// smallest position comes first: the same triangle gives the same key in any file.
std::pair<TriangleKey, TriangleUvs> triangleCorners(const TriangleKey& positions, const TriangleUvs& uvs) {
    const size_t first = static_cast<size_t>(std::min_element(positions.begin(), positions.end()) - positions.begin());
    std::pair<TriangleKey, TriangleUvs> corners;
    for (size_t k = 0; k < 3; ++k) {
        corners.first[k] = positions[(first + k) % 3];
        corners.second[k] = uvs[(first + k) % 3];
    }
    return corners;
}



// The triangles (faces as fans) of a model with per-corner UVs (normalised, v down).
std::vector<std::pair<TriangleKey, TriangleUvs>> modelTriangles(const std::vector<cv::Point3f>& vertices,
                                                                const std::vector<std::vector<size_t>>& faces,
                                                                const std::vector<std::vector<cv::Point2d>>& uvs) {
    std::vector<std::pair<TriangleKey, TriangleUvs>> triangles;
    EXPECT_EQ(uvs.size(), faces.size());
    for (size_t f = 0; f < faces.size() && f < uvs.size(); ++f) {
        EXPECT_EQ(uvs[f].size(), faces[f].size()) << "face " << f;
        for (size_t k = 1; k + 1 < faces[f].size() && faces[f].size() == uvs[f].size(); ++k) {
            const size_t a = faces[f][0], b = faces[f][k], c = faces[f][k + 1];
            triangles.push_back(triangleCorners({positionOf(vertices.at(a)), positionOf(vertices.at(b)), positionOf(vertices.at(c))},
                                                {uvs[f][0], uvs[f][k], uvs[f][k + 1]}));
        }
    }
    return triangles;
}

// The triangles of a model file with their corners' UVs: the FBX model through our own
// reader (its UVs per polygon corner, v up), the others through the model reader. Its
// vertices go to `vertices`.
std::vector<std::pair<TriangleKey, TriangleUvs>> modelTriangles(const std::string& path,
                                                                std::vector<cv::Point3f>& vertices) {
    vertices.clear();
    std::vector<std::vector<size_t>> faces;
    std::vector<std::vector<cv::Point2d>> uvs;
    if (fs::path(path).extension() != ".fbx") {
        tesmo::loadModel(path, &vertices, nullptr, &faces, &uvs, nullptr, nullptr, nullptr);
        return modelTriangles(vertices, faces, uvs);
    }
    FbxScene* scene = nullptr;
    const fbx_detail::ManagerPtr manager = fbx_detail::createManagerWithScene("", scene);
    ::testing::internal::CaptureStdout();
    const bool read = LoadScene(manager.get(), scene, path.c_str());
    const std::string report = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(read) << path << "\n" << report;
    const std::vector<FbxMesh*> meshes = scene->objectsOf<FbxMesh>();
    EXPECT_EQ(meshes.size(), 1u) << path;
    if (meshes.size() != 1 || meshes[0]->GetElementUVCount() < 1) return {};
    const FbxMesh& mesh = *meshes[0];
    for (const FbxVector4& p : mesh.controlPoints()) vertices.emplace_back(float(p[0]), float(p[1]), float(p[2]));
    const FbxGeometryElementUV& uv = *mesh.GetElementUV(0);
    EXPECT_EQ(uv.GetMappingMode(), FbxLayerElement::eByPolygonVertex);
    int corner = 0;
    for (int polygon = 0; polygon < mesh.GetPolygonCount(); ++polygon) {
        faces.emplace_back();
        uvs.emplace_back();
        for (int k = 0; k < mesh.GetPolygonSize(polygon); ++k, ++corner) {
            faces.back().push_back(static_cast<size_t>(mesh.GetPolygonVertex(polygon, k)));
            const int index = uv.GetReferenceMode() == FbxLayerElement::eDirect ? corner : uv.GetIndexArray().GetAt(corner);
            const FbxVector2 value = uv.GetDirectArray().GetAt(index);
            uvs.back().emplace_back(value[0], 1.0 - value[1]);
        }
    }
    return modelTriangles(vertices, faces, uvs);
}

// The triangles of a written file against the model's, matched by their corners'
// positions: how many corners have another UV than the model's corner (beyond
// `tolerance`), on how many triangles and vertices (positions), by how much at worst,
// and how many triangles the model lacks.
struct CornerUvReport {
    size_t corners = 0, wrongCorners = 0, wrongTriangles = 0, wrongVertices = 0, unmatched = 0;
    double worst = 0;
};

std::ostream& operator<<(std::ostream& out, const CornerUvReport& r) {
    return out << r.wrongCorners << " of " << r.corners << " corners wrong, on " << r.wrongTriangles << " triangles and "
               << r.wrongVertices << " vertices, off by up to " << r.worst << "; " << r.unmatched
               << " triangles not in the model";
}

CornerUvReport compareCornerUvs(const std::vector<std::pair<TriangleKey, TriangleUvs>>& written,
                                const std::vector<std::pair<TriangleKey, TriangleUvs>>& model, double tolerance) {
    std::map<TriangleKey, TriangleUvs> byCorners(model.begin(), model.end());
    CornerUvReport report;
    std::set<Position> wrongVertices;
    for (const auto& triangle : written) {
        const auto found = byCorners.find(triangle.first);
        if (found == byCorners.end()) {
            ++report.unmatched;
            continue;
        }
        bool wrong = false;
        for (size_t k = 0; k < 3; ++k) {
            ++report.corners;
            const cv::Point2d d = triangle.second[k] - found->second[k];
            const double error = std::max(std::abs(d.x), std::abs(d.y));
            report.worst = std::max(report.worst, error);
            if (!(error <= tolerance)) {
                ++report.wrongCorners;
                wrongVertices.insert(triangle.first[k]);
                wrong = true;
            }
        }
        if (wrong) ++report.wrongTriangles;
    }
    report.wrongVertices = wrongVertices.size();
    return report;
}

// No output of a run replaces another: in every format, the run with addSkeleton
// writes the skinned head under its own names, "model_skinned.gltf" with
// "model_skinned.bin", whose texture resolves ("model.jpg" beside it; inside its buffer
// with FBX, which writes no image beside its model), and the model keeps its own
// files: the head with its texture and the seven shapes of "basic", without a skin,
// and in glTF its own buffer "model.bin", whole. The skinned head is the model's head
// split at its UV seams: every triangle corner has the UV the model gives it, its
// normals are smooth across the seams, and the validator finds no issue at all. The OBJ
// levels of detail meet the model without cracks. The glTF and GLB models and their
// levels, split at their seams too, shade every seam vertex's copies alike, and so
// does the generated haircut: the copies are told by the PLY run's model and haircut,
// which have each vertex once.
TEST(ApiPath, SkinnedModelKeepsItsOwnNamesInEveryFormat) {
    vantor_test::TempDir dir;
    // A host that writes FBX registers the FBX writer, as the command line does.
    vantor::registerFbxModelSaver();
    std::vector<std::string> skinnedFiles;
    std::vector<cv::Point3f> unsplitHead, unsplitHaircut;
    for (const MeshFormat format : {MESH_FORMAT_PLY, MESH_FORMAT_OBJ, MESH_FORMAT_FBX, MESH_FORMAT_GLTF, MESH_FORMAT_GLB}) {
        const std::string name = meshFormatToString(format);
        SCOPED_TRACE(name);
        HeadPipelineParameters params{std::string()};
        ASSERT_TRUE(params.initParams(kKitDir + "/kit-params/bust/mobile.json", true));
        params.outputMeshFormat = format;
        params.addSkeleton = true;
        params.blendshapes = {"basic"};
        // note: the generated haircut is judged in the glTF runs against the PLY run's
        // unsplit mesh; the OBJ and FBX runs leave it out, since each one costs minutes
        // under the sanitizers.
        const bool gltf = format == MESH_FORMAT_GLTF || format == MESH_FORMAT_GLB;
        const bool withHaircut = gltf || format == MESH_FORMAT_PLY;
        if (withHaircut) params.haircuts = {"base/generated"};
        const std::string output = dir.file(name);
        runPipelineApi(params, output, nullptr);
        ASSERT_FALSE(HasFatalFailure());
        const std::string haircut = output + "/haircuts/generated." + name;
        ASSERT_EQ(fs::is_regular_file(haircut), withHaircut);

        const std::string skinnedPath = output + "/model_skinned.gltf";
        ASSERT_TRUE(fs::is_regular_file(skinnedPath));
        ASSERT_TRUE(fs::is_regular_file(output + "/model_skinned.bin"));
        skinnedFiles.push_back(skinnedPath);
        const Json::Value skinned = readJson(skinnedPath);
        EXPECT_EQ(skinned["skins"].size(), 1u);
        EXPECT_EQ(skinned["buffers"][0]["uri"].asString(), "model_skinned.bin");
        ASSERT_EQ(skinned["images"].size(), 1u);
        EXPECT_EQ(skinned["images"][0].isMember("bufferView"), format == MESH_FORMAT_FBX) << skinned["images"];
        if (format != MESH_FORMAT_FBX) {
            EXPECT_TRUE(fs::is_regular_file(output + "/" + skinned["images"][0]["uri"].asString())) << skinned["images"];
        }

        const std::string model = output + "/model." + name;
        ASSERT_TRUE(fs::is_regular_file(model));
        // The run's levels of detail in OBJ (its PLY levels are judged with the others).
        if (format == MESH_FORMAT_OBJ) expectLevelsWithoutCracks(output, name);

        // Every triangle corner of the skinned head has the UV the model gives it (the
        // seams hold), and its normals are smooth across the seams.
        std::vector<cv::Point3f> skinnedVertices, modelVertices;
        std::vector<std::vector<size_t>> skinnedFaces;
        std::vector<std::vector<cv::Point2d>> skinnedUvs;
        tesmo::loadModel(skinnedPath, &skinnedVertices, nullptr, &skinnedFaces, &skinnedUvs, nullptr, nullptr, nullptr);
        const auto modelCorners = modelTriangles(model, modelVertices);
        EXPECT_EQ(skinnedFaces.size(), modelCorners.size());
        const CornerUvReport uvs =
            compareCornerUvs(modelTriangles(skinnedVertices, skinnedFaces, skinnedUvs), modelCorners, 1e-5);
        EXPECT_GT(uvs.corners, 3000u) << uvs;
        EXPECT_EQ(uvs.wrongCorners, 0u) << uvs;
        EXPECT_EQ(uvs.unmatched, 0u) << uvs;
        // note: a glTF model is split at its seams already; the others are not.
        expectSmoothNormals(skinnedPath, gltf ? nullptr : &modelVertices);
        if (format == MESH_FORMAT_PLY) {
            unsplitHead = modelVertices;
            tesmo::loadModel(haircut, &unsplitHaircut, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        }
        if (gltf) {
            ASSERT_FALSE(unsplitHead.empty()) << "the PLY run comes first";
            expectSmoothNormals(model, &unsplitHead);
            expectSmoothNormals(haircut, &unsplitHaircut, 20);
            // The skinned head is the model's head, vertex by vertex: it shades as the model does.
            const Json::Value modelDocument = gltfDocument(model);
            const auto normalsOf = [](const std::string& path, const Json::Value& document) {
                const Json::Value& attributes = document["meshes"][0]["primitives"][0]["attributes"];
                return gltfFloats(path, document, attributes["NORMAL"].asInt(), "VEC3", 3);
            };
            const std::vector<float> modelNormals = normalsOf(model, modelDocument);
            EXPECT_FALSE(modelNormals.empty());
            EXPECT_TRUE(modelNormals == normalsOf(skinnedPath, skinned)) << "the skinned head shades otherwise";
            for (int level = 0; level < 8; ++level) {
                const std::string path = output + "/LOD/LOD" + std::to_string(level) + "." + name;
                SCOPED_TRACE(path);
                ASSERT_TRUE(fs::is_regular_file(path));
                expectSmoothNormals(path, &unsplitHead);
            }
        }

        if (format == MESH_FORMAT_FBX) {
            EXPECT_EQ(fbxChannelNames(model).size(), 7u);
            continue;
        }
        std::vector<std::vector<size_t>> faces;
        cv::Mat texture;
        tesmo::loadModel(model, nullptr, nullptr, &faces, nullptr, &texture, nullptr, nullptr);
        EXPECT_GT(faces.size(), 1000u);
        EXPECT_EQ(texture.size(), cv::imread(output + "/model.jpg").size());
        EXPECT_EQ(expectedTargetNames(output).size(), 7u);
        if (format != MESH_FORMAT_GLTF && format != MESH_FORMAT_GLB) continue;
        const Json::Value document = gltfDocument(model);
        EXPECT_FALSE(document.isMember("skins"));
        EXPECT_EQ(sortedStrings(document["meshes"][0]["extras"]["targetNames"]), expectedTargetNames(output));
        if (format == MESH_FORMAT_GLTF) {
            const Json::Value& buffer = document["buffers"][0];
            EXPECT_EQ(buffer["uri"].asString(), "model.bin");
            EXPECT_EQ(fs::file_size(output + "/model.bin"), buffer["byteLength"].asUInt64());
        }
    }

    VANTOR_SKIP_WITHOUT_PROGRAM("node", "the glTF validator checks the skinned files");
    ASSERT_TRUE(std::ifstream(VANTOR_NODE_TOOLS_DIR "/node_modules/gltf-validator/package.json").good())
        << "the glTF validator is missing: run scripts/install-gltf-validator.sh";
    for (const std::string& file : skinnedFiles) {
        int status = -1;
        const std::string report =
            vantor_test::runProgram({"node", VANTOR_GLTF_VALIDATOR_SCRIPT, VANTOR_NODE_TOOLS_DIR, file}, status);
        EXPECT_EQ(status, 0) << report;
        EXPECT_EQ(report.rfind("errors: 0 warnings: 0 infos: 0", 0), 0u) << file << "\n" << report;
    }
}

// The levels of detail in FBX, read by an independent reader, carry what the model
// carries: the embedded texture and every blendshape, level 0 included; their faces
// fall level by level within their bounds.
TEST(LevelsOfDetail, FbxLevelsCarryTheTextureAndTheBlendshapes) {
    VANTOR_SKIP_WITHOUT_PROGRAM("assimp", "an independent reader opens the levels");
    vantor_test::TempDir dir;
    const std::string params = dir.file("params.json");
    writeText(params, R"({"pipeline_subtype": "bust/mobile", "blendshapes": ["basic"]})");
    const std::string output = dir.file("avatar");
    const vantor_test::ProgramRun run =
        runAvatar(VANTOR_SAMPLE_PORTRAIT, output, kKitDir + "/resources", {"-paramsFile", params, "-f", "fbx"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    const io_test::ImportCounts model = io_test::assimpInfo(output + "/model.fbx");
    ASSERT_EQ(model.status, 0) << model.output;
    EXPECT_EQ(model.embeddedTextures, 1) << model.output;
    // The "basic" set has seven blendshapes.
    EXPECT_EQ(io_test::assimpMorphTargets(output + "/model.fbx", dir.path()), 7);
    long previous = 0;
    for (int level = 0; level < 8; ++level) {
        const std::string path = output + "/LOD/LOD" + std::to_string(level) + ".fbx";
        SCOPED_TRACE(path);
        ASSERT_TRUE(fs::is_regular_file(path));
        const io_test::ImportCounts counts = io_test::assimpInfo(path);
        ASSERT_EQ(counts.status, 0) << counts.output;
        EXPECT_EQ(counts.embeddedTextures, 1) << counts.output;
        EXPECT_EQ(io_test::assimpMorphTargets(path, dir.path()), 7);
        EXPECT_LE(counts.faces, static_cast<long>(levelFaceBound(level, static_cast<size_t>(model.faces))));
        if (level > 0) {
            EXPECT_LT(counts.faces, previous);
        }
        previous = counts.faces;
    }
}

// FBX, which carries its textures itself, opens in an independent reader; with an
// extra map (the lips mask) beside it, the clients still show the avatar's texture.
TEST(RequestedFeatures, FbxOpensInIndependentReadersWithItsTexture) {
    vantor_test::TempDir dir;
    const std::string params = dir.file("params.json");
    writeText(params, R"({"pipeline_subtype": "head/mobile", "additional_textures": ["lips_mask"]})");
    const std::string output = dir.file("avatar");
    const vantor_test::ProgramRun run =
        runAvatar(VANTOR_SAMPLE_PORTRAIT, output, kKitDir + "/resources", {"-paramsFile", params, "-f", "fbx"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_TRUE(fs::is_regular_file(output + "/model.fbx"));
    VANTOR_SKIP_WITHOUT_PROGRAM("assimp", "an independent reader opens the avatar");
    const io_test::ImportCounts counts = io_test::assimpInfo(output + "/model.fbx");
    EXPECT_EQ(counts.status, 0) << counts.output;
    EXPECT_GT(counts.faces, 1000) << counts.output;
    expectClientsShowTheAvatarTexture(output + "/model.fbx", dir.file("clients"), false);
}
#endif

#ifdef VANTOR_E2E_FULL
// Every optional feature, written as FBX with a level of detail and a posed model: the
// model, the level and the pose each show the avatar's texture in assimp and Blender,
// the normal map as their normal map, among the lips mask and metallic and roughness maps.
TEST(FullKitFeatures, FbxModelLevelAndPoseShowTheAvatarTexture) {
    vantor_test::TempDir dir;
    fs::create_directories(dir.file("poses"));
    writeText(dir.file("poses/open.txt"), "jawOpen=1\n");
    const std::string output = dir.file("avatar");
    const vantor_test::ProgramRun run =
        runAvatar(VANTOR_SAMPLE_PORTRAIT, output, kKitDir + "/resources",
                  {"-paramsFile", kKitDir + "/kit-params/all-features.json", "-f", "fbx", "-lod", "3", "-morphPosesDir",
                   dir.file("poses")});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<std::string> files = {"model.fbx", "LOD/LOD3.fbx", "morph_models/open.fbx"};
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        ASSERT_TRUE(fs::is_regular_file(output + "/" + files[i]));
        expectClientsShowTheAvatarTexture(output + "/" + files[i], dir.file("clients" + std::to_string(i)), true);
    }
    // The two sets share "jawOpen": each keeps it under its own name, as in glTF.
    const std::vector<std::string> channels = fbxChannelNames(output + "/model.fbx");
    EXPECT_EQ(channels.size(), 9u);
    EXPECT_EQ(std::set<std::string>(channels.begin(), channels.end()).size(), channels.size());
    for (const char* name : {"basic/jawOpen", "solver_demo/jawOpen", "eyeBlinkLeft", "smile"})
        EXPECT_NE(std::find(channels.begin(), channels.end(), name), channels.end()) << name;
}

// The full kit's haircut library and blendshape set on head/mobile: every haircut
// wraps the head from outside, and each blendshape moves only its own region.
TEST(FullKitFeatures, HaircutsFollowTheHeadAndBlendshapesStayInTheirRegions) {
    vantor_test::TempDir dir;
    const std::string params = dir.file("params.json");
    writeText(params, R"({"pipeline_subtype": "head/mobile", "blendshapes": ["basic"],
                          "haircuts": ["base/short_01", "female/bob", "female/long", "male/crew"]})");
    const std::string output = dir.file("avatar");
    const vantor_test::ProgramRun run =
        runAvatar(VANTOR_SAMPLE_PORTRAIT, output, kKitDir + "/resources", {"-paramsFile", params});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err.find("Wrong resource: "), std::string::npos) << run.err;

    const vantor::Mesh head(output + "/model.ply", false, false, false);
    for (const char* base : {"short_01", "bob", "long", "crew"}) {
        SCOPED_TRACE(base);
        const std::string path = output + "/haircuts/model_" + base + ".ply";
        ASSERT_TRUE(fs::is_regular_file(path));
        const vantor::Mesh haircut(path, false, false, false);
        const e2e::HaircutPlacement placement = e2e::haircutPlacement(haircut.vertices, head.vertices, head.faces);
        EXPECT_LE(placement.farthest, 0.05);
        EXPECT_GE(placement.deepest, -0.001);
    }

    const Json::Value sets = readJson(output + "/blendshapes.json");
    ASSERT_TRUE(sets.isMember("basic")) << sets.toStyledString();
    std::vector<cv::Point3f> landmarks;
    vantor::mesh2landmarks(head.vertices, head.faces, landmarks, false);
    ASSERT_EQ(landmarks.size(), 68u);
    const size_t count = head.vertices.size();
    // jawOpen: below the mouth's upper lip (y up); each blink: around its own eye, the
    // subject's own left eye being landmarks 42-47.
    const auto below = [&](float y) {
        std::vector<bool> region(count);
        for (size_t v = 0; v < count; ++v) region[v] = head.vertices[v].y < y;
        return region;
    };
    const auto around = [&](int first, int last, float radius) {
        cv::Point3f centre(0, 0, 0);
        for (int k = first; k <= last; ++k) centre += landmarks[k] * (1.0f / (last - first + 1));
        std::vector<bool> region(count);
        for (size_t v = 0; v < count; ++v) region[v] = cv::norm(head.vertices[v] - centre) < radius;
        return region;
    };
    const struct {
        const char* name;
        std::vector<bool> region;
    } shapes[] = {{"jawOpen", below(landmarks[33].y)},
                  {"eyeBlinkLeft", around(42, 47, 0.025f)},
                  {"eyeBlinkRight", around(36, 41, 0.025f)}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::string file = output + "/" + sets["basic"].asString() + "/" + shape.name + ".bin";
        ASSERT_TRUE(fs::is_regular_file(file));
        ASSERT_EQ(fs::file_size(file), 12 * count);
        std::vector<cv::Point3f> target = head.vertices;
        std::ifstream in(file, std::ios::binary);
        std::vector<float> values(3 * count);
        in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
        size_t moved = 0;
        for (size_t v = 0; v < count; ++v) {
            const cv::Point3f d(values[3 * v], values[3 * v + 1], values[3 * v + 2]);
            target[v] += d;
            if (cv::norm(d) > 1e-4) ++moved;
        }
        EXPECT_GT(moved, 0u);
        EXPECT_EQ(e2e::movedOutsideRegion(head.vertices, target, shape.region, 1e-4f), 0u);
    }
}

// The all-features avatar through the pipeline's API in GLB: its two blendshape sets
// share the shape "jawOpen", and the model keeps both (9 morph targets for the 9
// shapes, the shared name prefixed by each set's name); every file, the library
// haircuts' meshes included, carries its texture and passes the validator. The library
// haircuts, split at their UV seams, shade every seam vertex's copies alike: the
// copies are told by the same avatar's haircuts in PLY, which have each vertex once.
TEST(FullKitFeatures, GlbKeepsEveryBlendshapeAndCarriesEveryTexture) {
    vantor_test::TempDir dir;
    const std::string output = dir.file("avatar");
    HeadPipelineParameters params{std::string()};
    ASSERT_TRUE(params.initParams(kKitDir + "/kit-params/all-features.json", true));
    params.saveHaircutMeshes = true;
    params.outputMeshFormat = MESH_FORMAT_PLY;
    runPipelineApi(params, dir.file("ply"), nullptr);
    ASSERT_FALSE(HasFatalFailure());
    params.outputMeshFormat = MESH_FORMAT_GLB;
    runPipelineApi(params, output, nullptr);
    ASSERT_FALSE(HasFatalFailure());
    for (const char* base : {"bob", "crew", "long", "short_01"}) {
        const std::string haircut = "/haircuts/model_" + std::string(base);
        SCOPED_TRACE(haircut);
        std::vector<cv::Point3f> unsplit;
        tesmo::loadModel(dir.file("ply") + haircut + ".ply", &unsplit, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr);
        expectSmoothNormals(output + haircut + ".glb", &unsplit, 20);
    }

    const std::vector<std::string> targets = expectedTargetNames(output);
    ASSERT_EQ(targets.size(), 9u);
    for (const char* name : {"basic/jawOpen", "solver_demo/jawOpen", "eyeBlinkLeft", "smile"})
        EXPECT_NE(std::find(targets.begin(), targets.end(), name), targets.end()) << name;
    EXPECT_EQ(sortedStrings(gltfDocument(output + "/model.glb")["meshes"][0]["extras"]["targetNames"]), targets);

    // The maps glTF has no property for are carried as the files beside the model are,
    // without a material: their bytes in the buffer, listed in the document's extras.
    const std::string glb = readFile(output + "/model.glb");
    const std::string bin = io_test::glbBinChunk(glb);
    const Json::Value document = gltfDocument(output + "/model.glb");
    std::vector<std::string> extraMaps;
    for (const Json::Value& map : document["extras"]["extraMaps"]) {
        const std::string name = map["name"].asString();
        SCOPED_TRACE(name);
        extraMaps.push_back(name);
        const size_t offset = map["byteOffset"].asUInt(), length = map["byteLength"].asUInt();
        ASSERT_LE(offset, bin.size());
        ASSERT_LE(length, bin.size() - offset);
        const std::vector<uchar> bytes(bin.begin() + offset, bin.begin() + offset + length);
        const cv::Mat carried = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
        const cv::Mat beside = cv::imread(output + "/" + name, cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(carried.empty());
        ASSERT_EQ(carried.size(), beside.size());
        EXPECT_LE(cv::norm(carried, beside, cv::NORM_INF), 8.0);
    }
    EXPECT_EQ(extraMaps, std::vector<std::string>({"lips_mask.png", "metallic_map.jpg", "roughness_map.jpg"}));

    const std::vector<std::string> files = gltfFiles(output);
    const std::vector<std::string> expectedFiles{"haircuts/model_bob.glb", "haircuts/model_crew.glb",
                                                 "haircuts/model_long.glb", "haircuts/model_short_01.glb",
                                                 "model.glb"};
    ASSERT_EQ(files, expectedFiles);
    std::map<std::string, cv::Size> textureSize{{"model.glb", cv::imread(output + "/model.jpg").size()}};
    for (const char* base : {"bob", "crew", "long", "short_01"}) {
        textureSize["haircuts/model_" + std::string(base) + ".glb"] =
            cv::imread(output + "/haircuts/" + base + ".png").size();
    }

    VANTOR_SKIP_WITHOUT_PROGRAM("node", "the glTF validator checks the written files");
    ASSERT_TRUE(std::ifstream(VANTOR_NODE_TOOLS_DIR "/node_modules/gltf-validator/package.json").good())
        << "the glTF validator is missing: run scripts/install-gltf-validator.sh";
    VANTOR_SKIP_WITHOUT_PROGRAM("assimp", "an independent reader opens the files");
    VANTOR_SKIP_WITHOUT_PROGRAM("blender", "Blender imports the files");
    std::map<std::string, Json::Value> blender;
    checkGltfClients(output, files, textureSize, blender, {"model.glb"});
    EXPECT_EQ(sortedStrings(blender["model.glb"]["meshes"][0]["shape_keys"]), targets);
}

// The shape modifications are optional items. Missing or damaged, the neck styling's
// mesh (read by the template fit) and the slim face's "data.yml" each leave their
// modification out with one ERROR line naming it and the cause; so does a weight of
// 1e308 or -1e308, which a float cannot hold. The run goes on and makes a sound avatar.
TEST(DamagedResources, ShapeModificationsAreLeftOutWhetherMissingDamagedOrOverweight) {
    const std::string neck = "shape_modifications/demo/female_neck/mesh.ply";
    const std::string data = "shape_modifications/demo/slim_face/data.yml";
    const struct {
        const char* label;
        std::vector<std::string> missing, damaged;
        const char* weights;
        std::vector<std::string> lines;
    } cases[] = {
        {"missing", {neck, data}, {}, R"({"demo/female_neck": 1.0, "demo/slim_face": 1.0})",
         {"Shape modification demo/female_neck skipped: resource '" + neck + "' is missing",
          "Shape modification demo/slim_face skipped: resource '" + data + "' is missing"}},
        {"damaged", {}, {neck}, R"({"demo/female_neck": 1.0})",
         {"Shape modification demo/female_neck skipped: resource '" + neck +
          "' is damaged or was packed with other keys ("}},
        {"overweight", {}, {}, R"({"demo/female_neck": -1e308, "demo/slim_face": 1e308})",
         {"Shape modification demo/female_neck skipped: its weight -inf is not a finite float",
          "Shape modification demo/slim_face skipped: its weight inf is not a finite float"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        vantor_test::TempDir dir;
        const std::string resources = kitWithout(dir, c.missing);
        for (const std::string& name : c.damaged) {
            const std::string stored = storedPath(resources, name);
            std::string bytes = readBytes(stored);
            bytes[bytes.size() / 2] ^= 0x01;
            writeText(stored, bytes);
        }
        const std::string params = dir.file("params.json");
        writeText(params, std::string(R"({"pipeline_subtype": "head/mobile", "shape_modifications": )") + c.weights +
                              "}");
        const std::string output = dir.file("avatar");
        const vantor_test::ProgramRun run = runAvatar(VANTOR_SAMPLE_PORTRAIT, output, resources, {"-paramsFile", params});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        for (const std::string& line : c.lines) EXPECT_TRUE(vantor_test::hasLogLine(run.err, 'E', line)) << run.err;
        // One line per modification left out, and none for the ones made.
        size_t lines = 0;
        for (size_t at = run.err.find("] Shape modification "); at != std::string::npos;
             at = run.err.find("] Shape modification ", at + 1))
            ++lines;
        EXPECT_EQ(lines, c.lines.size()) << run.err;
        const vantor::Mesh model(output + "/model.ply", false, false, false);
        const e2e::MeshSanity sanity = e2e::checkMeshSanity(model.vertices, model.faces);
        EXPECT_TRUE(sanity.sound()) << sanity.describe();
    }
}

// A resource read after the face stage that cannot be used ends the run with the code of
// a failed check and a last line naming it: a person classifier cut in half (gender,
// race or age, each asked for alone by "model_info"), the mask of tindra's eyes texture,
// tindra's decomposition matrix and uma2's skinned rig, each removed. Every file of the
// output folder is written after the stages that read them, so the avatar of an earlier
// run stays as it was, and no model is left without its "model.json".
TEST(DamagedResources, ResourcesReadAfterTheFaceStageLeaveTheEarlierAvatar) {
    const struct {
        const char* resource;
        bool cut;  // cut in half; else removed
        const char* subtype;
        const char* modelInfo;  // null: none asked for
    } cases[] = {
        {"gender_classification/network/model_rounded.bin", true, "head/mobile", "gender"},
        {"race_classification/network/model_rounded.bin", true, "head/mobile", "race"},
        {"age_classification/network/model_rounded.bin", true, "head/mobile", "age"},
        {"templates/tindra/female/additional_textures/eyes_texture/mask.png", false, "tindra/female", nullptr},
        {"templates/tindra/female/decomposition/matrixA.bin", false, "tindra/female", nullptr},
        {"templates/uma2/female/bones.ply", false, "uma2/female", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resource);
        vantor_test::TempDir dir;
        const std::string resources = kitWithout(dir, c.cut ? std::vector<std::string>() : std::vector<std::string>{c.resource});
        if (c.cut) {
            const std::string bytes = readBytes(kKitDir + "/plain/" + c.resource);
            ASSERT_FALSE(bytes.empty());
            const std::string damaged = dir.file("damaged");
            writeText(damaged, bytes.substr(0, bytes.size() / 2));
            vantor::ResourceManagerFilesystem manager(
                resources, new vantor::ResourcePolicyEncrypted(true, new vantor::ResourceEncryptor));
            manager.putResource(c.resource, damaged);
        }
        const std::string params = dir.file("params.json");
        writeText(params, std::string(R"({"pipeline_subtype": ")") + c.subtype + "\"" +
                              (c.modelInfo ? std::string(R"(, "model_info": [")") + c.modelInfo + "\"]" : "") + "}");
        const std::string output = dir.file("avatar");
        writeEarlierAvatar(output);
        const FolderState before = folderState(output);
        const vantor_test::ProgramRun run = runAvatar(VANTOR_SAMPLE_PORTRAIT, output, resources, {"-paramsFile", params});
        EXPECT_EQ(run.status, 253) << run.err;
        const std::string last = lastLine(run.err);
        EXPECT_EQ(last.find("Exception: "), last.find(']') + 2) << run.err;
        EXPECT_NE(last.find(c.resource), std::string::npos) << run.err;
        EXPECT_TRUE(folderState(output) == before) << "the earlier avatar was touched";
    }
}

// A library haircut whose texture is damaged inside (a byte flipped in its stored file:
// images are stored without compression, so it decrypts without complaint) is left out
// whole in every format, with the same ERROR line naming the texture, shown without
// -log, that calls it a wrong resource (an expected case, never an "Unsuspected
// error"): no mesh and no copy of the texture are written, and the list leaves it out.
// The other haircut is written as usual.
TEST(DamagedResources, HaircutWithADamagedTextureIsLeftOutInEveryFormat) {
    vantor_test::TempDir dir;
    const std::string resources = kitWithout(dir, {});
    const std::string texture = "haircuts/female/bob/texture.png";
    {
        const std::string stored = storedPath(resources, texture);
        std::string bytes = readBytes(stored);
        bytes[bytes.size() / 2] ^= 0x01;
        writeText(stored, bytes);
    }
    const std::string params = dir.file("params.json");
    writeText(params, R"({"pipeline_subtype": "head/mobile", "haircuts": ["female/bob", "male/crew"]})");
    const std::string line = "Wrong resource: female/bob (resource '" + texture +
                             "' is damaged or was packed with other keys (PNG chunk ";
    const auto expectBobLeftOut = [&](const std::string& output, const std::string& extension,
                                      const std::string& log) {
        EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', line)) << log;
        EXPECT_EQ(log.find("Unsuspected error"), std::string::npos) << log;
        // note: the sample portrait itself gets a libpng warning about its colour profile.
        EXPECT_EQ(log.find("libpng error"), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(output + "/haircuts/model_bob" + extension));
        EXPECT_FALSE(fs::exists(output + "/haircuts/bob.png"));
        EXPECT_TRUE(fs::is_regular_file(output + "/haircuts/model_crew" + extension));
        const Json::Value list = readJson(output + "/haircuts.json");
        EXPECT_FALSE(list.isMember("female/bob")) << list.toStyledString();
        EXPECT_TRUE(list.isMember("male/crew")) << list.toStyledString();
    };
    for (const std::string format : {"ply", "fbx"}) {
        SCOPED_TRACE(format);
        const std::string output = dir.file("avatar-" + format);
        const vantor_test::ProgramRun run =
            runAvatar(VANTOR_SAMPLE_PORTRAIT, output, resources, {"-paramsFile", params, "-f", format});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        expectBobLeftOut(output, "." + format, run.err);
    }
    {
        SCOPED_TRACE("glb through the API");
        vantor::ResourceManagerFilesystem packed(
            resources, new vantor::ResourcePolicyEncrypted(true, new vantor::ResourceEncryptor));
        vantor::ResourceManager* const previous = vantor::ResourceManager::instance();
        vantor::ResourceManager::initializeResourceManager(&packed);
        HeadPipelineParameters api{std::string()};
        ASSERT_TRUE(api.initParams(params, true));
        api.outputMeshFormat = MESH_FORMAT_GLB;
        api.saveHaircutMeshes = true;
        const std::string output = dir.file("avatar-glb");
        std::string log;
        int code = -1;
        {
            const DnnInit dnnInit(false);
            const std::unique_ptr<vantor::DnnManager> manager(vantor::createDnnManager());
            vantor::InputImageData input;
            input.imageFilename = VANTOR_SAMPLE_PORTRAIT;
            log = vantor_test::captureStderr([&] {
                code = vantor::runHeadPipelineApp(*manager, input, api, output, "", [](float) {}, nullptr);
            });
        }
        vantor::ResourceManager::initializeResourceManager(previous);
        ASSERT_EQ(code, 0) << log;
        expectNoFailedCheck(code, log);
        expectBobLeftOut(output, ".glb", log);
    }
}

// The kit's shape modifications fit every fitted template, the watertight one included
// (its closed bottom adds no vertex of its own): all three apply on nemble/watertight,
// none failing a check (which runAvatar looks for).
TEST(FullKitFeatures, ShapeModificationsFitTheWatertightTemplate) {
    vantor_test::TempDir dir;
    const std::string params = dir.file("params.json");
    writeText(params, R"({"pipeline_subtype": "nemble/watertight", "shape_modifications":
                          {"demo/slim_face": 1.0, "demo/female_neck": 1.0, "corvale/corvale_body_00": 0.5}})");
    const std::string output = dir.file("avatar");
    const vantor_test::ProgramRun run =
        runAvatar(VANTOR_SAMPLE_PORTRAIT, output, kKitDir + "/resources", {"-paramsFile", params, "-log"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.err.find("Applying shape modifications..."), std::string::npos) << run.err;
    const vantor::Mesh head(output + "/model.ply", false, false, false);
    const vantor::Mesh fullTemplate(kKitDir + "/plain/templates/nemble/watertight/template_full.ply", false, false, false);
    EXPECT_EQ(head.vertices.size(), fullTemplate.vertices.size());
}
#endif

}  // namespace
