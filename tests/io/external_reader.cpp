#include "external_reader.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace io_test {

bool hasProgram(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

std::string runProgram(const std::vector<std::string>& args, int& status) {
    status = -1;
    int pipeFds[2];
    if (args.empty() || pipe(pipeFds) != 0) {
        return std::string();
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int raw = 0;
    if (child > 0 && waitpid(child, &raw, 0) == child && WIFEXITED(raw)) {
        status = WEXITSTATUS(raw);
    }
    return output;
}

namespace {

long numberAfter(const std::string& output, const std::string& label) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, label.size(), label) == 0) {
            return std::strtol(line.c_str() + label.size(), nullptr, 10);
        }
    }
    return -1;
}

}  // namespace

ImportCounts assimpInfo(const std::string& file, bool raw) {
    ImportCounts counts;
    std::vector<std::string> args{"assimp", "info", file};
    if (raw) args.push_back("-r");
    counts.output = runProgram(args, counts.status);
    counts.vertices = numberAfter(counts.output, "Vertices:");
    counts.faces = numberAfter(counts.output, "Faces:");
    return counts;
}

}  // namespace io_test
