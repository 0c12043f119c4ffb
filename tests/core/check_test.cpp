/*
 * Tests the CHECK and LOG(FATAL) layer. A failed check or fatal log throws vantor::Failure, a
 * std::exception whose what() holds the logged text. The comparison forms add both operand values
 * to that text, and vantor::currentExceptionText turns the exception being handled into one line
 * of text. failsWithCheck runs a body and matches the failure text. Checks that pass must evaluate
 * their operands once, and CHECK_NOTNULL must hand back its pointer.
 */
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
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
    // With no streamed message the text still ends in a space after the values, so each expected
    // string keeps that trailing blank.
    EXPECT_TRUE(failsWithCheck([&] { CHECK_NE(a, a); }, "Check failed: a != a (1 vs. 1) "));
    EXPECT_TRUE(failsWithCheck([&] { CHECK_LT(b, a); }, "Check failed: b < a (2 vs. 1) "));
    EXPECT_TRUE(failsWithCheck([&] { CHECK_LE(b, a); }, "Check failed: b <= a (2 vs. 1) "));
    EXPECT_TRUE(failsWithCheck([&] { CHECK_GT(a, b); }, "Check failed: a > b (1 vs. 2) "));
    EXPECT_TRUE(failsWithCheck([&] { CHECK_GE(a, b); }, "Check failed: a >= b (1 vs. 2) "));
    // Non-numeric operands print through their stream operator, so the strings appear as x and y
    // without quotes.
    EXPECT_TRUE(failsWithCheck([&] { CHECK_EQ(s, std::string("y")); }, "(x vs. y)"));
}

// The exception carries the logged text, so that whoever catches it can say what failed.
TEST(CheckLayer, TheExceptionCarriesTheText) {
    const int a = 1;
    const struct {
        std::function<void()> body;
        std::string text;
    } cases[] = {
        {[] { CHECK(1 + 1 == 3) << "arithmetic"; }, "Check failed: 1 + 1 == 3 arithmetic"},
        {[&] { CHECK_EQ(a, 2) << "more"; }, "Check failed: a == 2 (1 vs. 2) more"},
        {[] { LOG(FATAL) << "stop here"; }, "stop here"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        try {
            c.body();
            // Reached only if the body returned instead of throwing.
            ADD_FAILURE() << "no exception: " << c.text;
        } catch (const vantor::Failure& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
            // note: the text survives the trip through an exception_ptr to another thread.
            std::exception_ptr carried = std::current_exception();
            // The lambda captures by reference; join() runs before the catch block ends, so
            // carried and c stay alive while the thread uses them.
            std::thread([&] {
                try {
                    std::rethrow_exception(carried);
                } catch (const std::exception&) {
                    // This call runs inside the catch on the new thread, so it reads the exception
                    // rethrown there rather than the original one.
                    EXPECT_EQ(vantor::currentExceptionText(), c.text);
                }
            }).join();
        }
        ::testing::internal::GetCapturedStderr();
    }
}

TEST(CheckLayer, CurrentExceptionText) {
    const auto textOf = [](const std::function<void()>& body) {
        try {
            body();
        } catch (...) {
            return vantor::currentExceptionText();
        }
        return std::string("nothing thrown");
    };
    EXPECT_EQ(textOf([] { throw std::runtime_error("plain"); }), "plain");
    // Trailing newline and carriage-return characters are stripped: "line breaks dropped\n\r\n"
    // becomes "line breaks dropped".
    EXPECT_EQ(textOf([] { throw std::runtime_error("line breaks dropped\n\r\n"); }), "line breaks dropped");
    // A thrown value that is not a std::exception gets the fixed text "unknown exception".
    EXPECT_EQ(textOf([] { throw 7; }), "unknown exception");
}

TEST(CheckLayer, PassingChecksDoNothingAndEvaluateOnce) {
    int calls = 0;
    const auto next = [&] { return ++calls; };
    // next() must run exactly once per check; a macro that evaluated an operand twice would leave
    // calls at 3 or 4.
    CHECK_EQ(next(), 1);
    CHECK(next() == 2);
    EXPECT_EQ(calls, 2);
    int value = 5;
    // CHECK_NOTNULL yields its argument, so it can sit inside an initialisation.
    int* pointer = CHECK_NOTNULL(&value);
    EXPECT_EQ(pointer, &value);
}

TEST(CheckLayer, NullPointerAndFatalLogThrow) {
    EXPECT_TRUE(failsWithCheck(
        [] {
            int* nothing = nullptr;
            // The message quotes the expression text, here the variable name.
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
            // The exception must be caught on the worker thread; if it escaped the lambda,
            // std::thread would call std::terminate and join would never return.
            CHECK(false);
        } catch (const std::exception&) {
            caught = true;
        }
    });
    worker.join();
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(caught);
}
