/*
 * Checks the fixed FBX export settings, and checks that a blendshape folder holding per-vertex
 * offsets is exported as absolute target positions. The second test writes such a folder, exports
 * a one-triangle mesh, and loads the file back with the FBX SDK. It then reads the control points
 * of the one blendshape channel's target shape.
 */
#include <gtest/gtest.h>

#include "fbx/fbx_scene.h"
#include "mesh/blendshapes_io.h"
#include "mesh/mesh.h"
#include "pipeline/avatar_fbx_export.h"
#include "test_support.h"

TEST(AvatarFbxExport, SettingsAreFixed) {
    // The settings are read twice, so a call that changed shared state between calls would fail on
    // the second pass.
    for (int call = 0; call < 2; ++call) {
        const FBXExportParameters p = vantor::getFbxExportParameters();
        EXPECT_EQ(p.sceneName, "Scene");
        EXPECT_EQ(p.meshName, "Mesh");
        EXPECT_EQ(p.nodeName, "Head");
        EXPECT_EQ(p.uvSetName, "UVmap");
        EXPECT_EQ(p.textureName, "Diffuse Texture");
        EXPECT_EQ(p.materialName, "head_material");
        EXPECT_EQ(p.textureFileName, "");
        EXPECT_FALSE(p.writeFbx2014Version);
        EXPECT_TRUE(p.blendshapesInOneDeformer);
        EXPECT_TRUE(p.indexedUv);
        EXPECT_TRUE(p.blendshapesAreDeltas);
        EXPECT_TRUE(p.embedMedia);
    }
}

// The folder holds offsets and loading turns them into target positions: the file must
// hold vertex + offset, not the vertex added twice.
TEST(AvatarFbxExport, BlendshapeFolderBecomesTargetPositions) {
    vantor_test::TempDir dir;
    vantor::Mesh mesh{std::string()};
    mesh.vertices = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    mesh.faces = {{0, 1, 2}};
    mesh.parametrization.uvMapping = {{{0, 0}, {16, 0}, {0, 16}}};
    mesh.parametrization.texture = cv::Mat(16, 16, CV_8UC3, cv::Scalar(0, 0, 255));
    std::string folder = dir.file("blendshapes");
    // Every vertex of the one set "smile" gets the offset (0, 0, 0.5).
    saveBinBlendshapes(folder, {{"smile", std::vector<cv::Point3f>(3, cv::Point3f(0, 0, 0.5f))}}, 1e-4f);
    std::string output = dir.file("model.fbx");

    vantor::convertAvatarToFbxWithBlendshapes(folder, output, mesh, "model.jpg");

    FbxManager* manager = FbxManager::Create();
    manager->SetIOSettings(FbxIOSettings::Create(manager, "IOSRoot"));
    FbxScene* scene = FbxScene::Create(manager, "");
    ::testing::internal::CaptureStdout();
    const bool loaded = LoadScene(manager, scene, output.c_str());
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded);
    FbxNode* node = scene->GetRootNode()->GetChild(0);
    EXPECT_STREQ(node->GetName(), "Head");
    auto* fbxMesh = dynamic_cast<FbxMesh*>(node->GetNodeAttribute());
    ASSERT_NE(fbxMesh, nullptr);
    // Exactly one blendshape deformer with one channel is expected, which matches
    // blendshapesInOneDeformer and the single set written.
    ASSERT_EQ(fbxMesh->GetDeformerCount(FbxDeformer::eBlendShape), 1);
    auto* blend = static_cast<FbxBlendShape*>(fbxMesh->GetDeformer(0, FbxDeformer::eBlendShape));
    ASSERT_EQ(blend->GetBlendShapeChannelCount(), 1);
    const auto& target = blend->GetBlendShapeChannel(0)->GetTargetShape(0)->controlPoints();
    // Vertex 0 at (1, 0, 0) plus the offset gives x 1 and z 0.5. Vertex 2 at (0, 0, 1) gives z
    // 1.5, while adding the vertex twice would give 2.0.
    EXPECT_DOUBLE_EQ(target[0][0], 1.0);
    EXPECT_DOUBLE_EQ(target[0][2], 0.5);
    EXPECT_DOUBLE_EQ(target[2][2], 1.5);
    // Destroying the manager also releases the scene and settings created through it.
    manager->Destroy();
}
