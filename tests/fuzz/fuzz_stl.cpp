// Fuzz target: Binary STL from a file.
#include "fuzz_support.h"

#include "io/stl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    // The binary STL reader takes a path, so the input goes through a scratch file named m.stl
    // that each input replaces.
    const std::string path = vantor_fuzz::writeScratchFile("m.stl", data, size);
    vantor_fuzz::runReader([&] {
        std::vector<cv::Point3f> vertices, normals;
        std::vector<std::vector<size_t>> faces;
        // Only positions, normals and faces are requested.
        tesmo::loadModelFromBinSTL(path, &vertices, &normals, &faces);
    });
    return 0;
}
