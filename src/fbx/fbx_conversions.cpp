/*
 * Produces FBX files from the project's meshes in two ways. The vantor functions load a mesh, with
 * optional blendshapes and animation, and hand it to saveAsFBX, either for one file or for every
 * .ply in a folder. saveFbxModelWithTemplate and forgeBlendshapesInFBXanimation instead open an
 * existing FBX through the FBX SDK, overwrite geometry, normals, UVs, skin weights or blendshape
 * targets in place, and write the scene back out. Both hold fbxUtilsMutex for their whole run and
 * follow the same order: create the manager and scene, load, edit, then writeScene.
 */
#include "fbx/fbx_conversions.h"

#include <algorithm>
#include <cmath>

#include "core/check.h"
#include "fbx/fbx_export.h"
#include "fbx/fbx_manager_scope.h"
#include "fbx/fbx_scene.h"
#include "io/model_io.h"
#include "mesh/mesh.h"
#include "mesh/mesh_animation.h"
#include "mesh/mesh_measures.h"
#include "mesh/skeleton_data.h"
#include "utils/file_system.h"
#include "utils/path_join.h"
#include "utils/string_utils.h"

using fbx_detail::createManagerWithScene;
using fbx_detail::ManagerPtr;

namespace vantor {

// Fills in what saveAsFBX needs. Normals are computed only when the mesh has none. The texture
// name found with the model is used only when the parameters give none. parameters is copied, so
// the caller's settings are never changed.
void convertModelWithBinaryBlendshapesToFbx(Mesh& neutralMesh, std::string textureName,
                                            const FBXExportParameters& parameters, const std::string& outputPath,
                                            MeshAnimation* animation) {
    FBXExportParameters settings = parameters;
    if (neutralMesh.verticesNormals.empty()) {
        vantor::computeVerticesNormals(neutralMesh.vertices, neutralMesh.faces, neutralMesh.verticesNormals);
    }
    CHECK_EQ(neutralMesh.verticesNormals.size(), neutralMesh.vertices.size());
    if (settings.textureFileName.empty()) {
        if (!textureName.empty()) {
            settings.textureFileName = textureName;
        } else {
            LOG(WARNING) << "No texture will be linked to this .fbx file, because there is none found!";
        }
    }
    // Blendshapes are taken from the mesh itself; animation may be null.
    saveAsFBX(neutralMesh, neutralMesh.blendshapes, settings, outputPath, animation);
}

// Loads the neutral mesh with its normals, faces, UV mapping and texture name. It adds blendshapes
// from the folder when the folder exists, which writes their names to blendshapesNames. An
// animation is read only when a path is given.
void convertModelWithBinaryBlendshapesToFbx(const std::string& meshPath, const std::string& blendshapesFolder,
                                            std::vector<std::string>& blendshapesNames,
                                            const FBXExportParameters& parameters, const std::string& outputPath,
                                            const std::string* animationPath) {
    Mesh neutralMesh("", true, true, false, nullptr);
    std::string textureName;
    tesmo::loadModel(meshPath, &neutralMesh.vertices, &neutralMesh.verticesNormals, &neutralMesh.faces,
                     &neutralMesh.parametrization.uvMapping, nullptr, &textureName, nullptr);
    LOG(INFO) << neutralMesh.vertices.size();
    // Aborts with the path when the load produced no vertices.
    CHECK(!neutralMesh.vertices.empty()) << "could not load neutral expression mesh from ABSOLUTE PATH: " << meshPath;
    if (doesDirectoryExist(blendshapesFolder)) {
        neutralMesh.loadBlendshapes(blendshapesFolder, &blendshapesNames);
    }
    if (animationPath) {
        MeshAnimation animation;
        animation.readAnimation(*animationPath, "");
        // The animation's channels take the blendshape names. If the folder was missing, these are
        // whatever the caller passed in.
        animation.blendshapesNames = blendshapesNames;
        convertModelWithBinaryBlendshapesToFbx(neutralMesh, textureName, parameters, outputPath, &animation);
    } else {
        convertModelWithBinaryBlendshapesToFbx(neutralMesh, textureName, parameters, outputPath, nullptr);
    }
}

// Converts each .ply in lodFolder, in sorted name order, to a .fbx with the same stem in
// outputFolder. Every file uses the same blendshape folder and no animation. A missing lodFolder
// returns without doing anything. Example: lod/face_1.ply becomes out/face_1.fbx.
void convertModelLODToFbx(std::string lodFolder, std::string outputFolder, std::string blendshapesFolder,
                          const FBXExportParameters& parameters) {
    if (!doesDirectoryExist(lodFolder)) return;
    std::vector<std::string> names;
    listFilesInDirectory(lodFolder, names);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = pathJoin(lodFolder, name);
        if (!vantor::endsWith(path, ".ply")) continue;
        const std::string output = pathJoin(outputFolder, getFilenameWithoutExtension(path) + ".fbx");
        // A fresh name list for each file, so names loaded for one LOD do not carry into the next.
        std::vector<std::string> blendshapesNames;
        convertModelWithBinaryBlendshapesToFbx(path, blendshapesFolder, blendshapesNames, parameters, output, nullptr);
    }
}

}  // namespace vantor

namespace {

// A node's global transform: parent * translation * rotation (Euler XYZ, degrees,
// x applied first) * scaling, up to the root (which the file gives no transform).
FbxAMatrix globalTransform(const FbxNode* node) {
    FbxAMatrix global;
    for (; node != nullptr && node->GetParent() != nullptr; node = node->GetParent()) {
        const FbxDouble3 t = node->LclTranslation.Get(), r = node->LclRotation.Get(), s = node->LclScaling.Get();
        const double rx = r[0] * CV_PI / 180, ry = r[1] * CV_PI / 180, rz = r[2] * CV_PI / 180;
        const cv::Matx33d x(1, 0, 0, 0, std::cos(rx), -std::sin(rx), 0, std::sin(rx), std::cos(rx));
        const cv::Matx33d y(std::cos(ry), 0, std::sin(ry), 0, 1, 0, -std::sin(ry), 0, std::cos(ry));
        const cv::Matx33d z(std::cos(rz), -std::sin(rz), 0, std::sin(rz), std::cos(rz), 0, 0, 0, 1);
        // z * y * x applies x first to a column vector. Scaling each column by s gives R *
        // diag(s), so scale acts before rotation. With r = (0, 0, 90) and s = (2, 1, 1), the x
        // axis maps to (0, 2, 0).
        const cv::Matx33d rotation = z * y * x;
        FbxAMatrix local;
        for (int row = 0; row < 3; ++row) {
            for (int column = 0; column < 3; ++column) local.Set(row, column, rotation(row, column) * s[column]);
        }
        local.SetT(FbxVector4(t[0], t[1], t[2]));
        // Walking upward and multiplying on the left builds parent * ... * node; the root itself
        // adds nothing.
        global = local * global;
    }
    return global;
}

}  // namespace

// Loads the model before taking the lock, then opens the template and rewrites the first mesh
// directly under the root. The model supplies the points, normals, faces and UVs, and, when
// skeletonPath is given, the skin weights. The template mesh must carry exactly one deformer,
// which must be a skin, and exactly one UV set. If no root child carries a mesh, the template is
// written to outputPath unchanged.
void saveFbxModelWithTemplate(const std::string& modelPath, const std::string& skeletonPath,
                              const std::string& templatePath, const std::string& outputPath) {
    const vantor::Mesh model(modelPath, false, true, true, nullptr);
    std::lock_guard<std::recursive_mutex> lock(vantor::fbxUtilsMutex);
    FbxScene* scene = nullptr;
    ManagerPtr manager = createManagerWithScene("Scene", scene);
    const bool loadSceneStatus = LoadScene(manager.get(), scene, templatePath.c_str());
    CHECK(loadSceneStatus) << templatePath;

    FbxNode* root = scene->GetRootNode();
    FbxMesh* mesh = nullptr;
    // Only direct children of the root are searched, and the loop stops at the first mesh.
    for (int i = 0; i < root->GetChildCount(false) && !mesh; ++i) {
        FbxNodeAttribute* attribute = root->GetChild(i)->GetNodeAttribute();
        if (attribute && attribute->GetAttributeType() == FbxNodeAttribute::eMesh) mesh = static_cast<FbxMesh*>(attribute);
    }
    if (mesh) {
        CHECK_EQ(mesh->GetDeformerCount(), 1);
        auto* skin = dynamic_cast<FbxSkin*>(mesh->GetDeformer(0));
        CHECK(skin != NULL) << "the template's deformer is not a skin";
        CHECK_EQ(mesh->GetElementUVCount(), 1);
        // The UV set's name is kept so that the new UV element is created under the same name.
        const std::string uvSetName = mesh->GetElementUV(0)->GetName();
        // The UVs are divided by the texture size: without a texture they would not be finite.
        CHECK(!model.parametrization.texture.empty()) << "the model has no texture: " << modelPath;

        std::vector<cv::Point3f> nodes;
        std::vector<std::vector<size_t>> edges;
        std::vector<cv::Vec<float, 4>> verticesBonesWeights;
        std::vector<cv::Vec<int, 4>> verticesBonesIndices;
        const size_t verticesCount = model.vertices.size();
        if (!skeletonPath.empty()) {
            // Read and validated before the template is touched.
            loadSkeletonData(skeletonPath, nodes, edges, verticesBonesWeights, verticesBonesIndices);
            CHECK_EQ(verticesBonesWeights.size(), verticesCount);
            CHECK_EQ(verticesBonesIndices.size(), verticesCount);
            for (size_t v = 0; v < verticesCount; ++v) {
                for (int slot = 0; slot < 4; ++slot) {
                    // Only slots with a positive weight must name an existing cluster; zero-weight
                    // slots may hold any index and are skipped again when clusters are filled.
                    if (verticesBonesWeights[v][slot] > 0) {
                        CHECK_GE(verticesBonesIndices[v][slot], 0) << "vertex " << v;
                        CHECK_LT(verticesBonesIndices[v][slot], skin->GetClusterCount()) << "vertex " << v;
                    }
                }
            }
        }
        CHECK_EQ(model.verticesNormals.size(), verticesCount);

        FbxNode* node = mesh->GetNode(0);
        // The model is in metres. Its points go into the file's unit (centimetres for
        // a template in the FBX default unit, as before) and into the mesh node's
        // own space, so that a node transform of the template (a scale of 100 and an
        // axis rotation, as some tools write) is not applied twice.
        const double unitsPerMetre = 100.0 / scene->GetGlobalSettings().GetSystemUnit().GetScaleFactor();
        // Points are scaled to file units, then mapped by the inverse of the node's global
        // transform, so the node transform carries them back to where the model placed them.
        const FbxAMatrix toLocal = globalTransform(node).Inverse();
        // Clears the template mesh's geometry before new control points are set; the skin pointer
        // kept above is added back at the end.
        mesh->Reset();
        mesh->SetName(node->GetName());
        mesh->InitControlPoints(static_cast<int>(verticesCount));
        for (size_t j = 0; j < verticesCount; ++j) {
            const cv::Point3f& v = model.vertices[j];
            // Example: x = 0.25 m in a centimetre file becomes 25 before the inverse transform is
            // applied.
            const double p[3] = {v.x * unitsPerMetre, v.y * unitsPerMetre, v.z * unitsPerMetre};
            double local[3];
            for (int r = 0; r < 3; ++r) {
                local[r] = toLocal.Get(r, 0) * p[0] + toLocal.Get(r, 1) * p[1] + toLocal.Get(r, 2) * p[2] + toLocal.Get(r, 3);
            }
            mesh->GetControlPoints()[j] = FbxVector4(local[0], local[1], local[2], 1.0);
        }
        FbxGeometryElementNormal* normals = mesh->CreateElementNormal();
        // One normal per control point, stored directly, in model vertex order.
        normals->SetMappingMode(FbxLayerElement::eByControlPoint);
        normals->SetReferenceMode(FbxLayerElement::eDirect);
        for (const cv::Point3f& n : model.verticesNormals) {
            // Directions turn with the node's rotation only (the transpose of the
            // inverse's linear part, normalised).
            const FbxAMatrix global = globalTransform(node);
            double d[3];
            for (int r = 0; r < 3; ++r) d[r] = global.Get(0, r) * n.x + global.Get(1, r) * n.y + global.Get(2, r) * n.z;
            const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            // A zero-length result is kept as it is instead of being divided by zero.
            if (length > 0) {
                for (double& c : d) c /= length;
            }
            normals->GetDirectArray().Add(FbxVector4(d[0], d[1], d[2], 1.0));
        }
        for (const std::vector<size_t>& face : model.faces) {
            // Each model face becomes one polygon with its vertex indices in order; any index
            // outside the vertex list aborts.
            mesh->BeginPolygon(-1, -1, 0, true);
            for (size_t index : face) {
                CHECK_LT(index, verticesCount);
                mesh->AddPolygon(static_cast<int>(index), -1);
            }
            mesh->EndPolygon();
        }
        FbxGeometryElementUV* lUVDiffuseElement = mesh->CreateElementUV(uvSetName.c_str(), FbxLayerElement::eTextureDiffuse);
        CHECK(lUVDiffuseElement != NULL);
        // One UV per polygon vertex, in the same face and corner order as the polygons above. This
        // is why each face's UV count must match its vertex count.
        lUVDiffuseElement->SetMappingMode(FbxLayerElement::eByPolygonVertex);
        lUVDiffuseElement->SetReferenceMode(FbxLayerElement::eDirect);
        const double width = model.parametrization.texture.cols;
        const double height = model.parametrization.texture.rows;
        CHECK_EQ(model.parametrization.uvMapping.size(), model.faces.size());
        for (size_t f = 0; f < model.faces.size(); ++f) {
            CHECK_EQ(model.parametrization.uvMapping[f].size(), model.faces[f].size()) << "face " << f;
            for (const cv::Point2d& uv : model.parametrization.uvMapping[f]) {
                // uvMapping holds pixel positions: dividing by the texture size gives 0 to 1, and
                // v is flipped. Example: (512, 256) on a 1024 x 1024 texture becomes (0.5, 0.75).
                lUVDiffuseElement->GetDirectArray().Add(FbxVector2(uv.x / width, 1.0 - uv.y / height));
            }
        }

        if (!skeletonPath.empty()) {
            // Regroups the per-vertex weights into per-bone lists. Example: vertex 7 with weights
            // (0.6, 0.4, 0, 0) and indices (2, 5, …) adds (7, 0.6) to cluster 2 and (7, 0.4) to
            // cluster 5.
            std::vector<std::vector<std::pair<int, double>>> clusters(static_cast<size_t>(skin->GetClusterCount()));
            for (size_t v = 0; v < verticesCount; ++v) {
                for (int slot = 0; slot < 4; ++slot) {
                    if (verticesBonesWeights[v][slot] > 0) {
                        clusters[static_cast<size_t>(verticesBonesIndices[v][slot])].emplace_back(
                            static_cast<int>(v), verticesBonesWeights[v][slot]);
                    }
                }
            }
            for (int k = 0; k < skin->GetClusterCount(); ++k) {
                FbxCluster* cluster = skin->GetCluster(k);
                const auto& list = clusters[static_cast<size_t>(k)];
                // Each cluster's control-point list is replaced; a bone with no weighted vertex
                // ends up with zero entries.
                cluster->SetControlPointIWCount(static_cast<int>(list.size()));
                for (size_t i = 0; i < list.size(); ++i) {
                    cluster->GetControlPointIndices()[i] = list[i].first;
                    cluster->GetControlPointWeights()[i] = list[i].second;
                }
            }
            mesh->AddDeformer(skin);
        }
    }
    // Runs whether or not a mesh was found in the template.
    fbx_detail::writeScene(manager.get(), scene, outputPath, true, false);
}

// Opens inputPath, whose root must have exactly one child carrying a mesh. It overwrites every
// blendshape target shape and then the base mesh's control points, and writes the scene. Each
// channel is matched by name against blendshapesNames, and that index picks the position list in
// targetVertices. Positions are written as given, with no unit scaling or node transform.
void forgeBlendshapesInFBXanimation(const std::string& inputPath, const vantor::Mesh& mesh,
                                    std::vector<std::string>& blendshapesNames,
                                    const std::vector<std::vector<cv::Point3f>>& targetVertices,
                                    const std::string& outputPath) {
    std::lock_guard<std::recursive_mutex> lock(vantor::fbxUtilsMutex);
    FbxScene* scene = nullptr;
    ManagerPtr manager = createManagerWithScene("defaultScene", scene);
    const bool loadSceneStatus = LoadScene(manager.get(), scene, inputPath.c_str());
    LOG(INFO) << "loadSceneStatus = " << (loadSceneStatus ? 1 : 0);
    CHECK(loadSceneStatus) << inputPath;

    FbxNode* lRootNode = scene->GetRootNode();
    CHECK_EQ(lRootNode->GetChildCount(), 1);
    auto* pMesh = dynamic_cast<FbxMesh*>(lRootNode->GetChild(0)->GetNodeAttribute());
    CHECK(pMesh);
    LOG(INFO) << "Found mesh: " << pMesh->GetName();
    const int lBlendShapeDeformerCount = pMesh->GetDeformerCount(FbxDeformer::eBlendShape);
    CHECK(lBlendShapeDeformerCount > 0);
    // Every deformer position needs a position list, and each list enough positions.
    CHECK_GE(targetVertices.size(), static_cast<size_t>(lBlendShapeDeformerCount));
    for (int lBlendShapeIndex = 0; lBlendShapeIndex < lBlendShapeDeformerCount; ++lBlendShapeIndex) {
        auto* lBlendShape = static_cast<FbxBlendShape*>(pMesh->GetDeformer(lBlendShapeIndex, FbxDeformer::eBlendShape));
        CHECK(lBlendShape);
        LOG(INFO) << "Blendshapes group: " << lBlendShape->GetName() << " | num: " << lBlendShape->GetBlendShapeChannelCount();
        for (int c = 0; c < lBlendShape->GetBlendShapeChannelCount(); ++c) {
            FbxBlendShapeChannel* lChannel = lBlendShape->GetBlendShapeChannel(c);
            CHECK(lChannel);
            const int lShapeCount = lChannel->GetTargetShapeCount();
            // A channel must hold exactly one target shape, and only that shape is rewritten.
            CHECK_EQ(lShapeCount, 1);
            FbxShape* lShape = lChannel->GetTargetShape(0);
            CHECK(lShape);
            const std::string name = lChannel->GetName();
            const auto found = std::find(blendshapesNames.begin(), blendshapesNames.end(), name);
            // An unknown channel name yields -1, and the next check aborts with the channel's
            // name.
            const int correspondingIndex = found == blendshapesNames.end() ? -1 : static_cast<int>(found - blendshapesNames.begin());
            CHECK(correspondingIndex >= 0) << "Channel not found:" << name;
            LOG(INFO) << "ChannelsName: " << name << " | shapeCount: " << lShapeCount;
            const size_t lVertexCount = static_cast<size_t>(lShape->GetControlPointsCount());
            CHECK_EQ(lVertexCount, targetVertices[lBlendShapeIndex].size());
            CHECK_LT(static_cast<size_t>(correspondingIndex), targetVertices.size());
            const std::vector<cv::Point3f>& source = targetVertices[static_cast<size_t>(correspondingIndex)];
            CHECK_GE(source.size(), lVertexCount);
            // Only as many positions as the shape has points are copied; extra positions in source
            // are ignored.
            for (size_t v = 0; v < lVertexCount; ++v) {
                lShape->SetControlPointAt(FbxVector4(source[v].x, source[v].y, source[v].z, 1.0), static_cast<int>(v));
            }
        }
    }
    // Base positions come from mesh.vertices; vertices beyond the mesh's control point count are
    // ignored.
    const int controlPoints = pMesh->GetControlPointsCount();
    CHECK_GE(mesh.vertices.size(), static_cast<size_t>(controlPoints));
    for (int v = 0; v < controlPoints; ++v) {
        const cv::Point3f& p = mesh.vertices[static_cast<size_t>(v)];
        pMesh->SetControlPointAt(FbxVector4(p.x, p.y, p.z, 1.0), v);
    }
    fbx_detail::writeScene(manager.get(), scene, outputPath, true, false);
}
