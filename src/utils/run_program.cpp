/*
 * Starts a program through posix_spawnp with argument and environment arrays built from the given
 * strings, optionally sends its standard output to a file, then blocks until it ends and turns its
 * wait status into one exit code.
 */
#include "utils/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/check.h"

extern char** environ;

namespace vantor {

int runProgram(const std::vector<std::string>& arguments, const std::string& stdoutPath,
               const std::vector<std::string>& extraEnvironment) {
    CHECK(!arguments.empty()) << "no program to run";
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // The child gets this process's environment with the extra entries appended after it, so a
    // name set in both appears twice; a null environ adds nothing.
    for (char** e = environ; e && *e; ++e) envp.push_back(*e);
    for (const std::string& e : extraEnvironment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stdoutPath.empty())
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    pid_t pid = 0;
    // posix_spawnp reports failure through its return value, not errno, which is why that value
    // goes to strerror.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        LOG(ERROR) << "Cannot start " << arguments[0] << ": " << std::strerror(spawned);
        return 127;
    }
    int status = 0;
    // A wait interrupted by a signal is retried; any other failure gives 127.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 127;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 127;
}

}  // namespace vantor
