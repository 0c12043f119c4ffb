// Each case runs in a child process (gtest's death-test fork), so that every one
// starts from a process that has not been initialised yet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <opencv2/core.hpp>

#include "core/check.h"
#include "core/config.h"
#include "core/user_log.h"
#include "test_support.h"

namespace {

// Runs `body` with standard error captured and exits 0 when `accept` holds for the text.
[[noreturn]] void runAndJudge(const std::function<void()>& body, const std::function<bool(const std::string&)>& accept) {
    std::string log;
    {
        // The redirect lives in its own scope, so standard error is restored before the verdict is
        // printed and before the process exits.
        vantor_test::StderrRedirect redirect;
        body();
        log = redirect.text();
    }
    if (!accept(log)) {
        // A rejected log is printed so the failing child shows what it saw; exit code 1 then fails
        // ExitedWithCode(0).
        fprintf(stdout, "unexpected stderr:\n%s\n", log.c_str());
        std::exit(1);
    }
    // The child must end by exiting, never by returning, because EXPECT_EXIT judges the exit code
    // of the forked process.
    std::exit(0);
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Each search resumes one character past the last hit, so overlapping hits count: count("aaa",
    // "aa") is 2.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(ProcessInitialisation, VerboseWritesTheFourLinesInOrder) {
    // The empty regex puts no demand on the child's standard error; the log is judged inside the
    // child by the second lambda.
    EXPECT_EXIT(runAndJudge([] { ensureVantorInitialized("prog", "", true); },
                            [](const std::string& log) {
                                const size_t version = log.find("Vantor version: ");
                                const size_t threads = log.find("Number of threads: ");
                                const size_t cpus = log.find("Number of CPUs: ");
                                const size_t framework = log.find("Current parallel framework: ");
                                // After the label, the version must be exactly 40 lowercase hex
                                // digits followed by a word boundary.
                                const std::regex id("Vantor version: [0-9a-f]{40}\\b");
                                // find returns npos, the largest size_t, for a missing label, so
                                // the chain of < holds only if the first three labels are found in
                                // order. framework needs its own npos test because it is last in
                                // the chain.
                                return version < threads && threads < cpus && cpus < framework &&
                                       framework != std::string::npos && std::regex_search(log, id) &&
                                       FLAGS_logtostderr && FLAGS_minloglevel == 0;
                            }),
                ::testing::ExitedWithCode(0), "");
}

TEST(ProcessInitialisation, QuietShowsErrorsOnly) {
    EXPECT_EXIT(runAndJudge(
                    [] {
                        // With verbose off, INFO and WARNING lines must be hidden and ERROR lines
                        // kept.
                        ensureVantorInitialized("prog", "", false);
                        LOG(INFO) << "an info line";
                        LOG(WARNING) << "a warning line";
                        LOG(ERROR) << "an error line";
                    },
                    [](const std::string& log) {
                        // glog's level 2 is ERROR, so minloglevel 2 suppresses INFO and WARNING.
                        return log.find("Vantor version") == std::string::npos &&
                               log.find("an info line") == std::string::npos &&
                               log.find("a warning line") == std::string::npos &&
                               log.find("an error line") != std::string::npos && FLAGS_minloglevel == 2;
                    }),
                ::testing::ExitedWithCode(0), "");
}

// Standard error is a file here: no colour codes, whatever the terminal type says.
TEST(ProcessInitialisation, NoColourCodesOutsideATerminal) {
    EXPECT_EXIT(runAndJudge(
                    [] {
                        // Verbose is on, which could enable colour, yet the check below still
                        // requires plain output.
                        ensureVantorInitialized("prog", "", true);
                        LOG(ERROR) << "an error line";
                        USER_LOG(WARNING) << "a user warning";
                    },
                    [](const std::string& log) {
                        // '\x1b' starts an ANSI colour sequence; none may appear, not even in the
                        // USER_LOG line.
                        return !FLAGS_colorlogtostderr && log.find("an error line") != std::string::npos &&
                               log.find("a user warning") != std::string::npos && log.find('\x1b') == std::string::npos;
                    }),
                ::testing::ExitedWithCode(0), "");
}

// A user line is written once in glog's line format, with or without -log.
TEST(ProcessInitialisation, UserLinesAreShownWithAndWithoutVerbose) {
    // Each verbosity forks its own child, because initialisation takes effect only once per
    // process.
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose);
        EXPECT_EXIT(runAndJudge(
                        [verbose] {
                            ensureVantorInitialized("prog", "", verbose);
                            LOG(WARNING) << "a developer warning";
                            USER_LOG(WARNING) << "a user warning";
                            USER_LOG(ERROR) << "a user error";
                        },
                        [verbose](const std::string& log) {
                            // Matches glog's line prefix: severity letter W, the date digits, the
                            // time with microseconds, the thread id, then this file's name and
                            // line, anchored at a line start.
                            const std::regex prefix("(^|\n)W\\d{4,8} \\d\\d:\\d\\d:\\d\\d\\.\\d{6} +\\d+ "
                                                    "config_test\\.cpp:\\d+\\] a user warning\n");
                            // User lines must appear exactly once in both modes, and the developer
                            // warning only in verbose mode.
                            return count(log, "a user warning") == 1 && count(log, "a user error") == 1 &&
                                   std::regex_search(log, prefix) &&
                                   count(log, "a developer warning") == (verbose ? 1u : 0u);
                        }),
                    ::testing::ExitedWithCode(0), "");
    }
}

TEST(ProcessInitialisation, SecondCallChangesNothing) {
    EXPECT_EXIT(runAndJudge(
                    [] {
                        ensureVantorInitialized("prog", "", true);
                        // The second call's program name, log path and verbosity must all be
                        // ignored; the log path would otherwise redirect lines into files and turn
                        // logging to stderr off.
                        ensureVantorInitialized("other", "/tmp/never-used-log", false);
                    },
                    [](const std::string& log) {
                        return count(log, "Vantor version: ") == 1 && FLAGS_minloglevel == 0 && FLAGS_logtostderr;
                    }),
                ::testing::ExitedWithCode(0), "");
}

TEST(ProcessInitialisation, FailedCheckIsCatchableAfterInit) {
    EXPECT_EXIT(runAndJudge(
                    [] {
                        ensureVantorInitialized("prog", "", false);
                        bool caught = false;
                        try {
                            // A named variable makes the expected message read "zero == 1" rather
                            // than a bare literal.
                            const int zero = 0;
                            CHECK_EQ(zero, 1) << "still running";
                        } catch (const std::exception& e) {
                            caught = true;
                        }
                        // Exit code 2 separates "nothing was thrown" from exit code 1, which means
                        // the log was rejected.
                        if (!caught) std::exit(2);
                        LOG(ERROR) << "after the failure";
                    },
                    [](const std::string& log) {
                        // The failure must be reported by its message alone, with no stack trace,
                        // and logging must go on afterwards.
                        return log.find("Check failed: zero == 1 (0 vs. 1) still running") != std::string::npos &&
                               log.find("after the failure") != std::string::npos &&
                               log.find("stack trace") == std::string::npos;
                    }),
                ::testing::ExitedWithCode(0), "");
}

TEST(ProcessInitialisation, GlogFailureFunctionThrows) {
    // Runs in the test process itself rather than a forked child.
    EXPECT_THROW(failWithException(), std::exception);
}

TEST(ProcessInitialisation, ExecutableDirectoryEndsWithSeparator) {
    const std::string dir = getAbsoluteExecutableDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.front(), '/');
    EXPECT_EQ(dir.back(), '/');
    // The check assumes the test binary sits below a folder named tests.
    EXPECT_NE(dir.find("/tests/"), std::string::npos) << dir;
}

TEST(ProcessInitialisation, LogPathSendsLinesToFiles) {
    vantor_test::TempDir dir;
    // base is a file-name prefix inside the temporary folder.
    const std::string base = dir.file("run.log.");
    EXPECT_EXIT(runAndJudge(
                    [&] {
                        ensureVantorInitialized("prog", base, false);
                        LOG(ERROR) << "to the file";
                        // The flush makes sure the log file exists on disk before the folder is
                        // scanned.
                        google::FlushLogFiles(google::GLOG_INFO);
                        bool found = false;
                        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
                            // rfind(prefix, 0) == 0 is a starts-with test on the file name.
                            found |= entry.path().filename().string().rfind("run.log.", 0) == 0;
                        }
                        // Exit code 3 means either no log file was created or lines still go to
                        // standard error; the judge below accepts any log, so only the exit code
                        // decides.
                        if (!found || FLAGS_logtostderr) std::exit(3);
                    },
                    [](const std::string&) { return true; }),
                ::testing::ExitedWithCode(0), "");
}

// glog names the log files of the severities without a set destination after the
// program; the name must survive the caller's string.
TEST(ProcessInitialisation, ProgramNameOutlivesTheCallersString) {
    vantor_test::TempDir dir;
    EXPECT_EXIT(runAndJudge(
                    [&] {
                        // Set before initialisation so that files for severities without a set
                        // destination land in the temporary folder.
                        FLAGS_log_dir = dir.path();
                        {
                            // Longer than the small-string buffer, so its characters live on the heap.
                            std::string program = "/no/such/folder/vantor-program-name-test";
                            ensureVantorInitialized(program, dir.file("run.log."), false);
                            // Overwriting the caller's string after the call would show up as
                            // "xxxx" in later file names if only its characters were referenced
                            // rather than copied.
                            std::fill(program.begin(), program.end(), 'x');
                        }
                        LOG(ERROR) << "to the files";
                        google::FlushLogFiles(google::GLOG_INFO);
                        bool named = false;
                        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
                            const std::string name = entry.path().filename().string();
                            named |= name.rfind("vantor-program-name-test.", 0) == 0;
                            // Exit code 4 reports a file named with the overwritten characters;
                            // exit code 3 below reports that no file carries the program's base
                            // name.
                            if (name.find("xxxx") != std::string::npos) std::exit(4);
                        }
                        if (!named) std::exit(3);
                    },
                    [](const std::string&) { return true; }),
                ::testing::ExitedWithCode(0), "");
}
