/*
 * Tests whether a name can serve as a single path component.
 */
#include "texture/resource_names.h"

namespace vantor {

bool isPlainNameComponent(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 3 keeps the NUL in the separator set; building the string from the
    // literal alone would stop before it.
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace vantor
