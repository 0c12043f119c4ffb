// Fuzz target: HOG face detector models in their binary record form.
#include <sstream>
#include <string>

#include "fuzz_support.h"

#include "attributes/hog_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    vantor_fuzz::runReader([&] {
        std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
        vantor::free_dlib_classifier(vantor::load_dlib_classifier(in));
    });
    return 0;
}
