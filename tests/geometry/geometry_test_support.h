// Small helpers shared by the geometry tests.
#pragma once

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace geometry_test {

// Builds a 3x1 double column, the form these tests use for rotation and translation vectors.
inline cv::Mat col3(double x, double y, double z) { return (cv::Mat_<double>(3, 1) << x, y, z); }

// Compares each coordinate on its own against one absolute tolerance.
inline void expectPointNear(const cv::Point3f& actual, const cv::Point3f& expected, float tolerance) {
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

}  // namespace geometry_test
