// Fuzz target: The parameters JSON file.
#include "fuzz_support.h"

#include <sstream>

#include "pipeline/head_pipeline_parameters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    // Constructing the object is the whole parse; it is dropped at once, since only throwing,
    // aborting or running out of memory matters.
    vantor_fuzz::runReader([&] { HeadPipelineParameters parameters(in); });
    return 0;
}
