// OpenCV's parallel loop with a nesting switch, and a scoped change of OpenCV's
// thread count.
//
// OpenCV runs a parallel loop that is started inside another parallel loop serially
// on the calling thread. `parallelFor` keeps that behaviour unless `allowNested` is
// set; then a nested loop runs on threads of its own (as many as OpenCV's thread
// count). Bodies must not depend on how their range is split: every body of the mesh
// tools writes only the elements of its own range.
//
// Nesting is known for loops started through `parallelFor`; a body of a plain
// `cvParallelFor` (core/cv_parallel.h) that calls `parallelFor` is seen as the outermost
// loop, and OpenCV itself then decides (it runs serially).
#pragma once

#include <opencv2/core/utility.hpp>

namespace vantor {

// Runs `body` over `range` split into about `nstripes` stripes (-1: OpenCV's default).
// An exception thrown by the body reaches the caller after every started stripe has
// finished; no thread outlives the call.
void parallelFor(const cv::Range& range, const cv::ParallelLoopBody& body, double nstripes = -1.,
                 bool allowNested = false);

// True while the calling thread runs a body started by `parallelFor`.
bool insideParallelFor();

// Sets OpenCV's thread count for the object's lifetime and restores the previous
// count when it ends, on every way out (an exception included).
class ScopedOpenCvThreads {
public:
    explicit ScopedOpenCvThreads(int threads);
    ~ScopedOpenCvThreads();
    ScopedOpenCvThreads(const ScopedOpenCvThreads&) = delete;
    ScopedOpenCvThreads& operator=(const ScopedOpenCvThreads&) = delete;

private:
    int previous_;
};

}  // namespace vantor
