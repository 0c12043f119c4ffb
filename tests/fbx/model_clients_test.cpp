// The head-like model through every model writer, read by an independent reader
// (assimp, through its JSON dump) and by our own readers.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>

#include <opencv2/imgcodecs.hpp>

#include "client_checks.h"
#include "external_reader.h"
#include "fbx/fbx_export.h"
#include "fbx/fbx_scene.h"
#include "head_model.h"
#include "io/corner_split.h"
#include "io/model_io.h"
#include "mesh/mesh.h"
#include "io/smd.h"
#include "test_support.h"
#include "utils/file_system.h"

using namespace io_test;
using vantor_test::TempDir;

namespace {

// Used in every file name below, so each writer and reader has to handle a path with a space and
// accented letters.
const std::string kName = "tête modèle";

// On a parse failure the expectation fails and the caller still gets whatever root holds, so the
// later size checks report the damage.
Json::Value readJson(const std::string& path) {
    Json::Value root;
    std::ifstream in(path);
    Json::CharReaderBuilder builder;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << errors;
    return root;
}

// The head's faces as triangle fans with their corner UVs.
void triangulated(const HeadModel& head, std::vector<std::vector<size_t>>& faces,
                  std::vector<std::vector<cv::Point2d>>& uvs) {
    // Fans each face from its first corner: a quad (a, b, c, d) gives (a, b, c) and (a, c, d), a
    // triangle gives itself. Results are appended to the output vectors without clearing them.
    for (size_t f = 0; f < head.faces.size(); ++f) {
        for (size_t k = 1; k + 1 < head.faces[f].size(); ++k) {
            faces.push_back({head.faces[f][0], head.faces[f][k], head.faces[f][k + 1]});
            uvs.push_back({head.uvs[f][0], head.uvs[f][k], head.uvs[f][k + 1]});
        }
    }
}

// Finds, for read faces given by corner positions and UVs, the head face that holds
// all their corners, and returns the largest UV difference from that face's
// corners (in the in-memory convention, v downward); -1 when a face matches none.
class CornerMatcher {
public:
    // facesOf_[v] is the set of head faces using vertex v. The matcher keeps a reference, so the
    // head must outlive it.
    explicit CornerMatcher(const HeadModel& head) : head_(head) {
        facesOf_.resize(head.vertices.size());
        for (size_t f = 0; f < head.faces.size(); ++f) {
            for (size_t v : head.faces[f]) facesOf_[v].insert(f);
        }
    }
    // -1 when a corner is no written vertex or the corners share no face.
    double worstUv(const std::vector<cv::Point3f>& corners, const std::vector<cv::Point2d>& uvs) const {
        // Intersects the face sets of every corner's vertex. The read face matches only when
        // exactly one head face holds all its corners. An empty corner list leaves common empty
        // and also gives -1.
        std::set<size_t> common;
        std::vector<size_t> vertices;
        for (size_t k = 0; k < corners.size(); ++k) {
            const size_t vertex = nearest(corners[k]);
            if (vertex == SIZE_MAX) return -1;
            const auto it = &vertex;
            vertices.push_back(*it);
            const std::set<size_t>& faces = facesOf_[*it];
            if (k == 0) {
                common = faces;
            } else {
                std::set<size_t> both;
                for (size_t f : faces) {
                    if (common.count(f)) both.insert(f);
                }
                common = both;
            }
        }
        // Zero common faces means the corners belong to no single face. Two or more means the
        // corners, for example two ends of a shared edge, cannot tell which face they came from.
        if (common.size() != 1) return -1;
        const size_t f = *common.begin();
        double worst = 0;
        for (size_t k = 0; k < corners.size(); ++k) {
            for (size_t c = 0; c < head_.faces[f].size(); ++c) {
                // Each corner is compared with the UV the matched face stores at the same vertex,
                // using the Euclidean length of the difference.
                if (head_.faces[f][c] == vertices[k]) worst = std::max(worst, cv::norm(uvs[k] - head_.uvs[f][c]));
            }
        }
        return worst;
    }

private:
    // The written vertex within 1e-5 m of `p` (readers may print positions with six
    // digits), SIZE_MAX when none is.
    size_t nearest(const cv::Point3f& p) const {
        // Linear scan that keeps the closest vertex strictly under 1e-5. A point exactly 1e-5
        // away, or farther, counts as unwritten.
        size_t best = SIZE_MAX;
        double bestDistance = 1e-5;
        for (size_t v = 0; v < head_.vertices.size(); ++v) {
            const double d = cv::norm(head_.vertices[v] - p);
            if (d < bestDistance) {
                bestDistance = d;
                best = v;
            }
        }
        return best;
    }
    // A reference to the head passed to the constructor; nothing is copied.
    const HeadModel& head_;
    std::vector<std::set<size_t>> facesOf_;
};

struct AssimpMesh {
    size_t vertices = 0, faces = 0;
    // Starts at -1, so a result whose mesh check never ran fails the EXPECT_GE(…, 0) checks.
    double worstUv = -1;      // over every corner, -1 when a face did not match
    double worstOffset = -1;  // bone offsets against the expected inverse bind translations
    size_t bones = 0, animations = 0;
};

// assimp's import of `file`, dumped as JSON and compared with the head.
AssimpMesh assimpImport(const std::string& file, const std::string& dump, const HeadModel& head) {
    int status = -1;
    // Runs the assimp command-line tool to export `file` as JSON into `dump`; its output is
    // printed when the status is not 0.
    const std::string output = runProgram({"assimp", "export", file, dump, "-fassjson"}, status);
    EXPECT_EQ(status, 0) << output;
    const Json::Value root = readJson(dump);
    AssimpMesh result;
    // Anything but exactly one mesh is reported and the defaults are returned, so the worstUv and
    // worstOffset checks fail as well.
    if (root["meshes"].size() != 1) {
        ADD_FAILURE() << file << ": " << root["meshes"].size() << " meshes";
        return result;
    }
    const Json::Value& mesh = root["meshes"][0];
    const Json::Value& positions = mesh["vertices"];
    const Json::Value& uvs = mesh["texturecoords"][0];
    // "vertices" is a flat x, y, z array and "texturecoords"[0] a flat u, v array, hence the 3·i
    // and 2·i indexing below.
    result.vertices = positions.size() / 3;
    result.faces = mesh["faces"].size();
    result.animations = root["animations"].size();
    const CornerMatcher matcher(head);
    // Reset to 0 only now; a mesh with no faces keeps 0.
    result.worstUv = 0;
    for (const Json::Value& face : mesh["faces"]) {
        std::vector<cv::Point3f> corners;
        std::vector<cv::Point2d> cornerUvs;
        for (const Json::Value& index : face) {
            const int i = index.asInt();
            corners.emplace_back(positions[3 * i].asFloat(), positions[3 * i + 1].asFloat(), positions[3 * i + 2].asFloat());
            // assimp keeps v upward.
            cornerUvs.emplace_back(uvs[2 * i].asDouble(), 1.0 - uvs[2 * i + 1].asDouble());
        }
        const double worst = matcher.worstUv(corners, cornerUvs);
        if (worst < 0) {
            // The first face that matches no head face sets -1 and stops the scan, so a later good
            // face cannot hide it.
            result.worstUv = -1;
            break;
        }
        result.worstUv = std::max(result.worstUv, worst);
    }
    result.bones = mesh["bones"].size();
    // With no bones, worstOffset stays -1, which the skinned test rejects.
    if (result.bones > 0) {
        const std::vector<cv::Point3d> joints = head.jointPositions();
        result.worstOffset = 0;
        for (const Json::Value& bone : mesh["bones"]) {
            const std::string name = bone["name"].asString();
            // Bones are looked up by name; the joint's index in jointNames selects its position in
            // jointPositions().
            const auto it = std::find(head.jointNames.begin(), head.jointNames.end(), name);
            if (it == head.jointNames.end()) {
                ADD_FAILURE() << "unknown bone " << name;
                continue;
            }
            const cv::Point3d& p = joints[it - head.jointNames.begin()];
            // Row-major 4 x 4: the inverse bind matrix is a translation by -position.
            const Json::Value& m = bone["offsetmatrix"];
            const double want[16] = {1, 0, 0, -p.x, 0, 1, 0, -p.y, 0, 0, 1, -p.z, 0, 0, 0, 1};
            // Keeps the largest absolute difference over all 16 entries. For a joint at (0, 0.1,
            // 0), entry 7 must be -0.1 and the diagonal must be 1.
            for (int k = 0; k < 16; ++k) result.worstOffset = std::max(result.worstOffset, std::abs(m[k].asDouble() - want[k]));
        }
    }
    return result;
}

// The head as a skinned FBX file, built through the FBX layer as a host of the FBX
// SDK builds it: mesh with normals and UVs, embedded texture, blend shapes, joints
// (skeleton nodes), a skin whose clusters carry the bind matrices, a bind pose and
// a 30-frame rotation of the skull.
void writeSkinnedFbx(const HeadModel& head, const std::string& path, const std::string& texturePath) {
    FbxManager* manager = FbxManager::Create();
    manager->SetIOSettings(FbxIOSettings::Create(manager, "IOSRoot"));
    FbxScene* scene = FbxScene::Create(manager, "Scene");
    // Converts only when the new scene starts in centimetres, so the head's positions are stored
    // as metres.
    if (scene->GetGlobalSettings().GetSystemUnit() == FbxSystemUnit::cm) {
        FbxSystemUnit::m.ConvertScene(scene, {false, true, true, true, true, true});
    }
    vantor::Mesh mesh("", true, true, false, nullptr);
    mesh.vertices = head.vertices;
    mesh.faces = head.faces;
    mesh.parametrization.uvMapping = head.uvs;
    const vantor::CornerSplit triangles = vantor::splitAtUvSeams(head.vertices.size(), head.faces, nullptr);
    // Normals are smoothed over the triangles of the seam split, computed from the head's own
    // vertex positions.
    mesh.verticesNormals = vantor::smoothVertexNormals(head.vertices, triangles.faces);
    FbxNode* meshNode = createFBXMesh(mesh, "Mesh", "Head", "UVmap", false, scene);
    auto* fbxMesh = static_cast<FbxMesh*>(meshNode->GetNodeAttribute());
    // ASSERT here returns from this function early, before the texture is referenced by the scene.
    ASSERT_TRUE(cv::imwrite(texturePath, head.texture));
    createTexture(texturePath, pathToFilename(texturePath), "skin", scene, fbxMesh);
    std::map<std::string, std::vector<cv::Point3f>> shapes;
    for (const auto& shape : head.blendshapes) {
        // head.blendshapes holds per-vertex offsets; they are added to the rest positions because
        // the shapes are passed as absolute positions.
        std::vector<cv::Point3f>& absolute = shapes[shape.first];
        for (size_t v = 0; v < shape.second.size(); ++v) absolute.push_back(head.vertices[v] + shape.second[v]);
    }
    addBlendshapesToMesh(scene, shapes, true, fbxMesh, "face");

    FbxNode* root = scene->GetRootNode();
    std::vector<FbxNode*> joints;
    // Each joint's parent must come earlier in jointNames (or be -1 for the root), because
    // joints[parent] is read before later joints are pushed.
    for (size_t j = 0; j < head.jointNames.size(); ++j) {
        FbxSkeleton* skeleton = FbxSkeleton::Create(scene, head.jointNames[j].c_str());
        skeleton->SetSkeletonType(FbxSkeleton::eLimbNode);
        FbxNode* node = FbxNode::Create(scene, head.jointNames[j].c_str());
        node->SetNodeAttribute(skeleton);
        const cv::Point3d& offset = head.jointOffsets[j];
        // jointOffsets go into the node's local translation; the bind matrices below use the
        // global jointPositions() instead.
        node->LclTranslation.Set(FbxDouble3(offset.x, offset.y, offset.z));
        (head.jointParents[j] >= 0 ? joints[head.jointParents[j]] : root)->AddChild(node);
        joints.push_back(node);
    }
    FbxSkin* skin = FbxSkin::Create(scene, "Skin");
    fbxMesh->AddDeformer(skin);
    FbxPose* pose = FbxPose::Create(scene, "BindPose");
    pose->SetIsBindPose(true);
    // The pose holds the mesh with an identity matrix plus one entry per joint, which the reader
    // check later counts as 1 + joints.
    pose->Add(meshNode, FbxAMatrix());
    const std::vector<cv::Point3d> positions = head.jointPositions();
    for (size_t j = 0; j < joints.size(); ++j) {
        FbxCluster* cluster = FbxCluster::Create(scene, head.jointNames[j].c_str());
        cluster->SetLink(joints[j]);
        std::vector<std::pair<int, double>> influences;
        // Scans every vertex's links for this joint and keeps only positive weights. Each cluster
        // lists just the vertices it moves.
        for (size_t v = 0; v < head.weights.size(); ++v) {
            for (const auto& link : head.weights[v]) {
                if (link.first == int(j) && link.second > 0) influences.emplace_back(int(v), link.second);
            }
        }
        cluster->SetControlPointIWCount(int(influences.size()));
        for (size_t i = 0; i < influences.size(); ++i) {
            cluster->GetControlPointIndices()[i] = influences[i].first;
            cluster->GetControlPointWeights()[i] = influences[i].second;
        }
        FbxAMatrix bind;
        bind.SetT(FbxVector4(positions[j].x, positions[j].y, positions[j].z));
        // The mesh sits at identity at bind time, and the link matrix is a pure translation to the
        // joint. The reader check and assimp's offset matrices both expect exactly this.
        cluster->SetTransformMatrix(FbxAMatrix());
        cluster->SetTransformLinkMatrix(bind);
        skin->AddCluster(cluster);
        pose->Add(joints[j], bind);
    }

    scene->GetGlobalSettings().SetTimeMode(FbxTime::eFrames30);
    FbxAnimStack* stack = FbxAnimStack::Create(scene, "nod");
    FbxAnimLayer* layer = FbxAnimLayer::Create(scene, "Base");
    stack->AddMember(layer);
    // Animates the second joint, so the head needs at least two joints.
    joints[1]->LclRotation.GetCurveNode(layer, true);
    FbxAnimCurve* curve = joints[1]->LclRotation.GetCurve(layer, "Lcl Rotation", "X", true);
    curve->KeyModifyBegin();
    for (int f = 0; f < HeadModel::kFrames; ++f) {
        FbxTime t;
        t.SetSecondDouble(f / 30.0);
        const int index = curve->KeyAdd(t);
        // skullAngle is in radians and the key values are degrees: 0.1 rad gives about 5.73.
        curve->KeySet(index, t, static_cast<float>(HeadModel::skullAngle(f) * 180 / CV_PI),
                      FbxAnimCurveDef::eInterpolationLinear, FbxAnimCurveDef::eTangentAuto);
    }
    curve->KeyModifyEnd();
    root->AddChild(meshNode);
    ::testing::internal::CaptureStdout();
    // Standard output is captured around the save and printed only if the save fails.
    const bool saved = SaveScene(manager, scene, path.c_str(), 0, false, true);
    const std::string report = ::testing::internal::GetCapturedStdout();
    // The manager is destroyed before the ASSERT, so a failed save still tears it down.
    manager->Destroy();
    ASSERT_TRUE(saved) << report;
}

}  // namespace

TEST(ModelClients, SkinnedFbxImportsInAssimpBlenderAndOurReader) {
    const HeadModel head;
    TempDir dir;
    const std::string path = dir.file(kName + ".fbx");
    writeSkinnedFbx(head, path, dir.file(kName + ".png"));
    std::remove(dir.file(kName + ".png").c_str());  // only the embedded copy is left

    // Our own reader: joints, bind matrices and the bind pose come back.
    {
        FbxManager* manager = FbxManager::Create();
        manager->SetIOSettings(FbxIOSettings::Create(manager, "IOSRoot"));
        FbxScene* scene = FbxScene::Create(manager, "");
        ::testing::internal::CaptureStdout();
        const bool loaded = LoadScene(manager, scene, path.c_str());
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(loaded);
        const std::vector<cv::Point3d> positions = head.jointPositions();
        // Expects clusters in creation order, matching jointNames index by index.
        const std::vector<FbxCluster*> clusters = scene->objectsOf<FbxCluster>();
        ASSERT_EQ(clusters.size(), head.jointNames.size());
        for (size_t j = 0; j < clusters.size(); ++j) {
            ASSERT_NE(clusters[j]->GetLink(), nullptr);
            EXPECT_EQ(std::string(clusters[j]->GetLink()->GetName()), head.jointNames[j]);
            const FbxNodeAttribute* attribute = clusters[j]->GetLink()->GetNodeAttribute();
            ASSERT_NE(attribute, nullptr);
            EXPECT_EQ(attribute->GetAttributeType(), FbxNodeAttribute::eSkeleton);
            FbxAMatrix link;
            clusters[j]->GetTransformLinkMatrix(link);
            // The link matrix's translation is the joint position itself.
            EXPECT_NEAR(link.GetT()[1], positions[j].y, 1e-12);
            // Inverting a pure translation negates it: a joint at z = 0.1 gives -0.1.
            EXPECT_NEAR(link.Inverse().GetT()[2], -positions[j].z, 1e-12);
            FbxAMatrix meshAtBind;
            clusters[j]->GetTransformMatrix(meshAtBind);
            // The mesh matrix was identity, so its translation is zero.
            EXPECT_NEAR(meshAtBind.GetT()[1], 0.0, 1e-12);
        }
        const std::vector<FbxPose*> poses = scene->objectsOf<FbxPose>();
        ASSERT_EQ(poses.size(), 1u);
        EXPECT_TRUE(poses[0]->IsBindPose());
        // One pose entry for the mesh plus one per joint.
        EXPECT_EQ(poses[0]->GetCount(), int(1 + head.jointNames.size()));
        manager->Destroy();
    }

    // assimp: bone offsets are the inverse bind matrices, corners keep their UVs.
    if (hasProgram("assimp") || underCi()) {
        IO_TEST_REQUIRE_PROGRAM("assimp");
        const AssimpMesh imported = assimpImport(path, dir.file("skinned.json"), head);
        EXPECT_EQ(imported.faces, head.faces.size());
        EXPECT_EQ(imported.bones, head.jointNames.size());
        // worstOffset ≥ 0 proves bones were compared at all; -1 would mean assimp found none.
        EXPECT_GE(imported.worstOffset, 0);
        EXPECT_LT(imported.worstOffset, 1e-6);
        EXPECT_GE(imported.worstUv, 0);
        EXPECT_LT(imported.worstUv, 1e-5);
        EXPECT_EQ(imported.animations, 1u);
    }

    // Blender: armature, vertex groups, rest pose, shape keys, normals, UVs, texture.
    IO_TEST_REQUIRE_PROGRAM("blender");
    // The Blender check compares positions and UVs with the 1e-5 tolerance and needs "checks
    // passed" in its output.
    writeBlenderExpectation(dir.file("expected.json"), head, head.faces, head.uvs, 1e-5, true);
    int status = -1;
    const std::string output = runBlenderCheck("fbx", path, dir.file("expected.json"), status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("checks passed"), std::string::npos) << output;
}

TEST(ModelClients, EveryWriterReadsBackInAssimpAndOurReaders) {
    IO_TEST_REQUIRE_PROGRAM("assimp");
    // Registered before the loop, which also writes an .fbx through saveModel.
    vantor::registerFbxModelSaver();
    const HeadModel head;
    TempDir dir;
    // All blend shapes are written as one group named "face".
    const std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>> groups{{"face", head.blendshapes}};
    std::vector<std::vector<size_t>> triangles;
    std::vector<std::vector<cv::Point2d>> triangleUvs;
    triangulated(head, triangles, triangleUvs);
    // Triangle formats are compared against this count instead of the face count.
    const size_t triangleCount = triangles.size();

    for (const std::string ext : {".ply", ".obj", ".gltf", ".glb", ".fbx", ".smd"}) {
        SCOPED_TRACE(ext);
        const std::string path = dir.file(kName + ext);
        const std::string texture = dir.file(kName + ext + ".png");
        if (ext == ".smd") {
            // SMD holds triangles with bone links: every vertex on joint "skull".
            vantor::BonesData bones;
            for (size_t j = 0; j < head.jointNames.size(); ++j) {
                bones.bones[int(j)].name = head.jointNames[j];
                bones.bones[int(j)].parent = head.jointParents[j];
            }
            // Every vertex gets a single link to joint index 1 with weight 1.
            bones.links.assign(head.vertices.size(), {{1, 1.f}});
            tesmo::saveModelToSMD(path, &head.vertices, nullptr, &triangles, &triangleUvs, nullptr, &bones, nullptr,
                                  false);
        } else {
            tesmo::saveModel(path, &head.vertices, nullptr, &head.faces, &head.uvs, texture, &head.texture, nullptr,
                             nullptr, PHYSICAL_UNITS_METERS, false, nullptr, nullptr, nullptr, nullptr, &groups, nullptr);
        }

        // assimp 5.2 does not decode percent-encoded URIs: it reads a copy of the
        // ".gltf" file whose side files have plain names.
        std::string assimpPath = path;
        if (ext == ".gltf") {
            // The copy written for assimp uses a plain name, while our reader below still reads
            // the original path.
            assimpPath = dir.file("head_model.gltf");
            tesmo::saveModel(assimpPath, &head.vertices, nullptr, &head.faces, &head.uvs, dir.file("head_model.png"),
                             &head.texture, nullptr, nullptr, PHYSICAL_UNITS_METERS, false, nullptr, nullptr, nullptr,
                             nullptr, &groups, nullptr);
        }
        const AssimpMesh imported = assimpImport(assimpPath, dir.file(kName + ext + ".json"), head);
        // glTF and SMD hold triangles; the other formats keep the quads.
        EXPECT_EQ(imported.faces, ext == ".gltf" || ext == ".glb" || ext == ".smd" ? triangleCount : head.faces.size());
        // Readers may split vertices at UV seams, so the count can exceed the written vertices but
        // never fall below them.
        EXPECT_GE(imported.vertices, head.vertices.size());
        EXPECT_GE(imported.worstUv, 0) << "a face read by assimp matches no written face";
        // assimp 5.2's PLY loader keeps one UV per vertex (the seam corners differ by
        // a whole texture width there); our own reader checks the PLY corners below.
        if (ext != ".ply") {
            EXPECT_LT(imported.worstUv, 1e-5) << "per-corner UVs differ";
        }

        // The FBX file is checked by assimp only here, not by the loadModel readers below.
        if (ext == ".fbx") continue;  // read back by the FBX layer's own tests
        std::vector<cv::Point3f> vertices;
        std::vector<std::vector<size_t>> faces;
        std::vector<std::vector<cv::Point2d>> uvs;
        cv::Mat image;
        std::string textureName;
        // SMD carries no texture, so neither an image nor a texture name is requested for it.
        tesmo::loadModel(path, &vertices, nullptr, &faces, &uvs, ext == ".smd" ? nullptr : &image,
                         ext == ".smd" ? nullptr : &textureName, nullptr);
        ASSERT_EQ(uvs.size(), faces.size());
        const CornerMatcher matcher(head);
        double worst = 0;
        // The loop stops at the first unmatched face, because the condition requires worst ≥ 0.
        for (size_t f = 0; f < faces.size() && worst >= 0; ++f) {
            std::vector<cv::Point3f> corners;
            for (size_t v : faces[f]) corners.push_back(vertices[v]);
            const double w = matcher.worstUv(corners, uvs[f]);
            worst = w < 0 ? -1 : std::max(worst, w);
        }
        EXPECT_GE(worst, 0) << "a face read back matches no written face";
        EXPECT_LT(worst, 1e-5);
        if (ext != ".smd") {
            // A GLB carries its texture inside: the image has no file name.
            EXPECT_EQ(pathToFilename(textureName), ext == ".glb" ? std::string() : kName + ext + ".png");
            EXPECT_EQ(image.size(), head.texture.size());
        }
    }
}

TEST(ModelClients, ModelsWithoutUvsAreWrittenByEveryWriter) {
    IO_TEST_REQUIRE_PROGRAM("assimp");
    vantor::registerFbxModelSaver();
    const HeadModel head;
    TempDir dir;
    for (const std::string ext : {".ply", ".obj", ".gltf", ".glb", ".fbx"}) {
        SCOPED_TRACE(ext);
        const std::string path = dir.file("bare" + ext);
        // No UVs and an empty texture name: every writer must still write a file without throwing.
        ASSERT_NO_THROW(tesmo::saveModel(path, &head.vertices, nullptr, &head.faces, nullptr, "", nullptr, nullptr,
                                         nullptr, PHYSICAL_UNITS_METERS, false, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr));
        const ImportCounts counts = assimpInfo(path, false);
        EXPECT_EQ(counts.status, 0) << counts.output;
        EXPECT_GT(counts.faces, 0) << counts.output;
        if (ext == ".fbx") {
            FbxManager* manager = FbxManager::Create();
            manager->SetIOSettings(FbxIOSettings::Create(manager, "IOSRoot"));
            FbxScene* scene = FbxScene::Create(manager, "");
            ::testing::internal::CaptureStdout();
            const bool loaded = LoadScene(manager, scene, path.c_str());
            ::testing::internal::GetCapturedStdout();
            ASSERT_TRUE(loaded);
            // Takes the root's first child as the mesh node; the dynamic_cast catches anything
            // else.
            auto* mesh = dynamic_cast<FbxMesh*>(scene->GetRootNode()->GetChild(0)->GetNodeAttribute());
            ASSERT_NE(mesh, nullptr);
            EXPECT_EQ(mesh->GetControlPointsCount(), static_cast<int>(head.vertices.size()));
            EXPECT_EQ(mesh->GetPolygonCount(), static_cast<int>(head.faces.size()));
            // A model written without UVs must not gain an empty UV element.
            EXPECT_EQ(mesh->GetElementUVCount(), 0);
            manager->Destroy();
            continue;
        }
        std::vector<cv::Point3f> vertices;
        std::vector<std::vector<size_t>> faces;
        std::vector<std::vector<cv::Point2d>> uvs;
        tesmo::loadModel(path, &vertices, nullptr, &faces, &uvs, nullptr, nullptr, nullptr);
        EXPECT_FALSE(faces.empty());
        // The other readers must give back no UVs at all rather than placeholder values.
        EXPECT_TRUE(uvs.empty());
    }
}
