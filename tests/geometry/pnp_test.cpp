/*
 * Tests the behind-camera check and perspective-n-point pose solving on synthetic data. Scene
 * projects eight non-planar points through a known pose, so the solved pose can be compared with
 * it. findPose runs first on exact projections and then on noisy ones with a bound too tight to
 * meet, where an error is logged yet a pose close to the truth is still returned.
 * isPoseBehindCamera is tested on small point sets.
 */
#include <gtest/gtest.h>

#include "core/check.h"
#include "geometry_test_support.h"
#include "geometry/pnp.h"
#include "geometry/rigid_transform.h"
#include "test_support.h"

using vantor_test::failsWithCheck;

using geometry_test::col3;
using vantor_test::VerboseLog;

namespace {

PinholeCamera testCamera() {
    // Same intrinsics as the camera tests: focal length 500, centre (320, 240) and no distortion.
    return PinholeCamera((cv::Mat_<double>(3, 3) << 500, 0, 320, 0, 500, 240, 0, 0, 1), cv::Mat(), PoseRT(), {640, 480});
}

// A non-planar object in front of the camera and its exact projections.
struct Scene {
    std::vector<cv::Point3f> points = {{0, 0, 0},   {0.2f, 0, 0},    {0, 0.2f, 0},     {0, 0, 0.2f},
                                       {0.2f, 0.2f, 0.1f}, {-0.1f, 0.15f, 0.05f}, {0.1f, -0.2f, 0.15f}, {-0.2f, -0.1f, -0.1f}};
    PoseRT truth{col3(0.1, -0.2, 0.05), col3(0.05, -0.02, 1.5)};
    std::vector<cv::Point2f> projections;
    Scene() { testCamera().projectPoints(points, truth, projections); }
};

}  // namespace

TEST(IsPoseBehindCamera, JudgesByTheUpperMedianDepth) {
    // Depths 1, -2 and -3 have median -2, so the pose counts as behind. Depths sorted -4, -3, 1, 2
    // have upper median 1, which is positive, so that pose does not.
    EXPECT_TRUE(isPoseBehindCamera({{0, 0, 1}, {0, 0, -2}, {0, 0, -3}}, PoseRT()));
    EXPECT_FALSE(isPoseBehindCamera({{0, 0, 1}, {0, 0, 2}, {0, 0, -3}, {0, 0, -4}}, PoseRT()));
    // The pose is applied first: z = 1 shifted by -2 gives -1, which is behind.
    EXPECT_TRUE(isPoseBehindCamera({{0, 0, 1}}, PoseRT(col3(0, 0, 0), col3(0, 0, -2))));
    EXPECT_TRUE(failsWithCheck([] { isPoseBehindCamera({}, PoseRT()); }, "Check failed: !points.empty() "));
}

TEST(FindPose, ExactDataSucceedsInTheFirstAttempt) {
    const Scene scene;
    PoseRT pose;
    VerboseLog verbose;
    bool found = false;
    const std::string log = vantor_test::captureStderr(
        [&] { found = findPose(scene.points, scene.projections, testCamera(), pose, 1.0f); });
    EXPECT_TRUE(found);
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "Median reprojection error: "));
    EXPECT_EQ(log.find("invalid"), std::string::npos);
    EXPECT_LT(cv::norm(pose.getRvec(), scene.truth.getRvec()), 1e-4);
    EXPECT_LT(cv::norm(pose.getTvec(), scene.truth.getTvec()), 1e-4);
}

TEST(FindPose, TooStrictABoundFallsBackToEPnP) {
    Scene scene;
    // Noise so that the median error cannot be below the bound.
    for (size_t i = 0; i < scene.projections.size(); ++i) scene.projections[i].x += (i % 2 ? 1.5f : -1.5f);
    PoseRT pose;
    bool found = false;
    const std::string log = vantor_test::captureStderr(
        [&] { found = findPose(scene.points, scene.projections, testCamera(), pose, 1e-3f); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "pose found with solvePnP is invalid!"));
    EXPECT_TRUE(found);
    // Even after the rejected first solve, the translation stays within 0.05 of the truth.
    EXPECT_LT(cv::norm(pose.getTvec(), scene.truth.getTvec()), 0.05);

    // Different counts of points and projections fail a check that prints both sizes.
    EXPECT_TRUE(failsWithCheck([&] { findPose(scene.points, {}, testCamera(), pose, 1.0f); },
                               "Check failed: points.size() == projections.size() (8 vs. 0) "));
}
