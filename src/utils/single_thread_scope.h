// Runs OpenCV's own parallel loops on one thread while an object of this type lives.
#pragma once

#include <opencv2/core/utility.hpp>

namespace vantor {

// Remembers OpenCV's thread count, sets it to 1 and puts the remembered count back when
// destroyed, also when an exception leaves the scope.
class SingleThreadScope {
public:
    SingleThreadScope() : saved_(cv::getNumThreads()) { cv::setNumThreads(1); }
    ~SingleThreadScope() { cv::setNumThreads(saved_); }
    SingleThreadScope(const SingleThreadScope&) = delete;
    SingleThreadScope& operator=(const SingleThreadScope&) = delete;

private:
    int saved_;
};

}  // namespace vantor
