// What ThreadSanitizer sees of cvParallelFor (built only in the thread-sanitizer run).
// OpenCV runs loop bodies on TBB threads, whose hand-over the sanitizer cannot see. Each
// case runs in a fresh child process that prints its reports to standard error; the
// sanitizer makes a process that reported anything exit with code 66.
#include <gtest/gtest.h>
#include <sanitizer/common_interface_defs.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "core/cv_parallel.h"

namespace vantor {
namespace {

constexpr int kReportExit = 66;  // ThreadSanitizer's exit code after a report
constexpr int kWrongResult = 3;
constexpr int kNeverConcurrent = 4;

// Waits until `count` bodies have started, so that the loop's bodies run at the same
// time on different threads. Relaxed atomics give the sanitizer no ordering between
// the bodies. False if that did not happen within 20 s.
bool meetOthers(std::atomic<int>& started, int count) {
    started.fetch_add(1, std::memory_order_relaxed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (started.load(std::memory_order_relaxed) < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Starts OpenCV's worker threads. A thread's creation orders it after everything its
// creator did before, so the first loop of a process would hide a missing start order.
void startWorkers() {
    std::atomic<int> started{0};
    cv::parallel_for_(cv::Range(0, 2), [&](const cv::Range&) { meetOthers(started, 2); }, 2);
}

enum class Loop { OpenCv, Announced };

// The caller fills an array, each of two concurrent bodies rewrites its own half, the
// caller reads the result: no race, but a hand-over the sanitizer must be told about.
[[noreturn]] void ownElementsChild(Loop loop) {
    __sanitizer_set_report_path("stderr");
    cv::setNumThreads(4);
    startWorkers();
    std::vector<int> data(64);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int>(i);
    std::atomic<int> started{0};
    std::atomic<bool> concurrent{true};
    const auto body = [&](const cv::Range& range) {
        if (!meetOthers(started, 2)) concurrent.store(false);
        for (int i = range.start; i < range.end; ++i) data[i] = 3 * data[i] + 1;
    };
    const cv::Range range(0, static_cast<int>(data.size()));
    if (loop == Loop::OpenCv) {
        cv::parallel_for_(range, body, 2);
    } else {
        cvParallelFor(range, body, 2);
    }
    if (!concurrent.load()) std::exit(kNeverConcurrent);
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] != 3 * static_cast<int>(i) + 1) std::exit(kWrongResult);
    }
    std::exit(0);
}

// Two concurrent bodies write one shared variable: a real race.
[[noreturn]] void sharedWriteChild() {
    __sanitizer_set_report_path("stderr");
    cv::setNumThreads(4);
    startWorkers();
    int shared = 0;
    std::atomic<int> started{0};
    std::atomic<bool> concurrent{true};
    cvParallelFor(
        cv::Range(0, 2),
        [&](const cv::Range& range) {
            if (!meetOthers(started, 2)) concurrent.store(false);
            shared += range.start + 1;
        },
        2);
    if (!concurrent.load()) std::exit(kNeverConcurrent);
    std::exit(shared > 0 ? 0 : kWrongResult);
}

TEST(CvParallelForTsanTest, LoopStartAndEndOrderTheCallerWithEveryBody) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Premise: OpenCV's own loop hands over unseen, so the plain loop is reported.
    EXPECT_EXIT(ownElementsChild(Loop::OpenCv), testing::ExitedWithCode(kReportExit),
                "WARNING: ThreadSanitizer: data race");
    EXPECT_EXIT(ownElementsChild(Loop::Announced), testing::ExitedWithCode(0), "");
}

TEST(CvParallelForTsanTest, RaceBetweenTwoBodiesIsStillReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(sharedWriteChild(), testing::ExitedWithCode(kReportExit),
                "WARNING: ThreadSanitizer: data race(.|\n)*cv_parallel_tsan_test.cpp");
}

}  // namespace
}  // namespace vantor
