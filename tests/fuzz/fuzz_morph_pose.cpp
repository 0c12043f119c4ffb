// Fuzz target: Morph-pose text files.
#include "fuzz_support.h"

#include "io/morph_pose.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    // The loader takes only a path, so the bytes go through a scratch file that each input
    // overwrites.
    const std::string path = vantor_fuzz::writeScratchFile("pose.txt", data, size);
    vantor_fuzz::runReader([&] {
        MorphPose pose;
        loadMorphPose(path, pose);
    });
    return 0;
}
