// Fuzz target: GLB from a stream named "m.glb".
#include "fuzz_support.h"

#include <map>
#include <sstream>

#include "io/gltf.h"
#include "gltf_read_all.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    // The stream is registered under the same name the reader is given, so the reader finds its
    // root document through this map.
    std::map<std::string, std::istream*> streams = {{"m.glb", &in}};
    vantor_fuzz::runReader([&] {
        vantor::GltfReader reader("m.glb", streams);
        // The reader is built inside runReader so that errors thrown while parsing the header are
        // caught too.
        vantor_fuzz::readEverything(reader);
    });
    return 0;
}
