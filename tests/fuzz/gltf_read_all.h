// Asks a glTF reader for everything it can deliver.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "io/gltf.h"

namespace vantor_fuzz {

inline void readEverything(vantor::GltfReader& reader) {
    std::vector<float> vertices, uv;
    std::vector<std::vector<size_t>> faces;
    cv::Mat texture;
    std::vector<std::vector<float>> blendshapes;
    vantor::BonesData bones;
    std::vector<std::map<float, std::map<int, vantor::Bone>>> boneAnimations;
    std::vector<vantor::Node> nodes;
    std::vector<vantor::Animation> animations;
    std::string textureName;
    reader.GetMesh(&vertices, &faces, &uv, nullptr, &blendshapes, &bones, &boneAnimations, &nodes, &animations,
                   &textureName);
    // The texture last and on its own: a document without images fails there.
    reader.GetMesh(nullptr, nullptr, nullptr, &texture, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace vantor_fuzz
