// Host information.
#pragma once

#include <string>

namespace vantor {

// "linux_" followed by the host's node name as the system reports it (unchanged), or
// "linux_unknown" when it cannot be read. Logs the name at INFO level.
std::string getMachineName();

}  // namespace vantor
