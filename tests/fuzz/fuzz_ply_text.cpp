// Fuzz target: ASCII PLY from a file, directly and into a mesh.
#include "fuzz_support.h"

#include "io/ply.h"
#include "mesh/mesh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    const std::string path = vantor_fuzz::writeScratchFile("m.ply", data, size);
    vantor_fuzz::runReader([&] {
        std::vector<cv::Point3f> vertices, normals;
        std::vector<std::vector<size_t>> faces;
        std::vector<std::vector<cv::Point2d>> uvs;
        std::vector<float> weights;
        // Three outputs are null here while the weights are requested, so the reader's paths that
        // skip outputs run as well.
        tesmo::loadModelFromTextPLY(path, &vertices, &normals, &faces, &uvs, nullptr, nullptr, nullptr, &weights);
    });
    // The same scratch file is read a second time by the mesh constructor, which takes the path
    // directly.
    vantor_fuzz::runReader([&] { vantor::Mesh mesh(path, true, true, false); });
    return 0;
}
