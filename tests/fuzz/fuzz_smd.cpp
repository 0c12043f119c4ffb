// Fuzz target: SMD from a file, with bones, materials and the skeleton text.
#include "fuzz_support.h"

#include "io/smd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    const std::string path = vantor_fuzz::writeScratchFile("m.smd", data, size);
    vantor_fuzz::runReader([&] {
        std::vector<cv::Point3f> vertices, normals;
        std::vector<std::vector<size_t>> faces;
        std::vector<std::vector<cv::Point2d>> uvs;
        vantor::MaterialData materials;
        vantor::BonesData bones;
        std::string skeleton;
        tesmo::loadModelFromSMD(path, &vertices, &normals, &faces, &uvs, &materials, &bones, &skeleton);
    });
    return 0;
}
