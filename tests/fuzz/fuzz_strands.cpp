// Fuzz target: Hair strand files.
#include "fuzz_support.h"

#include "io/strands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    // The strands reader takes only a path, so the bytes go through a scratch file that each input
    // overwrites.
    const std::string path = vantor_fuzz::writeScratchFile("m.strands", data, size);
    vantor_fuzz::runReader([&] {
        std::vector<std::vector<cv::Point3f>> strands;
        // Each strand becomes its own vector of points.
        tesmo::loadStrands(path, &strands);
    });
    return 0;
}
