// Writes the files of a plain resources tree under one root folder, creating folders
// as needed. Every write that fails throws; names are relative, with "/" separators.
#pragma once

#include <opencv2/core.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "head_mesh.h"

namespace kit {

class KitWriter {
public:
    explicit KitWriter(std::filesystem::path root) : root_(std::move(root)) {}

    // Binary PLY in frame T: vertices, faces, per-corner UVs when the mesh has them
    // (with `textureName` as the texture file), per-vertex weights when given.
    void mesh(const std::string& name, const KitMesh& mesh, const std::string& textureName,
              const std::vector<float>* weights);
    // PNG (masks, 8-bit) or JPEG (by the name's extension), with fixed parameters.
    void image(const std::string& name, const cv::Mat& image);
    void text(const std::string& name, const std::string& content);

    // Files that several folders share are made once: the first call with a `key`
    // writes through `write` and remembers the file; later calls copy that file's bytes.
    void once(const std::string& key, const std::string& name, const std::function<void()>& write);

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path prepare(const std::string& name);
    std::filesystem::path root_;
    std::map<std::string, std::string> written_;  // key -> first name
};

// "name size sha256" lines of every regular file under `root`, sorted by name.
std::string manifestOf(const std::filesystem::path& root);

// Two parts of a kit path joined with "/" (kit paths are resource names, not file paths).
std::string join(const std::string& a, const std::string& b);

}  // namespace kit
