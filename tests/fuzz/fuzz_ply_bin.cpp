// Fuzz target: Binary PLY from a stream: the array readers, the flat-float reader and a
// mesh.
#include "fuzz_support.h"

#include <sstream>

#include "io/ply.h"
#include "mesh/mesh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    // The bytes are copied once, and each reader gets a fresh stream over them, so one reader's
    // position or failure state never reaches the next.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    vantor_fuzz::runReader([&] {
        std::istringstream in(bytes);
        std::vector<cv::Point3f> vertices, normals;
        std::vector<std::vector<size_t>> faces;
        std::vector<std::vector<cv::Point2d>> uvs;
        std::string textureName;
        PhysicalUnits units;
        std::vector<cv::Vec4b> colors;
        std::vector<float> weights;
        std::vector<std::string> textureNames;
        std::vector<int> textureIndices, flags;
        // Each output here is passed non-null, so the parser's code for colours, weights, texture
        // data and flags is reached.
        tesmo::loadModelFromBinPLY(in, &vertices, &normals, &faces, &uvs, &textureName, &units, &colors, &weights,
                                   &textureNames, &textureIndices, &flags);
    });
    vantor_fuzz::runReader([&] {
        std::istringstream in(bytes);
        std::vector<float> vertices, normals, uv;
        std::vector<std::vector<size_t>> faces;
        // The last two outputs are left null, so this reader's paths that skip them are exercised.
        tesmo::loadModelFromBinPLYinFloat(in, &vertices, &normals, &faces, &uv, nullptr, nullptr);
    });
    vantor_fuzz::runReader([&] {
        std::istringstream in(bytes);
        // The mesh constructor reads the same bytes again from its own stream, under the name
        // m.ply.
        vantor::Mesh mesh(&in, "m.ply", true, true, false);
    });
    return 0;
}
