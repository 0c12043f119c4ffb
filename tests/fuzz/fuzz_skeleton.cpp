// Fuzz target: Skeleton (rig) files from a stream.
#include "fuzz_support.h"

#include <sstream>

#include "mesh/skeleton_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    // The stream is built outside runReader but anew for each input, so no position or error state
    // carries over between inputs.
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    vantor_fuzz::runReader([&] {
        std::vector<cv::Point3f> nodes;
        std::vector<std::vector<size_t>> nodesFaces;
        std::vector<cv::Vec<float, 4>> weights;
        std::vector<cv::Vec<int, 4>> indices;
        // The four outputs are locals, so whatever the loader allocated is freed before the next
        // input.
        loadSkeletonData(in, nodes, nodesFaces, weights, indices);
    });
    return 0;
}
