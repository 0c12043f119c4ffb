// Fuzz target: The texture-mapping tool's log, read for the camera intrinsics.
#include "fuzz_support.h"

#include "face/capture_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    const std::string path = vantor_fuzz::writeScratchFile("tool.log", data, size);
    vantor_fuzz::runReader([&] { vantor::parseIntrinsics(path); });
    return 0;
}
