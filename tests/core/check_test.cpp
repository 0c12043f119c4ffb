#include <gtest/gtest.h>

#include <exception>
#include <thread>

#include "core/check.h"
#include "test_support.h"

using vantor_test::failsWithCheck;

TEST(CheckLayer, FalseCheckThrowsWithGlogText) {
    EXPECT_TRUE(failsWithCheck([] { CHECK(1 + 1 == 3) << "arithmetic"; }, "Check failed: 1 + 1 == 3 arithmetic"));
}

TEST(CheckLayer, ComparisonFormsPrintBothValues) {
    const int a = 1;
    const int b = 2;
    const std::string s = "x";
    EXPECT_TRUE(failsWithCheck([&] { CHECK_EQ(a, b) << "more"; }, "Check failed: a == b (1 vs. 2) more"));
    EXPECT_TRUE(failsWithCheck([&] { CHECK_NE(a, a); }, "Check failed: a != a (1 vs. 1) "));
    EXPECT_TRUE(failsWithCheck([&] { CHECK_LT(b, a); }, "Check failed: b < a (2 vs. 1) "));
    EXPECT_TRUE(failsWithCheck([&] { CHECK_LE(b, a); }, "Check failed: b <= a (2 vs. 1) "));
    EXPECT_TRUE(failsWithCheck([&] { CHECK_GT(a, b); }, "Check failed: a > b (1 vs. 2) "));
    EXPECT_TRUE(failsWithCheck([&] { CHECK_GE(a, b); }, "Check failed: a >= b (1 vs. 2) "));
    EXPECT_TRUE(failsWithCheck([&] { CHECK_EQ(s, std::string("y")); }, "(x vs. y)"));
}

TEST(CheckLayer, PassingChecksDoNothingAndEvaluateOnce) {
    int calls = 0;
    const auto next = [&] { return ++calls; };
    CHECK_EQ(next(), 1);
    CHECK(next() == 2);
    EXPECT_EQ(calls, 2);
    int value = 5;
    int* pointer = CHECK_NOTNULL(&value);
    EXPECT_EQ(pointer, &value);
}

TEST(CheckLayer, NullPointerAndFatalLogThrow) {
    EXPECT_TRUE(failsWithCheck(
        [] {
            int* nothing = nullptr;
            CHECK_NOTNULL(nothing);
        },
        "'nothing' Must be non NULL"));
    EXPECT_TRUE(failsWithCheck([] { LOG(FATAL) << "stop here"; }, "stop here"));
}

TEST(CheckLayer, FailureOnAnotherThreadIsCaughtThere) {
    bool caught = false;
    ::testing::internal::CaptureStderr();
    std::thread worker([&] {
        try {
            CHECK(false);
        } catch (const std::exception&) {
            caught = true;
        }
    });
    worker.join();
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(caught);
}
