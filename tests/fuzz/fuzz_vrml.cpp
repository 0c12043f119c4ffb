// Fuzz target: VRML 2.0 from a file.
#include "fuzz_support.h"

#include "io/vrml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    // The loader reads from a path, so the fuzz bytes go to a scratch ".wrl" file first and every
    // run rereads that file.
    const std::string path = vantor_fuzz::writeScratchFile("m.wrl", data, size);
    vantor_fuzz::runReader([&] {
        std::vector<cv::Point3f> vertices;
        std::vector<std::vector<size_t>> faces;
        std::vector<std::vector<cv::Point2d>> uvs;
        std::string textureName;
        PhysicalUnits units;
        std::vector<cv::Vec4b> colors;
        // Every output but one is requested, so one parse fills vertices, faces, UVs, texture
        // name, units and colours.
        tesmo::loadModelFromVRML(path, &vertices, &faces, &uvs, nullptr, &textureName, &units, &colors);
    });
    return 0;
}
