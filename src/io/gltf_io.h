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
// with `isGlb` one GLB file). UVs are written as given (no flip). The main texture
// is written when both `texture` and `textureName` are given: embedded with
// `embedTextures`, else as the image file `textureName` referenced by file name.
// Blendshape groups are merged (a name in several groups keeps the last group's
// values) into morph targets; additional textures are embedded, or written into the
// model's folder under their key. `comments` and `units` are not written; `encrypt`
// logs "Encription isn't implemented for GLTF" and the files are written plainly.
void saveModelToGLTF(const std::string& path, const std::vector<cv::Point3f>* vertices,
                     const std::vector<std::vector<size_t>>* faces,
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
