// Fuzz target: network files in the program's own format, read from memory.
#include "fuzz_support.h"

#include "dnn/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    vantor_fuzz::runReader([&] {
        vantor::dnn::Net net;
        net.read(reinterpret_cast<const char*>(data), size);
    });
    return 0;
}
