#include "pipeline/json_reader.h"

// The classic reader is deprecated in favour of CharReaderBuilder, but it is the one
// whose defaults (comments allowed, no strict root) the parameter files are written for.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

bool parseJson(std::istream& in, Json::Value& root, std::string& errors) {
    Json::Reader reader;
    if (!reader.parse(in, root)) {
        errors = reader.getFormattedErrorMessages();
        return false;
    }
    return true;
}

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
