/*
 * Tests for the FBX writer and its conversions: a small fixture mesh (a quad and a triangle
 * sharing an edge) is written through saveAsFBX, tesmo::saveModelToFbx, the registered model
 * saver, addAnimationToFBX and the template, level-of-detail and blend-shape conversions. Each
 * result is read back through ImportedScene and checked for nodes, units, materials, textures,
 * blend-shape channels, UVs, skins and animation curves. The helpers in the anonymous namespace
 * pull texture names, embedded image bytes and blend-shape channel names out of an imported scene.
 * Preconditions are checked with failsWithCheck against a fragment of the failure message.
 * Standard output from saving and loading is captured with gtest's CaptureStdout and dropped, and
 * every test works in its own TempDir.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

#include <opencv2/imgcodecs.hpp>

#include "core/pose_rt.h"
#include "fbx/fbx_conversions.h"
#include "fbx/fbx_export.h"
#include "fbx/fbx_scene.h"
#include "io/model_io.h"
#include "mesh/mesh.h"
#include "mesh/mesh_animation.h"
#include "mesh/skeleton_data.h"
#include "test_support.h"
#include "utils/file_system.h"
#include "utils/path_join.h"

using vantor_test::captureStderr;
using vantor_test::failsWithCheck;
using vantor_test::hasLogLine;
using vantor_test::TempDir;
using BlendshapeGroups = std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>>;

namespace {

// A quad and a triangle, with UVs in the mesh convention (v down, 0..1) and normals.
vantor::Mesh fixtureMesh() {
    vantor::Mesh mesh("", true, true, false, nullptr);
    // Five vertices, with vertices 1 and 2 shared by both faces, so the faces have 4 + 3 = 7
    // corners; that is why later checks expect 7 UV entries.
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}};
    mesh.verticesNormals.assign(mesh.vertices.size(), cv::Point3f(0, 0, 1));
    mesh.faces = {{0, 1, 2, 3}, {1, 4, 2}};
    // One UV per face corner, in the same order as the face's vertex indices; e.g. the quad's
    // first corner has v = 1, which the export turns into v = 0.
    mesh.parametrization.uvMapping = {{{0, 1}, {0.5, 1}, {0.5, 0}, {0, 0}}, {{0.5, 1}, {1, 1}, {0.5, 0}}};
    return mesh;
}

// A uniform 8x8 three-channel image (OpenCV's BGR order). Because it has a single colour, PNG
// round trips can be compared pixel for pixel.
cv::Mat fixtureTexture() { return cv::Mat(8, 8, CV_8UC3, cv::Scalar(10, 200, 30)); }

// Reads an FBX file back through our own importer; the manager lives as long as the object.
class ImportedScene {
public:
    // Sets up the manager, its IO settings and an empty scene before loading into it. The loader's
    // printout is captured into report_ so failed assertions can print it and tests can search it
    // for the format version and the stack count.
    explicit ImportedScene(const std::string& path) : manager_(FbxManager::Create()) {
        manager_->SetIOSettings(FbxIOSettings::Create(manager_, "IOSRoot"));
        scene_ = FbxScene::Create(manager_, "");
        ::testing::internal::CaptureStdout();
        ok_ = LoadScene(manager_, scene_, path.c_str());
        report_ = ::testing::internal::GetCapturedStdout();
    }
    // Destroy is called once, here. The raw pointers handed out by scene(), node() and mesh() are
    // only used while their ImportedScene is alive.
    ~ImportedScene() { manager_->Destroy(); }
    bool ok() const { return ok_; }
    const std::string& report() const { return report_; }
    FbxScene* scene() const { return scene_; }
    // Takes the root's first child to be the exported mesh node. Tests that write several nodes
    // index the root's children directly instead.
    FbxNode* node() const { return scene_->GetRootNode()->GetChild(0); }
    // The dynamic_cast gives null when the node attribute is not a mesh.
    FbxMesh* mesh() const { return dynamic_cast<FbxMesh*>(node()->GetNodeAttribute()); }

private:
    FbxManager* manager_;
    FbxScene* scene_ = nullptr;
    bool ok_ = false;
    std::string report_;
};

std::vector<std::string> textureNames(const ImportedScene& imported) {
    std::vector<std::string> names;
    // With no material the list is empty, which is how tests expect "no texture". Otherwise
    // material 0 is expected to be a Phong surface.
    if (imported.node()->GetMaterialCount() == 0) return names;
    auto* phong = dynamic_cast<FbxSurfacePhong*>(imported.node()->GetMaterial(0));
    // The sources connected to the Diffuse property are the textures a client shows as the surface
    // colour.
    for (int i = 0; i < phong->Diffuse.GetSrcObjectCount(); ++i) names.push_back(phong->Diffuse.GetSrcObject(i)->GetName());
    return names;
}

// The embedded image bytes of the scene's file textures, by texture name.
std::map<std::string, std::string> embeddedImages(const ImportedScene& imported) {
    std::map<std::string, std::string> images;
    // Keyed by name, so two textures with the same name would collapse into one entry. A texture
    // kept beside the file gives an empty string here, as the embed/no-embed test relies on.
    for (FbxFileTexture* texture : imported.scene()->objectsOf<FbxFileTexture>()) {
        images[texture->GetName()] = texture->embeddedContent();
    }
    return images;
}

cv::Mat decoded(const std::string& bytes) {
    // cv::imdecode returns an empty Mat for bytes it cannot decode, which the tests check with
    // empty(). IMREAD_COLOR always yields three channels.
    return cv::imdecode(std::vector<uchar>(bytes.begin(), bytes.end()), cv::IMREAD_COLOR);
}

std::vector<std::string> channelNames(FbxMesh* mesh) {
    std::vector<std::string> names;
    for (int d = 0; d < mesh->GetDeformerCount(FbxDeformer::eBlendShape); ++d) {
        auto* blend = static_cast<FbxBlendShape*>(mesh->GetDeformer(d, FbxDeformer::eBlendShape));
        for (int c = 0; c < blend->GetBlendShapeChannelCount(); ++c) {
            // Each entry is "deformer name/channel name", in deformer order and then channel
            // order; e.g. deformer "A" holding channel "A/smile" gives "A/A/smile".
            names.push_back(std::string(blend->GetName()) + "/" + blend->GetBlendShapeChannel(c)->GetName());
        }
    }
    return names;
}

}  // namespace

TEST(FbxExport, MeshFormEmbedsTheTextureAndRemovesOnlyItsOwnFile) {
    TempDir dir;
    vantor::Mesh mesh = fixtureMesh();
    mesh.verticesNormals.clear();  // recomputed by the export
    mesh.parametrization.texture = fixtureTexture();
    // std::map orders groups by key, so "A" comes before "B". Each shape holds five offsets, one
    // per fixture vertex.
    const BlendshapeGroups groups = {
        {"B", {{"smile", std::vector<cv::Point3f>(5, cv::Point3f(0, 0, 1))}}},
        {"A", {{"smile", std::vector<cv::Point3f>(5, cv::Point3f(0, 0, 2))},
               {"blink", std::vector<cv::Point3f>(5, cv::Point3f(0, 0, 3))}}}};
    const std::string output = dir.file("model.fbx");
    // Only the file name of the texture path is used: the material and texture are both named
    // "model.jpg", and the temporary image lands in the output folder, where the check below finds
    // it gone.
    tesmo::saveModelToFbx(output, mesh, "some/dir/model.jpg", &groups);

    EXPECT_EQ(mesh.verticesNormals.size(), mesh.vertices.size()) << "the caller's mesh gets its normals";
    EXPECT_FALSE(doesFileExist(dir.file("model.jpg"))) << "the image written for embedding is removed";
    ImportedScene imported(output);
    ASSERT_TRUE(imported.ok()) << imported.report();
    EXPECT_STREQ(imported.node()->GetName(), "Head");
    // The exported scene declares metres as its system unit.
    EXPECT_EQ(imported.scene()->GetGlobalSettings().GetSystemUnit(), FbxSystemUnit::m);
    EXPECT_EQ(textureNames(imported), std::vector<std::string>({"model.jpg"}));
    EXPECT_STREQ(imported.node()->GetMaterial(0)->GetName(), "model.jpg");
    const auto textures = imported.scene()->objectsOf<FbxFileTexture>();
    ASSERT_EQ(textures.size(), 1u);
    EXPECT_FALSE(textures[0]->embeddedContent().empty());
    // Deformer and channel: the shape name both groups have is told apart by its group,
    // as glTF names its morph targets.
    EXPECT_EQ(channelNames(imported.mesh()), std::vector<std::string>({"A/A/smile", "A/blink", "B/B/smile"}));
    // Offsets became absolute positions: vertex 4 is (2, 0, 0); "blink" moves it by 3.
    auto* a = static_cast<FbxBlendShape*>(imported.mesh()->GetDeformer(0, FbxDeformer::eBlendShape));
    // Channel 1 of deformer A is "blink", as the name list above shows. Its target keeps vertex
    // 4's x of 2 and turns its z offset of 3 into the absolute position 0 + 3.
    EXPECT_EQ(a->GetBlendShapeChannel(1)->GetTargetShape(0)->controlPoints()[4][0], 2.0);
    EXPECT_EQ(a->GetBlendShapeChannel(1)->GetTargetShape(0)->controlPoints()[4][2], 3.0);
    // UVs carry the conventional upward v: (u, 1 - v).
    const FbxGeometryElementUV* uv = imported.mesh()->GetElementUV(0);
    // One direct entry per face corner: 4 for the quad plus 3 for the triangle.
    ASSERT_EQ(uv->GetDirectArray().GetCount(), 7);
    // Corner 0 has mesh v = 1, so 1 - 1 = 0; corner 2 has v = 0, so it becomes 1.
    EXPECT_EQ(uv->GetDirectArray().GetAt(0)[1], 0.0);
    EXPECT_EQ(uv->GetDirectArray().GetAt(2)[1], 1.0);

}

TEST(FbxExport, FilesTheExportDidNotWriteAreNeverOverwritten) {
    TempDir dir;
    vantor::Mesh mesh = fixtureMesh();
    mesh.parametrization.texture = fixtureTexture();
    // An additional texture whose only file, if any, would be one the export writes itself.
    mesh.additionalTextures["extra.png"] = cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    // The user's own files under the names the export would write: other images.
    const cv::Mat userImage(8, 8, CV_8UC3, cv::Scalar(250, 0, 250));
    // A user file sits where the main texture would be written, holding different pixels from the
    // mesh texture.
    cv::imwrite(dir.file("model.png"), userImage);
    const auto readAll = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string userBytes = readAll(dir.file("model.png"));

    // After this call the user's model.png must still be byte-identical, while extra.png, which
    // only the export could have written, must be gone.
    tesmo::saveModelToFbx(dir.file("model.fbx"), mesh, "model.png", nullptr);
    EXPECT_EQ(readAll(dir.file("model.png")), userBytes) << "the user's image is untouched";
    EXPECT_FALSE(doesFileExist(dir.file("extra.png"))) << "the export's own file is removed";
    ImportedScene imported(dir.file("model.fbx"));
    ASSERT_TRUE(imported.ok()) << imported.report();
    std::map<std::string, cv::Mat> embedded;
    for (const auto& [name, bytes] : embeddedImages(imported)) embedded[name] = decoded(bytes);
    // Exactly two images are embedded: the main texture and the one additional texture.
    ASSERT_EQ(embedded.size(), 2u);
    ASSERT_FALSE(embedded["model.png"].empty());
    // A NORM_INF of 0 means every pixel is equal, which lossless PNG allows. The embedded image is
    // the mesh's own texture, not the user's file under the same name.
    EXPECT_EQ(cv::norm(embedded["model.png"], fixtureTexture(), cv::NORM_INF), 0) << "the mesh's texture is embedded";
    EXPECT_EQ(cv::norm(embedded["extra.png"], mesh.additionalTextures["extra.png"], cv::NORM_INF), 0);

    // Without embedding the image file is the output itself: refused rather than overwritten.
    FBXExportParameters parameters;
    parameters.textureFileName = "model.png";
    parameters.embedMedia = false;
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { saveAsFBX(mesh, BlendshapeGroups(), parameters, dir.file("plain.fbx"), nullptr); },
        "will not overwrite the existing file"));
    // The refused export left the user's file as it was.
    EXPECT_EQ(readAll(dir.file("model.png")), userBytes);

    // Additional-texture names stay in the output folder.
    for (const char* key : {"../outside.png", "/tmp/abs.png", "sub/../../x.png"}) {
        vantor::Mesh bad = fixtureMesh();
        bad.parametrization.texture = fixtureTexture();
        bad.additionalTextures[key] = fixtureTexture();
        EXPECT_TRUE(vantor_test::failsWithCheck(
            [&] { tesmo::saveModelToFbx(dir.file("inner/bad.fbx"), bad, "t.png", nullptr); }, "Texture name"))
            << key;
    }
    // Neither escaping path received a file before the check failed.
    EXPECT_FALSE(doesFileExist(dir.file("outside.png")));
    EXPECT_FALSE(doesFileExist(dir.file("x.png")));
}

// The files of one avatar share their encoded images, yet each embeds its images as
// they are when it is written: an image changed in place in between is embedded
// changed, and the same pixels under another file type are encoded in that type.
TEST(FbxExport, EachExportEmbedsItsImagesAsTheyAreThen) {
    TempDir dir;
    vantor::Mesh mesh = fixtureMesh();
    mesh.parametrization.texture = fixtureTexture();
    // Assigning a cv::Mat shares its pixel buffer, so the main texture and "same.jpg" refer to one
    // image.
    mesh.additionalTextures["same.jpg"] = mesh.parametrization.texture;  // the same pixels
    FBXExportParameters parameters;
    parameters.textureFileName = "model.png";
    // Two exports of unchanged images must embed byte-identical data.
    saveAsFBX(mesh, BlendshapeGroups(), parameters, dir.file("first.fbx"), nullptr);
    saveAsFBX(mesh, BlendshapeGroups(), parameters, dir.file("again.fbx"), nullptr);
    const cv::Scalar changed(200, 10, 10);
    mesh.parametrization.texture.setTo(changed);  // in place: both entries see it
    saveAsFBX(mesh, BlendshapeGroups(), parameters, dir.file("changed.fbx"), nullptr);

    std::map<std::string, std::map<std::string, std::string>> files;
    for (const char* name : {"first.fbx", "again.fbx", "changed.fbx"}) {
        ImportedScene imported(dir.file(name));
        ASSERT_TRUE(imported.ok()) << name;
        files[name] = embeddedImages(imported);
    }
    std::vector<uchar> png, jpg;
    // Reference bytes come from cv::imencode with default parameters. The embedded bytes must
    // equal these exactly, once encoded as PNG and once as JPEG for the same pixels.
    ASSERT_TRUE(cv::imencode(".png", fixtureTexture(), png));
    ASSERT_TRUE(cv::imencode(".jpg", fixtureTexture(), jpg));
    EXPECT_EQ(files["first.fbx"]["model.png"], std::string(png.begin(), png.end()));
    EXPECT_EQ(files["first.fbx"]["same.jpg"], std::string(jpg.begin(), jpg.end()));
    // Comparing whole maps checks both the names and the bytes of every image.
    EXPECT_EQ(files["again.fbx"], files["first.fbx"]);
    for (const char* name : {"model.png", "same.jpg"}) {
        // After setTo, both entries must embed the new colour, even though their pixels were
        // encoded before.
        const cv::Mat image = decoded(files["changed.fbx"][name]);
        ASSERT_FALSE(image.empty()) << name;
        // Each channel's mean must lie within 2 of the new colour; the tolerance covers JPEG's
        // lossy encoding.
        EXPECT_LE(cv::norm(cv::mean(image) - changed, cv::NORM_INF), 2.0) << name << cv::mean(image);
    }
}

TEST(FbxExport, NoTextureMeansNoMaterialAndNoImage) {
    TempDir dir;
    vantor::Mesh mesh = fixtureMesh();
    // This extra texture is not embedded either: the check below requires that the scene holds no
    // file texture at all.
    mesh.additionalTextures["extra.png"] = fixtureTexture();
    FBXExportParameters parameters;
    parameters.textureFileName = "model.png";  // but the mesh has no texture
    // a.fbx has a texture file name but an empty texture.
    saveAsFBX(mesh, BlendshapeGroups(), parameters, dir.file("a.fbx"), nullptr);
    mesh.parametrization.texture = fixtureTexture();
    parameters.textureFileName.clear();  // a texture, but no file name for it
    // b.fbx has a texture but an empty file name. Both must give a node with no material.
    saveAsFBX(mesh, BlendshapeGroups(), parameters, dir.file("b.fbx"), nullptr);
    for (const char* name : {"a.fbx", "b.fbx"}) {
        ImportedScene imported(dir.file(name));
        ASSERT_TRUE(imported.ok());
        EXPECT_EQ(imported.node()->GetMaterialCount(), 0) << name;
        EXPECT_TRUE(imported.scene()->objectsOf<FbxFileTexture>().empty()) << name;
    }
    // No image file is left beside the outputs in either case.
    EXPECT_FALSE(doesFileExist(dir.file("extra.png")));
    EXPECT_FALSE(doesFileExist(dir.file("model.png")));
}

// Clients show the texture on the diffuse colour: that is the main texture alone,
// whatever extra maps come with it. The normal map is the material's normal map; maps
// a Phong material has no property for stay in the file, connected to nothing.
TEST(FbxExport, ExtraTexturesLeaveTheDiffuseColourToTheMainTexture) {
    // Already in std::map order, so the expected texture list below can append them as they are.
    const std::vector<std::string> extras = {"lips_mask.png", "metallic_map.jpg", "normal_map.png", "roughness_map.jpg",
                                             "z.png"};
    // Runs once with the images beside the FBX and once with them embedded; the checks below are
    // the same except for where the bytes live.
    for (const bool embed : {false, true}) {
        SCOPED_TRACE(embed ? "embedded" : "beside the file");
        TempDir dir;
        vantor::Mesh mesh = fixtureMesh();
        mesh.parametrization.texture = fixtureTexture();
        for (const std::string& name : extras) mesh.additionalTextures[name] = fixtureTexture();
        // An empty image is skipped entirely: it is absent from the expected texture names.
        mesh.additionalTextures["empty.png"] = cv::Mat();
        FBXExportParameters parameters;
        parameters.textureFileName = "main.png";
        parameters.embedMedia = embed;
        saveAsFBX(mesh, BlendshapeGroups(), parameters, dir.file("model.fbx"), nullptr);

        ImportedScene imported(dir.file("model.fbx"));
        ASSERT_TRUE(imported.ok());
        ASSERT_EQ(imported.node()->GetMaterialCount(), 1);
        auto* phong = dynamic_cast<FbxSurfacePhong*>(imported.node()->GetMaterial(0));
        ASSERT_NE(phong, nullptr);
        EXPECT_STREQ(phong->GetName(), "main.png");
        EXPECT_EQ(textureNames(imported), std::vector<std::string>({"main.png"}));
        // Only "normal_map.png" is connected to the material's NormalMap property.
        ASSERT_EQ(phong->NormalMap.GetSrcObjectCount(), 1);
        EXPECT_STREQ(phong->NormalMap.GetSrcObject(0)->GetName(), "normal_map.png");

        // Every image is in the file; only the two above are connected.
        std::vector<std::string> names;
        for (FbxFileTexture* texture : imported.scene()->objectsOf<FbxFileTexture>()) {
            names.push_back(texture->GetName());
            EXPECT_EQ(texture->embeddedContent().empty(), !embed) << texture->GetName();
        }
        // Expected order: the main texture first, then the additional ones in map order;
        // "empty.png" does not appear.
        std::vector<std::string> expected = {"main.png"};
        expected.insert(expected.end(), extras.begin(), extras.end());
        EXPECT_EQ(names, expected);
        size_t connected = 0;
        // Counts every file texture that is the source of any property link in the scene. 2 means
        // the diffuse and the normal map, leaving the other four extras unconnected.
        for (const FbxScene::PropertyLinks& links : imported.scene()->allPropertyLinks()) {
            for (FbxObject* source : links.sources) connected += dynamic_cast<FbxFileTexture*>(source) ? 1 : 0;
        }
        EXPECT_EQ(connected, 2u);
        // Beside the file, every image exists on disk; when embedded, none is left behind.
        for (const std::string& name : expected) EXPECT_EQ(doesFileExist(dir.file(name)), !embed) << name;
    }
}

TEST(FbxExport, IndexedAndDirectUvsCarryTheSameValues) {
    TempDir dir;
    const vantor::Mesh mesh = fixtureMesh();
    std::vector<std::vector<double>> values;
    for (const bool indexed : {false, true}) {
        FBXExportParameters parameters;
        parameters.indexedUv = indexed;
        const std::string path = dir.file(indexed ? "indexed.fbx" : "direct.fbx");
        saveAsFBX(mesh, BlendshapeGroups(), parameters, path, nullptr);
        ImportedScene imported(path);
        ASSERT_TRUE(imported.ok());
        const FbxGeometryElementUV* uv = imported.mesh()->GetElementUV(0);
        // Direct mode has no index array. Indexed mode has one index per corner, 7 in all.
        EXPECT_EQ(uv->GetIndexArray().GetCount(), indexed ? 7 : 0);
        if (indexed) {
            // The index array is the identity 0..6, so indexed mode still stores one UV per corner
            // without merging equal values.
            EXPECT_EQ(uv->GetIndexArray().values(), std::vector<int>({0, 1, 2, 3, 4, 5, 6}));
        }
        values.emplace_back();
        for (const FbxVector2& v : uv->GetDirectArray().values()) values.back().insert(values.back().end(), {v[0], v[1]});
    }
    // Both modes store the same UV values in the same order.
    EXPECT_EQ(values[0], values[1]);
    // Defaults: direct UVs and embedded media.
    EXPECT_FALSE(FBXExportParameters().indexedUv);
    EXPECT_TRUE(FBXExportParameters().embedMedia);
}

TEST(FbxExport, PreconditionsAreFailedChecks) {
    TempDir dir;
    const std::string path = dir.file("model.fbx");
    FBXExportParameters deltas;
    // With deltas, blend-shape vectors are offsets added to the mesh; without it, they are
    // absolute positions.
    deltas.blendshapesAreDeltas = true;
    vantor::Mesh noUv = fixtureMesh();
    noUv.parametrization.uvMapping.clear();
    vantor::Mesh shortUv = fixtureMesh();
    // Face 1, the triangle, loses one of its three UVs.
    shortUv.parametrization.uvMapping[1].pop_back();
    struct Case {
        const char* label;
        std::function<void()> call;
        std::string message;
    };
    // Each case pairs a call with the fragment its failed check must print, including the sizes it
    // compared.
    const std::vector<Case> cases = {
        {"empty group", [&] { saveAsFBX(fixtureMesh(), BlendshapeGroups{{"g", {}}}, FBXExportParameters(), path, nullptr); },
         "Check failed: !blendshapes.empty()"},
        {"delta of the wrong length",
         [&] {
             // Four offsets against five mesh vertices, checked in delta mode.
             saveAsFBX(fixtureMesh(), BlendshapeGroups{{"g", {{"s", std::vector<cv::Point3f>(4)}}}}, deltas, path, nullptr);
         },
         "Check failed: it->second.size() == mesh.vertices.size() (4 vs. 5)"},
        {"positions of unequal length",
         [&] {
             // Absolute positions: shape "a" matches the five vertices, but shape "b" has only 4,
             // so the check reports 5 vs. 4.
             saveAsFBX(fixtureMesh(),
                       BlendshapeGroups{{"g", {{"a", std::vector<cv::Point3f>(5)}, {"b", std::vector<cv::Point3f>(4)}}}},
                       FBXExportParameters(), path, nullptr);
         },
         "Check failed: numVertices == targetVertices.size() (5 vs. 4)"},
        {"no UVs", [&] { saveAsFBX(noUv, BlendshapeGroups(), FBXExportParameters(), path, nullptr); },
         "Check failed: !mesh.parametrization.uvMapping.empty()"},
        {"a face without all its UVs", [&] { saveAsFBX(shortUv, BlendshapeGroups(), FBXExportParameters(), path, nullptr); },
         "face 1"},
        {"repeated names",
         [&] {
             // The overload taking parallel name and target vectors: the two entries named "x"
             // collapse into one, so the count check compares 1 vs. 2.
             saveAsFBX(fixtureMesh(), std::vector<std::string>{"x", "x"},
                       std::vector<std::vector<cv::Point3f>>(2, std::vector<cv::Point3f>(5)), FBXExportParameters(), path,
                       nullptr);
         },
         "Check failed: blendshapes.size() == blendshapesNames.size() (1 vs. 2)"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(failsWithCheck(c.call, c.message)) << c.label;
    }
    // The lock is released after a failed check: another export still runs.
    saveAsFBX(fixtureMesh(), BlendshapeGroups(), FBXExportParameters(), path, nullptr);
    // The temporary ImportedScene is destroyed at the end of this statement, after ok() is read.
    EXPECT_TRUE(ImportedScene(path).ok());
}

TEST(FbxExport, AnimationKeysPosesAndWeights) {
    TempDir dir;
    const vantor::Mesh mesh = fixtureMesh();
    // Two groups with one shape each. Deformer order follows the map, so "blink" comes before
    // "jaw".
    const BlendshapeGroups groups = {{"jaw", {{"jaw", std::vector<cv::Point3f>(5, cv::Point3f(0, 1, 0))}}},
                                     {"blink", {{"blink", std::vector<cv::Point3f>(5, cv::Point3f(1, 0, 0))}}}};
    vantor::MeshAnimation animation;
    animation.fps = 25;
    // One coefficient column per name. "missing" has no group, so the export logs a warning and
    // gives it no curve.
    animation.blendshapesNames = {"blink", "missing", "jaw"};
    for (int k = 0; k < 4; ++k) {
        // blink takes 0, 0.5, 0, 0.5 over the four frames; jaw takes 0, 0.25, 0.5, 0.75.
        animation.blendshapesCoeffs.push_back({0.5f * (k % 2), 0.0f, 0.25f * k});
        PoseRT pose;
        // Translation y is 2k, so key 3 holds 6.
        pose.setTvec(k, 2.0 * k, 0.0);
        animation.poses.push_back(pose);
    }
    std::string log;
    const std::string path = dir.file("animated.fbx");
    log = vantor_test::captureStderr([&] {
        // Lowers the glog threshold so the warning reaches stderr, then sets it back to 2, where
        // warnings are suppressed again.
        FLAGS_minloglevel = 0;
        saveAsFBX(mesh, groups, FBXExportParameters(), path, &animation);
        FLAGS_minloglevel = 2;
    });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "There is no blendshape in mesh: missing")) << log;

    ImportedScene imported(path);
    ASSERT_TRUE(imported.ok());
    // The scene's time mode is 30 frames per second, while the key times come from animation.fps.
    EXPECT_EQ(imported.scene()->GetGlobalSettings().GetTimeMode(), FbxTime::eFrames30);
    const auto stacks = imported.scene()->objectsOf<FbxAnimStack>();
    ASSERT_EQ(stacks.size(), 1u);
    FbxAnimLayer* layer = stacks[0]->GetMember(0);
    ASSERT_NE(layer, nullptr);
    FbxAnimCurve* ty = imported.node()->LclTranslation.GetCurve(layer, "Lcl Translation", "Y");
    ASSERT_NE(ty, nullptr);
    ASSERT_EQ(ty->KeyGetCount(), 4);
    EXPECT_EQ(ty->KeyGetValue(3), 6.0f);
    EXPECT_NEAR(ty->KeyGetTime(3).GetSecondDouble(), 0.12, 1e-9);  // frame 3 at 25 frames per second
    // A rotation curve is written for the poses as well as the translation.
    EXPECT_NE(imported.node()->LclRotation.GetCurve(layer, "Lcl Rotation", "Z"), nullptr);

    const auto blend = [&](int index) {
        return static_cast<FbxBlendShape*>(imported.mesh()->GetDeformer(index, FbxDeformer::eBlendShape));
    };
    // Deformer 0 is blink and deformer 1 is jaw, per the map order above; each has a single
    // channel.
    FbxAnimCurve* blink = blend(0)->GetBlendShapeChannel(0)->DeformPercent.GetCurve(layer);
    FbxAnimCurve* jaw = blend(1)->GetBlendShapeChannel(0)->DeformPercent.GetCurve(layer);
    ASSERT_NE(blink, nullptr);
    ASSERT_NE(jaw, nullptr);
    EXPECT_EQ(blink->KeyGetValue(1), 50.0f);  // 0.5 of a maximum weight of 1
    // jaw frame 2 is 0.25 * 2 = 0.5, i.e. 50 percent.
    EXPECT_EQ(jaw->KeyGetValue(2), 50.0f);
    // Each weight curve is named "curve_" followed by its channel's name.
    EXPECT_STREQ(blink->GetName(), "curve_blink");
}

TEST(FbxExport, AddAnimationToAnExistingFileAnimatesTheLastNamedNode) {
    TempDir dir;
    const std::string path = dir.file("two.fbx");
    {
        FbxManager* manager = FbxManager::Create();
        manager->SetIOSettings(FbxIOSettings::Create(manager, "IOSRoot"));
        FbxScene* scene = FbxScene::Create(manager, "");
        for (int i = 0; i < 2; ++i) {
            // Two mesh nodes, Mesh0 and Mesh1, both children of the root.
            FbxNode* node = createFBXMesh(fixtureMesh(), "Mesh" + std::to_string(i), "Head", "UVmap", false, scene);
            scene->GetRootNode()->AddChild(node);
        }
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(SaveScene(manager, scene, path.c_str(), 0, true, false));
        ::testing::internal::GetCapturedStdout();
        manager->Destroy();
    }
    vantor::MeshAnimation animation;
    PoseRT pose;
    pose.setTvec(1, 2, 3);
    animation.poses = {pose, pose};
    ::testing::internal::CaptureStdout();
    // Rewrites the file at path in place with the animation added.
    addAnimationToFBX(path, FBXExportParameters(), animation);
    ::testing::internal::GetCapturedStdout();
    ImportedScene imported(path);
    ASSERT_TRUE(imported.ok());
    FbxAnimLayer* layer = imported.scene()->objectsOf<FbxAnimLayer>().at(0);
    // The first node gets no translation curve node at all.
    EXPECT_EQ(imported.scene()->GetRootNode()->GetChild(0)->LclTranslation.GetCurveNode(layer), nullptr);
    // The second node, the last one in the file, carries the keys; z comes from the pose's tvec
    // (1, 2, 3).
    FbxAnimCurve* z = imported.scene()->GetRootNode()->GetChild(1)->LclTranslation.GetCurve(layer, "Lcl Translation", "Z");
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->KeyGetValue(0), 3.0f);
}

TEST(FbxExport, AddingAnimationKeepsTheEmbeddedTexture) {
    TempDir dir;
    // After registration, tesmo::saveModel writes .fbx paths through the FBX writer.
    vantor::registerFbxModelSaver();
    const vantor::Mesh mesh = fixtureMesh();
    const cv::Mat texture = fixtureTexture();
    const std::string path = dir.file("model.fbx");
    tesmo::saveModel(path, &mesh.vertices, nullptr, &mesh.faces, &mesh.parametrization.uvMapping, "model.png", &texture,
                     nullptr, nullptr, PHYSICAL_UNITS_METERS, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_FALSE(std::ifstream(dir.file("model.png")).good());  // only the embedded copy exists
    vantor::MeshAnimation animation;
    PoseRT pose;
    pose.setTvec(1, 2, 3);
    animation.poses = {pose, pose};
    ::testing::internal::CaptureStdout();
    // Rewriting the file to add animation must carry the embedded image over, since no copy exists
    // on disk.
    addAnimationToFBX(path, FBXExportParameters(), animation);
    ::testing::internal::GetCapturedStdout();
    ImportedScene imported(path);
    ASSERT_TRUE(imported.ok());
    const auto textures = imported.scene()->objectsOf<FbxFileTexture>();
    ASSERT_EQ(textures.size(), 1u);
    EXPECT_FALSE(textures[0]->embeddedContent().empty());
}

TEST(FbxExport, SaveAndLoadReportTheirFailures) {
    TempDir dir;
    FbxManager* manager = FbxManager::Create();
    FbxScene* scene = FbxScene::Create(manager, "");
    ::testing::internal::CaptureStdout();
    bool saved = true;
    const std::string saveLog =
        captureStderr([&] { saved = SaveScene(manager, scene, "/nonexistent-folder/x.fbx", 0, true, false); });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(saved);
    // The failure goes to stderr as an error-level log line that names the exporter call, its
    // reason and the path.
    EXPECT_TRUE(hasLogLine(saveLog, 'E',
                           "Call to FbxExporter::Initialize() failed: Cannot open file for writing: "
                           "/nonexistent-folder/x.fbx"))
        << saveLog;
    manager->Destroy();

    // A file that starts with the binary header text followed by filler bytes; the importer's
    // initialization rejects it.
    std::ofstream(dir.file("broken.fbx")) << "Kaydara FBX Binary  " << std::string(40, '\x7f');
    ImportedScene broken(dir.file("broken.fbx"));
    EXPECT_FALSE(broken.ok());
    // For a load, the failure is reported in the captured standard output.
    EXPECT_NE(broken.report().find("Call to FbxImporter::Initialize() failed."), std::string::npos);

    FBXExportParameters parameters;
    saveAsFBX(fixtureMesh(), BlendshapeGroups(), parameters, dir.file("good.fbx"), nullptr);
    ImportedScene good(dir.file("good.fbx"));
    ASSERT_TRUE(good.ok());
    // A successful load reports the written format version, 7.4.0.
    EXPECT_NE(good.report().find("FBX file format version for file '" + dir.file("good.fbx") + "' is 7.4.0"),
              std::string::npos);
    // Without an animation, the file holds no animation stacks.
    EXPECT_NE(good.report().find("    Number of Animation Stacks: 0"), std::string::npos);
}

// A write that fails part-way (the file size limit stands in for a full disk) ends an
// FBX file as it ends every other output file: "Could not write file: <path> (<reason>)"
// on the error stream and in the exception, nothing on standard output, no file left.
// Both routes that write a model: the program's model saver and the animation writer.
TEST(FbxExport, AFailedWriteGivesItsReasonLikeEveryOtherFile) {
    vantor::registerFbxModelSaver();
    const vantor::Mesh mesh = fixtureMesh();
    const auto saveModel = [&](const std::string& path) {
        tesmo::saveModel(path, &mesh.vertices, nullptr, &mesh.faces, &mesh.parametrization.uvMapping, "", nullptr,
                         nullptr, nullptr, PHYSICAL_UNITS_METERS, false, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr);
    };
    vantor::MeshAnimation animation;
    // Two default poses, enough for addAnimationToFBX to have keys to write.
    animation.poses.resize(2);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> write;  // over the whole file at the path
    };
    const std::vector<Case> cases = {
        {"model saver", saveModel},
        {"animation", [&](const std::string& path) { addAnimationToFBX(path, FBXExportParameters(), animation); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("model.fbx");
        // First writes a complete file, both to learn its full size and to give the animation case
        // a file to rewrite.
        saveModel(path);
        const long whole = static_cast<long>(filesize(path.c_str()));
        ASSERT_GT(whole, 0);

        std::string what;
        ::testing::internal::CaptureStdout();
        const std::string log = captureStderr([&] {
            // Caps file size at half of the complete file, so the rewrite fails part-way with
            // "File too large". The limit lasts only while the lambda runs.
            const vantor_test::FileSizeLimit limit(static_cast<size_t>(whole / 2));
            try {
                c.write(path);
            } catch (const std::exception& e) {
                what = e.what();
            }
        });
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string expected = "Could not write file: " + path + " (File too large)";
        EXPECT_EQ(what, expected);
        EXPECT_TRUE(hasLogLine(log, 'F', expected)) << log;
        // The failure is not reported by the raw save status, nor by "Error returned" on stdout.
        EXPECT_EQ(log.find("saveSceneStatus"), std::string::npos) << log;
        EXPECT_EQ(out.find("Error returned"), std::string::npos) << out;
        // No temporary or partial files remain beside the model.
        EXPECT_EQ(vantor_test::folderEntries(dir.path()), std::vector<std::string>{"model.fbx"});
        // The earlier complete file keeps its full size; the failed write did not replace it.
        EXPECT_EQ(static_cast<long>(filesize(path.c_str())), whole);
    }
}

TEST(FbxConversions, LevelOfDetailFolderGivesOneFilePerPly) {
    TempDir dir;
    const std::string lod = dir.file("LOD");
    const std::string out = dir.file("out");
    makeDirectoryWithParents(lod);
    makeDirectoryWithParents(out);
    const vantor::Mesh mesh = fixtureMesh();
    // Three valid PLY files; one is renamed to an upper-case ending below.
    for (const char* name : {"LOD1.ply", "LOD2.ply", "model.ply"}) {
        tesmo::saveModel(pathJoin(lod, name), &mesh.vertices, nullptr, &mesh.faces, &mesh.parametrization.uvMapping, "",
                         nullptr, nullptr, nullptr, PHYSICAL_UNITS_METERS, false, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr);
    }
    // The savers take lower-case endings only; the converter must skip an upper-case one.
    ASSERT_EQ(moveFile(pathJoin(lod, "model.ply"), pathJoin(lod, "model.PLY")), 0);
    // A non-mesh file in the folder must be skipped.
    std::ofstream(pathJoin(lod, "notes.txt")) << "not a mesh";
    ::testing::internal::CaptureStdout();
    // The third argument names a path that is never created in this test.
    vantor::convertModelLODToFbx(lod, out, dir.file("no-blendshapes"), FBXExportParameters());
    ::testing::internal::GetCapturedStdout();
    std::vector<std::string> written;
    listFilesInDirectory(out, written);
    std::sort(written.begin(), written.end());
    // One output per lower-case .ply file, named after its stem with .fbx; "model.PLY" and
    // "notes.txt" give nothing.
    EXPECT_EQ(written, std::vector<std::string>({"LOD1.fbx", "LOD2.fbx"}));
    ImportedScene imported(pathJoin(out, "LOD2.fbx"));
    ASSERT_TRUE(imported.ok());
    EXPECT_EQ(imported.mesh()->GetControlPointsCount(), 5);
    EXPECT_EQ(imported.node()->GetMaterialCount(), 0) << "the file form never writes a texture";
}

TEST(FbxConversions, ForgeRefusesAChannelWithoutPositions) {
    TempDir dir;
    const vantor::Mesh mesh = fixtureMesh();
    const BlendshapeGroups groups = {{"faces", {{"jawOpen", std::vector<cv::Point3f>(5)}}}};
    // The input file holds one channel, "jawOpen", in group "faces".
    saveAsFBX(mesh, groups, FBXExportParameters(), dir.file("in.fbx"), nullptr);
    std::vector<std::string> names = {"smile"};
    const std::vector<std::vector<cv::Point3f>> targets(1, std::vector<cv::Point3f>(5, cv::Point3f(1, 1, 1)));
    ::testing::internal::CaptureStdout();
    // The file's "jawOpen" channel has no entry among the given names, so the check fails and
    // names that channel.
    EXPECT_TRUE(failsWithCheck([&] { forgeBlendshapesInFBXanimation(dir.file("in.fbx"), mesh, names, targets, dir.file("out.fbx")); },
                               "Channel not found:jawOpen"));
    names = {"jawOpen"};
    // With names matching the file's channels, each channel's target takes the given positions.
    forgeBlendshapesInFBXanimation(dir.file("in.fbx"), mesh, names, targets, dir.file("out.fbx"));
    ::testing::internal::GetCapturedStdout();
    ImportedScene imported(dir.file("out.fbx"));
    ASSERT_TRUE(imported.ok());
    auto* blend = static_cast<FbxBlendShape*>(imported.mesh()->GetDeformer(0, FbxDeformer::eBlendShape));
    // Vertex 0's target is now (1, 1, 1), so its y is 1.
    EXPECT_EQ(blend->GetBlendShapeChannel(0)->GetTargetShape(0)->controlPoints()[0][1], 1.0);
}

TEST(FbxConversions, TemplateGetsTheModelAndItsSkinWeights) {
    TempDir dir;
    // A template: one mesh node with a skin of two clusters and one UV set.
    const std::string templatePath = dir.file("template.fbx");
    {
        FbxManager* manager = FbxManager::Create();
        manager->SetIOSettings(FbxIOSettings::Create(manager, "IOSRoot"));
        FbxScene* scene = FbxScene::Create(manager, "");
        FbxNode* node = createFBXMesh(fixtureMesh(), "Body", "Body", "map1", false, scene);
        FbxSkin* skin = FbxSkin::Create(scene, "Skin");
        skin->AddCluster(FbxCluster::Create(scene, "bone0"));
        skin->AddCluster(FbxCluster::Create(scene, "bone1"));
        // The skin is attached to the mesh attribute, where the conversion looks for it by
        // deformer type.
        static_cast<FbxMesh*>(node->GetNodeAttribute())->AddDeformer(skin);
        scene->GetRootNode()->AddChild(node);
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(SaveScene(manager, scene, templatePath.c_str(), 0, true, false));
        ::testing::internal::GetCapturedStdout();
        manager->Destroy();
    }
    // The model: a textured triangle, and a rig giving vertex 1 to both bones.
    const std::string modelPath = dir.file("model.ply");
    const std::vector<cv::Point3f> vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const std::vector<std::vector<size_t>> faces = {{0, 1, 2}};
    const std::vector<std::vector<cv::Point2d>> uvs = {{{0, 0}, {1, 0}, {0, 1}}};
    const cv::Mat texture = fixtureTexture();
    tesmo::saveModel(modelPath, &vertices, nullptr, &faces, &uvs, dir.file("model.png"), &texture, nullptr, nullptr,
                     PHYSICAL_UNITS_METERS, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    const std::string skeletonPath = dir.file("skeleton.bin");
    // Per-vertex weights and bone indices, four slots each. Vertex 0 has weight 1 on bone 0;
    // vertex 1 has 0.25 on bone 0 and 0.75 on bone 1; vertex 2 has only zero weights.
    saveSkeletonData(skeletonPath, {{0, 0, 0}, {0, 1, 0}}, {{0, 1}},
                     {{1, 0, 0, 0}, {0.25f, 0.75f, 0, 0}, {0, 0, 0, 0}}, {{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}});

    ::testing::internal::CaptureStdout();
    // Arguments: the model, its rig, the template, and the output path.
    saveFbxModelWithTemplate(modelPath, skeletonPath, templatePath, dir.file("rigged.fbx"));
    ::testing::internal::GetCapturedStdout();
    ImportedScene imported(dir.file("rigged.fbx"));
    ASSERT_TRUE(imported.ok());
    FbxMesh* mesh = imported.mesh();
    ASSERT_EQ(mesh->GetControlPointsCount(), 3);
    // The model's metres are written in centimetres here: x = 1 becomes 100.
    EXPECT_EQ(mesh->GetControlPoints()[1][0], 100.0);
    // The UV set keeps the template's name "map1", not the one the model was saved with.
    EXPECT_STREQ(mesh->GetElementUV(0)->GetName(), "map1");
    auto* skin = static_cast<FbxSkin*>(mesh->GetDeformer(0, FbxDeformer::eSkin));
    ASSERT_NE(skin, nullptr);
    ASSERT_EQ(skin->GetClusterCount(), 2);
    // Zero weights add no index, so cluster 0 gets vertices 0 and 1 and cluster 1 gets only vertex
    // 1.
    EXPECT_EQ(skin->GetCluster(0)->GetControlPointIndicesCount(), 2);  // vertices 0 and 1; vertex 2 has no weight
    EXPECT_EQ(skin->GetCluster(1)->GetControlPointIndicesCount(), 1);
    EXPECT_EQ(skin->GetCluster(1)->GetControlPointWeights()[0], 0.75);

    // A bone index past the clusters is refused before the template is changed.
    saveSkeletonData(skeletonPath, {{0, 0, 0}}, {}, {{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}},
                     {{0, 0, 0, 0}, {5, 0, 0, 0}, {0, 0, 0, 0}});
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(failsWithCheck([&] { saveFbxModelWithTemplate(modelPath, skeletonPath, templatePath, dir.file("bad.fbx")); },
                               "vertex 1"));
    ::testing::internal::GetCapturedStdout();
}

TEST(FbxConversions, TemplateNodeTransformAndBindMatricesAreKept) {
    // A template as some tools write it: the mesh node scaled by 100 and turned by
    // -90 degrees about x, clusters with bind matrices, an embedded texture.
    TempDir dir;
    const std::string templatePath = dir.file("template.fbx");
    // Placeholder bytes that are never decoded; the output must carry them over unchanged.
    std::ofstream(dir.file("skin.png"), std::ios::binary) << "not really a png";
    {
        FbxManager* manager = FbxManager::Create();
        manager->SetIOSettings(FbxIOSettings::Create(manager, "IOSRoot"));
        FbxScene* scene = FbxScene::Create(manager, "");
        FbxNode* node = createFBXMesh(fixtureMesh(), "Body", "Body", "map1", false, scene);
        node->LclScaling.Set(FbxDouble3(100, 100, 100));
        node->LclRotation.Set(FbxDouble3(-90, 0, 0));
        auto* mesh = static_cast<FbxMesh*>(node->GetNodeAttribute());
        createTexture(dir.file("skin.png"), "skin.png", "skin", scene, mesh);
        FbxSkin* skin = FbxSkin::Create(scene, "Skin");
        FbxCluster* cluster = FbxCluster::Create(scene, "bone0");
        FbxAMatrix link;
        // The bind pose's translation, which the output must keep as it is.
        link.SetT(FbxVector4(0, 150, 2));
        cluster->SetTransformLinkMatrix(link);
        skin->AddCluster(cluster);
        mesh->AddDeformer(skin);
        scene->GetRootNode()->AddChild(node);
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(SaveScene(manager, scene, templatePath.c_str(), 0, true, true));
        ::testing::internal::GetCapturedStdout();
        manager->Destroy();
    }
    // Removing the file leaves the template's embedded copy as the only source of the texture.
    std::remove(dir.file("skin.png").c_str());
    const std::string modelPath = dir.file("model.ply");
    // Vertex 2 at (0, 0.2, 0.05) m is the point checked below.
    const std::vector<cv::Point3f> vertices = {{0, 0, 0}, {0.1f, 0, 0}, {0, 0.2f, 0.05f}};
    const std::vector<std::vector<size_t>> faces = {{0, 1, 2}};
    const std::vector<std::vector<cv::Point2d>> uvs = {{{0, 0}, {1, 0}, {0, 1}}};
    const cv::Mat texture = fixtureTexture();
    tesmo::saveModel(modelPath, &vertices, nullptr, &faces, &uvs, dir.file("model.png"), &texture, nullptr, nullptr,
                     PHYSICAL_UNITS_METERS, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    const std::string skeletonPath = dir.file("skeleton.bin");
    saveSkeletonData(skeletonPath, {{0, 0, 0}}, {}, {{1, 0, 0, 0}, {1, 0, 0, 0}, {0.5f, 0, 0, 0}},
                     {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}});
    ::testing::internal::CaptureStdout();
    saveFbxModelWithTemplate(modelPath, skeletonPath, templatePath, dir.file("rigged.fbx"));
    ::testing::internal::GetCapturedStdout();

    ImportedScene imported(dir.file("rigged.fbx"));
    ASSERT_TRUE(imported.ok());
    FbxMesh* mesh = imported.mesh();
    ASSERT_EQ(mesh->GetControlPointsCount(), 3);
    // Through the node's transform each point lands at the model's position in
    // centimetres (the file's unit), not 100 times further: the turn by -90 degrees
    // about x and the scale of 100 take (0, -0.05, 0.2) to (0, 20, 5).
    const FbxVector4 p = mesh->GetControlPoints()[2];
    EXPECT_NEAR(p[0], 0.0, 1e-7);  // the model's floats
    EXPECT_NEAR(p[1], -0.05, 1e-7);
    EXPECT_NEAR(p[2], 0.2, 1e-7);
    auto* skin = static_cast<FbxSkin*>(mesh->GetDeformer(0, FbxDeformer::eSkin));
    ASSERT_NE(skin, nullptr);
    FbxAMatrix link;
    skin->GetCluster(0)->GetTransformLinkMatrix(link);
    // The cluster's bind translation y of 150 is kept.
    EXPECT_EQ(link.GetT()[1], 150.0);
    // The material keeps the template's texture name, not the model's "model.png".
    EXPECT_EQ(textureNames(imported), std::vector<std::string>({"skin.png"}));
    auto* phong = dynamic_cast<FbxSurfacePhong*>(imported.node()->GetMaterial(0));
    ASSERT_NE(phong, nullptr);
    // The template's embedded bytes are carried over unchanged.
    EXPECT_EQ(static_cast<FbxFileTexture*>(phong->Diffuse.GetSrcObject(0))->embeddedContent(), "not really a png");
}

TEST(FbxExport, DispatcherWritesFbxOnceRegistered) {
    TempDir dir;
    vantor::registerFbxModelSaver();
    const vantor::Mesh mesh = fixtureMesh();
    const cv::Mat texture = fixtureTexture();
    tesmo::saveModel(dir.file("model.fbx"), &mesh.vertices, nullptr, &mesh.faces, &mesh.parametrization.uvMapping,
                     "model.jpg", &texture, nullptr, nullptr, PHYSICAL_UNITS_METERS, false, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr);
    ImportedScene imported(dir.file("model.fbx"));
    ASSERT_TRUE(imported.ok());
    // The quad stays one polygon, so there are two in all.
    EXPECT_EQ(imported.mesh()->GetPolygonCount(), 2);
    EXPECT_EQ(textureNames(imported), std::vector<std::string>({"model.jpg"}));
}

// An independent reader (assimp) agrees with what we write.
TEST(FbxExport, AssimpReadsWhatWeWrite) {
    using vantor_test::runProgram;
    int status = 0;
    // Skips the test when the assimp program cannot be run.
    VANTOR_SKIP_WITHOUT_PROGRAM("assimp", "the independent FBX reader (scripts/install-deps.sh installs it)");
    TempDir dir;
    vantor::Mesh mesh = fixtureMesh();
    mesh.parametrization.texture = fixtureTexture();
    const BlendshapeGroups groups = {{"face", {{"blink", std::vector<cv::Point3f>(5, cv::Point3f(0, 0, 1))},
                                               {"smile", std::vector<cv::Point3f>(5, cv::Point3f(0, 1, 0))}}}};
    vantor::MeshAnimation animation;
    animation.blendshapesNames = {"smile"};
    for (int k = 0; k < 4; ++k) {
        PoseRT pose;
        pose.setTvec(0, 0.1 * k, 0);
        animation.poses.push_back(pose);
        // smile weights 0, 0.25, 0.5, 0.75; blink has no coefficients.
        animation.blendshapesCoeffs.push_back({0.25f * k});
    }
    FBXExportParameters parameters;
    parameters.textureFileName = "model.png";
    // Both shapes go into one deformer, and each channel appears as its own SubDeformer in
    // assimp's export.
    parameters.blendshapesInOneDeformer = true;
    const std::string path = dir.file("model.fbx");
    saveAsFBX(mesh, groups, parameters, path, &animation);

    const std::string info = runProgram({"assimp", "info", path}, status);
    ASSERT_EQ(status, 0) << info;
    // Reads the integer after "name:" in assimp's info output, or -1 if the field is absent; name
    // is used as a regex, so callers escape special characters.
    const auto field = [&info](const std::string& name) {
        std::smatch m;
        const std::regex pattern(name + ":\\s+(\\d+)");
        return std::regex_search(info, m, pattern) ? std::stoi(m[1]) : -1;
    };
    EXPECT_EQ(field("Meshes"), 1);
    EXPECT_EQ(field("Vertices"), 5);
    EXPECT_EQ(field("Faces"), 3) << "assimp triangulates the quad";
    EXPECT_EQ(field("Materials"), 1);
    // The parentheses are escaped to match the field "Textures (embed.)".
    EXPECT_EQ(field("Textures \\(embed.\\)"), 1);
    EXPECT_EQ(field("Animations"), 1);

    // Re-exported as text FBX, assimp's own writer lists our blend-shape channels.
    const std::string text = dir.file("again.fbx");
    // -ffbxa asks assimp for its text FBX writer, so channel names can be searched as plain
    // strings.
    runProgram({"assimp", "export", path, text, "-ffbxa"}, status);
    ASSERT_EQ(status, 0);
    std::ifstream in(text);
    std::ostringstream contents;
    contents << in.rdbuf();
    EXPECT_NE(contents.str().find("SubDeformer::blink"), std::string::npos);
    EXPECT_NE(contents.str().find("SubDeformer::smile"), std::string::npos);

    // The animation's keys, as assimp's JSON dump shows them.
    const std::string json = dir.file("dump.json");
    runProgram({"assimp", "export", path, json, "-fassjson"}, status);
    ASSERT_EQ(status, 0);
    std::ifstream jsonIn(json);
    std::ostringstream jsonText;
    jsonText << jsonIn.rdbuf();
    const std::string dump = jsonText.str();
    // Limits the search to the text between the position keys and the rotation keys, so rotation
    // and scaling keys are not counted.
    const size_t from = dump.find("\"positionkeys\"");
    const size_t to = dump.find("\"rotationkeys\"", from);
    ASSERT_NE(from, std::string::npos) << dump.substr(0, 400);
    ASSERT_NE(to, std::string::npos);
    // Each key is [time, [x, y, z]].
    const std::string positionKeys = dump.substr(from, to - from);
    // Matches the opening of each key, "[time, [", so one match is one key.
    const std::regex key("\\[\\s*[-0-9.e+]+\\s*,\\s*\\[");
    const size_t keys = static_cast<size_t>(
        std::distance(std::sregex_iterator(positionKeys.begin(), positionKeys.end(), key), std::sregex_iterator()));
    // One position key per pose: four.
    EXPECT_EQ(keys, 4u);
}
