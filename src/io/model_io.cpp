/*
 * Picks a format reader or writer from the path's ending and passes the caller's pointers through,
 * keeping only the arguments that format takes. glTF input arrives as flat float arrays and is
 * repacked here into points and per-face UV triangles. The FBX writer is not called directly: a
 * function registered through setFbxModelSaver is kept behind a mutex and copied out for each
 * save. blendshapeTargetNames gives the shape names that the glTF and FBX writers share.
 */
#include "io/model_io.h"

#include <initializer_list>
#include <mutex>

#include "core/check.h"
#include "io/gltf_io.h"
#include "io/obj.h"
#include "io/ply.h"
#include "io/smd.h"
#include "io/stl.h"
#include "io/vrml.h"
#include "utils/string_utils.h"

namespace tesmo {

namespace {

// Compares each ending with its exact case, so callers list every spelling they accept.
bool endsWithAny(const std::string& path, std::initializer_list<const char*> endings) {
    for (const char* ending : endings) {
        if (vantor::endsWith(path, ending)) return true;
    }
    return false;
}

// Guards fbxSaver; an empty std::function means no writer is registered.
std::mutex fbxSaverMutex;
FbxModelSaver fbxSaver;

// Returns a copy taken under the lock, so the saver runs after the lock is released. A
// registration made meanwhile does not change a save already under way.
FbxModelSaver registeredFbxSaver() {
    std::lock_guard<std::mutex> lock(fbxSaverMutex);
    return fbxSaver;
}

}  // namespace

void setFbxModelSaver(FbxModelSaver saver) {
    std::lock_guard<std::mutex> lock(fbxSaverMutex);
    fbxSaver = std::move(saver);
}

bool isFbxModelSaverRegistered() {
    return static_cast<bool>(registeredFbxSaver());
}

void loadModel(const std::string& path, std::vector<cv::Point3f>* vertices, std::vector<cv::Point3f>* verticesNormals,
               std::vector<std::vector<size_t>>* faces, std::vector<std::vector<cv::Point2d>>* uvMapping,
               cv::Mat* texture, std::string* textureName, PhysicalUnits* units) {
    // Endings are tried in this order with exact case; a mixed-case ending such as ".Ply" falls
    // through to the fatal branch.
    if (endsWithAny(path, {".ply", ".PLY"})) {
        loadModelFromBinPLY(path, vertices, verticesNormals, faces, uvMapping, texture, textureName, units);
    } else if (endsWithAny(path, {".obj", ".OBJ"})) {
        loadModelFromOBJ(path, vertices, verticesNormals, faces, uvMapping, texture, textureName, units);
    } else if (endsWithAny(path, {".vrml", ".wrl", ".VRML", ".WRL"})) {
        // VRML takes no normals, SMD no texture, texture name or units, and STL gets null for its
        // normals, so those outputs stay as the caller left them.
        loadModelFromVRML(path, vertices, faces, uvMapping, texture, textureName, units);
    } else if (endsWithAny(path, {".smd", ".SMD"})) {
        loadModelFromSMD(path, vertices, verticesNormals, faces, uvMapping);
    } else if (endsWithAny(path, {".stl", ".STL"})) {
        loadModelFromBinSTL(path, vertices, nullptr, faces);
    } else if (endsWithAny(path, {".gltf", ".glb"})) {
        std::vector<float> flatVertices, flatUv;
        // Flat buffers are requested only for outputs the caller wants; normals and units are not
        // passed, so they stay untouched.
        loadModelFromGLTFinFloat(path, vertices != nullptr ? &flatVertices : nullptr, faces,
                                 uvMapping != nullptr ? &flatUv : nullptr, texture, nullptr, nullptr, nullptr,
                                 textureName);
        if (vertices != nullptr) {
            // Three floats per vertex; a remainder of one or two floats is dropped, so 10 floats
            // give 3 points.
            vertices->resize(flatVertices.size() / 3);
            for (size_t i = 0; i < vertices->size(); ++i) {
                (*vertices)[i] = cv::Point3f(flatVertices[3 * i], flatVertices[3 * i + 1], flatVertices[3 * i + 2]);
            }
        }
        if (uvMapping != nullptr) {
            // Six floats per face, u and v of three corners in order; 13 floats give 2 faces and
            // the last value is dropped. The face count comes from the UV buffer, not from faces.
            uvMapping->resize(flatUv.size() / 6);
            for (size_t i = 0; i < uvMapping->size(); ++i) {
                (*uvMapping)[i] = {cv::Point2d(flatUv[6 * i], flatUv[6 * i + 1]),
                                   cv::Point2d(flatUv[6 * i + 2], flatUv[6 * i + 3]),
                                   cv::Point2d(flatUv[6 * i + 4], flatUv[6 * i + 5])};
            }
        }
    } else {
        LOG(FATAL) << "Unknown data format! " << path;
    }
}

void loadModel(const std::string& name, std::istream& in, std::vector<cv::Point3f>* vertices,
               std::vector<cv::Point3f>* verticesNormals, std::vector<std::vector<size_t>>* faces,
               std::vector<std::vector<cv::Point2d>>* uvMapping, std::string* textureName, PhysicalUnits* units) {
    // Only binary PLY can be read from a stream, and this overload takes no texture output.
    if (endsWithAny(name, {".ply", ".PLY"})) {
        loadModelFromBinPLY(in, vertices, verticesNormals, faces, uvMapping, textureName, units);
    } else {
        LOG(FATAL) << "Unknown data format! implement more istream loaders! " << name;
    }
}

void saveModel(const std::string& path, const std::vector<cv::Point3f>* vertices,
               const std::vector<cv::Point3f>* verticesNormals, const std::vector<std::vector<size_t>>* faces,
               const std::vector<std::vector<cv::Point2d>>* uvMapping, const std::string& textureName,
               const cv::Mat* texture, const std::vector<int>* facesFlags, const std::vector<std::string>* comments,
               PhysicalUnits units, bool encrypt, const std::vector<cv::Vec4b>* verticesColors,
               const std::vector<float>* verticesWeights, const std::vector<std::string>* textureNames,
               const std::vector<int>* facesTextureIndices,
               const std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>>* blendshapeGroups,
               const std::map<std::string, cv::Mat>* additionalTextures) {
    // Saving matches lower-case endings only, unlike loading, so a ".PLY" path reaches the fatal
    // branch. facesFlags go only to PLY, while vertex weights, texture name lists and per-face
    // texture indices go only to PLY and OBJ.
    if (vantor::endsWith(path, ".ply")) {
        saveModelToBinPLY(path, vertices, verticesNormals, faces, uvMapping, textureName, texture, facesFlags, comments,
                          units, encrypt, verticesColors, verticesWeights, textureNames, facesTextureIndices);
    } else if (vantor::endsWith(path, ".obj")) {
        saveModelToOBJ(path, vertices, verticesNormals, faces, uvMapping, textureName, texture, comments, units,
                       encrypt, verticesColors, verticesWeights, textureNames, facesTextureIndices);
    } else if (endsWithAny(path, {".vrml", ".wrl"})) {
        saveModelToVRML(path, vertices, faces, uvMapping, textureName, texture, comments, units, encrypt,
                        verticesColors);
    } else if (vantor::endsWith(path, ".gltf")) {
        saveModelToGLTF(path, vertices, verticesNormals, faces, uvMapping, textureName, texture, comments, units,
                        encrypt, verticesColors, blendshapeGroups, additionalTextures, false, false);
    } else if (vantor::endsWith(path, ".glb")) {
        // The GLB embeds its textures; the named texture image is written beside it too,
        // as every writer here writes it.
        saveModelToGLTF(path, vertices, verticesNormals, faces, uvMapping, textureName, texture, comments, units,
                        encrypt, verticesColors, blendshapeGroups, additionalTextures, true, true);
    } else if (vantor::endsWith(path, ".stl")) {
        // STL receives only vertices and faces; no normals are written.
        saveModelToBinSTL(path, vertices, nullptr, faces);
    } else if (vantor::endsWith(path, ".fbx")) {
        // The copy is called outside the lock; an empty saver fails the CHECK before any file is
        // written.
        const FbxModelSaver saver = registeredFbxSaver();
        CHECK(saver) << "No FBX writer is registered: cannot save " << path;
        saver(path, vertices, faces, uvMapping, textureName, texture, blendshapeGroups, additionalTextures);
    } else {
        LOG(FATAL) << "Unknown data format! " << path;
    }
}

std::map<std::string, std::map<std::string, std::string>> blendshapeTargetNames(
    const std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>>& blendshapeGroups) {
    // The first pass counts, for each shape name, how many groups hold it; every count must be
    // complete before any name is chosen.
    std::map<std::string, int> groupsOfName;
    for (const auto& group : blendshapeGroups) {
        for (const auto& blendshape : group.second) ++groupsOfName[blendshape.first];
    }
    std::map<std::string, std::map<std::string, std::string>> names;
    for (const auto& group : blendshapeGroups) {
        for (const auto& blendshape : group.second) {
            // With groups face {smile, blink} and body {smile}, smile counts 2 and becomes
            // "face/smile" and "body/smile", while blink stays "blink".
            const bool shared = groupsOfName[blendshape.first] > 1;
            names[group.first][blendshape.first] = shared ? group.first + "/" + blendshape.first : blendshape.first;
        }
    }
    return names;
}

void saveFloatModel(const std::string& path, const std::vector<float>* vertices,
                    const std::vector<std::vector<size_t>>* faces, const std::vector<float>* uv,
                    const std::string& textureName, const cv::Mat* texture, const std::vector<std::string>* comments,
                    PhysicalUnits units, bool encrypt) {
    // Flat arrays have no STL, GLB or FBX writer here; those endings reach the fatal branch.
    if (vantor::endsWith(path, ".ply")) {
        saveFloatModelToBinPLY(path, vertices, faces, uv, textureName, texture, comments, units, encrypt);
    } else if (vantor::endsWith(path, ".obj")) {
        saveFloatModelToOBJ(path, vertices, faces, uv, textureName, texture, comments, units, encrypt);
    } else if (endsWithAny(path, {".vrml", ".wrl"})) {
        saveFloatModelToVRML(path, vertices, faces, uv, textureName, texture, comments, units, encrypt);
    } else if (vantor::endsWith(path, ".gltf")) {
        saveFloatModelToGLTF(path, vertices, faces, uv, textureName, texture, comments, units, encrypt);
    } else {
        LOG(FATAL) << "Unknown data format! " << path;
    }
}

}  // namespace tesmo
