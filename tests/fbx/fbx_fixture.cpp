/*
 * Builds the small FBX scene the round-trip tests compare against. It converts the scene to metres
 * and creates a five-point mesh: a unit quad and a triangle that shares its edge 1–2. The mesh has
 * per-control-point normals, one material index per polygon, and per-corner UVs, stored either
 * directly or through an index array. `options` adds a Phong material with a file texture, two
 * blend-shape deformers, a one-cluster skin and a three-key translation animation. The mesh node
 * "Head" is attached to the root only at the end. The returned scene belongs to `manager`.
 */
#include "fbx_fixture.h"

namespace fbx_test {

FbxScene* buildFixtureScene(FbxManager* manager, const FixtureOptions& options) {
    FbxScene* scene = FbxScene::Create(manager, "Scene");
    // Switches the new, still empty scene to metres; the round-trip test expects FbxSystemUnit::m
    // back from the imported file.
    FbxSystemUnit::m.ConvertScene(scene, {false, true, true, true, true, true});

    FbxMesh* mesh = FbxMesh::Create(scene, "Mesh");
    // Points 0–3 are the unit quad; point 4 at x = 2 forms the triangle with points 1 and 2.
    const double points[kFixtureVertexCount][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}};
    mesh->InitControlPoints(kFixtureVertexCount);
    for (int i = 0; i < kFixtureVertexCount; ++i) {
        mesh->GetControlPoints()[i] = FbxVector4(points[i][0], points[i][1], points[i][2], 1);
    }
    FbxGeometryElementNormal* normals = mesh->CreateElementNormal();
    normals->SetMappingMode(FbxLayerElement::eByControlPoint);
    normals->SetReferenceMode(FbxLayerElement::eDirect);
    // eByControlPoint with eDirect needs one normal per control point, so exactly five +Z normals
    // are added.
    for (int i = 0; i < kFixtureVertexCount; ++i) normals->GetDirectArray().Add(FbxVector4(0, 0, 1, 1));
    FbxGeometryElementMaterial* materials = mesh->CreateElementMaterial();
    // The index array is never filled here; BeginPolygon(0, …) below gives each polygon material
    // 0, which the test reads back as {0, 0}.
    materials->SetMappingMode(FbxLayerElement::eByPolygon);
    materials->SetReferenceMode(FbxLayerElement::eIndexToDirect);
    FbxGeometryElementUV* uv = mesh->CreateElementUV("UVmap", FbxLayerElement::eTextureDiffuse);
    uv->SetMappingMode(FbxLayerElement::eByPolygonVertex);
    // In indexed mode every AddPolygon call below must pass a UV index, or the index array would
    // not line up with the corners.
    uv->SetReferenceMode(options.indexedUv ? FbxLayerElement::eIndexToDirect : FbxLayerElement::eDirect);
    // The triangle is padded to four columns with -1, and the corner loop stops at the first
    // negative entry.
    const int faces[kFixturePolygonCount][4] = {{0, 1, 2, 3}, {1, 4, 2, -1}};
    // Corners are counted across both polygons: 0–3 for the quad and 4–6 for the triangle. Each
    // corner appends its own UV, so the direct array ends with 7 entries. In indexed mode corner k
    // points at entry k, which gives the index array 0..6.
    int corner = 0;
    for (const auto& face : faces) {
        mesh->BeginPolygon(0, 0, 0, true);
        for (int v : face) {
            if (v < 0) break;
            // Halving x keeps u within 0..1. Vertex 4 (x = 2) gets u = 1, and the quad's right
            // edge gets u = 0.5.
            uv->GetDirectArray().Add(FbxVector2(points[v][0] / 2, points[v][1]));
            mesh->AddPolygon(v, options.indexedUv ? corner : -1);
            ++corner;
        }
        mesh->EndPolygon();
    }
    FbxNode* node = FbxNode::Create(scene, "Head");
    node->SetNodeAttribute(mesh);

    if (!options.texturePath.empty()) {
        node->SetShadingMode(FbxNode::eTextureShading);
        // The material and the texture are both named "model.png"; the test checks the material's
        // name.
        FbxSurfacePhong* phong = FbxSurfacePhong::Create(scene, "model.png");
        phong->ShadingModel.Set("Phong");
        phong->Ambient.Set(FbxDouble3(1, 1, 1));
        phong->AmbientFactor.Set(1.0);
        phong->Diffuse.Set(FbxDouble3(1, 1, 1));
        phong->DiffuseFactor.Set(1.0);
        node->AddMaterial(phong);
        FbxFileTexture* texture = FbxFileTexture::Create(scene, "model.png");
        texture->SetFileName(options.texturePath.c_str());
        texture->SetMappingType(FbxTexture::eUV);
        // The texture becomes a source object of the Diffuse property, which is where the test
        // looks for it.
        phong->Diffuse.ConnectSrcObject(texture);
    }
    if (options.blendShapes) {
        // Each name gets its own deformer, channel and single target shape, so the mesh carries
        // two blend-shape deformers, in the order blink, smile.
        for (const char* name : {"blink", "smile"}) {
            FbxBlendShape* deformer = FbxBlendShape::Create(scene, name);
            mesh->AddDeformer(deformer);
            FbxBlendShapeChannel* channel = FbxBlendShapeChannel::Create(scene, name);
            deformer->AddBlendShapeChannel(channel);
            FbxShape* shape = FbxShape::Create(scene, name);
            shape->InitControlPoints(kFixtureVertexCount);
            for (int i = 0; i < kFixtureVertexCount; ++i) {
                // "smile" lifts point i by 0.5·i, so point 4 reaches z = 2.0. "blink" lifts every
                // point by 0.25. Shape positions are absolute, not offsets.
                const double lift = name[0] == 's' ? 0.5 * i : 0.25;
                shape->SetControlPointAt(FbxVector4(points[i][0], points[i][1], points[i][2] + lift, 1), i);
            }
            channel->AddTargetShape(shape, 100.0);
        }
    }
    if (options.skin) {
        FbxSkin* skin = FbxSkin::Create(scene, "Skin");
        mesh->AddDeformer(skin);
        FbxCluster* cluster = FbxCluster::Create(scene, "bone0");
        // The count is set first because it sizes the index and weight arrays written next: point
        // 1 gets weight 0.5 and point 4 gets weight 1.0.
        cluster->SetControlPointIWCount(2);
        cluster->GetControlPointIndices()[0] = 1;
        cluster->GetControlPointIndices()[1] = 4;
        cluster->GetControlPointWeights()[0] = 0.5;
        cluster->GetControlPointWeights()[1] = 1.0;
        skin->AddCluster(cluster);
    }
    if (options.animation) {
        scene->GetGlobalSettings().SetTimeMode(FbxTime::eFrames30);
        FbxAnimStack* stack = FbxAnimStack::Create(scene, "Animation");
        FbxAnimLayer* layer = FbxAnimLayer::Create(scene, "Base");
        stack->AddMember(layer);
        // The translation curve node is created on the layer before the per-component curves are
        // requested with create = true.
        node->LclTranslation.GetCurveNode(layer, true);
        const char* components[] = {"X", "Y", "Z"};
        for (unsigned c = 0; c < 3; ++c) {
            FbxAnimCurve* curve = node->LclTranslation.GetCurve(layer, "Lcl Translation", components[c], true);
            curve->KeyModifyBegin();
            for (int k = 0; k < 3; ++k) {
                FbxTime t;
                t.SetSecondDouble(k / 30.0);
                const int index = curve->KeyAdd(t);
                // Key values are c + k. Curve Y (c = 1) gets keys 1, 2, 3 at 0, 1/30 and 2/30 s;
                // the test reads 3.0 from its third key.
                curve->KeySet(index, t, static_cast<float>(c + k), FbxAnimCurveDef::eInterpolationLinear,
                              FbxAnimCurveDef::eTangentAuto);
            }
            curve->KeyModifyEnd();
        }
    }
    // The node is attached to the root last, after every optional part has been built on it.
    scene->GetRootNode()->AddChild(node);
    return scene;
}

}  // namespace fbx_test
