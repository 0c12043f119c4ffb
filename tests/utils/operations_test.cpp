/*
 * Tests small numeric helpers: argmax over three floats with its tie and NaN rules, safeAcos
 * clamping, component-wise division and min/max on cv::Vec3f, and getMachineName together with the
 * INFO line it logs.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cmath>
#include <limits>

#include "core/check.h"
#include "test_support.h"
#include "utils/operations.h"
#include "utils/os_utils.h"

namespace {
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
}  // namespace

TEST(Operations, ArgmaxPrefersTheLowestIndexOnTies) {
    struct Case {
        float a, b, c;
        int expected;
    };
    // Ties go to the lowest index, and infinity counts as the largest value.
    const Case cases[] = {{1, 1, 1, 0}, {0, 2, 2, 1}, {1, 0, 1, 0}, {0, 0, 3, 2}, {-1, -2, -3, 0}, {kInf, 1, 2, 0}};
    for (const Case& c : cases) EXPECT_EQ(argmax(c.a, c.b, c.c), c.expected) << c.a << " " << c.b << " " << c.c;
    // A NaN in any position fails a CHECK instead of picking an index.
    EXPECT_TRUE(vantor_test::failsWithCheck([] { argmax(kNaN, 1, 2); }, "Check failed: false"));
    EXPECT_TRUE(vantor_test::failsWithCheck([] { argmax(1, 2, kNaN); }, "Check failed: false"));
}

TEST(Operations, SafeAcosClampsBeyondThresholds) {
    // Inputs just above 1, and 0.9999995 below it, give exactly 0, while -1.5 gives pi as a float;
    // a NaN passes through.
    EXPECT_EQ(safeAcos(1.0000001f), 0.0f);
    EXPECT_EQ(safeAcos(0.9999995f), 0.0f);
    EXPECT_EQ(safeAcos(-1.5f), 3.14159274f);
    EXPECT_EQ(safeAcos(0.0f), std::acos(0.0f));
    EXPECT_NEAR(safeAcos(0.0f), 1.5707964f, 1e-7f);
    EXPECT_NEAR(safeAcos(0.5f), 1.0471976f, 1e-6f);
    EXPECT_TRUE(std::isnan(safeAcos(kNaN)));
}

TEST(Operations, VectorOperationsAreComponentWise) {
    const cv::Vec3f q = cv::Vec3f(1, 2, 3) / cv::Vec3f(2, 0, -3);
    EXPECT_EQ(q[0], 0.5f);
    // Division by zero yields infinity rather than failing.
    EXPECT_EQ(q[1], kInf);
    EXPECT_EQ(q[2], -1.0f);

    const cv::Vec3f hi = max(cv::Vec3f(1, kNaN, 3), cv::Vec3f(2, 5, kNaN));
    EXPECT_EQ(hi[0], 2.0f);
    // A NaN on the left is kept, while a NaN on the right yields the left value.
    EXPECT_TRUE(std::isnan(hi[1]));
    EXPECT_EQ(hi[2], 3.0f);
    const cv::Vec3f lo = min(cv::Vec3f(1, kNaN, 3), cv::Vec3f(0, 5, kNaN));
    EXPECT_EQ(lo[0], 0.0f);
    EXPECT_TRUE(std::isnan(lo[1]));
    EXPECT_EQ(lo[2], 3.0f);
    EXPECT_EQ(min(cv::Vec3f(4, -1, 2), cv::Vec3f(3, 0, 2)), cv::Vec3f(3, -1, 2));
}

TEST(OsUtils, MachineNameIsTheNodeNameWithAPrefix) {
    struct utsname info;
    ASSERT_EQ(uname(&info), 0);
    std::string name;
    const int savedLevel = FLAGS_minloglevel;
    // The level is lowered only around the call, so the INFO line reaches the captured stderr.
    FLAGS_minloglevel = google::GLOG_INFO;
    const std::string log = vantor_test::captureStderr([&] { name = vantor::getMachineName(); });
    FLAGS_minloglevel = savedLevel;
    EXPECT_EQ(name, std::string("linux_") + info.nodename);
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "getMachineName - your machine name is " + name));
}
