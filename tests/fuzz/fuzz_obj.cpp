// Fuzz target: OBJ with its material file: the input is the OBJ text, then a zero byte
// and the MTL text.
#include "fuzz_support.h"

#include <cstring>

#include "io/obj.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    const uint8_t* split = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t objSize = split ? static_cast<size_t>(split - data) : size;
    const std::string path = vantor_fuzz::writeScratchFile("m.obj", data, objSize);
    if (split) {
        vantor_fuzz::writeScratchFile("m.mtl", split + 1, size - objSize - 1);
    } else {
        vantor_fuzz::writeScratchFile("m.mtl", std::string());
    }
    vantor_fuzz::runReader([&] {
        std::vector<cv::Point3f> vertices, normals;
        std::vector<std::vector<size_t>> faces;
        std::vector<std::vector<cv::Point2d>> uvs;
        std::string textureName;
        PhysicalUnits units;
        tesmo::loadModelFromOBJ(path, &vertices, &normals, &faces, &uvs, nullptr, &textureName, &units);
    });
    return 0;
}
