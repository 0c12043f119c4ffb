// Fuzz target: Float-matrix text: byte 0 is the row count, byte 1 the column count, the
// rest the text; the same text is read as a word list.
#include "fuzz_support.h"

#include <sstream>

#include "io/text_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    if (size < 2) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    vantor_fuzz::runReader([&] {
        std::istringstream in(text);
        loadFloatMatFromStream(in, data[0], data[1]);
    });
    vantor_fuzz::runReader([&] {
        std::istringstream in(text);
        std::vector<std::string> lines;
        loadLinesFromTextFile(in, lines);
    });
    return 0;
}
