// Fuzz target: the matched segments and seam lists of an extra texture map ("edges.bin").
#include <string>

#include "fuzz_support.h"

#include "texture/additional_textures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    vantor_fuzz::runReader([&] {
        vantor::SegmentMatches matches;
        vantor::EdgesUvLists seamLists;
        vantor::parseAdditionalTextureEdges(std::string(reinterpret_cast<const char*>(data), size), matches,
                                            seamLists);
    });
    return 0;
}
