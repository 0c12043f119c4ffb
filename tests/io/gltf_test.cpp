/*
 * Tests the glTF writer, the glTF reader and the save/load wrappers on a small quad built by the
 * Quad and Rig fixtures. The quad is textured, has blend shapes and is skinned. writeFullQuad
 * sends both fixtures through GltfWriter in a fixed order (model, texture, blend shapes, then
 * skeleton and animations). It writes a ".gltf" with a side buffer, a ".gltf" with an empty buffer
 * path (the data-URI form), or a GLB. The tests then read the files back with GltfReader, inspect
 * the JSON and the GLB byte layout directly, or run the external glTF validator when node is
 * installed. Malformed input goes through failsWithCheck, which passes only when the call fails
 * with the given message; craftedDocument builds the hand-written documents that the reader cases
 * edit.
 */
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <opencv2/imgcodecs.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "external_reader.h"
#include "io/gltf.h"
#include "io/gltf_io.h"
#include "io/model_io.h"
#include "io_test_util.h"
#include "test_support.h"

using namespace io_test;
using vantor_test::failsWithCheck;
using vantor_test::TempDir;

namespace {

// A parse failure fails the test but still returns whatever was parsed, so the caller's checks
// report their own errors.
Json::Value parseJson(const std::string& text) {
    Json::Value root;
    std::istringstream in(text);
    Json::CharReaderBuilder builder;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << errors;
    return root;
}

// A unit quad of two triangles whose corners carry their vertex's texture coordinate.
struct Quad {
    std::vector<cv::Point3f> vertices{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    std::vector<std::vector<size_t>> faces{{0, 1, 2}, {0, 2, 3}};
    std::vector<cv::Point2d> vertexUv{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    std::vector<std::vector<cv::Point2d>> uvs;
    // Ordered by name in the map: "Angry" sorts before "smile" because uppercase letters come
    // first, and that is the order the reader returns them in.
    std::map<std::string, std::vector<cv::Point3f>> blendshapes{
        {"smile", {{0, 0.1f, 0}, {0, 0.2f, 0}, {0, 0, 0}, {0, 0, 0}}},
        {"Angry", {{0, 0, 0.5f}, {0, 0, 0}, {0, 0, 0}, {0, 0, -0.25f}}}};
    cv::Mat image = cv::Mat(8, 8, CV_8UC3, cv::Scalar(20, 40, 60));
    Quad() {
        // Each corner takes its vertex's UV, so the quad has no seams.
        for (const auto& f : faces) uvs.push_back({vertexUv[f[0]], vertexUv[f[1]], vertexUv[f[2]]});
    }
};

// A skinned quad: node 0 carries the mesh and skin; joints 1 (root) and 2 (tip).
struct Rig {
    std::vector<vantor::Node> nodes;
    vantor::BonesData bones;
    std::vector<vantor::Animation> animations;
    Rig() {
        nodes.resize(3);
        nodes[0].name = "body";
        nodes[0].mesh = 0;
        nodes[0].skin = 0;
        nodes[0].children = {1};
        nodes[0].scale = cv::Point3f(1, 1, 1);
        nodes[1].name = "root";
        // Joint nodes carry no mesh and no skin.
        nodes[1].mesh = nodes[1].skin = -1;
        nodes[1].children = {2};
        nodes[1].isJoint = true;
        nodes[1].scale = cv::Point3f(1, 1, 1);
        nodes[2].name = "tip";
        nodes[2].mesh = nodes[2].skin = -1;
        nodes[2].isJoint = true;
        nodes[2].pose = PoseRT((cv::Mat_<double>(3, 1) << 0, 0, 0.5), (cv::Mat_<double>(3, 1) << 0, 1, 0));
        nodes[2].scale = cv::Point3f(2, 2, 2);
        nodes[2].inverseBindPose = PoseRT(cv::Mat::zeros(3, 1, CV_64F), (cv::Mat_<double>(3, 1) << 0, -1, 0));
        bones.joints = {1, 2};
        // Vertex v puts weight w on joint slot 0 and 1 - w on slot 1, and leaves two slots empty.
        // For example, 0.75 gives (0, 0.75), (1, 0.25).
        for (float w : {1.f, 0.75f, 0.5f, 0.f}) {
            bones.links.push_back({{0, w}, {1, 1.f - w}, {0, 0.f}, {0, 0.f}});
        }
        vantor::Animation animation;
        animation.name = "wave";
        // Two time lines: three keys for the tip's rotation and two for the body's blend-shape
        // weights.
        animation.timeframes = {{0.f, 0.5f, 1.f}, {0.f, 2.f}};
        animation.nodesAnimation.resize(3);
        const float s = std::sin(0.25f), c = std::cos(0.25f);
        // Three keys of four components each, xyzw: identity, a turn of 0.5 rad about z (sin 0.25,
        // cos 0.25), then identity again.
        animation.nodesAnimation[2].quaternions = {0, 0, 0, 1, 0, 0, s, c, 0, 0, 0, 1};
        // The body uses the second, two-key time line.
        animation.nodesAnimation[0].timeframeId = 1;
        animation.nodesAnimation[0].blendshapesCoeffs = {{0.f, 1.f}, {0.5f, 0.25f}};
        animations.push_back(animation);
    }
};

// The JSON document of a GLB file.
Json::Value glbDocument(const std::string& path) { return parseJson(glbJsonChunk(readBytes(path))); }

// Runs the glTF validator on `file`; the report's first line and the error lines.
std::string validate(const std::string& file) {
    // Starts at -1 rather than 0, so that the expectation below cannot pass on an untouched value.
    int status = -1;
    const std::string output =
        runProgram({"node", VANTOR_IO_TEST_SOURCE_DIR "/validate_gltf.js", VANTOR_NODE_TOOLS_DIR, file}, status);
    EXPECT_EQ(status, 0) << output;
    return output;
}

// Writes the Quad and, when rigged, the Rig, in the order AddSkeleton and AddAnimations need: the
// mesh must exist first.
void writeFullQuad(const std::string& path, bool glb, bool dataUri, bool rigged) {
    const Quad q;
    const Rig rig;
    vantor::GltfWriter writer;
    const int mesh = writer.AddModel(&q.vertices, &q.faces, &q.uvs, nullptr);
    writer.AddTexture(mesh, "skin.png", q.image, glb);
    writer.AddBlendshapes(mesh, q.blendshapes);
    if (rigged) {
        writer.AddSkeleton(mesh, rig.nodes, rig.bones);
        writer.AddAnimations(0, rig.animations);
    }
    if (glb) {
        writer.WriteToGLB(path);
    } else {
        const size_t dot = path.rfind('.');
        // An empty buffer path is how the data-URI form is asked for; otherwise the buffer sits
        // beside the file under the same stem.
        writer.WriteToFile(path, dataUri ? std::string() : path.substr(0, dot) + ".bin");
    }
}

}  // namespace

TEST(GltfValidator, EveryWrittenFormIsValid) {
    VANTOR_SKIP_WITHOUT_PROGRAM("node", "the glTF validator runs on it");
    ASSERT_TRUE(std::ifstream(VANTOR_NODE_TOOLS_DIR "/node_modules/gltf-validator/package.json").good())
        << "the glTF validator is missing: run scripts/install-gltf-validator.sh";
    TempDir dir;
    const Quad q;
    // Vertex colours with an alpha of 9.
    const std::vector<cv::Vec4b> colors(4, cv::Vec4b(255, 128, 0, 9));
    tesmo::saveModelToGLTF(dir.file("plain.gltf"), &q.vertices, nullptr, &q.faces, nullptr, "", nullptr, nullptr,
                           PHYSICAL_UNITS_METERS, false, &colors, nullptr, nullptr, false, false);
    tesmo::saveModelToGLTF(dir.file("textured.gltf"), &q.vertices, nullptr, &q.faces, &q.uvs, dir.file("textured.jpg"),
                           &q.image, nullptr, PHYSICAL_UNITS_METERS, false, nullptr, nullptr, nullptr, false, false);
    const std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>> groups{{"face", q.blendshapes}};
    tesmo::saveModelToGLTF(dir.file("morph.gltf"), &q.vertices, nullptr, &q.faces, &q.uvs, "", nullptr, nullptr,
                           PHYSICAL_UNITS_METERS, false, nullptr, &groups, nullptr, false, false);
    writeFullQuad(dir.file("rigged.gltf"), false, false, true);
    writeFullQuad(dir.file("datauri.gltf"), false, true, true);
    writeFullQuad(dir.file("rigged.glb"), true, false, true);
    for (const std::string name :
         {"plain.gltf", "textured.gltf", "morph.gltf", "rigged.gltf", "datauri.gltf", "rigged.glb"}) {
        const std::string report = validate(dir.file(name));
        // These six files only need zero errors; warnings are allowed.
        EXPECT_EQ(report.rfind("errors: 0 ", 0), 0u) << name << "\n" << report;
    }
    // The dispatcher's GLB with its embedded textures, a point cloud, and a ".gltf" file
    // that refers to an image written by its caller: no warning either.
    const std::map<std::string, cv::Mat> extra{{"normal.png", q.image}};
    tesmo::saveModel(dir.file("packed.glb"), &q.vertices, nullptr, &q.faces, &q.uvs, dir.file("packed.png"), &q.image,
                     nullptr, nullptr, PHYSICAL_UNITS_METERS, false, nullptr, nullptr, nullptr, nullptr, &groups,
                     &extra);
    tesmo::saveModel(dir.file("cloud.glb"), &q.vertices, nullptr, nullptr, nullptr, "", nullptr, nullptr, nullptr,
                     PHYSICAL_UNITS_METERS, false);
    tesmo::saveModel(dir.file("named.gltf"), &q.vertices, nullptr, &q.faces, &q.uvs, "hair.png", nullptr, nullptr,
                     nullptr, PHYSICAL_UNITS_METERS, false);
    // named.gltf only refers to hair.png, so the image is written here before the validator runs.
    ASSERT_TRUE(cv::imwrite(dir.file("hair.png"), q.image));
    for (const std::string name : {"packed.glb", "cloud.glb", "named.gltf"}) {
        const std::string report = validate(dir.file(name));
        // These three must also be free of warnings.
        EXPECT_EQ(report.rfind("errors: 0 warnings: 0", 0), 0u) << name << "\n" << report;
    }
}

TEST(Gltf, ReadBackEveryForm) {
    TempDir dir;
    const Quad q;
    const Rig rig;
    for (const std::string name : {"side.gltf", "inline.gltf", "packed.glb"}) {
        SCOPED_TRACE(name);
        // One file per form: a side buffer, an inline buffer, and a GLB.
        writeFullQuad(dir.file(name), name == "packed.glb", name == "inline.gltf", true);
        vantor::GltfReader reader(dir.file(name));
        std::vector<float> vertices, uv;
        std::vector<std::vector<size_t>> faces;
        cv::Mat texture;
        std::vector<std::vector<float>> blendshapes;
        vantor::BonesData bones;
        std::vector<std::map<float, std::map<int, vantor::Bone>>> boneAnimations;
        std::vector<vantor::Node> nodes;
        std::vector<vantor::Animation> animations;
        // Starts non-empty, so the check below proves that the reader clears it for an embedded
        // image.
        std::string textureName = "x";
        reader.GetMesh(&vertices, &faces, &uv, &texture, &blendshapes, &bones, &boneAnimations, &nodes, &animations,
                       &textureName);

        std::vector<float> expectedVertices, expectedUv;
        // The reader returns flat floats, three per vertex, so the expected positions are
        // flattened the same way.
        for (const cv::Point3f& p : q.vertices) expectedVertices.insert(expectedVertices.end(), {p.x, p.y, p.z});
        for (const auto& corners : q.uvs) {
            // UVs come back per corner, two floats each.
            for (const cv::Point2d& c : corners) expectedUv.insert(expectedUv.end(), {float(c.x), float(c.y)});
        }
        EXPECT_EQ(vertices, expectedVertices);
        EXPECT_EQ(faces, q.faces);
        EXPECT_EQ(uv, expectedUv);
        ASSERT_EQ(texture.size(), q.image.size());
        // Exact, since the embedded image is PNG.
        EXPECT_EQ(cv::norm(texture, q.image, cv::NORM_INF), 0);  // PNG is lossless
        EXPECT_EQ(textureName, "");                              // embedded, no file name

        ASSERT_EQ(blendshapes.size(), 2u);  // in name order: "Angry" before "smile"
        const std::vector<std::string> order{"Angry", "smile"};
        for (size_t b = 0; b < 2; ++b) {
            std::vector<float> expected;
            for (const cv::Point3f& p : q.blendshapes.at(order[b])) expected.insert(expected.end(), {p.x, p.y, p.z});
            EXPECT_EQ(blendshapes[b], expected);
        }

        ASSERT_EQ(nodes.size(), 3u);
        EXPECT_EQ(nodes[0].name, "body");
        EXPECT_EQ(nodes[0].children, std::vector<int>{1});
        EXPECT_TRUE(nodes[1].isJoint && nodes[2].isJoint);
        EXPECT_FALSE(nodes[0].isJoint);
        EXPECT_LT(cv::norm(nodes[2].pose.getRvec() - rig.nodes[2].pose.getRvec()), 1e-6);
        EXPECT_LT(cv::norm(nodes[2].pose.getTvec() - rig.nodes[2].pose.getTvec()), 1e-6);
        EXPECT_EQ(nodes[2].scale, cv::Point3f(2, 2, 2));
        EXPECT_LT(cv::norm(nodes[2].inverseBindPose.getTvec() - rig.nodes[2].inverseBindPose.getTvec()), 1e-6);

        EXPECT_EQ(bones.joints, rig.bones.joints);
        EXPECT_EQ(bones.rootNode, 0);
        ASSERT_EQ(bones.links.size(), 4u);
        for (size_t v = 0; v < 4; ++v) {
            for (size_t k = 0; k < 4; ++k) {
                // A slot without weight is written with joint 0.
                const vantor::BoneLink& want = rig.bones.links[v][k];
                // A slot with zero weight reads back with joint 0.
                EXPECT_EQ(bones.links[v][k].boneIndex, want.weight != 0 ? want.boneIndex : 0);
                EXPECT_EQ(bones.links[v][k].weight, want.weight);
            }
        }
        // Node 0, the joints' ancestor, is counted with the two joints.
        ASSERT_EQ(bones.bones.size(), 3u);  // both joints and their ancestor
        EXPECT_EQ(bones.bones[0].children, std::vector<int>{1});
        EXPECT_EQ(bones.bones[1].children, std::vector<int>{2});
        EXPECT_EQ(bones.bones[2].scale.at<float>(0), 2.f);

        ASSERT_EQ(animations.size(), 1u);
        EXPECT_EQ(animations[0].name, "wave");
        EXPECT_EQ(animations[0].timeframes.size(), 2u);
        const vantor::NodeAnimation& tip = animations[0].nodesAnimation[2];
        // Each node animation names its time line by index, so its keys are looked up through
        // timeframeId.
        EXPECT_EQ(animations[0].timeframes[tip.timeframeId], rig.animations[0].timeframes[0]);
        EXPECT_EQ(tip.quaternions, rig.animations[0].nodesAnimation[2].quaternions);
        const vantor::NodeAnimation& body = animations[0].nodesAnimation[0];
        EXPECT_EQ(animations[0].timeframes[body.timeframeId], rig.animations[0].timeframes[1]);
        EXPECT_EQ(body.blendshapesCoeffs, rig.animations[0].nodesAnimation[0].blendshapesCoeffs);

        ASSERT_EQ(boneAnimations.size(), 1u);
        // Bone animations are keyed by time, then by bone index; the tip's three keys give three
        // entries.
        EXPECT_EQ(boneAnimations[0].size(), 3u);  // key times 0, 0.5, 1 of the tip's rotation
        // At t = 0.5 the tip's rotation has z component sin(0.25), the middle key of the Rig.
        EXPECT_FLOAT_EQ(boneAnimations[0].at(0.5f).at(2).rotation.at<float>(2), std::sin(0.25f));
    }
}

TEST(Gltf, WriterLayout) {
    TempDir dir;
    const Quad q;
    vantor::GltfWriter writer;
    const std::vector<cv::Vec4b> colors(4, cv::Vec4b(255, 51, 0, 7));
    // The face has four corners; only the first three are written.
    const std::vector<std::vector<size_t>> faces{{0, 1, 2, 3}};  // only the first three corners are written
    const int mesh = writer.AddModel(&q.vertices, &faces, nullptr, &colors);
    EXPECT_EQ(mesh, 0);
    // Three rows of two weights; with the 0.5 argument, the key times come out as 0, 0.5 and 1.
    cv::Mat weights = (cv::Mat_<float>(3, 2) << 1, 2, 3, 4, 5, 6);
    writer.AddAnimation(0, "blink", weights, 0.5f);
    writer.WriteToGLB(dir.file("m.glb"));
    const std::string bytes = readBytes(dir.file("m.glb"));
    // The GLB header (magic, version, total length) followed by the JSON chunk's length and type.
    uint32_t header[5];
    std::memcpy(header, bytes.data(), sizeof header);
    EXPECT_EQ(std::string(bytes.data(), 4), "glTF");
    EXPECT_EQ(header[1], 2u);
    // The declared total length must equal the file size.
    EXPECT_EQ(header[2], bytes.size());
    // The JSON chunk is padded to a multiple of 4 bytes.
    EXPECT_EQ(header[3] % 4, 0u);
    EXPECT_EQ(std::string(bytes.data() + 16, 4), "JSON");
    // JSON starts at byte 20: the 12-byte header plus the chunk's 8-byte length and type.
    const Json::Value root = parseJson(bytes.substr(20, header[3]));
    // The binary chunk's type follows its 4-byte length, which comes right after the JSON.
    EXPECT_EQ(std::string(bytes.data() + 24 + header[3], 4), std::string("BIN\0", 4));

    const Json::Value& attributes = root["meshes"][0]["primitives"][0]["attributes"];
    EXPECT_FALSE(attributes.isMember("TEXCOORD_0"));
    // One triangle, so three indices.
    EXPECT_EQ(root["accessors"][root["meshes"][0]["primitives"][0]["indices"].asInt()]["count"].asInt(), 3);
    const Json::Value& color = root["accessors"][attributes["COLOR_0"].asInt()];
    // The colours are written as VEC3: the alpha of 7 is not kept.
    EXPECT_EQ(color["type"].asString(), "VEC3");
    EXPECT_EQ(color["count"].asInt(), 4);
    const Json::Value& animation = root["animations"][0];
    EXPECT_EQ(animation["name"].asString(), "blink");
    const Json::Value& input = root["accessors"][animation["samplers"][0]["input"].asInt()];
    const Json::Value& output = root["accessors"][animation["samplers"][0]["output"].asInt()];
    EXPECT_EQ(input["max"][0].asDouble(), 1.0);
    // Six outputs: 3 keys times 2 weights.
    EXPECT_EQ(output["count"].asInt(), 6);
    EXPECT_EQ(output["byteOffset"].asInt(), 12);
    EXPECT_EQ(root["bufferViews"][input["bufferView"].asInt()]["byteStride"].asInt(), 4);
    // 36 bytes fits the 3 key times (12 bytes) followed by the 6 weights (24 bytes), which matches
    // the output accessor's offset of 12.
    EXPECT_EQ(root["bufferViews"][input["bufferView"].asInt()]["byteLength"].asInt(), 36);

    std::vector<float> vertices;
    vantor::GltfReader reader(dir.file("m.glb"));
    reader.GetMesh(&vertices, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // All four vertices are kept, 12 floats, though the face uses only three.
    EXPECT_EQ(vertices.size(), 12u);
}

TEST(Gltf, SeveralMeshesComeOutAsOne) {
    TempDir dir;
    const Quad q;
    const std::vector<cv::Point3f> triangle{{5, 5, 5}, {6, 5, 5}, {5, 6, 5}};
    const std::vector<std::vector<size_t>> oneFace{{2, 1, 0}};
    const std::vector<std::vector<cv::Point2d>> oneUv{{{0.5, 0.5}, {0.25, 0}, {1, 1}}};
    vantor::GltfWriter writer;
    writer.AddModel(&q.vertices, &q.faces, &q.uvs, nullptr);
    writer.AddModel(&triangle, &oneFace, &oneUv, nullptr);
    writer.WriteToFile(dir.file("two.gltf"), dir.file("two.bin"));

    std::vector<float> vertices, uv;
    std::vector<std::vector<size_t>> faces;
    vantor::GltfReader(dir.file("two.gltf")).GetMesh(&vertices, &faces, &uv, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr, nullptr);
    // Four quad vertices plus three triangle vertices.
    EXPECT_EQ(vertices.size(), 3u * 7);
    // The second mesh's indices are shifted by the quad's four vertices: {2,1,0} becomes {6,5,4}.
    EXPECT_EQ(faces, (std::vector<std::vector<size_t>>{{0, 1, 2}, {0, 2, 3}, {6, 5, 4}}));
    ASSERT_EQ(uv.size(), 18u);
    // The quad's two triangles take 12 UV floats; the triangle's corners follow.
    EXPECT_EQ(std::vector<float>(uv.begin() + 12, uv.end()), (std::vector<float>{0.5f, 0.5f, 0.25f, 0.f, 1.f, 1.f}));
}

TEST(Gltf, WriterRefusesMalformedInput) {
    const Quad q;
    vantor::GltfWriter writer;
    const std::vector<std::vector<size_t>> outside{{0, 1, 4}};
    // failsWithCheck passes only when the call fails with a message containing this text.
    EXPECT_TRUE(failsWithCheck([&] { writer.AddModel(&q.vertices, &outside, nullptr, nullptr); },
                               "names a missing vertex"));
    // A failed AddModel leaves the writer usable for a valid one.
    const int mesh = writer.AddModel(&q.vertices, &q.faces, nullptr, nullptr);

    Rig rig;
    // The tip is still listed in bones.joints but is no longer marked as a joint.
    rig.nodes[2].isJoint = false;
    EXPECT_TRUE(failsWithCheck([&] { writer.AddSkeleton(mesh, rig.nodes, rig.bones); },
                               "Check failed: nodes[nodeIndex].isJoint "));
    Rig threeLinks;
    // One vertex is left with three links instead of four.
    threeLinks.bones.links[2].pop_back();
    EXPECT_TRUE(failsWithCheck([&] { writer.AddSkeleton(mesh, threeLinks.nodes, threeLinks.bones); },
                               "needs exactly four bone links"));
    Rig both;
    // The tip now has both poses and quaternions.
    both.animations[0].nodesAnimation[2].poses.assign(3, PoseRT((cv::Mat_<double>(3, 1) << 0.1, 0, 0),
                                                                cv::Mat::zeros(3, 1, CV_64F)));
    EXPECT_TRUE(failsWithCheck([&] { writer.AddAnimations(0, both.animations); },
                               "Check failed: !(quaternionExists && rotationExists) "));

    TempDir dir;
    // The target folder does not exist.
    EXPECT_TRUE(failsWithCheck([&] { writer.WriteToFile(dir.file("missing/m.gltf"), dir.file("missing/m.bin")); },
                               "Could not open file for writing, file: "));
}

namespace {

// A minimal valid document: one triangle over a 3-vertex buffer (36 position bytes
// then 12 index bytes), with `edit` applied to its JSON.
std::string craftedDocument(const std::function<void(Json::Value&)>& edit, const std::string& uri = "b.bin") {
    // The buffer's 48 bytes are 36 bytes for the positions (3 vertices, 3 floats of 4 bytes) and
    // 12 bytes for the three 4-byte indices.
    Json::Value root = parseJson(R"({
        "asset": {"version": "2.0"},
        "buffers": [{"byteLength": 48, "uri": "URI"}],
        "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": 36},
                        {"buffer": 0, "byteOffset": 36, "byteLength": 12}],
        "accessors": [{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3"},
                      {"bufferView": 1, "componentType": 5125, "count": 3, "type": "SCALAR"}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1}]}],
        "nodes": [{"mesh": 0}]})");
    // Set after parsing, so each case can name its own buffer URI.
    root["buffers"][0]["uri"] = uri;
    edit(root);
    return root.toStyledString();
}

}  // namespace

TEST(Gltf, ReaderRefusesMalformedDocuments) {
    TempDir dir;
    std::string body;
    // Writes exactly the bytes the document declares: 36 bytes of positions, then 12 bytes of
    // indices.
    for (float v : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f}) body += bytesOf(v);
    for (uint32_t i : {0u, 1u, 2u}) body += bytesOf(i);
    writeBytes(dir.file("b.bin"), body);

    struct Case {
        const char* name;
        std::string document;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"accessor index", craftedDocument([](Json::Value& r) { r["meshes"][0]["primitives"][0]["indices"] = 7; }),
         "glTF accessor 7 does not exist"},
        {"view past buffer", craftedDocument([](Json::Value& r) { r["bufferViews"][1]["byteLength"] = 4000; }),
         "glTF buffer view lies outside its buffer"},
        {"accessor past view", craftedDocument([](Json::Value& r) { r["accessors"][0]["count"] = 4; }),
         "reaches past its buffer view"},
        {"missing buffer", craftedDocument([](Json::Value& r) { r["bufferViews"][0]["buffer"] = 3; }),
         "names a missing buffer 3"},
        {"triangle index", craftedDocument([](Json::Value& r) { r["accessors"][0]["count"] = 2; }),
         "glTF triangle index 2 is outside the 2 vertices"},
        {"node cycle",
         craftedDocument([](Json::Value& r) {
             // Indexing node 1 creates it, so nodes 0 and 1 name each other as children.
             r["nodes"][0]["children"].append(1);
             r["nodes"][1]["children"].append(0);
         }),
         "The glTF nodes form a cycle"},
        {"child index", craftedDocument([](Json::Value& r) { r["nodes"][0]["children"].append(5); }),
         "glTF node child 5 is missing"},
        {"parent folder", craftedDocument([](Json::Value&) {}, "../b.bin"), "must not leave the model's folder"},
        {"absolute uri", craftedDocument([](Json::Value&) {}, "/tmp/b.bin"), "must be a name inside"},
        {"empty key times",
         craftedDocument([](Json::Value& r) {
             // A key-time accessor with a count of zero, used as an animation sampler's input.
             r["accessors"].append(parseJson(R"({"bufferView": 0, "componentType": 5126, "count": 0, "type": "SCALAR"})"));
             r["animations"].append(parseJson(R"({"samplers": [{"input": 2, "output": 0}],
                 "channels": [{"sampler": 0, "target": {"node": 0, "path": "translation"}}]})"));
         }),
         "time line has no key times"},
        {"shared accessor",
         craftedDocument([](Json::Value& r) {
             // 21 meshes all read the same accessors, more reading than the reader's limit allows.
             for (int i = 0; i < 20; ++i) r["meshes"].append(r["meshes"][0]);
         }),
         "reads its buffers over 8 times"},
        {"data uri without encoding", craftedDocument([](Json::Value&) {}, "data:,"),
         "Only Base64 data URIs are supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(dir.file("d.gltf"), c.document);
        EXPECT_TRUE(failsWithCheck(
            [&] {
                vantor::GltfReader reader(dir.file("d.gltf"));
                std::vector<float> vertices;
                std::vector<std::vector<size_t>> faces;
                std::vector<vantor::Animation> animations;
                reader.GetMesh(&vertices, &faces, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &animations,
                               nullptr);
            },
            c.message));
    }

    // Within the bound: a mesh may share its accessors, and empty accessors read nothing.
    writeBytes(dir.file("d.gltf"), craftedDocument([](Json::Value& r) { r["meshes"].append(r["meshes"][0]); }));
    std::vector<float> vertices;
    std::vector<std::vector<size_t>> faces;
    vantor::GltfReader(dir.file("d.gltf"))
        .GetMesh(&vertices, &faces, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Each mesh reads its own copy: 6 vertices.
    EXPECT_EQ(vertices.size(), 18u);
    // The second copy's indices are shifted by 3.
    EXPECT_EQ(faces, (std::vector<std::vector<size_t>>{{0, 1, 2}, {3, 4, 5}}));
    writeBytes(dir.file("d.gltf"), craftedDocument([](Json::Value& r) {
                   // Zero counts read nothing and are not an error.
                   r["accessors"][0]["count"] = 0;
                   r["accessors"][1]["count"] = 0;
               }));
    vertices.clear();
    faces.clear();
    vantor::GltfReader(dir.file("d.gltf"))
        .GetMesh(&vertices, &faces, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(vertices.empty());
    EXPECT_TRUE(faces.empty());

    // A reader over streams has no folder: an image uri that is not one of its
    // streams is refused, never looked up on the file system.
    std::istringstream document(craftedDocument([](Json::Value& r) { r["images"].append(parseJson(R"({"uri": "etc/hosts"})")); }));
    std::istringstream buffer(body);
    std::map<std::string, std::istream*> streams = {{"m.gltf", &document}, {"b.bin", &buffer}};
    EXPECT_TRUE(failsWithCheck([&] { vantor::GltfReader reader("m.gltf", streams); },
                               "No folder to read the glTF image etc/hosts from"));

    // GLB containers: a wrong version, and bytes after the binary chunk.
    writeFullQuad(dir.file("good.glb"), true, false, false);
    std::string glb = readBytes(dir.file("good.glb"));
    std::string version1 = glb;
    // Byte 4 is the low byte of the version field, in the same byte order the header check in
    // WriterLayout reads, so this makes the version 1.
    version1[4] = 1;
    std::string longer = glb + std::string(8, '\0');
    const uint32_t longerLength = static_cast<uint32_t>(longer.size());
    // The declared length is updated, so the only fault left is the 8 bytes after the binary
    // chunk.
    std::memcpy(&longer[8], &longerLength, 4);
    for (const auto& c : std::vector<std::pair<std::string, std::string>>{
             {version1, "version == glbVersion"}, {longer, "length == 2 * sizeUnsigned32 + bufferLength"},
             {glb.substr(0, 30), "The GLB file is shorter than its header says"}}) {
        writeBytes(dir.file("bad.glb"), c.first);
        EXPECT_TRUE(failsWithCheck([&] { vantor::GltfReader reader(dir.file("bad.glb")); }, c.second));
    }
}

TEST(GltfIo, SaveWrappersAndDispatch) {
    TempDir dir;
    const Quad q;
    const std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>> groups{
        {"a", {{"smile", std::vector<cv::Point3f>(4, cv::Point3f(1, 0, 0))},
               {"blink", std::vector<cv::Point3f>(4, cv::Point3f(0, 0, 3))}}},
        {"b", {{"smile", std::vector<cv::Point3f>(4, cv::Point3f(0, 2, 0))}}}};
    const std::map<std::string, cv::Mat> extra{{"normal.png", q.image}};
    // Keeps warnings in the log for the check below.
    VerboseLog verbose;
    const std::string log = vantor_test::captureStderr([&] {
        // The true argument in this position produces the warning the next check looks for.
        tesmo::saveModel(dir.file("model.gltf"), &q.vertices, nullptr, &q.faces, &q.uvs, dir.file("model.jpg"),
                         &q.image, nullptr, nullptr, PHYSICAL_UNITS_METERS, true, nullptr, nullptr, nullptr, nullptr,
                         &groups, &extra);
    });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "Encription isn't implemented for GLTF"));
    const Json::Value root = parseJson(readBytes(dir.file("model.gltf")));
    // The side buffer takes the model's stem.
    EXPECT_EQ(root["buffers"][0]["uri"].asString(), "model.bin");
    EXPECT_EQ(root["images"][0]["uri"].asString(), "model.jpg");
    // An extra map with no glTF property of its own is a file beside the model, listed
    // in the extras, not an image of the document.
    EXPECT_EQ(root["images"].size(), 1u) << root["images"];
    EXPECT_EQ(root["extras"]["extraMaps"][0]["uri"].asString(), "normal.png");
    EXPECT_TRUE(std::ifstream(dir.file("model.bin")).good());
    EXPECT_TRUE(std::ifstream(dir.file("normal.png")).good());
    // A shape name found in both groups is named after its group in each; "blink" keeps its name.
    const Json::Value& names = root["meshes"][0]["extras"]["targetNames"];
    // "smile", found in both groups, is named after its group in each; "blink", found in one,
    // keeps its own name.
    ASSERT_EQ(names.size(), 3u) << names;
    EXPECT_EQ(names[0].asString(), "a/smile");
    EXPECT_EQ(names[1].asString(), "b/smile");
    EXPECT_EQ(names[2].asString(), "blink");

    std::vector<std::vector<float>> blendshapes;
    tesmo::loadModelFromGLTFinFloat(dir.file("model.gltf"), nullptr, nullptr, nullptr, nullptr, &blendshapes, nullptr,
                                    nullptr, nullptr);
    ASSERT_EQ(blendshapes.size(), 3u);
    EXPECT_EQ(blendshapes[0][0], 1.f);
    EXPECT_EQ(blendshapes[1][1], 2.f);
    // The shapes come back in targetNames order: "a/smile" has x 1, "b/smile" has y 2, "blink" has
    // z 3.
    EXPECT_EQ(blendshapes[2][2], 3.f);

    std::vector<std::vector<size_t>> faces;
    std::vector<float> flat{0, 0, 0, 1, 0, 0, 0, 1, 0};
    const std::vector<std::vector<size_t>> triangle{{0, 1, 2}};
    tesmo::saveFloatModel(dir.file("flat.gltf"), &flat, &triangle, nullptr, "", nullptr, nullptr,
                          PHYSICAL_UNITS_METERS, false);
    // The test requires the buffer of this file to be named buffer.bin, not after the model's
    // stem.
    EXPECT_TRUE(std::ifstream(dir.file("buffer.bin")).good());
    std::vector<cv::Point3f> vertices;
    tesmo::loadModel(dir.file("flat.gltf"), &vertices, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(vertices, (std::vector<cv::Point3f>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}));

    std::istringstream empty("");
    std::vector<char> bytes{'x'};
    EXPECT_EQ(tesmo::readAllBytes(empty, bytes), 0u);
    // An empty stream gives 0 bytes, and the vector that held 'x' is emptied.
    EXPECT_TRUE(bytes.empty());
}

// A GLB carries every image in its buffer and refers to no file; the named texture is
// still written beside it, as the other writers write it.
TEST(GltfIo, GlbCarriesItsTexturesInside) {
    TempDir dir;
    const Quad q;
    const std::map<std::string, cv::Mat> extra{{"normal_map.png", q.image}};
    tesmo::saveModel(dir.file("packed.glb"), &q.vertices, nullptr, &q.faces, &q.uvs, dir.file("packed.png"), &q.image,
                     nullptr, nullptr, PHYSICAL_UNITS_METERS, false, nullptr, nullptr, nullptr, nullptr, nullptr,
                     &extra);
    // Handed without a name, the texture is embedded all the same and no file is written.
    tesmo::saveModelToGLTF(dir.file("unnamed.glb"), &q.vertices, nullptr, &q.faces, &q.uvs, "", &q.image, nullptr,
                           PHYSICAL_UNITS_METERS, false, nullptr, nullptr, nullptr, true, false);
    EXPECT_TRUE(std::ifstream(dir.file("packed.png")).good());
    // The extra map is carried inside the GLB, never beside it.
    EXPECT_FALSE(std::ifstream(dir.file("normal_map.png")).good());
    const std::set<std::string> written{"packed.glb", "packed.png", "unnamed.glb"};
    // The folder holds exactly the two GLBs and the named texture.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(written.count(entry.path().filename().string()), 1u) << entry.path();
    }

    // packed.glb holds the base colour and the normal map; unnamed.glb holds the base colour only.
    for (const auto& [name, images] : std::vector<std::pair<std::string, unsigned>>{{"packed.glb", 2}, {"unnamed.glb", 1}}) {
        SCOPED_TRACE(name);
        const Json::Value root = glbDocument(dir.file(name));
        ASSERT_EQ(root["images"].size(), images) << root["images"];
        for (const Json::Value& image : root["images"]) {
            EXPECT_FALSE(image.isMember("uri")) << image;
            EXPECT_TRUE(image.isMember("bufferView")) << image;
        }
        // The texture named ".png" is stored as PNG; the unnamed one is stored as JPEG.
        EXPECT_EQ(root["images"][0]["mimeType"].asString(), name == "packed.glb" ? "image/png" : "image/jpeg");
        EXPECT_EQ(root["meshes"][0]["primitives"][0]["material"].asInt(), 0);
        EXPECT_EQ(root["materials"][0]["pbrMetallicRoughness"]["baseColorTexture"]["index"].asInt(), 0);

        std::vector<std::vector<size_t>> faces;
        std::vector<std::vector<cv::Point2d>> uvs;
        cv::Mat texture;
        tesmo::loadModel(dir.file(name), nullptr, nullptr, &faces, &uvs, &texture, nullptr, nullptr);
        EXPECT_EQ(faces, q.faces);
        EXPECT_EQ(uvs, q.uvs);
        ASSERT_EQ(texture.size(), q.image.size());
        // PNG comes back exactly; JPEG is allowed a difference of up to 4.
        EXPECT_LE(cv::norm(texture, q.image, cv::NORM_INF), name == "packed.glb" ? 0 : 4);
    }
}

// Which texture a file gets: a ".gltf" file with a texture name but no image refers to
// that name (its writer's caller writes the image), a GLB with nothing to embed gets
// none; a model without faces is a point cloud.
TEST(GltfIo, TextureReferencesAndPointClouds) {
    TempDir dir;
    const Quad q;
    tesmo::saveModel(dir.file("named.gltf"), &q.vertices, nullptr, &q.faces, &q.uvs, "hair.png", nullptr, nullptr,
                     nullptr, PHYSICAL_UNITS_METERS, false);
    const Json::Value named = parseJson(readBytes(dir.file("named.gltf")));
    EXPECT_EQ(named["images"][0]["uri"].asString(), "hair.png");
    EXPECT_EQ(named["meshes"][0]["primitives"][0]["material"].asInt(), 0);
    // The ".gltf" writer only refers to the name; it writes no image of its own.
    EXPECT_FALSE(std::ifstream(dir.file("hair.png")).good());

    tesmo::saveModel(dir.file("named.glb"), &q.vertices, nullptr, &q.faces, &q.uvs, "hair.png", nullptr, nullptr,
                     nullptr, PHYSICAL_UNITS_METERS, false);
    const Json::Value bare = glbDocument(dir.file("named.glb"));
    // A GLB with nothing to embed gets no image and no material.
    EXPECT_FALSE(bare.isMember("images")) << bare;
    EXPECT_FALSE(bare["meshes"][0]["primitives"][0].isMember("material"));

    tesmo::saveModel(dir.file("cloud.glb"), &q.vertices, nullptr, nullptr, nullptr, "", nullptr, nullptr, nullptr,
                     PHYSICAL_UNITS_METERS, false);
    const Json::Value cloudDocument = glbDocument(dir.file("cloud.glb"));
    const Json::Value& cloud = cloudDocument["meshes"][0]["primitives"][0];
    // Without faces the primitive is a point cloud and has no index accessor.
    EXPECT_EQ(cloud["mode"].asInt(), 0) << cloud;  // POINTS
    EXPECT_FALSE(cloud.isMember("indices"));
    // With faces the default mode (triangles) stands.
    EXPECT_FALSE(named["meshes"][0]["primitives"][0].isMember("mode"));
}
