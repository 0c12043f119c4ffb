// OpenCV-style assertions whose condition text is macro-expanded before it is
// stringised, so a condition on CV_64FC1 reads
// "m.type() == (((6) & ((1 << 3) - 1)) + (((1)-1) << 3))" in the exception, the form
// files and tests compare against. A failure throws cv::Exception with code
// cv::Error::StsAssert (-215), the expanded condition as `err` and the enclosing
// function's unqualified name as `func`.
#pragma once

#include <opencv2/core.hpp>

#define VANTOR_ASSERT_STRINGISE_(x) #x
#define VANTOR_ASSERT_EXPANDED_TEXT_(x) VANTOR_ASSERT_STRINGISE_(x)

#define VANTOR_ASSERT(condition)                                                                        \
    do {                                                                                                \
        if (!!(condition)) {                                                                            \
        } else {                                                                                        \
            ::cv::error(::cv::Error::StsAssert, VANTOR_ASSERT_EXPANDED_TEXT_(condition), __func__, __FILE__, \
                        __LINE__);                                                                      \
        }                                                                                               \
    } while (false)
