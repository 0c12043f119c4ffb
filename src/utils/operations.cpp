/*
 * Small numeric helpers on three-float vectors and scalars, each computed directly with no shared
 * state.
 */
#include "utils/operations.h"

#include <cmath>

#include "core/check.h"

cv::Vec<float, 3> operator/(const cv::Vec<float, 3>& a, const cv::Vec<float, 3>& b) {
    return cv::Vec<float, 3>(a[0] / b[0], a[1] / b[1], a[2] / b[2]);
}

cv::Vec<float, 3> max(const cv::Vec<float, 3>& a, const cv::Vec<float, 3>& b) {
    cv::Vec<float, 3> result = a;
    for (int i = 0; i < 3; ++i) {
        if (b[i] > a[i]) result[i] = b[i];
    }
    return result;
}

cv::Vec<float, 3> min(const cv::Vec<float, 3>& a, const cv::Vec<float, 3>& b) {
    cv::Vec<float, 3> result = a;
    for (int i = 0; i < 3; ++i) {
        if (b[i] < a[i]) result[i] = b[i];
    }
    return result;
}

int argmax(float a, float b, float c) {
    if (a >= b && a >= c) return 0;
    if (b >= a && b >= c) return 1;
    if (c >= a && c >= b) return 2;
    CHECK(false);
    return 0;
}

float safeAcos(float x) {
    // std::acos returns NaN for inputs past ±1, such as 1.0000001 from rounding; the clamp returns
    // 0 or pi instead.
    if (x > 0.999999f) return 0.0f;
    if (x < -0.999999f) return static_cast<float>(M_PI);
    return std::acos(x);
}
