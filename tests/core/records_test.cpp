/*
 * Checks that MiscellaneousData keeps its four constructor arguments in order, starts with an
 * identity pose and copies its point unchanged.
 */
#include <gtest/gtest.h>

#include "core/records.h"

TEST(MiscellaneousData, StoresItsArgumentsAndAnIdentityPose) {
    const MiscellaneousData data(true, 1.5f, 2.5f, cv::Point3f(1, 2, 3));
    EXPECT_TRUE(data.flag);
    EXPECT_EQ(data.value1, 1.5f);
    EXPECT_EQ(data.value2, 2.5f);
    EXPECT_EQ(data.point, cv::Point3f(1, 2, 3));
    EXPECT_TRUE(data.pose.isIdentityPose(1e-15));
    const MiscellaneousData copy = data;
    EXPECT_EQ(copy.point, data.point);
}
