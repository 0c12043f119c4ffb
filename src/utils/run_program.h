// Running an outside program without a shell.
#pragma once

#include <string>
#include <vector>

namespace vantor {

// Starts `arguments[0]` (looked up on the search path) with the argument list as it
// stands, no shell in between, and waits for it. With a non-empty `stdoutPath` its
// standard output goes to that file (created or truncated); `extraEnvironment`
// ("NAME=value" entries) is added to this process's environment for it. Returns its
// exit status: 127 when it could not be started (logged as an ERROR line), 128 plus the
// signal number when a signal ended it.
int runProgram(const std::vector<std::string>& arguments, const std::string& stdoutPath = std::string(),
               const std::vector<std::string>& extraEnvironment = {});

}  // namespace vantor
