// Fuzz target: The capture bundle table (one record per line with a quoted JSON object).
#include "fuzz_support.h"

#include <map>

#include "face/capture_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    const std::string path = vantor_fuzz::writeScratchFile("bundles.csv", data, size);
    vantor_fuzz::runReader([&] {
        std::map<std::string, vantor::BundleInfo> bundles;
        vantor::parseBundlesTable(path, bundles);
    });
    return 0;
}
