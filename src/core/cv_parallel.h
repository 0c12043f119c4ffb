// The project's one way into OpenCV's parallel loop.
//
// `cvParallelFor` behaves exactly as cv::parallel_for_. In a ThreadSanitizer build it
// also tells the sanitizer that everything the calling thread did before the loop
// happens before every body, and that every body happens before what the caller does
// after the loop. OpenCV may run the bodies on threads of an uninstrumented runtime
// (TBB), whose own hand-over the sanitizer cannot see; without this every access a body
// shares with its caller would be reported. Bodies stay unordered with one another, so
// a real race between two bodies of one loop is still reported.
#pragma once

#include <functional>

#include <opencv2/core/utility.hpp>

namespace vantor {

void cvParallelFor(const cv::Range& range, const cv::ParallelLoopBody& body, double nstripes = -1.);
void cvParallelFor(const cv::Range& range, std::function<void(const cv::Range&)> functor,
                   double nstripes = -1.);

}  // namespace vantor
