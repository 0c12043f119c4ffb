// Element-wise operations on three-float vectors and two scalar helpers.
#pragma once

#include <opencv2/core.hpp>

// Component-wise quotient (IEEE division: a zero divisor gives an infinity or NaN).
cv::Vec<float, 3> operator/(const cv::Vec<float, 3>& a, const cv::Vec<float, 3>& b);
// Per component, b's value when it is strictly greater (max) or smaller (min) than
// a's, else a's; so a NaN on either side keeps a's component.
cv::Vec<float, 3> max(const cv::Vec<float, 3>& a, const cv::Vec<float, 3>& b);
cv::Vec<float, 3> min(const cv::Vec<float, 3>& a, const cv::Vec<float, 3>& b);

// Index (0, 1 or 2) of the largest of a, b, c; ties go to the lowest index. A NaN
// argument that leaves no candidate fails CHECK(false).
int argmax(float a, float b, float c);

// Arc cosine in radians, clamped: above 0.999999 gives 0, below -0.999999 gives pi
// (3.14159274 in single precision); NaN gives NaN.
float safeAcos(float x);
