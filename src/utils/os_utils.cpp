/*
 * Builds a host tag from uname's node name behind the prefix "linux_", and logs it at INFO level
 * before returning it.
 */
#include "utils/os_utils.h"

#include <sys/utsname.h>

#include "core/check.h"

namespace vantor {
namespace {

std::string getMachineNameLinux() {
    struct utsname info;
    if (uname(&info) < 0) return "linux_unknown";
    return std::string("linux_") + info.nodename;
}

}  // namespace

std::string getMachineName() {
    const std::string name = getMachineNameLinux();
    LOG(INFO) << "getMachineName" << " - your machine name is " << name;
    return name;
}

}  // namespace vantor
