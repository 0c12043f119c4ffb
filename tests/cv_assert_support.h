// Matching OpenCV assertion failures in tests: compares code, condition text and
// function name, never what(), whose layout differs between OpenCV versions.
#pragma once

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <functional>
#include <string>

namespace vantor_test {

// The condition text OpenCV's own assertion macro prints for CV_64FC1 and CV_32FC1.
inline const std::string kCv64FC1Text = "(((6) & ((1 << 3) - 1)) + (((1)-1) << 3))";
inline const std::string kCv32FC1Text = "(((5) & ((1 << 3) - 1)) + (((1)-1) << 3))";

// Whether `body` threw cv::Exception with `code`, the condition text `err` and the
// function name `func`.
inline ::testing::AssertionResult failsWithCvError(const std::function<void()>& body, const std::string& err,
                                                   const std::string& func, int code = cv::Error::StsAssert) {
    try {
        body();
    } catch (const cv::Exception& e) {
        if (e.code != code || e.err != err || e.func != func) {
            return ::testing::AssertionFailure() << "got code " << e.code << ", err \"" << e.err << "\", func \""
                                                 << e.func << "\"";
        }
        return ::testing::AssertionSuccess();
    } catch (const std::exception&) {
        return ::testing::AssertionFailure() << "a std::exception other than cv::Exception was thrown";
    }
    return ::testing::AssertionFailure() << "nothing was thrown";
}

}  // namespace vantor_test
