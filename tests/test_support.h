// Helpers shared by the tests.
#pragma once

#include <gtest/gtest.h>

#include "core/check.h"

#include <functional>
#include <string>
#include <vector>

namespace vantor_test {

// Runs `body` and returns what it wrote to standard error (glog's output included).
std::string captureStderr(const std::function<void()>& body);

// A fresh empty directory under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Whether `log` holds a glog line of the given severity ('I', 'W', 'E', 'F') that
// contains `text`; colour escapes are ignored.
bool hasLogLine(const std::string& log, char severity, const std::string& text);

// Redirects file descriptor 2 to a temporary file for the object's lifetime. Unlike
// gtest's capture, this also works inside a death-test child.
class StderrRedirect {
public:
    StderrRedirect();
    ~StderrRedirect();
    StderrRedirect(const StderrRedirect&) = delete;
    StderrRedirect& operator=(const StderrRedirect&) = delete;
    // Everything written to standard error so far.
    std::string text() const;

private:
    int savedFd_;
    std::string path_;
};

// Limits the address space to what the process uses now plus `extra` bytes; ends the
// process with code 3 when it cannot. For the child of a death test: the limit cannot
// be raised again.
void limitAddressSpace(size_t extra);

// Lowers the file size limit (RLIMIT_FSIZE) to `bytes` for the object's lifetime, with
// SIGXFSZ ignored, so that a write past the limit fails with EFBIG as on a full disk
// instead of ending the process. Works as root too; the earlier limit and signal
// disposition come back on destruction.
class FileSizeLimit {
public:
    explicit FileSizeLimit(size_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    unsigned long long savedSoft_;
    void (*savedHandler_)(int);
};

// The names in `folder`, hidden ones included, sorted.
std::vector<std::string> folderEntries(const std::string& folder);

// Whether `program` is found on PATH.
bool hasProgram(const std::string& program);

// Whether the tests run under continuous integration (CI=true), where every outside
// tool the tests use must be installed.
bool isContinuousIntegration();

}  // namespace vantor_test

// Skips the calling test when `program` is not on PATH, so CTest lists it as skipped;
// under CI=true the test fails instead. `why` says what the program is needed for.
#define VANTOR_SKIP_WITHOUT_PROGRAM(program, why)                                               \
    do {                                                                                        \
        if (!::vantor_test::hasProgram(program)) {                                              \
            if (::vantor_test::isContinuousIntegration()) {                                     \
                FAIL() << (program) << " is not installed (required when CI=true): " << (why);  \
            }                                                                                   \
            GTEST_SKIP() << (program) << " is not installed: " << (why);                        \
        }                                                                                       \
    } while (false)

namespace vantor_test {

// Runs `args` (args[0] looked up on PATH) without a shell; returns what it wrote to
// standard output and standard error, and its exit status in `status` (-1 when it
// did not exit normally or could not be started).
std::string runProgram(const std::vector<std::string>& args, int& status);

// The same with standard output and standard error kept apart.
struct ProgramRun {
    int status = -1;  // exit status as the shell sees it (0..255); -1: not run or no normal exit
    std::string out;
    std::string err;
};
ProgramRun runProgramSeparately(const std::vector<std::string>& args);

// Path of a program of this build (build/bin): VANTOR_BIN_DIR, which the test
// helper sets, or the bin folder beside the test binaries.
std::string builtProgram(const std::string& name);

// Whether a check-layer failure happened: `body` threw std::exception and the
// FATAL text on standard error contains `expectedText`.
::testing::AssertionResult failsWithCheck(const std::function<void()>& body, const std::string& expectedText);

// Whether `body` failed with a refusal of its own, not a failed check: it threw
// std::exception whose what() contains `expectedText`, and wrote no FATAL line.
::testing::AssertionResult failsPlainly(const std::function<void()>& body, const std::string& expectedText);

// Lets INFO and WARNING lines through for the object's lifetime (tests run with ERROR
// and above).
class VerboseLog {
public:
    VerboseLog() : saved_(FLAGS_minloglevel) { FLAGS_minloglevel = google::GLOG_INFO; }
    ~VerboseLog() { FLAGS_minloglevel = saved_; }
    VerboseLog(const VerboseLog&) = delete;
    VerboseLog& operator=(const VerboseLog&) = delete;

private:
    int saved_;
};

}  // namespace vantor_test
