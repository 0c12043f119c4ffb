/*
 * Checks that vantor::parallelFor visits every index of a range exactly once whether it runs at
 * top level or inside another parallelFor, with nesting allowed or not. It also checks that a
 * disallowed nested loop keeps all stripes on the outer body's thread while an allowed one runs
 * stripes at the same time, and that a throwing stripe reaches the caller while the OpenCV thread
 * count is restored. LambdaBody adapts a lambda to cv::ParallelLoopBody, and insideOuterLoop wraps
 * a callable in a one-stripe outer parallelFor to produce the nested case.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "meshtools/parallel_loop.h"

namespace {

// Stores a copy of the callable; operator() is const, which suits the lambdas here because they
// change state only through captured references.
template <typename F>
class LambdaBody : public cv::ParallelLoopBody {
public:
    explicit LambdaBody(F f) : f_(f) {}
    void operator()(const cv::Range& range) const override { f_(range); }

private:
    F f_;
};

// Deduces F so tests can write body([&]{...}) without naming the lambda type.
template <typename F>
LambdaBody<F> body(F f) {
    return LambdaBody<F>(f);
}

// Runs `inner` as the body of a one-stripe outer loop.
template <typename F>
void insideOuterLoop(F inner) {
    auto outer = body([&](const cv::Range&) { inner(); });
    // A range of length one split into one stripe runs `inner` exactly once, so every parallelFor
    // made inside it is a nested call.
    vantor::parallelFor(cv::Range(0, 1), outer, 1, false);
}

}  // namespace

TEST(ParallelLoop, CoversTheRangeOnceWhateverTheNesting) {
    // Four OpenCV threads for this scope, so top-level and allowed-nested runs have workers to
    // split stripes across.
    vantor::ScopedOpenCvThreads threads(4);
    for (bool nested : {false, true}) {
        for (bool allowNested : {false, true}) {
            std::vector<int> hits(1000, 0);
            // Stripes run side by side: each counts itself here, none shares a plain flag.
            std::atomic<int> stripesOutside{0};
            auto fill = body([&](const cv::Range& r) {
                // Each stripe, including one run serially on the caller's thread, must see itself
                // as inside a parallelFor, so this counter stays 0 in all four combinations.
                if (!vantor::insideParallelFor()) ++stripesOutside;
                // Each index should fall in exactly one stripe, so plain increments suffice; a gap
                // or a repeat leaves a 0 or a 2 that the check below catches.
                for (int i = r.start; i < r.end; ++i) ++hits[i];
            });
            // Seven stripes over 1000 indexes gives an uneven split.
            auto run = [&] { vantor::parallelFor(cv::Range(0, 1000), fill, 7, allowNested); };
            if (nested) {
                insideOuterLoop(run);
            } else {
                run();
            }
            // The two flags streamed after the check name the failing combination.
            EXPECT_EQ(hits, std::vector<int>(1000, 1)) << nested << allowNested;
            EXPECT_EQ(stripesOutside.load(), 0) << nested << allowNested;
        }
    }
    // Once every loop has returned, the calling thread must no longer report being inside a
    // parallelFor.
    EXPECT_FALSE(vantor::insideParallelFor());
}

TEST(ParallelLoop, NestedLoopRunsSeriallyUnlessAllowed) {
    vantor::ScopedOpenCvThreads threads(4);
    // Not allowed: every stripe runs on the thread of the outer body.
    insideOuterLoop([] {
        // Taken in the outer body so each stripe's thread can be compared with it.
        const std::thread::id self = std::this_thread::get_id();
        std::mutex mutex;
        std::set<std::thread::id> ids;
        auto record = body([&](const cv::Range&) {
            std::lock_guard<std::mutex> lock(mutex);
            ids.insert(std::this_thread::get_id());
        });
        // Sixteen stripes over 64 indexes with nesting disallowed; the set must end up holding
        // only the outer thread's id.
        vantor::parallelFor(cv::Range(0, 64), record, 16, false);
        EXPECT_EQ(ids, std::set<std::thread::id>{self});
    });

    // Allowed: two stripes are seen running at the same time (each waits for the
    // other; a serial run would give up after the deadline).
    insideOuterLoop([] {
        std::atomic<int> entered{0};
        std::atomic<bool> overlapped{false};
        auto meet = body([&](const cv::Range&) {
            // Each stripe counts itself in, then waits for a second one; run serially, the first
            // stripe waits alone until the 20-second deadline and leaves `overlapped` false.
            ++entered;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (entered.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            if (entered.load() >= 2) overlapped = true;
        });
        vantor::parallelFor(cv::Range(0, 4), meet, 4, true);
        EXPECT_TRUE(overlapped.load());
    });
}

TEST(ParallelLoop, ExceptionsReachTheCallerAndThreadCountIsRestored) {
    const int before = cv::getNumThreads();
    auto thrower = body([](const cv::Range& r) {
        // With 10 stripes over 10 indexes only the stripe [5, 6) contains index 5 and throws.
        if (r.start <= 5 && 5 < r.end) throw std::runtime_error("stripe failed");
    });
    for (bool allowNested : {false, true}) {
        EXPECT_THROW(insideOuterLoop([&] {
                         // This object is destroyed while the exception leaves the lambda, so the
                         // count check after EXPECT_THROW tests the restore during unwinding.
                         vantor::ScopedOpenCvThreads threads(3);
                         vantor::parallelFor(cv::Range(0, 10), thrower, 10, allowNested);
                     }),
                     std::exception)
            << allowNested;
        EXPECT_EQ(cv::getNumThreads(), before) << allowNested;
    }
    // A top-level, non-nested call must pass the stripe's exception on as well.
    EXPECT_THROW(vantor::parallelFor(cv::Range(0, 10), thrower, 10, false), std::exception);
}
