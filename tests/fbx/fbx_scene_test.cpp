/*
 * Tests the FBX scene layer. Most tests build the fixture in one ManagerScope, export it, import
 * the file in a second ManagerScope and compare the two scenes. The EMBEDDED flag on the scope's
 * settings is set by exportScene right before each export, so embedding follows each call. Other
 * tests write hand-made binary documents through fbxfile::encode to check how the importer refuses
 * bad input. The last test checks key ordering in an animation curve.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "fbx/fbx_binary.h"
#include "fbx/fbx_scene.h"
#include "fbx_fixture.h"
#include "test_support.h"

using fbx_test::buildFixtureScene;
using fbx_test::FixtureOptions;

namespace {

// Owns a manager with I/O settings, as every FBX operation sets one up.
struct ManagerScope {
    // Members are initialised in declaration order, so the manager exists before the settings are
    // created on it; swapping the two lines would hand an unset manager to FbxIOSettings::Create.
    FbxManager* manager = FbxManager::Create();
    FbxIOSettings* settings = FbxIOSettings::Create(manager, "IOSRoot");
    ManagerScope() { manager->SetIOSettings(settings); }
    // The tests create scenes, importers and exporters on the manager and never destroy them one
    // by one; this call is the only teardown.
    ~ManagerScope() { manager->Destroy(); }
};

bool exportScene(ManagerScope& m, FbxScene* scene, const std::string& path, bool embed) {
    // The flag is written to the shared settings just before Initialize receives them, so the same
    // scope can export once with embedding and once without.
    m.settings->SetBoolProp("Export|AdvOptGrp|Fbx|EMBEDDED", embed);
    FbxExporter* exporter = FbxExporter::Create(m.manager, "");
    // && skips Export when Initialize fails. Format 0 is passed to the writer.
    return exporter->Initialize(path.c_str(), 0, m.settings) && exporter->Export(scene);
}

FbxScene* importScene(ManagerScope& m, const std::string& path) {
    FbxScene* scene = FbxScene::Create(m.manager, "");
    FbxImporter* importer = FbxImporter::Create(m.manager, "");
    // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
    // void. On failure the error string is printed and the caller still gets the scene.
    EXPECT_TRUE(importer->Initialize(path.c_str(), -1, m.settings)) << importer->GetStatus().GetErrorString();
    EXPECT_TRUE(importer->Import(scene)) << importer->GetStatus().GetErrorString();
    return scene;
}

void writeFile(const std::string& path, const std::string& bytes) {
    // Binary mode writes the bytes unchanged. The temporary stream is closed at the end of the
    // statement, before any reader opens the file.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Stored as model.png and compared byte for byte with the embedded content after import.
const std::string kImageBytes = "\x89PNG pretend image bytes";

}  // namespace

TEST(FbxScene, ExportThenImportGivesTheSameScene) {
    // The whole round trip runs twice: once with direct UVs and once with indexed UVs.
    for (const bool indexedUv : {false, true}) {
        SCOPED_TRACE(indexedUv ? "indexed UVs" : "direct UVs");
        vantor_test::TempDir dir;
        writeFile(dir.file("model.png"), kImageBytes);
        ManagerScope out;
        FixtureOptions options;
        options.indexedUv = indexedUv;
        options.texturePath = dir.file("model.png");
        // The skin is switched on here; blend shapes and animation are already on by default in
        // FixtureOptions.
        options.skin = true;
        FbxScene* written = buildFixtureScene(out.manager, options);
        ASSERT_TRUE(exportScene(out, written, dir.file("scene.fbx"), true));

        // Importing through a separate manager means the checks can only pass on what was actually
        // read from the file.
        ManagerScope in;
        FbxScene* scene = importScene(in, dir.file("scene.fbx"));
        EXPECT_EQ(scene->GetGlobalSettings().GetSystemUnit(), FbxSystemUnit::m);
        EXPECT_EQ(scene->GetGlobalSettings().GetTimeMode(), FbxTime::eFrames30);
        ASSERT_EQ(scene->GetRootNode()->GetChildCount(), 1);
        FbxNode* node = scene->GetRootNode()->GetChild(0);
        EXPECT_STREQ(node->GetName(), "Head");
        EXPECT_EQ(node->GetShadingMode(), FbxNode::eTextureShading);
        auto* mesh = dynamic_cast<FbxMesh*>(node->GetNodeAttribute());
        ASSERT_NE(mesh, nullptr);
        EXPECT_STREQ(mesh->GetName(), "Mesh");
        ASSERT_EQ(mesh->GetControlPointsCount(), fbx_test::kFixtureVertexCount);
        EXPECT_EQ(mesh->GetControlPoints()[4][0], 2.0);
        ASSERT_EQ(mesh->GetPolygonCount(), 2);
        EXPECT_EQ(mesh->GetPolygonSize(0), 4);
        EXPECT_EQ(mesh->GetPolygonSize(1), 3);
        EXPECT_EQ(mesh->GetPolygonVertex(1, 1), 4);
        ASSERT_EQ(mesh->GetElementNormalCount(), 1);
        EXPECT_EQ(mesh->GetElementNormal()->GetMappingMode(), FbxLayerElement::eByControlPoint);
        EXPECT_EQ(mesh->GetElementNormal()->GetDirectArray().GetAt(3)[2], 1.0);
        ASSERT_EQ(mesh->GetElementUVCount(), 1);
        const FbxGeometryElementUV* uv = mesh->GetElementUV();
        EXPECT_STREQ(uv->GetName(), "UVmap");
        EXPECT_EQ(uv->GetMappingMode(), FbxLayerElement::eByPolygonVertex);
        // 7 = 4 quad corners + 3 triangle corners, one UV per corner in both reference modes.
        ASSERT_EQ(uv->GetDirectArray().GetCount(), 7);
        EXPECT_EQ(uv->GetDirectArray().GetAt(5)[0], 1.0);  // corner 2 of the triangle: vertex 4 at u = 2 / 2
        EXPECT_EQ(uv->GetReferenceMode(), indexedUv ? FbxLayerElement::eIndexToDirect : FbxLayerElement::eDirect);
        // Only the indexed mode writes an index array, with one entry per corner.
        EXPECT_EQ(uv->GetIndexArray().GetCount(), indexedUv ? 7 : 0);
        ASSERT_EQ(mesh->GetElementMaterialCount(), 1);
        // Both polygons were begun with material 0.
        EXPECT_EQ(mesh->GetElementMaterial()->GetIndexArray().values(), std::vector<int>({0, 0}));

        // Material and embedded texture.
        ASSERT_EQ(node->GetMaterialCount(), 1);
        auto* phong = dynamic_cast<FbxSurfacePhong*>(node->GetMaterial(0));
        ASSERT_NE(phong, nullptr);
        EXPECT_STREQ(phong->GetName(), "model.png");
        EXPECT_EQ(phong->ShadingModel.Get(), "Phong");
        EXPECT_EQ(phong->Ambient.Get()[1], 1.0);
        // The fixture never sets SpecularFactor, so the default 0 is expected after the round
        // trip.
        EXPECT_EQ(phong->SpecularFactor.Get(), 0.0);
        ASSERT_EQ(phong->Diffuse.GetSrcObjectCount(), 1);
        auto* texture = dynamic_cast<FbxFileTexture*>(phong->Diffuse.GetSrcObject(0));
        ASSERT_NE(texture, nullptr);
        // The fixture gave the full temp-folder path, so this also checks that the folder is
        // dropped.
        EXPECT_EQ(std::string(texture->GetFileName()), "model.png");  // no folder of the writing machine
        EXPECT_EQ(texture->embeddedContent(), kImageBytes);

        // Blend shapes: one deformer per shape here, positions absolute again.
        ASSERT_EQ(mesh->GetDeformerCount(FbxDeformer::eBlendShape), 2);
        // Deformer 1 is "smile" because the fixture adds blink first and smile second.
        auto* smile = static_cast<FbxBlendShape*>(mesh->GetDeformer(1, FbxDeformer::eBlendShape));
        EXPECT_STREQ(smile->GetName(), "smile");
        ASSERT_EQ(smile->GetBlendShapeChannelCount(), 1);
        FbxBlendShapeChannel* channel = smile->GetBlendShapeChannel(0);
        EXPECT_STREQ(channel->GetName(), "smile");
        ASSERT_EQ(channel->GetTargetShapeCount(), 1);
        EXPECT_EQ(channel->fullWeight(0), 100.0);
        const FbxShape* shape = channel->GetTargetShape(0);
        ASSERT_EQ(shape->GetControlPointsCount(), fbx_test::kFixtureVertexCount);
        // Point 4 starts at z = 0 and smile lifts it by 0.5 · 4 = 2; x stays at 2.
        EXPECT_DOUBLE_EQ(shape->controlPoints()[4][2], 2.0);
        EXPECT_DOUBLE_EQ(shape->controlPoints()[4][0], 2.0);

        // Skin.
        ASSERT_EQ(mesh->GetDeformerCount(FbxDeformer::eSkin), 1);
        auto* skin = static_cast<FbxSkin*>(mesh->GetDeformer(0, FbxDeformer::eSkin));
        ASSERT_EQ(skin->GetClusterCount(), 1);
        EXPECT_EQ(skin->GetCluster(0)->GetControlPointIndicesCount(), 2);
        EXPECT_EQ(skin->GetCluster(0)->GetControlPointIndices()[1], 4);
        EXPECT_EQ(skin->GetCluster(0)->GetControlPointWeights()[0], 0.5);

        // Animation.
        const auto stacks = scene->objectsOf<FbxAnimStack>();
        ASSERT_EQ(stacks.size(), 1u);
        EXPECT_STREQ(stacks[0]->GetName(), "Animation");
        ASSERT_EQ(stacks[0]->GetMemberCount(), 1);
        FbxAnimLayer* layer = stacks[0]->GetMember(0);
        EXPECT_STREQ(layer->GetName(), "Base");
        FbxAnimCurve* y = node->LclTranslation.GetCurve(layer, "Lcl Translation", "Y");
        ASSERT_NE(y, nullptr);
        ASSERT_EQ(y->KeyGetCount(), 3);
        // Y is component c = 1, and its key 2 holds 1 + 2 = 3.
        EXPECT_EQ(y->KeyGetValue(2), 3.0f);
        // Key 1 was set at 1/30 s; the tolerance allows for the time being stored in FbxTime
        // units.
        EXPECT_NEAR(y->KeyGetTime(1).GetSecondDouble(), 1.0 / 30.0, 1e-9);
    }
}

TEST(FbxScene, MediaAreEmbeddedOnlyOnRequest) {
    vantor_test::TempDir dir;
    writeFile(dir.file("model.png"), kImageBytes);
    ManagerScope out;
    FixtureOptions options;
    options.texturePath = dir.file("model.png");
    // Exported with embedding off, unlike the round-trip test.
    ASSERT_TRUE(exportScene(out, buildFixtureScene(out.manager, options), dir.file("scene.fbx"), false));
    ManagerScope in;
    FbxScene* scene = importScene(in, dir.file("scene.fbx"));
    const auto textures = scene->objectsOf<FbxFileTexture>();
    ASSERT_EQ(textures.size(), 1u);
    EXPECT_EQ(textures[0]->embeddedContent(), "");
    EXPECT_EQ(std::string(textures[0]->GetFileName()), "model.png");
    std::ifstream file(dir.file("scene.fbx"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Scans the raw file for the temp-folder path; finding it would mean the writing machine's
    // folder was stored.
    EXPECT_EQ(bytes.find(dir.file("")), std::string::npos) << "the file records the writer's folder";
}

TEST(FbxScene, ResavingKeepsEmbeddedImages) {
    // A file with an embedded image, loaded and saved again without embedding (as the
    // template and animation routes save): the image stays in the file.
    vantor_test::TempDir dir;
    writeFile(dir.file("model.png"), kImageBytes);
    {
        ManagerScope out;
        FixtureOptions options;
        options.texturePath = dir.file("model.png");
        ASSERT_TRUE(exportScene(out, buildFixtureScene(out.manager, options), dir.file("first.fbx"), true));
    }
    // The source image is deleted, so the embedded copy in first.fbx is the only one left.
    std::remove(dir.file("model.png").c_str());
    {
        ManagerScope again;
        FbxScene* scene = importScene(again, dir.file("first.fbx"));
        // Resaving without embedding must still carry the embedded image over from the imported
        // scene.
        ASSERT_TRUE(exportScene(again, scene, dir.file("second.fbx"), false));
    }
    ManagerScope in;
    const auto textures = importScene(in, dir.file("second.fbx"))->objectsOf<FbxFileTexture>();
    ASSERT_EQ(textures.size(), 1u);
    EXPECT_EQ(textures[0]->embeddedContent(), kImageBytes);
}

TEST(FbxScene, ExporterReportsAPathItCannotWrite) {
    ManagerScope m;
    FbxExporter* exporter = FbxExporter::Create(m.manager, "");
    EXPECT_FALSE(exporter->Initialize("/nonexistent-folder/scene.fbx", 0, m.settings));
    EXPECT_NE(std::string(exporter->GetStatus().GetErrorString()), "");
}

TEST(FbxScene, ImporterRefusesWhatItCannotRead) {
    vantor_test::TempDir dir;
    ManagerScope m;

    // A text-format header: Initialize must refuse it and IsFBX must report false.
    writeFile(dir.file("text.fbx"), "; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n}\n");
    FbxImporter* text = FbxImporter::Create(m.manager, "");
    EXPECT_FALSE(text->Initialize(dir.file("text.fbx").c_str(), -1, m.settings));
    EXPECT_FALSE(text->IsFBX());

    fbxfile::Document newer;
    newer.nodes.emplace_back("Objects");
    std::string bytes = fbxfile::encode(newer);
    const uint32_t version = 7800;
    // Overwrites four bytes of the encoded header at offset 23 with 7800 in host byte order. The
    // importer must refuse the file and still report major 7, minor 8.
    std::memcpy(&bytes[23], &version, sizeof(version));
    writeFile(dir.file("newer.fbx"), bytes);
    FbxImporter* importer = FbxImporter::Create(m.manager, "");
    EXPECT_FALSE(importer->Initialize(dir.file("newer.fbx").c_str(), -1, m.settings));
    EXPECT_EQ(importer->GetStatus().GetCode(), FbxStatus::eInvalidFileVersion);
    int major = 0, minor = 0, revision = 0;
    importer->GetFileVersion(major, minor, revision);
    EXPECT_EQ(major, 7);
    EXPECT_EQ(minor, 8);

    fbxfile::Document locked;
    // A header with EncryptionType 1 passes Initialize; only Import refuses it, with
    // ePasswordError.
    locked.nodes.emplace_back("FBXHeaderExtension").child("EncryptionType").add(fbxfile::Property::int32(1));
    locked.nodes.emplace_back("Objects").scope = true;
    writeFile(dir.file("locked.fbx"), fbxfile::encode(locked));
    FbxImporter* lockedImporter = FbxImporter::Create(m.manager, "");
    ASSERT_TRUE(lockedImporter->Initialize(dir.file("locked.fbx").c_str(), -1, m.settings));
    EXPECT_FALSE(lockedImporter->Import(FbxScene::Create(m.manager, "")));
    EXPECT_EQ(lockedImporter->GetStatus().GetCode(), FbxStatus::ePasswordError);
}

TEST(FbxScene, TimeModeMustBeA32BitInteger) {
    vantor_test::TempDir dir;
    struct Case {
        fbxfile::Property value;
        bool imports;
    };
    // Only 32-bit integer values import, including a mode number not named in FbxTime. Doubles are
    // refused, whether huge, negative or fractional.
    const std::vector<Case> cases = {
        {fbxfile::Property::int32(6), true},
        {fbxfile::Property::int32(38), true},  // a mode we do not name is kept
        {fbxfile::Property::float64(1e300), false},
        {fbxfile::Property::float64(-1e300), false},
        {fbxfile::Property::float64(2.5), false},
    };
    for (const Case& c : cases) {
        // The numeric value labels each case in failure output.
        SCOPED_TRACE(c.value.number());
        ManagerScope m;
        fbxfile::Document doc;
        fbxfile::Node& p = doc.nodes.emplace_back("GlobalSettings").child("Properties70").child("P");
        // The P record takes the property name and type, then two more string fields, and finally
        // the value.
        for (const char* field : {"TimeMode", "enum", "", ""}) p.add(fbxfile::Property::string(field));
        p.add(c.value);
        doc.nodes.emplace_back("Objects").scope = true;
        writeFile(dir.file("t.fbx"), fbxfile::encode(doc));
        FbxScene* scene = FbxScene::Create(m.manager, "");
        FbxImporter* importer = FbxImporter::Create(m.manager, "");
        ASSERT_TRUE(importer->Initialize(dir.file("t.fbx").c_str(), -1, m.settings));
        EXPECT_EQ(importer->Import(scene), c.imports);
        if (c.imports) {
            // An accepted integer is kept unchanged as the time mode, 38 included.
            EXPECT_EQ(static_cast<double>(scene->GetGlobalSettings().GetTimeMode()), c.value.number());
        } else {
            EXPECT_EQ(importer->GetStatus().GetCode(), FbxStatus::eInvalidFile);
            // The error text must name the TimeMode property, so a refused file points to its
            // cause.
            EXPECT_NE(std::string(importer->GetStatus().GetErrorString()).find("TimeMode"), std::string::npos);
        }
    }
}

TEST(FbxScene, KeysStaySortedAndUnique) {
    ManagerScope m;
    FbxScene* scene = FbxScene::Create(m.manager, "");
    FbxAnimCurve* curve = FbxAnimCurve::Create(scene, "c");
    // Times are given out of order and 0.1 appears twice; KeyAdd on an existing time must reuse
    // that key instead of adding a fourth.
    for (const double t : {0.2, 0.0, 0.1, 0.1}) {
        FbxTime time;
        time.SetSecondDouble(t);
        curve->KeySet(curve->KeyAdd(time), time, static_cast<float>(t));
    }
    // Three keys remain, sorted by time: value 0.0 first and 0.2 last, although 0.2 was added
    // first.
    ASSERT_EQ(curve->KeyGetCount(), 3);
    EXPECT_EQ(curve->KeyGetValue(0), 0.0f);
    EXPECT_EQ(curve->KeyGetValue(2), 0.2f);
}
