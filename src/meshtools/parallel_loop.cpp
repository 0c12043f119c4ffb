#include "meshtools/parallel_loop.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/cv_parallel.h"

namespace vantor {
namespace {

thread_local int parallelDepth = 0;

// Marks the calling thread as running a loop body while it lives.
class DepthScope {
public:
    DepthScope() { ++parallelDepth; }
    ~DepthScope() { --parallelDepth; }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;
};

// Forwards to the caller's body with the thread marked as inside a loop.
class MarkedBody : public cv::ParallelLoopBody {
public:
    explicit MarkedBody(const cv::ParallelLoopBody& body) : body_(body) {}
    void operator()(const cv::Range& range) const override {
        DepthScope scope;
        body_(range);
    }

private:
    const cv::ParallelLoopBody& body_;
};

// Joins every thread it holds when it goes out of scope.
class ThreadGroup {
public:
    ~ThreadGroup() {
        for (std::thread& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    void add(std::thread&& t) { threads_.push_back(std::move(t)); }

private:
    std::vector<std::thread> threads_;
};

// A nested loop run on threads of its own: stripes are handed out one by one from a
// shared counter; the calling thread works too.
void runOnOwnThreads(const cv::Range& range, const cv::ParallelLoopBody& body, double nstripes) {
    const int length = range.end - range.start;
    const int threads = std::max(1, cv::getNumThreads());
    int stripes = nstripes > 0 ? static_cast<int>(std::min<double>(nstripes, length)) : threads;
    stripes = std::max(1, std::min(stripes, length));
    const int workers = std::min(threads, stripes);

    std::atomic<int> next{0};
    std::mutex errorMutex;
    std::exception_ptr error;
    auto work = [&]() {
        DepthScope scope;
        for (;;) {
            const int s = next.fetch_add(1);
            if (s >= stripes) break;
            const int begin = range.start + static_cast<int>(static_cast<long long>(length) * s / stripes);
            const int end = range.start + static_cast<int>(static_cast<long long>(length) * (s + 1) / stripes);
            try {
                body(cv::Range(begin, end));
            } catch (...) {
                std::lock_guard<std::mutex> lock(errorMutex);
                if (!error) error = std::current_exception();
                next.store(stripes);  // the remaining stripes are not started
            }
        }
    };
    {
        ThreadGroup group;
        for (int i = 1; i < workers; ++i) group.add(std::thread(work));
        work();
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace

bool insideParallelFor() { return parallelDepth > 0; }

void parallelFor(const cv::Range& range, const cv::ParallelLoopBody& body, double nstripes, bool allowNested) {
    if (range.empty()) return;
    if (parallelDepth == 0) {
        MarkedBody marked(body);
        cvParallelFor(range, marked, nstripes);
    } else if (allowNested) {
        runOnOwnThreads(range, body, nstripes);
    } else {
        body(range);
    }
}

ScopedOpenCvThreads::ScopedOpenCvThreads(int threads) : previous_(cv::getNumThreads()) {
    cv::setNumThreads(threads);
}

ScopedOpenCvThreads::~ScopedOpenCvThreads() { cv::setNumThreads(previous_); }

}  // namespace vantor
