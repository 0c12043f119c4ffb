/*
 * Implements the shared test helpers. Standard error can be captured through gtest or through a
 * file-descriptor redirect. The file also provides scoped temporary directories and scoped
 * resource limits, glog line matching, and launchers for outside programs using either fork/exec
 * with one pipe or posix_spawn with two files. Each class with a destructor undoes in it what its
 * constructor set up. failsWithCheck and failsPlainly tell a failed check (a FATAL log line) apart
 * from a plain exception by combining capture with hasLogLine.
 */
#include "test_support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include <glog/logging.h>

#include "core/config.h"

namespace vantor_test {

std::string captureStderr(const std::function<void()>& body) {
    ::testing::internal::CaptureStderr();
    try {
        body();
    } catch (...) {
        // Flushes glog's log files at INFO severity and above before the capture is ended.
        google::FlushLogFiles(google::GLOG_INFO);
        ::testing::internal::GetCapturedStderr();
        throw;
    }
    google::FlushLogFiles(google::GLOG_INFO);
    return ::testing::internal::GetCapturedStderr();
}

TempDir::TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the string ends up holding the created
    // directory's name.
    std::string pattern = (std::filesystem::temp_directory_path() / "vantor-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary directory");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool hasLogLine(const std::string& log, char severity, const std::string& text) {
    // Strips colour escape sequences so a coloured line still starts with its severity letter.
    static const std::regex escapes("\x1B\\[[0-9;]*m");
    std::istringstream lines(std::regex_replace(log, escapes, ""));
    for (std::string line; std::getline(lines, line);) {
        // Only the first character is compared against the severity, and an empty text matches
        // every line of that severity; failsPlainly relies on this to detect any 'F' line.
        if (!line.empty() && line[0] == severity && line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

StderrRedirect::StderrRedirect() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantor-stderr-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        throw std::runtime_error("cannot create a temporary file");
    }
    path_ = pattern;
    // Flushes pending stdio output first so it still reaches the old standard error rather than
    // the file.
    fflush(stderr);
    // Keeps a duplicate of the original descriptor 2 so the destructor can put it back.
    savedFd_ = dup(2);
    dup2(fd, 2);
    // Descriptor 2 now refers to the file, so the descriptor from mkstemp is no longer needed.
    close(fd);
}

StderrRedirect::~StderrRedirect() {
    // Flushes before switching back so buffered writes still land in the file.
    fflush(stderr);
    dup2(savedFd_, 2);
    close(savedFd_);
    std::remove(path_.c_str());
}

std::string StderrRedirect::text() const {
    // Flushing makes the read include buffered writes; the whole file is read from its start each
    // time.
    fflush(stderr);
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool isContinuousIntegration() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

void limitAddressSpace(size_t extra) {
    std::ifstream status("/proc/self/status");
    std::string line;
    size_t kb = 0;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) kb = std::stoul(line.substr(7));
    // Soft and hard limits are set equal; for example, 204800 kB plus 1048576 extra bytes gives
    // 210763776 bytes for both.
    const rlimit limit{kb * 1024 + extra, kb * 1024 + extra};
    // kb stays 0 when the line is missing; _exit ends the process without running destructors.
    if (kb == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
}

FileSizeLimit::FileSizeLimit(size_t bytes) {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("cannot read the file size limit");
    // Only the soft limit is saved and changed; the hard limit is left as read.
    savedSoft_ = limit.rlim_cur;
    // SIGXFSZ is ignored before the limit drops, so an oversize write returns EFBIG instead of the
    // signal ending the process.
    savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    limit.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        // The destructor will not run after a throwing constructor, so the signal handler is
        // restored here.
        std::signal(SIGXFSZ, savedHandler_);
        throw std::runtime_error("cannot lower the file size limit");
    }
}

FileSizeLimit::~FileSizeLimit() {
    rlimit limit{};
    // Re-reads the limits so the current hard limit is kept while the soft one is restored.
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = savedSoft_;
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, savedHandler_);
}

std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Sorted because directory_iterator yields entries in no specified order.
    std::sort(names.begin(), names.end());
    return names;
}

bool hasProgram(const std::string& program) {
    const char* path = std::getenv("PATH");
    // An unset PATH is treated as empty, so nothing is found.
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
    // If fork fails (-1), the parent path still runs: read hits EOF at once, waitpid is skipped
    // and status stays -1.
    const pid_t child = fork();
    if (child == 0) {
        // Standard output and standard error share the one pipe, so the returned text interleaves
        // them.
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            // execvp takes char* const[], hence the const_cast; the strings in args outlive the
            // exec.
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // 127 is the exit code when execvp fails, so a missing program reports status 127.
        _exit(127);
    }
    // The parent must close its write end, or read would never see EOF and the loop would block.
    close(pipeFds[1]);
    std::string output;
    char buffer[4096];
    // The pipe is drained before waitpid, so a child that fills the pipe buffer is not left
    // blocked.
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int raw = 0;
    // A child killed by a signal leaves status at -1.
    if (child > 0 && waitpid(child, &raw, 0) == child && WIFEXITED(raw)) {
        status = WEXITSTATUS(raw);
    }
    return output;
}

ProgramRun runProgramSeparately(const std::vector<std::string>& args) {
    ProgramRun run;
    if (args.empty()) return run;
    // The capture directory holding "out" and "err" is removed when the function returns, after
    // both files are read.
    TempDir capture;
    const std::string outPath = capture.file("out");
    const std::string errPath = capture.file("err");
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens the capture files on descriptors 1 and 2 before exec, truncating them.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // posix_spawnp searches PATH and passes the current environment; a nonzero result means
    // nothing ran, so status stays -1.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int raw = 0;
    // The wait comes before the files are read, so they hold the child's complete output.
    if (waitpid(pid, &raw, 0) == pid && WIFEXITED(raw)) run.status = WEXITSTATUS(raw);
    const auto slurp = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    run.out = slurp(outPath);
    run.err = slurp(errPath);
    return run;
}

std::string builtProgram(const std::string& name) {
    const char* binDir = std::getenv("VANTOR_BIN_DIR");
    // Without VANTOR_BIN_DIR, "../bin" is appended directly to the executable's directory string.
    return (binDir != nullptr ? std::string(binDir) : getAbsoluteExecutableDirectory() + "../bin") + "/" + name;
}

::testing::AssertionResult failsWithCheck(const std::function<void()>& body, const std::string& expectedText) {
    bool threw = false;
    std::string log;
    ::testing::internal::CaptureStderr();
    try {
        body();
    } catch (const std::exception&) {
        threw = true;
    }
    // The capture is ended before any verdict; the expected text is searched in all of standard
    // error, not just the exception.
    log = ::testing::internal::GetCapturedStderr();
    if (!threw) {
        return ::testing::AssertionFailure() << "no std::exception was thrown; stderr: " << log;
    }
    if (log.find(expectedText) == std::string::npos) {
        return ::testing::AssertionFailure() << "stderr lacks \"" << expectedText << "\"; it was: " << log;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult failsPlainly(const std::function<void()>& body, const std::string& expectedText) {
    std::string what;
    bool threw = false;
    // The exception is caught inside the body, so captureStderr ends normally and the log stays
    // available.
    const std::string log = captureStderr([&] {
        try {
            body();
        } catch (const std::exception& e) {
            threw = true;
            what = e.what();
        }
    });
    if (!threw) {
        return ::testing::AssertionFailure() << "no std::exception was thrown; stderr: " << log;
    }
    if (what.find(expectedText) == std::string::npos) {
        return ::testing::AssertionFailure() << "the exception's text lacks \"" << expectedText << "\": " << what;
    }
    // An empty text matches any line starting with 'F', so any FATAL line fails the assertion.
    if (hasLogLine(log, 'F', "")) {
        return ::testing::AssertionFailure() << "a FATAL line was written: " << log;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace vantor_test
