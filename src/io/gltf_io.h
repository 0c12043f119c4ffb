// Saving and loading models as glTF (".gltf" with a side buffer) and GLB files on
// the plain arrays of the other model formats.
#pragma once

#include <opencv2/core.hpp>

#include <istream>
#include <map>
#include <string>
#include <vector>

#include "core/types.h"
#include "io/skeleton.h"

namespace tesmo {

// Writes `path` (".gltf": JSON plus the side buffer "<path without extension>.bin";
// with `isGlb` one GLB file). UVs are written as given (no flip).
// A GLB carries every image in its buffer: the main texture whenever `texture` is
// given (also written as the image file `textureName` when that is not empty; an
// empty name embeds PNG for 4 channels, JPEG otherwise) and the additional textures;
// it refers to no file by name.
// A ".gltf" file: with `texture` and `textureName`, the main texture is embedded as
// a data URI with `embedTextures`, else written as the image file `textureName` and
// referred to by file name; with `textureName` alone, the material refers to that
// file name (the caller writes the image). Additional textures are embedded with
// `embedTextures`, else written into the model's folder under their key. The normal
// map ("normal_map.png") becomes the material's normal texture, with vertex tangents,
// when the model has faces and texture coordinates; every other additional texture
// (and a normal map without them) is an extra map (GltfWriter::AddExtraMap), which no
// material uses.
// The blendshape groups become the morph targets, named by blendshapeTargetNames
// (a shape name found in more than one group is "<group>/<name>" in each).
// Normals: `normals`, one a vertex, when given and not empty (a mesh split at its UV
// seams beforehand hands the normals of its unsplit surface, which the writer cannot
// see); otherwise the area-weighted smooth normals of the faces, over the vertices as
// given. Either is written at unit length, repeated with its vertex where the writer
// splits it.
// `comments` and `units` are not written; `encrypt` logs "Encription isn't
// implemented for GLTF" and the files are written plainly.
void saveModelToGLTF(const std::string& path, const std::vector<cv::Point3f>* vertices,
                     const std::vector<cv::Point3f>* normals, const std::vector<std::vector<size_t>>* faces,
                     const std::vector<std::vector<cv::Point2d>>* uvMapping, const std::string& textureName,
                     const cv::Mat* texture, const std::vector<std::string>* comments, PhysicalUnits units, bool encrypt,
                     const std::vector<cv::Vec4b>* colors,
                     const std::map<std::string, std::map<std::string, std::vector<cv::Point3f>>>* blendshapeGroups,
                     const std::map<std::string, cv::Mat>* additionalTextures, bool isGlb, bool embedTextures);

// Flat arrays; always ".gltf" with the side buffer "buffer.bin" in the model's folder.
void saveFloatModelToGLTF(const std::string& path, const std::vector<float>* vertices,
                          const std::vector<std::vector<size_t>>* faces, const std::vector<float>* uv,
                          const std::string& textureName, const cv::Mat* texture,
                          const std::vector<std::string>* comments, PhysicalUnits units, bool encrypt,
                          const std::vector<cv::Vec4b>* colors = nullptr);

// Fills the outputs that are not null through GltfReader::GetMesh.
void loadModelFromGLTFinFloat(const std::string& path, std::vector<float>* vertices,
                              std::vector<std::vector<size_t>>* faces, std::vector<float>* uv, cv::Mat* texture,
                              std::vector<std::vector<float>>* blendshapes, vantor::BonesData* bones,
                              std::vector<std::map<float, std::map<int, vantor::Bone>>>* animations,
                              std::string* textureName);

// The whole content of a seekable stream into `data`; its length, or 0 after a
// failed read.
template <typename Container>
size_t readAllBytes(std::istream& stream, Container& data) {
    stream.seekg(0, std::ios::end);
    const std::streamoff length = stream.tellg();
    stream.seekg(0, std::ios::beg);
    data.resize(length > 0 ? static_cast<size_t>(length) : 0);
    if (length <= 0) return 0;
    stream.read(reinterpret_cast<char*>(&data[0]), length);
    return stream.fail() || stream.bad() ? 0 : static_cast<size_t>(length);
}

}  // namespace tesmo
