// Small fixtures and file helpers shared by the model-file tests.
#pragma once

#include <json/json.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/check.h"

namespace io_test {

inline std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// The JSON chunk of a GLB file's bytes; empty when the bytes are too short to hold it.
inline std::string glbJsonChunk(const std::string& bytes) {
    uint32_t length = 0;
    if (bytes.size() < 20) return std::string();
    std::memcpy(&length, bytes.data() + 12, 4);
    return length > bytes.size() - 20 ? std::string() : bytes.substr(20, length);
}

// The binary chunk of a GLB file's bytes (empty when there is none or it is cut short).
inline std::string glbBinChunk(const std::string& bytes) {
    uint32_t jsonLength = 0, binLength = 0;
    if (bytes.size() < 20) return std::string();
    std::memcpy(&jsonLength, bytes.data() + 12, 4);
    if (jsonLength > bytes.size() - 20 || bytes.size() - 20 - jsonLength < 8) return std::string();
    const size_t start = 20 + static_cast<size_t>(jsonLength);
    std::memcpy(&binLength, bytes.data() + start, 4);
    return binLength > bytes.size() - start - 8 ? std::string() : bytes.substr(start + 8, binLength);
}

inline bool isGlbPath(const std::string& path) {
    return path.size() >= 4 && path.compare(path.size() - 4, 4, ".glb") == 0;
}

// The JSON document of a ".gltf" file, or of a GLB file's JSON chunk when the path ends
// in ".glb"; null when it does not parse.
inline Json::Value gltfDocument(const std::string& path) {
    std::istringstream in(isGlbPath(path) ? glbJsonChunk(readBytes(path)) : readBytes(path));
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &root, &errors)) return Json::Value();
    return root;
}

// The vertex normals ("NORMAL" of the first mesh's first primitive) of a GLB file, or of
// a ".gltf" file whose buffer is "<stem>.bin" beside it (as our writer names it); empty
// when the file does not hold them whole.
inline std::vector<cv::Point3f> writtenNormals(const std::string& path) {
    const Json::Value document = gltfDocument(path);
    const Json::Value& attributes = document["meshes"][0]["primitives"][0]["attributes"];
    if (!attributes.isMember("NORMAL")) return {};
    const Json::Value& accessor = document["accessors"][attributes["NORMAL"].asInt()];
    const Json::Value& view = document["bufferViews"][accessor["bufferView"].asInt()];
    const std::string bin = isGlbPath(path)
                                ? glbBinChunk(readBytes(path))
                                : readBytes(path.substr(0, path.size() - std::string(".gltf").size()) + ".bin");
    const size_t start = view["byteOffset"].asUInt() + accessor["byteOffset"].asUInt();
    const size_t count = accessor["count"].asUInt();
    if (start > bin.size() || count > (bin.size() - start) / sizeof(cv::Point3f)) return {};
    std::vector<cv::Point3f> normals(count);
    if (count > 0) std::memcpy(normals.data(), bin.data() + start, count * sizeof(cv::Point3f));
    return normals;
}

template <typename T>
std::string bytesOf(const T& value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}

// A square pyramid: a quad base and four triangles, per-corner UVs that differ
// between faces sharing a vertex (as on a texture seam).
struct Pyramid {
    std::vector<cv::Point3f> vertices{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5f, 0.5f, 0.75f}};
    std::vector<cv::Point3f> normals{{-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1}, {0, 0, 1}};
    std::vector<std::vector<size_t>> faces{{0, 3, 2, 1}, {0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}};
    std::vector<std::vector<cv::Point2d>> uvs{{{0, 0}, {0, 0.5}, {0.5, 0.5}, {0.5, 0}},
                                              {{0.5, 0}, {1, 0}, {0.75, 0.25}},
                                              {{0.5, 0.5}, {1, 0.5}, {0.75, 0.75}},
                                              {{0, 0.5}, {0.25, 0.5}, {0.125, 0.75}},
                                              {{0.25, 0.75}, {0.5, 0.75}, {0.375, 1}}};
    std::vector<cv::Vec4b> colors{{10, 20, 30, 40}, {50, 60, 70, 80}, {90, 100, 110, 120}, {1, 2, 3, 4}, {5, 6, 7, 8}};
    std::vector<float> weights{0.5f, 0.25f, 1.f, 0.f, 2.f};
    std::vector<int> flags{7, -1, 0, 3, 1 << 20};
    std::vector<int> textureIndices{0, 1, 2, 1, 0};
};

// Raises glog's stderr threshold to INFO for the object's lifetime, so INFO and
// WARNING lines can be captured.
class VerboseLog {
public:
    VerboseLog() : savedThreshold_(FLAGS_stderrthreshold), savedMinLevel_(FLAGS_minloglevel) {
        FLAGS_stderrthreshold = 0;
        FLAGS_minloglevel = 0;
    }
    ~VerboseLog() {
        FLAGS_stderrthreshold = savedThreshold_;
        FLAGS_minloglevel = savedMinLevel_;
    }

private:
    int savedThreshold_;
    int savedMinLevel_;
};

}  // namespace io_test
