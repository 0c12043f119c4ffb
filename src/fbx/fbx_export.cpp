/*
 * Builds FBX scenes from in-memory meshes and writes them to disk, and loads FBX files back for
 * editing. A mesh becomes an FbxMesh node (control points, per-vertex normals, per-corner UVs). It
 * then gets a Phong material whose textures are embedded or written beside the output, one
 * blend-shape deformer per group, and optional pose and weight animation curves. saveAsFBX runs
 * these steps in that order, attaches the node to the root last and writes through exportScene.
 * The saveAsFBX overloads and addAnimationToFBX hold vantor::fbxUtilsMutex, which also guards the
 * shared encoded-image cache.
 */
#include "fbx/fbx_export.h"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <opencv2/imgcodecs.hpp>

#include "core/check.h"
#include "core/filenames.h"
#include "core/pose_rt.h"
#include "fbx/fbx_manager_scope.h"
#include "fbx/fbx_scene.h"
#include "mesh/mesh.h"
#include "io/io_detail.h"
#include "io/model_io.h"
#include "mesh/mesh_animation.h"
#include "mesh/mesh_measures.h"
#include "utils/file_system.h"
#include "utils/output_file.h"
#include "utils/path_join.h"

namespace vantor {
// Recursive because the name-list saveAsFBX overload calls the group overload while already
// holding the lock; a plain mutex would deadlock there.
std::recursive_mutex fbxUtilsMutex;
}  // namespace vantor

namespace fbx_detail {

// Destroying the manager with the FBX SDK also destroys every object created through it, including
// the scene handed out by createManagerWithScene.
void ManagerDeleter::operator()(FbxManager* manager) const {
    if (manager) manager->Destroy();
}

// The scene is returned through `scene` and is owned by the returned manager, so it is valid only
// while that ManagerPtr lives. If scene creation fails, the exception unwinds the ManagerPtr,
// which destroys the manager.
ManagerPtr createManagerWithScene(const std::string& sceneName, FbxScene*& scene) {
    ManagerPtr manager(FbxManager::Create());
    if (!manager) {
        printf("Error: Unable to create FBX Manager!\n");
        throw std::runtime_error("Error: Unable to create FBX Manager!");
    }
    FbxIOSettings* settings = FbxIOSettings::Create(manager.get(), "IOSRoot");
    manager->SetIOSettings(settings);
    scene = FbxScene::Create(manager.get(), sceneName.c_str());
    if (!scene) {
        printf("Error: Unable to create FBX scene!\n");
        throw std::runtime_error("Error: Unable to create FBX scene!");
    }
    return manager;
}

}  // namespace fbx_detail

using fbx_detail::createManagerWithScene;
using fbx_detail::ManagerPtr;

namespace {

// Degrees per radian; LclRotation curves are keyed in degrees while PoseRT Euler angles are in
// radians.
constexpr double kRadiansToDegrees = 57.29577951308232;

// Image files encoded for recent exports, by content. The model, its levels of detail
// and its posed models are separate files that each carry the same texture and extra
// maps, and encoding those images is most of the work of an export. Used only under
// vantor::fbxUtilsMutex; holds at most kMaxEntries files, kMaxBytes in all.
// note: an entry is found by a 64-bit hash of the pixels with the size, type and file
// type; a collision between two images of one process is not a practical concern.
class EncodedImageCache {
public:
    // The bytes of `image` in the file format of `name`'s extension, as cv::imencode
    // writes them.
    std::string encode(const std::string& name, const cv::Mat& image) {
        // The extension keeps its dot, e.g. "skin.png" gives ".png", the form cv::imencode takes
        // as the format.
        const size_t dot = name.rfind('.');
        CHECK(dot != std::string::npos) << "cannot encode texture image " << name << ": no file type";
        Key key{name.substr(dot), image.rows, image.cols, image.type(), pixelHash(image)};
        // A linear scan is enough for at most kMaxEntries entries; a hit returns a copy of the
        // cached bytes.
        for (const Entry& entry : entries_) {
            if (entry.key == key) return entry.bytes;
        }
        std::vector<uchar> encoded;
        CHECK(cv::imencode(key.extension, image, encoded)) << "cannot encode texture image " << name;
        std::string bytes(encoded.begin(), encoded.end());
        // An encoding larger than kMaxBytes is returned but never cached, since it would evict
        // everything including itself.
        if (bytes.size() <= kMaxBytes) {
            // New entries go to the front and eviction pops from the back, so the oldest insertion
            // leaves first; a hit does not move its entry. E.g. a ninth distinct image evicts the
            // first one inserted.
            entries_.push_front({std::move(key), bytes});
            bytesHeld_ += bytes.size();
            while (entries_.size() > kMaxEntries || bytesHeld_ > kMaxBytes) {
                bytesHeld_ -= entries_.back().bytes.size();
                entries_.pop_back();
            }
        }
        return bytes;
    }

private:
    static constexpr size_t kMaxEntries = 8;
    // 64 MiB in total across all cached encodings.
    static constexpr size_t kMaxBytes = size_t{64} << 20;

    struct Key {
        std::string extension;
        int rows, cols, type;
        uint64_t hash;
        bool operator==(const Key& o) const {
            return hash == o.hash && rows == o.rows && cols == o.cols && type == o.type && extension == o.extension;
        }
    };
    struct Entry {
        Key key;
        std::string bytes;
    };

    // Hashes each row separately over cols * elemSize bytes, so the padding at row ends of a
    // non-continuous Mat (such as an ROI) is never read. Folding each row hash in with xor then
    // multiply makes row order matter. An image with zero rows hashes to 0.
    static uint64_t pixelHash(const cv::Mat& image) {
        const size_t rowBytes = image.cols * image.elemSize();
        uint64_t hash = 0;
        for (int r = 0; r < image.rows; ++r) {
            const uint64_t row = std::hash<std::string_view>()(std::string_view(image.ptr<char>(r), rowBytes));
            hash = (hash ^ row) * 0x9E3779B97F4A7C15ull;
        }
        return hash;
    }

    std::deque<Entry> entries_;
    size_t bytesHeld_ = 0;
};

// Created on first use; the cache has no lock of its own and relies on callers holding
// vantor::fbxUtilsMutex.
EncodedImageCache& encodedImages() {
    static EncodedImageCache cache;
    return cache;
}

// The material property an image of the export drives: the main texture is the
// diffuse colour; an extra texture is connected only where a Phong material has a
// property of its kind, since clients show whatever drives the diffuse colour.
const char* materialPropertyOf(const std::string& name, bool mainTexture) {
    if (mainTexture) return FbxSurfaceMaterial::sDiffuse;
    if (name == filenames::templateNormalMapFilename) return FbxSurfaceMaterial::sNormalMap;
    return nullptr;
}

// Uses the animation's own timestamps in seconds when present; otherwise frame / fps, e.g. frame 3
// at 30 fps keys at 0.1 s.
FbxTime keyTime(const vantor::MeshAnimation& animation, size_t frame) {
    FbxTime time;
    time.SetSecondDouble(animation.timestamps.empty() ? static_cast<double>(frame) * (1.0 / animation.fps)
                                                      : animation.timestamps[frame]);
    return time;
}

// KeyAdd returns the index of the key at `time`, whether new or existing, so KeySet overwrites a
// repeated time instead of adding a second key.
void setLinearKey(FbxAnimCurve* curve, FbxTime time, float value) {
    const int index = curve->KeyAdd(time);
    curve->KeySet(index, time, value, FbxAnimCurveDef::eInterpolationLinear, FbxAnimCurveDef::eTangentAuto);
}

// One channel and its target shape (absolute positions, full weight 100), named
// `name`, in `deformer`, or in a new deformer of its own when `deformer` is null.
void addBlendshapeChannel(FbxScene* scene, FbxMesh* mesh, FbxBlendShape* deformer, const std::string& name,
                          const std::vector<cv::Point3f>& positions) {
    // Channel, shape and any new deformer all carry `name`. This lets findChannel's per-deformer
    // mode locate a channel by its deformer's name.
    FbxBlendShapeChannel* channel = FbxBlendShapeChannel::Create(scene, name.c_str());
    if (!deformer) {
        deformer = FbxBlendShape::Create(scene, name.c_str());
        mesh->AddDeformer(deformer);
    }
    deformer->AddBlendShapeChannel(channel);
    FbxShape* shape = FbxShape::Create(scene, name.c_str());
    // Targets are absolute positions, one per mesh control point; the full weight 100 means
    // DeformPercent 100 reaches exactly these positions.
    shape->InitControlPoints(static_cast<int>(positions.size()));
    for (size_t i = 0; i < positions.size(); ++i) {
        const cv::Point3f& p = positions[i];
        shape->SetControlPointAt(FbxVector4(p.x, p.y, p.z, 1.0), static_cast<int>(i));
    }
    channel->AddTargetShape(shape, 100.0);
}

// With one deformer, searches the channels of the mesh's first blend-shape deformer by channel
// name. Otherwise it looks for a deformer named `name` and requires it to hold exactly one
// channel. Returns nullptr when nothing matches.
FbxBlendShapeChannel* findChannel(FbxMesh* mesh, const std::string& name, bool blendshapesInOneDeformer) {
    if (blendshapesInOneDeformer) {
        auto* deformer = static_cast<FbxBlendShape*>(mesh->GetDeformer(0, FbxDeformer::eBlendShape));
        if (!deformer) return nullptr;
        for (int c = 0; c < deformer->GetBlendShapeChannelCount(); ++c) {
            FbxBlendShapeChannel* channel = deformer->GetBlendShapeChannel(c);
            if (name == channel->GetName()) return channel;
        }
        return nullptr;
    }
    for (int d = 0; d < mesh->GetDeformerCount(FbxDeformer::eBlendShape); ++d) {
        auto* lBlendShape = static_cast<FbxBlendShape*>(mesh->GetDeformer(d, FbxDeformer::eBlendShape));
        if (name != lBlendShape->GetName()) continue;
        CHECK_EQ(lBlendShape->GetBlendShapeChannelCount(), 1);
        return lBlendShape->GetBlendShapeChannel(0);
    }
    return nullptr;
}

}  // namespace

// Process-wide defaults, built on first call; FBXExportParameters reads them when each instance is
// constructed.
FBXExportGlobalParameters& FBXExportGlobalParameters::instance() {
    static FBXExportGlobalParameters globalParameters;
    return globalParameters;
}

// The global indexedUv default is copied at construction, so changing it later affects only
// parameters created afterwards.
FBXExportParameters::FBXExportParameters() : indexedUv(FBXExportGlobalParameters::instance().indexedUvDefault) {}

namespace {

// Runs the exporter; false with its failure in `error`: "Could not write file: <path>
// (<reason>)" when the file cannot be written, as for every other output file.
bool exportScene(FbxManager* manager, FbxDocument* document, const char* path, int fileFormat,
                 bool writeFbx2014Version, bool embedMedia, std::string& error) {
    // The exporter is destroyed on both the failure and success paths before returning.
    FbxExporter* exporter = FbxExporter::Create(manager, "");
    // Reuses the manager's IO settings when present, so the options set below also stay on the
    // manager for later exports.
    FbxIOSettings* settings = manager->GetIOSettings();
    if (!settings) {
        settings = FbxIOSettings::Create(manager, "IOSRoot");
        manager->SetIOSettings(settings);
    }
    // Export materials, textures, shapes (blend-shape targets), gobos, animation and global
    // settings. Embedding of media files follows embedMedia.
    settings->SetBoolProp("Export|AdvOptGrp|Fbx|Material", true);
    settings->SetBoolProp("Export|AdvOptGrp|Fbx|Texture", true);
    settings->SetBoolProp("Export|AdvOptGrp|Fbx|EMBEDDED", embedMedia);
    settings->SetBoolProp("Export|AdvOptGrp|Fbx|Shape", true);
    settings->SetBoolProp("Export|AdvOptGrp|Fbx|Gobo", true);
    settings->SetBoolProp("Export|AdvOptGrp|Fbx|Animation", true);
    settings->SetBoolProp("Export|AdvOptGrp|Fbx|Global_Settings", true);
    if (!exporter->Initialize(path, fileFormat, settings)) {
        error = std::string("Call to FbxExporter::Initialize() failed: ") + exporter->GetStatus().GetErrorString();
        exporter->Destroy(false);
        return false;
    }
    if (writeFbx2014Version) {
        // Selects the FBX 2014 file version for this export instead of the SDK's default one.
        exporter->SetFileExportVersion("FBX201400", 0);
    }
    LOG(INFO) << "Started exporting..";
    const bool exported = exporter->Export(document);
    LOG(INFO) << "Stopped exporting..";
    if (!exported) {
        error = exporter->GetStatus().GetErrorString();
    }
    exporter->Destroy(false);
    return exported;
}

}  // namespace

// Non-fatal wrapper: logs the failure and returns false, leaving recovery to the caller.
bool SaveScene(FbxManager* manager, FbxDocument* document, const char* path, int fileFormat,
               bool writeFbx2014Version, bool embedMedia) {
    std::string error;
    if (exportScene(manager, document, path, fileFormat, writeFbx2014Version, embedMedia, error)) {
        return true;
    }
    LOG(ERROR) << error;
    return false;
}

// Fatal wrapper used by the save paths here: any export failure aborts through LOG(FATAL). It
// always passes file format 0.
void fbx_detail::writeScene(FbxManager* manager, FbxDocument* document, const std::string& path,
                            bool writeFbx2014Version, bool embedMedia) {
    std::string error;
    if (!exportScene(manager, document, path.c_str(), 0, writeFbx2014Version, embedMedia, error)) {
        LOG(FATAL) << error;
    }
}

// Reads `path` into `document`, printing diagnostics to standard output; returns false on an
// Initialize or Import failure.
bool LoadScene(FbxManager* manager, FbxDocument* document, const char* path) {
    int sdkMajor = 0, sdkMinor = 0, sdkRevision = 0;
    FbxManager::GetFileFormatVersion(sdkMajor, sdkMinor, sdkRevision);
    FbxImporter* importer = FbxImporter::Create(manager, "");
    FbxIOSettings* settings = manager->GetIOSettings();
    if (!settings) {
        settings = FbxIOSettings::Create(manager, "IOSRoot");
        manager->SetIOSettings(settings);
    }
    // A file format of -1 lets the importer detect the format from the file itself.
    const bool initialized = importer->Initialize(path, -1, settings);
    int fileMajor = 0, fileMinor = 0, fileRevision = 0;
    importer->GetFileVersion(fileMajor, fileMinor, fileRevision);
    // On a version mismatch, the SDK's and the file's format versions are both printed so the two
    // can be compared.
    if (!initialized) {
        printf("Call to FbxImporter::Initialize() failed.\n");
        printf("Error returned: %s\n\n", importer->GetStatus().GetErrorString());
        if (importer->GetStatus().GetCode() == FbxStatus::eInvalidFileVersion) {
            printf("FBX file format version for this FBX SDK is %d.%d.%d\n", sdkMajor, sdkMinor, sdkRevision);
            printf("FBX file format version for file '%s' is %d.%d.%d\n\n", path, fileMajor, fileMinor, fileRevision);
        }
        return false;
    }
    if (importer->IsFBX()) {
        printf("FBX file format version for file '%s' is %d.%d.%d\n\n", path, fileMajor, fileMinor, fileRevision);
        printf("Animation Stack Information\n");
        printf("    Number of Animation Stacks: %d\n", importer->GetAnimStackCount());
        printf("    Current Animation Stack: \"%s\"\n", importer->GetActiveAnimStackName().c_str());
        printf("\n");
        for (int i = 0; i < importer->GetAnimStackCount(); ++i) {
            const FbxTakeInfo* take = importer->GetTakeInfo(i);
            printf("    Animation Stack %d\n", i);
            printf("         Name: \"%s\"\n", take->mName.c_str());
            printf("         Description: \"%s\"\n", take->mDescription.c_str());
            printf("         Import Name: \"%s\"\n", take->mImportName.c_str());
            printf("         Import State: %s\n", take->mSelect ? "true" : "false");
            printf("\n");
        }
        // These import options are set after Initialize but before Import, so they apply to this
        // import. Later imports through the same manager keep them too.
        for (const char* option : {"Material", "Texture", "Link", "Shape", "Gobo", "Animation", "Global_Settings"}) {
            settings->SetBoolProp((std::string("Import|AdvOptGrp|FileFormat|Fbx|") + option).c_str(), true);
        }
    }
    const bool imported = importer->Import(document);
    if (!imported && importer->GetStatus().GetCode() == FbxStatus::ePasswordError) {
        // No prompt: the program never reads standard input.
        printf("The FBX file '%s' is password-protected; such files are not read.\n", path);
    } else if (!imported) {
        printf("Error returned: %s\n\n", importer->GetStatus().GetErrorString());
    }
    // The importer is destroyed on every path after Initialize succeeds; on an Initialize failure
    // the function returns before reaching this line.
    importer->Destroy(false);
    return imported;
}

// Returns a node not yet attached to the scene root; the caller adds it once all deformers,
// textures and animation are attached.
FbxNode* createFBXMesh(const vantor::Mesh& mesh, const std::string& meshName, const std::string& nodeName,
                       const std::string& uvSetName, bool indexedUv, FbxScene* scene, bool uvOptional) {
    FbxMesh* fbxMesh = FbxMesh::Create(scene, meshName.c_str());
    fbxMesh->InitControlPoints(static_cast<int>(mesh.vertices.size()));
    FbxVector4* controlPoints = fbxMesh->GetControlPoints();
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
        const cv::Point3f& v = mesh.vertices[i];
        controlPoints[i] = FbxVector4(v.x, v.y, v.z, 1.0);
    }

    // Normals are mapped one per control point, and verticesNormals must be non-empty, so callers
    // compute normals first (see tesmo::saveModelToFbx).
    FbxGeometryElementNormal* normals = fbxMesh->CreateElementNormal();
    normals->SetMappingMode(FbxLayerElement::eByControlPoint);
    normals->SetReferenceMode(FbxLayerElement::eDirect);
    CHECK_GT(mesh.verticesNormals.size(), 0);
    for (const cv::Point3f& n : mesh.verticesNormals) {
        normals->GetDirectArray().Add(FbxVector4(n.x, n.y, n.z, 1.0));
    }

    // Polygon-mapped material indices; BeginPolygon below gives each polygon material index 0, the
    // single Phong material createTexture adds.
    FbxGeometryElementMaterial* materials = fbxMesh->CreateElementMaterial();
    materials->SetMappingMode(FbxLayerElement::eByPolygon);
    materials->SetReferenceMode(FbxLayerElement::eIndexToDirect);

    // UVs are skipped only when the caller allows it (uvOptional) and the mesh has no UV mapping;
    // in every other case a mapping is required.
    const bool withUv = !(uvOptional && mesh.parametrization.uvMapping.empty());
    FbxGeometryElementUV* lUVDiffuseElement =
        withUv ? fbxMesh->CreateElementUV(uvSetName.c_str(), FbxLayerElement::eTextureDiffuse) : nullptr;
    if (withUv) {
    CHECK(lUVDiffuseElement != NULL);
    lUVDiffuseElement->SetMappingMode(FbxLayerElement::eByPolygonVertex);
    lUVDiffuseElement->SetReferenceMode(indexedUv ? FbxLayerElement::eIndexToDirect : FbxLayerElement::eDirect);
    CHECK(!mesh.parametrization.uvMapping.empty());
    // A corner without its UV, or an index past the vertices, would write a broken file.
    CHECK_EQ(mesh.parametrization.uvMapping.size(), mesh.faces.size());
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        CHECK_EQ(mesh.parametrization.uvMapping[f].size(), mesh.faces[f].size()) << "face " << f;
        for (const cv::Point2d& uv : mesh.parametrization.uvMapping[f]) {
            // V is flipped, e.g. a stored v of 0.25 becomes 0.75. One UV is added per face corner
            // in face order, so corner k of the whole mesh is entry k of the direct array.
            lUVDiffuseElement->GetDirectArray().Add(FbxVector2(uv.x, 1.0 - uv.y));
        }
    }
    }

    int corner = 0;
    for (const std::vector<size_t>& face : mesh.faces) {
        fbxMesh->BeginPolygon(0, 0, 0, true);
        for (size_t index : face) {
            CHECK_LT(index, mesh.vertices.size());
            // With indexed UVs the running corner number is the UV index, matching the one-to-one
            // direct array; e.g. two triangles use indices 0..5. With direct UVs, or with no UVs,
            // -1 is passed.
            fbxMesh->AddPolygon(static_cast<int>(index), indexedUv && withUv ? corner : -1);
            ++corner;
        }
        fbxMesh->EndPolygon();
    }

    FbxNode* node = FbxNode::Create(scene, nodeName.c_str());
    node->SetNodeAttribute(fbxMesh);
    return node;
}

// Every target must have as many positions as the first one. Channels are added in the map's
// sorted key order. oneDeformer puts them all in one deformer named deformerName; otherwise each
// gets its own deformer named after it.
void addBlendshapesToMesh(FbxScene* scene, const std::map<std::string, std::vector<cv::Point3f>>& blendshapes,
                          bool oneDeformer, FbxMesh* mesh, const std::string& deformerName) {
    CHECK(!blendshapes.empty());
    const size_t numVertices = blendshapes.begin()->second.size();
    FbxBlendShape* deformer = nullptr;
    if (oneDeformer) {
        deformer = FbxBlendShape::Create(scene, deformerName.c_str());
        mesh->AddDeformer(deformer);
    }
    for (const auto& [name, targetVertices] : blendshapes) {
        CHECK_EQ(numVertices, targetVertices.size());
        addBlendshapeChannel(scene, mesh, oneDeformer ? deformer : nullptr, name, targetVertices);
    }
}

// Keeps the order of blendshapesNames. The single deformer is always named "blendshapes", and
// target sizes are not compared here.
void addBlendshapesToMesh(FbxScene* scene, const std::vector<std::string>& blendshapesNames,
                          const std::vector<std::vector<cv::Point3f>>& targetVertices, bool oneDeformer, FbxMesh* mesh) {
    CHECK_EQ(blendshapesNames.size(), targetVertices.size());
    FbxBlendShape* deformer = nullptr;
    if (oneDeformer) {
        deformer = FbxBlendShape::Create(scene, "blendshapes");
        mesh->AddDeformer(deformer);
    }
    for (size_t i = 0; i < blendshapesNames.size(); ++i) {
        addBlendshapeChannel(scene, mesh, oneDeformer ? deformer : nullptr, blendshapesNames[i], targetVertices[i]);
    }
}

FbxFileTexture* createTexture(const std::string& fileName, const std::string& textureName,
                              const std::string& materialName, FbxScene* scene, FbxMesh* mesh,
                              const char* materialProperty) {
    // Uses the mesh's first node, so the mesh must already be set as a node attribute, as
    // createFBXMesh does.
    FbxNode* node = mesh->GetNode(0);
    CHECK_NOTNULL(node);
    node->SetShadingMode(FbxNode::eTextureShading);
    // The first Phong material on the node is reused. Every texture of one export therefore shares
    // a single material, and materialName matters only for the first call.
    FbxSurfacePhong* material = node->GetSrcObject<FbxSurfacePhong>(0);
    if (!material) {
        material = FbxSurfacePhong::Create(scene, materialName.c_str());
        material->ShadingModel.Set("Phong");
        material->Emissive.Set(FbxDouble3(0.0, 0.0, 0.0));
        material->Ambient.Set(FbxDouble3(1.0, 1.0, 1.0));
        material->AmbientFactor.Set(1.0);
        material->Diffuse.Set(FbxDouble3(1.0, 1.0, 1.0));
        material->DiffuseFactor.Set(1.0);
        material->TransparencyFactor.Set(0.0);
        material->Shininess.Set(0.0);
        material->Specular.Set(FbxDouble3(0.0, 0.0, 0.0));
        material->SpecularFactor.Set(0.0);
        node->AddMaterial(material);
    }
    FbxFileTexture* texture = FbxFileTexture::Create(scene, textureName.c_str());
    texture->SetFileName(fileName.c_str());
    texture->SetTextureUse(FbxTexture::eStandard);
    texture->SetMappingType(FbxTexture::eUV);
    texture->SetMaterialUse(FbxFileTexture::eModelMaterial);
    texture->SetSwapUV(false);
    texture->SetTranslation(0.0, 0.0);
    texture->SetScale(1.0, 1.0);
    texture->SetRotation(0.0, 0.0, 0.0);
    // The texture is connected only when a property is given; it is still returned so the caller
    // can attach embedded content.
    if (materialProperty) FbxProperty(material, materialProperty).ConnectSrcObject(texture);
    return texture;
}

void addAnimation(FbxScene* scene, FbxMesh* mesh, const vantor::MeshAnimation& animation, bool blendshapesInOneDeformer) {
    // The time mode is fixed at 30 frames per second while keys are placed in seconds from
    // keyTime, so animation.fps does not change the scene's time mode.
    CHECK(!animation.poses.empty() || !animation.blendshapesCoeffs.empty());
    // Every frame needs its time; a shorter list would be read past its end.
    if (!animation.timestamps.empty()) {
        CHECK_GE(animation.timestamps.size(), std::max(animation.poses.size(), animation.blendshapesCoeffs.size()))
            << "one timestamp per frame";
    }
    scene->GetGlobalSettings().SetTimeMode(FbxTime::eFrames30);
    FbxAnimStack* stack = FbxAnimStack::Create(scene, "Animation");
    FbxAnimLayer* layer = FbxAnimLayer::Create(scene, "Base");
    stack->AddMember(layer);

    // Pose frames key the mesh node's local translation and rotation, three curves each (X, Y, Z),
    // one linear key per frame.
    if (!animation.poses.empty()) {
        FbxNode* pMeshNode = mesh->GetNode(0);
        CHECK(pMeshNode);
        const char* components[] = {"X", "Y", "Z"};
        for (FbxPropertyDouble3* property : {&pMeshNode->LclTranslation, &pMeshNode->LclRotation}) {
            const bool rotation = property == &pMeshNode->LclRotation;
            FbxAnimCurveNode* curveNode = property->GetCurveNode(layer, true);
            for (unsigned c = 0; c < 3; ++c) {
                FbxAnimCurve* curve = property->GetCurve(layer, property->GetName(), components[c], true);
                curve->KeyModifyBegin();
                for (size_t k = 0; k < animation.poses.size(); ++k) {
                    const PoseRT& pose = animation.poses[k];
                    const double value = rotation ? pose.getEuler().at<double>(static_cast<int>(c)) * kRadiansToDegrees
                                                  : pose.getTvec().at<double>(static_cast<int>(c));
                    setLinearKey(curve, keyTime(animation, k), static_cast<float>(value));
                }
                curve->KeyModifyEnd();
                curveNode->ConnectToChannel(curve, c);
            }
        }
    }

    // Weights are keyed only when both coefficients and names are present; poses alone stop here.
    if (animation.blendshapesCoeffs.empty() || animation.blendshapesNames.empty()) {
        return;
    }
    for (size_t i = 0; i < animation.blendshapesNames.size(); ++i) {
        const std::string& name = animation.blendshapesNames[i];
        FbxBlendShapeChannel* channel = findChannel(mesh, name, blendshapesInOneDeformer);
        // A name with no matching channel is skipped with a warning instead of failing the export.
        if (!channel) {
            LOG(WARNING) << "There is no blendshape in mesh: " << name;
            continue;
        }
        FbxAnimCurveNode* curveNode = channel->DeformPercent.GetCurveNode(layer, true);
        channel->DeformPercent.ConnectSrcObject(layer);
        FbxAnimCurve* lCurve = FbxAnimCurve::Create(scene, ("curve_" + name).c_str());
        CHECK(lCurve);
        lCurve->KeyModifyBegin();
        for (size_t k = 0; k < animation.blendshapesCoeffs.size(); ++k) {
            const std::vector<float>& weights = animation.blendshapesCoeffs[k];
            CHECK_LT(i, weights.size()) << "frame " << k << " has no weight for " << name;
            // Weights are scaled to DeformPercent, e.g. weight 0.4 with maxWeight 1 gives 40. Each
            // frame must hold a weight at index i.
            setLinearKey(lCurve, keyTime(animation, k), static_cast<float>(weights[i] * 100.0 / animation.maxWeight));
        }
        lCurve->KeyModifyEnd();
        curveNode->ConnectToChannel(lCurve, 0);
    }
}

// Loads the FBX file at `path`, adds the animation and writes it back to the same path without
// embedding media.
void addAnimationToFBX(const std::string& path, const FBXExportParameters& parameters,
                       const vantor::MeshAnimation& animation) {
    std::lock_guard<std::recursive_mutex> lock(vantor::fbxUtilsMutex);
    FbxScene* scene = nullptr;
    ManagerPtr manager = createManagerWithScene("", scene);
    const bool r = LoadScene(manager.get(), scene, path.c_str());
    CHECK(r);
    FbxMesh* lMesh = nullptr;
    FbxNode* root = scene->GetRootNode();
    // Only direct children of the root are searched. If several share nodeName, the last one wins,
    // and its attribute must be a mesh.
    for (int i = 0; i < root->GetChildCount(false); ++i) {
        FbxNode* child = root->GetChild(i);
        if (parameters.nodeName == child->GetName()) {
            lMesh = dynamic_cast<FbxMesh*>(child->GetNodeAttribute());
        }
    }
    CHECK(lMesh != NULL);
    addAnimation(scene, lMesh, animation, parameters.blendshapesInOneDeformer);
    fbx_detail::writeScene(manager.get(), scene, path, parameters.writeFbx2014Version, false);
}

void saveAsFBX(const vantor::Mesh& mesh,
               const std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>>& blendshapeGroups,
               const FBXExportParameters& parameters, const std::string& outputPath,
               vantor::MeshAnimation* animation) {
    std::lock_guard<std::recursive_mutex> lock(vantor::fbxUtilsMutex);
    FbxScene* scene = nullptr;
    ManagerPtr manager = createManagerWithScene(parameters.sceneName, scene);
    // Runs on the fresh, still empty scene, so only its unit setting switches from centimetres to
    // metres and no node is rescaled; mesh coordinates are then written as metres.
    if (scene->GetGlobalSettings().GetSystemUnit() == FbxSystemUnit::cm) {
        FbxSystemUnit::m.ConvertScene(scene, {false, true, true, true, true, true});
    }
    FbxNode* root = scene->GetRootNode();
    FbxNode* node = createFBXMesh(mesh, parameters.meshName, parameters.nodeName, parameters.uvSetName,
                                  parameters.indexedUv, scene, parameters.uvOptional);
    auto* fbxMesh = static_cast<FbxMesh*>(node->GetNodeAttribute());

    const cv::Mat& mainTexture = mesh.parametrization.texture;
    // Both the main texture and a file name are needed. Without them no image is written,
    // including the extra textures.
    if (!mainTexture.empty() && !parameters.textureFileName.empty()) {
        std::vector<std::pair<std::string, cv::Mat>> images = {{parameters.textureFileName, mainTexture}};
        for (const auto& [name, image] : mesh.additionalTextures) {
            if (!image.empty()) images.emplace_back(name, image);
        }
        // Texture names become file names beside the FBX file: they must stay in its folder.
        for (const auto& entry : images) tesmo::detail::checkRelativeName(entry.first, "Texture name");
        // Images are placed in the output file's folder; an output path without a folder puts them
        // in the current directory under their bare names.
        const std::string folder = getBasePath(outputPath);
        for (size_t i = 0; i < images.size(); ++i) {
            const auto& [name, image] = images[i];
            const std::string filePath = folder.empty() ? name : pathJoin(folder, name);
            // An embedded image goes into the FBX file from memory; one kept beside it is
            // written, but a file the export did not create is never overwritten.
            CHECK(parameters.embedMedia || !doesFileExist(filePath))
                << "The FBX export will not overwrite the existing file " << filePath;
            // Encoding happens before any scene object is made for the image, so an encoding CHECK
            // failure stops before a half-built texture.
            const std::string encoded = encodedImages().encode(name, image);
            FbxFileTexture* texture =
                createTexture(filePath, name, name, scene, fbxMesh, materialPropertyOf(name, i == 0));
            if (parameters.embedMedia) {
                texture->setEmbeddedContent(encoded);
            } else {
                writeFileAtomically(filePath, encoded.data(), encoded.size());
            }
        }
    }

    // Clients list the channels of every deformer under one name list: a shape name
    // shared by several groups is told apart by its group, as in glTF.
    const auto targetNames = tesmo::blendshapeTargetNames(blendshapeGroups);
    for (const auto& [groupName, group] : blendshapeGroups) {
        std::map<std::string, std::vector<cv::Point3f>> positions;
        // Each shape is stored under the unique target name for its group, so shapes with one name
        // in two groups stay separate channels.
        for (const auto& [name, values] : group) positions[targetNames.at(groupName).at(name)] = values;
        // Deltas become absolute positions, e.g. base vertex (1, 0, 0) plus delta (0, 0.5, 0)
        // gives target (1, 0.5, 0).
        if (parameters.blendshapesAreDeltas) {
            for (auto it = positions.begin(); it != positions.end(); ++it) {
                CHECK_EQ(it->second.size(), mesh.vertices.size());
                for (size_t i = 0; i < it->second.size(); ++i) it->second[i] += mesh.vertices[i];
            }
        }
        // Each group becomes one deformer named after the group, with its channels in the sorted
        // order of the target names.
        addBlendshapesToMesh(scene, positions, true, fbxMesh, groupName);
    }

    // Animation is added after the deformers so findChannel can find the channels it keys.
    if (animation) {
        addAnimation(scene, fbxMesh, *animation, parameters.blendshapesInOneDeformer);
    }
    root->AddChild(node);
    fbx_detail::writeScene(manager.get(), scene, outputPath, parameters.writeFbx2014Version, parameters.embedMedia);
}

void saveAsFBX(const vantor::Mesh& mesh, const std::map<std::string, std::vector<cv::Point3f>>& blendshapes,
               const FBXExportParameters& parameters, const std::string& outputPath,
               vantor::MeshAnimation* animation) {
    // An empty map adds no group, so no deformer is created; addBlendshapesToMesh would reject an
    // empty map.
    std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>> groups;
    if (!blendshapes.empty()) groups["blendshapes"] = blendshapes;
    saveAsFBX(mesh, groups, parameters, outputPath, animation);
}

// Converts the parallel name and target lists into a name-keyed map. The FBX channels are
// therefore added in sorted name order, not list order.
void saveAsFBX(const vantor::Mesh& mesh, const std::vector<std::string>& blendshapesNames,
               const std::vector<std::vector<cv::Point3f>>& targetVertices, const FBXExportParameters& parameters,
               const std::string& outputPath, vantor::MeshAnimation* animation) {
    std::lock_guard<std::recursive_mutex> lock(vantor::fbxUtilsMutex);
    std::map<std::string, std::vector<cv::Point3f>> blendshapes;
    if (!targetVertices.empty()) {
        const size_t numVertices = targetVertices.front().size();
        CHECK_GT(numVertices, 0);
        CHECK_EQ(blendshapesNames.size(), targetVertices.size());
        for (size_t blendshapeIndex = 0; blendshapeIndex < targetVertices.size(); ++blendshapeIndex) {
            CHECK_EQ(targetVertices[blendshapeIndex].size(), numVertices);
            blendshapes[blendshapesNames[blendshapeIndex]] = targetVertices[blendshapeIndex];
        }
        // Two targets with one name would collapse into one map entry, which this count check
        // rejects.
        CHECK_EQ(blendshapes.size(), blendshapesNames.size());
    }
    saveAsFBX(mesh, blendshapes, parameters, outputPath, animation);
}

void vantor::registerFbxModelSaver() {
    // The generic lambda forwards whatever arguments the model saver receives to the pointer-based
    // tesmo::saveModelToFbx overload.
    tesmo::setFbxModelSaver([](const auto&... arguments) { tesmo::saveModelToFbx(arguments...); });
}

namespace tesmo {

void saveModelToFbx(const std::string& path, const std::vector<cv::Point3f>* vertices,
                    const std::vector<std::vector<size_t>>* faces,
                    const std::vector<std::vector<cv::Point2d>>* uvMapping, const std::string& textureName,
                    const cv::Mat* texture,
                    const std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>>* blendshapeGroups,
                    const std::map<std::string, cv::Mat>* additionalTextures) {
    // Vertices and faces are required; UVs, texture, blend-shape groups and extra textures are
    // optional and are left unset when null.
    CHECK_NOTNULL(vertices);
    CHECK_NOTNULL(faces);
    vantor::Mesh mesh("", true, true, false, nullptr);
    mesh.vertices = *vertices;
    mesh.faces = *faces;
    // A model without UVs is written without a UV set, as every other format does.
    if (uvMapping != nullptr) mesh.parametrization.uvMapping = *uvMapping;
    if (texture) mesh.parametrization.texture = *texture;
    if (additionalTextures) mesh.additionalTextures = *additionalTextures;
    saveModelToFbx(path, mesh, textureName, blendshapeGroups);
}

// Fixed settings for the generic model saver: groups hold deltas, UVs may be absent, and the
// texture keeps only the file-name part of textureName.
void saveModelToFbx(const std::string& path, vantor::Mesh& mesh, const std::string& textureName,
                    const std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>>* blendshapeGroups) {
    FBXExportParameters settings;
    settings.blendshapesAreDeltas = true;
    settings.writeFbx2014Version = false;
    settings.textureFileName = pathToFilename(textureName);
    settings.uvOptional = true;
    // Normals are computed when missing because createFBXMesh requires a non-empty normal list.
    if (mesh.verticesNormals.empty()) {
        vantor::computeVerticesNormals(mesh.vertices, mesh.faces, mesh.verticesNormals);
    }
    if (blendshapeGroups) {
        saveAsFBX(mesh, *blendshapeGroups, settings, path, nullptr);
    } else {
        saveAsFBX(mesh, std::map<std::string, std::vector<cv::Point3f>>(), settings, path, nullptr);
    }
}

}  // namespace tesmo
