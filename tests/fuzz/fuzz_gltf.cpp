// Fuzz target: glTF from streams: the document named "m.gltf", then a zero byte and the
// bytes of the side buffer "m.bin".
#include "fuzz_support.h"

#include <cstring>
#include <map>
#include <sstream>

#include "io/gltf.h"
#include "gltf_read_all.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    const uint8_t* split = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t documentSize = split ? static_cast<size_t>(split - data) : size;
    std::istringstream document(std::string(reinterpret_cast<const char*>(data), documentSize));
    std::istringstream buffer(split ? std::string(reinterpret_cast<const char*>(split + 1), size - documentSize - 1)
                                    : std::string());
    std::map<std::string, std::istream*> streams = {{"m.gltf", &document}, {"m.bin", &buffer}};
    vantor_fuzz::runReader([&] {
        vantor::GltfReader reader("m.gltf", streams);
        vantor_fuzz::readEverything(reader);
    });
    return 0;
}
