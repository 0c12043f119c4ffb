/*
 * Checks names before they are joined to a folder: one accepts only a single plain component, the
 * other a relative name with no ".." component; both refuse a NUL byte.
 */
#include "utils/path_names.h"

#include <algorithm>

namespace vantor {

namespace {

bool holdsNul(const std::string& name) { return name.find('\0') != std::string::npos; }

}  // namespace

bool isPlainNameComponent(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of("/\\") == std::string::npos && !holdsNul(name);
}

bool isRelativeNameInside(const std::string& name) {
    if (holdsNul(name)) return false;
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return false;
    size_t start = 0;
    // Visits each component between slashes of either kind, including the empty one after a
    // trailing slash: "a/../b" stops at "..", while "a..b" passes.
    while (start <= name.size()) {
        const size_t end = std::min(name.find_first_of("/\\", start), name.size());
        if (end - start == 2 && name.compare(start, 2, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace vantor
