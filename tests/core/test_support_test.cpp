// The tests' guard for outside tools: a missing tool skips the test, so CTest lists it
// as skipped, except under CI=true, where it fails.
#include <gtest/gtest.h>

#include <cstdlib>

#include "test_support.h"

namespace {

enum Outcome { kContinued = 0, kSkipped = 1, kFailed = 2 };

// Runs the guard in the current test with CI set to `ci` (unset when null) and says
// what it did to the test.
Outcome guard(const char* ci, const char* program) {
    if (ci != nullptr) {
        setenv("CI", ci, 1);
    } else {
        unsetenv("CI");
    }
    [&] { VANTOR_SKIP_WITHOUT_PROGRAM(program, "the guard test"); }();
    if (::testing::Test::HasFatalFailure()) return kFailed;
    if (::testing::Test::IsSkipped()) return kSkipped;
    return kContinued;
}

}  // namespace

TEST(OutsideTools, MissingToolSkipsOrFailsUnderContinuousIntegration) {
    const struct {
        const char* ci;
        const char* program;
        Outcome expected;
    } cases[] = {
        {nullptr, "vantor-no-such-program", kSkipped},
        {"false", "vantor-no-such-program", kSkipped},
        {"1", "vantor-no-such-program", kSkipped},
        {"true", "vantor-no-such-program", kFailed},
        {"true", "sh", kContinued},
        {nullptr, "sh", kContinued},
    };
    for (const auto& c : cases) {
        // Each case in a child process: the skip or failure it records must not reach this test.
        EXPECT_EXIT(std::exit(guard(c.ci, c.program)), ::testing::ExitedWithCode(c.expected), "")
            << "CI=" << (c.ci ? c.ci : "(unset)") << " program=" << c.program;
    }
}
