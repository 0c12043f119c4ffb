// Saving a mesh and reading binary blendshape folders into it.
#include "core/check.h"
#include "io/model_io.h"
#include "io/ply.h"
#include "mesh/blendshapes_io.h"
#include "mesh/mesh.h"
#include "mesh/uv_helpers.h"
#include "resources/encryption.h"
#include "utils/file_system.h"

namespace vantor {

// Writes either the full model format or a text PLY. Texture and UVs reach the writer only when a
// texture name is given, and normals only when requested and present. Afterwards, the file named
// by textureName is encrypted when the mesh is marked encrypted.
void Mesh::save(const std::string& path, const std::string& textureName, bool fullSave, bool withNormals,
                const std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>>* blendshapeGroups,
                bool normalizeUv) const {
    // The mesh keeps its pixel UVs; only the copy handed to the writer is normalised.
    UvMapping uvs = parametrization.uvMapping;
    const bool withTexture = !textureName.empty();
    // Normalisation uses the texture image and runs only when a texture is written.
    if (withTexture && normalizeUv) normalizeMapping(uvs, parametrization.texture);
    const UvMapping* uvsOut = withTexture ? &uvs : nullptr;
    const cv::Mat* textureOut = withTexture ? &parametrization.texture : nullptr;
    const std::vector<cv::Point3f>* normalsOut = withNormals && !verticesNormals.empty() ? &verticesNormals : nullptr;

    if (fullSave) {
        tesmo::saveModel(path, &vertices, normalsOut, &faces, uvsOut, textureName, textureOut, nullptr, nullptr, units,
                         encrypted, nullptr, nullptr, nullptr, nullptr, blendshapeGroups,
                         additionalTextures.empty() ? nullptr : &additionalTextures);
    } else {
        tesmo::saveModelToTextPLY(path, &vertices, normalsOut, &faces, uvsOut, textureName, textureOut, nullptr,
                                  nullptr, units, encrypted);
    }
    // note: without a texture file name no texture was written, so there is nothing to encrypt.
    if (encrypted && !textureName.empty()) encryptFileSymmetric(textureName);
}

// An empty texture name means neither texture nor UVs are written, so normalizeUv has no effect;
// normals are not written either.
void Mesh::write(const std::string& path) const {
    if (!parametrization.texture.empty()) LOG(ERROR) << "texture is not saved";
    save(path, "", true, false, nullptr, true);
}

// Each stored entry is added to the base vertices and written as its own model, named by the
// blendshape name plus suffix inside folder. The shape buffer is reused across entries, and each
// entry must hold one value per vertex.
void Mesh::saveBlendshapes(std::string folder, std::string suffix, bool withoutFaces) {
    if (blendshapes.empty()) return;
    if (!doesDirectoryExist(folder)) makeDirectoryWithParents(folder);
    std::vector<cv::Point3f> shape(vertices.size());
    const std::vector<std::vector<size_t>>* facesOut = withoutFaces ? nullptr : &faces;
    for (auto it = blendshapes.begin(); it != blendshapes.end(); ++it) {
        CHECK_EQ(it->second.size(), vertices.size());
        for (size_t i = 0; i < vertices.size(); ++i) shape[i] = vertices[i] + it->second[i];
        tesmo::saveModel(pathJoin(folder, it->first + suffix), &shape, nullptr, facesOut, nullptr, "", nullptr,
                         nullptr, nullptr, PHYSICAL_UNITS_METERS, false, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr);
    }
}

// With names given, exactly those are read and the load must succeed. With none, the folder is
// scanned and the names it reports fill the vector (the caller's, when passed). Each stored entry
// is the base vertex plus its loaded delta.
void Mesh::loadBlendshapes(std::string folder, std::vector<std::string>* blendshapeNamesPtr) {
    std::vector<std::string> ownNames;
    if (!blendshapeNamesPtr) blendshapeNamesPtr = &ownNames;
    std::vector<std::vector<cv::Point3f>> deltaVertices;
    if (!blendshapeNamesPtr->empty()) {
        const bool binLoadedSuccesfully = loadBinBlendshapes(folder, vertices.size(), *blendshapeNamesPtr, deltaVertices);
        CHECK(binLoadedSuccesfully) << "could not load binary blendshapes!";
    } else {
        loadBin2BlendshapesInFolder(folder, vertices.size(), *blendshapeNamesPtr, deltaVertices);
    }

    // Built aside and swapped in at the end: a failed check leaves the old map.
    std::map<std::string, std::vector<cv::Point3f>> blendshapes;
    const size_t numVertices = vertices.size();
    CHECK_GT(numVertices, 0);
    for (size_t blendshapeIndex = 0; blendshapeIndex < blendshapeNamesPtr->size(); ++blendshapeIndex) {
        CHECK_EQ(deltaVertices[blendshapeIndex].size(), numVertices);
        std::vector<cv::Point3f>& target = blendshapes[(*blendshapeNamesPtr)[blendshapeIndex]];
        for (size_t i = 0; i < numVertices; ++i) target.push_back(vertices[i] + deltaVertices[blendshapeIndex][i]);
    }
    // A repeated name merges into one map entry, so this count falls short and the check fails
    // before the swap.
    CHECK_EQ(blendshapes.size(), blendshapeNamesPtr->size());
    this->blendshapes.swap(blendshapes);
}

}  // namespace vantor
