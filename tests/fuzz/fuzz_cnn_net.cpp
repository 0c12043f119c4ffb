// Fuzz target: network files of the own CNN engine, read as plain float files and as
// files with precision records.
#include <sstream>
#include <string>

#include "fuzz_support.h"

#include "cnn/network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (int quantised : {0, 1}) {
        vantor_fuzz::runReader([&] {
            std::istringstream in(bytes);
            vantor::fvec<vantor::net_layer> net;
            vantor::read_net(in, net, nullptr, quantised);
        });
    }
    return 0;
}
