// Stands in for the generated machine list when watermark.cpp is compiled into
// watermark_listed_tests: the machine the tests run on is listed (its name read here
// straight from the system), beside a name that matches no machine.
#pragma once

#include <sys/utsname.h>

#include <string>
#include <vector>

namespace vantor {

static const std::vector<std::string> kTestMachines = {"linux_", [] {
    utsname info{};
    return uname(&info) == 0 ? std::string("linux_") + info.nodename : std::string("linux_unknown");
}()};

}  // namespace vantor
