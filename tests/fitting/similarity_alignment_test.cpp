/*
 * Tests the similarity alignment helpers. getStdDev is the RMS distance from the centroid.
 * computePoseAndScale recovers a known scale, rotation and translation while dropping pairs that
 * have a NaN on either side. applyTransform is checked both writing into a resized output and
 * working in place. The degenerate cases pin down which exception or check each bad input raises,
 * and that a failed fit leaves the pose's translation as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fitting/similarity_alignment.h"
#include "test_support.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The points span all three axes, so the fitted rotation is fully determined.
const std::vector<cv::Point3f> kPoints = {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {0, 0, 3}, {1, 1, 1}, {-1, 0.5f, 2}};

PoseRT makePose(double rx, double ry, double rz, double tx, double ty, double tz) {
    return PoseRT((cv::Mat_<double>(3, 1) << rx, ry, rz), (cv::Mat_<double>(3, 1) << tx, ty, tz));
}

}  // namespace

TEST(SimilarityAlignment, StdDevIsTheRmsDistanceFromTheCentroid) {
    // Centroid (1, 0, 0); squared distances 1, 1, 4 and 4: mean 2.5.
    EXPECT_NEAR(getStdDev({{0, 0, 0}, {2, 0, 0}, {1, 2, 0}, {1, -2, 0}}), std::sqrt(2.5), 1e-6);
    EXPECT_EQ(getStdDev({{3, 4, 5}}), 0.0);
}

TEST(SimilarityAlignment, RecoversScaleRotationAndTranslation) {
    const PoseRT truth = makePose(0.3, -0.5, 0.8, 1.5, -2, 0.25);
    std::vector<cv::Point3f> target;
    applyTransform(kPoints, target, 2.0f, truth);
    ASSERT_EQ(target.size(), kPoints.size());

    // Pairs with a NaN on either side take no part.
    std::vector<cv::Point3f> current = kPoints, withNaN = target;
    // The partners of the NaN points are far-off values that would wreck the fit if those pairs
    // were used.
    current.push_back({kNaN, 0, 0});
    withNaN.push_back({100, 100, 100});
    current.push_back({50, 50, 50});
    withNaN.push_back({0, kNaN, 0});

    double scale = 0;
    PoseRT pose;
    computePoseAndScale(current, withNaN, scale, pose);
    EXPECT_NEAR(scale, 2.0, 1e-5);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(pose.getRvec().at<double>(i), truth.getRvec().at<double>(i), 1e-5);
        EXPECT_NEAR(pose.getTvec().at<double>(i), truth.getTvec().at<double>(i), 1e-5);
    }
    std::vector<cv::Point3f> moved = kPoints;
    // Reapplying the fitted transform must reproduce the targets to within 1e-4.
    applyTransform(moved, static_cast<float>(scale), pose);
    for (size_t i = 0; i < kPoints.size(); ++i) EXPECT_NEAR(cv::norm(moved[i] - target[i]), 0.0, 1e-4) << i;
}

TEST(SimilarityAlignment, ApplyTransformIdentityAndNaN) {
    std::vector<cv::Point3f> points = {{1, 2, 3}, {kNaN, 0, 0}};
    // The seven stale points show that the output is resized to the input's two, not appended to.
    std::vector<cv::Point3f> out(7, cv::Point3f(9, 9, 9));
    applyTransform(points, out, 1.0f, PoseRT());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], points[0]);
    EXPECT_TRUE(std::isnan(out[1].x));
    // (1, 2, 3) times 3 is (3, 6, 9), plus (1, 0, 0) gives (4, 6, 9): scaling comes before
    // translation.
    applyTransform(points, 3.0f, makePose(0, 0, 0, 1, 0, 0));
    EXPECT_EQ(points[0], cv::Point3f(4, 6, 9));
}

TEST(SimilarityAlignment, DegenerateInputs) {
    double scale = 0;
    PoseRT pose = makePose(0.1, 0.2, 0.3, 1, 2, 3);
    // One usable pair: both spreads are 0, so the scale is 0 / 0, and the pose fit
    // refuses the NaN points it is given.
    EXPECT_THROW(computePoseAndScale({{1, 1, 1}, {kNaN, 0, 0}}, {{2, 2, 2}, {0, 0, 0}}, scale, pose), cv::Exception);
    // The scale is written before the pose fit throws.
    EXPECT_TRUE(std::isnan(scale));
    // No usable pair: the pose fit's assertion throws and the pose is left alone.
    const PoseRT before = makePose(0.1, 0.2, 0.3, 1, 2, 3);
    pose = before;
    try {
        computePoseAndScale({{kNaN, 0, 0}}, {{0, 0, 0}}, scale, pose);
        ADD_FAILURE() << "no exception";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, cv::Error::StsAssert);
        EXPECT_EQ(e.err, "!srcPoints.empty()");
    }
    EXPECT_EQ(cv::norm(pose.getTvec() - before.getTvec()), 0.0);
    // Mismatched sizes fail a check that reports both sizes.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { computePoseAndScale({{0, 0, 0}}, {}, scale, pose); },
                                            "currentPoints.size() == targetPoints.size() (1 vs. 0)"));
}
