#include "core/cv_parallel.h"

#include <memory>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#define VANTOR_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VANTOR_THREAD_SANITIZER 1
#endif
#endif

#ifdef VANTOR_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace vantor {

#ifdef VANTOR_THREAD_SANITIZER
namespace {

// Two addresses the sanitizer keys its synchronisation on, fresh for every loop (heap
// memory, so no earlier loop's clocks stay attached to them).
struct LoopSync {
    char start = 0;
    char end = 0;
};

// Each body acquires what the caller released before the loop and releases what it did
// for the caller's acquire after the loop. No body acquires `end`, so bodies are not
// ordered with one another. The body's own reads of this object (written by the caller)
// come before its acquire, so they are not instrumented; the caller's body runs after it.
class AnnouncedBody : public cv::ParallelLoopBody {
public:
    AnnouncedBody(const cv::ParallelLoopBody& body, LoopSync* sync) : body_(body), sync_(sync) {}
    __attribute__((no_sanitize("thread"))) void operator()(const cv::Range& range) const override {
        const cv::ParallelLoopBody& body = body_;
        LoopSync* sync = sync_;
        __tsan_acquire(&sync->start);
        try {
            body(range);
        } catch (...) {
            __tsan_release(&sync->end);
            throw;
        }
        __tsan_release(&sync->end);
    }

private:
    const cv::ParallelLoopBody& body_;
    LoopSync* sync_;
};

}  // namespace

void cvParallelFor(const cv::Range& range, const cv::ParallelLoopBody& body, double nstripes) {
    auto sync = std::make_unique<LoopSync>();
    const AnnouncedBody announced(body, sync.get());
    struct AcquireOnExit {
        LoopSync& sync;
        ~AcquireOnExit() { __tsan_acquire(&sync.end); }
    } acquire{*sync};
    __tsan_release(&sync->start);
    cv::parallel_for_(range, announced, nstripes);
}

void cvParallelFor(const cv::Range& range, std::function<void(const cv::Range&)> functor, double nstripes) {
    cvParallelFor(range, cv::ParallelLoopBodyLambdaWrapper(std::move(functor)), nstripes);
}

#else

void cvParallelFor(const cv::Range& range, const cv::ParallelLoopBody& body, double nstripes) {
    cv::parallel_for_(range, body, nstripes);
}

void cvParallelFor(const cv::Range& range, std::function<void(const cv::Range&)> functor, double nstripes) {
    cv::parallel_for_(range, std::move(functor), nstripes);
}

#endif

}  // namespace vantor
