// Names from the avatar parameters that become one component of a resource name and
// of an output file name (module-internal).
#pragma once

#include <string>

namespace vantor {

// True for a single plain path component: not empty, not "." or "..", and free of
// "/", "\" and NUL, so that joining it to a folder can name nothing outside that folder.
bool isPlainNameComponent(const std::string& name);

}  // namespace vantor
