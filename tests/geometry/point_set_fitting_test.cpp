/*
 * Tests fitting between point sets: rotation estimation between matched 3D clouds, 2D affine fits,
 * the geometric median, rigid pose estimation with mean errors before and after, vertex rotation,
 * and the pose that turns one direction onto another. Known transforms are applied to a small
 * five-point cloud, and each fitted result is compared with the transform used. Empty or
 * mismatched input must fail with the named assertion.
 */
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <cmath>

#include "cv_assert_support.h"
#include "geometry_test_support.h"
#include "geometry/point_set_fitting.h"
#include "geometry/rigid_transform.h"
#include "geometry/rotation_estimation.h"
#include "test_support.h"

using vantor_test::failsWithCheck;
using vantor_test::failsWithCvError;

using geometry_test::col3;
using geometry_test::expectPointNear;

namespace {

// Five points that are not coplanar, so the rotation between two copies is fully determined.
const std::vector<cv::Point3f> kCloud = {{1, 0, 0}, {0, 2, 0}, {0, 0, 3}, {1, 1, 1}, {-1, 0.5f, 2}};

}  // namespace

TEST(EstimateRotation, RecoversRotationsAndRefusesReflections) {
    EXPECT_LT(cv::norm(estimateRotation(kCloud, kCloud), cv::Mat::eye(3, 3, CV_64F)), 1e-6);

    cv::Mat R0;
    // A 30 degree turn about the normalised axis (1, 1, 0): the vector (1, 1, 0) times pi / 6 /
    // sqrt(2) has length pi / 6.
    cv::Rodrigues(col3(1, 1, 0) * (CV_PI / 6 / std::sqrt(2.0)), R0);
    std::vector<cv::Point3f> turned;
    project3dPointsInternal(kCloud, R0, col3(0, 0, 0), turned);
    EXPECT_LT(cv::norm(estimateRotation(kCloud, turned), R0), 1e-5);

    std::vector<cv::Point3f> mirrored = kCloud;
    for (cv::Point3f& p : mirrored) p.z = -p.z;
    // Mirroring z is a reflection, yet the estimate still has determinant +1, so a proper rotation
    // is returned.
    EXPECT_NEAR(cv::determinant(estimateRotation(kCloud, mirrored)), 1.0, 1e-9);

    EXPECT_TRUE(failsWithCvError([] { estimateRotation(kCloud, {{1, 0, 0}}); }, "points_1.size() == points_2.size()",
                                 "estimateRotation"));
    EXPECT_TRUE(failsWithCvError([] { estimateRotation({}, {}); }, "!points_1.empty()", "estimateRotation"));

    const cv::Mat A = (cv::Mat_<float>(2, 3) << 1, 2, 3, 4, 5, 6);
    const cv::Mat B = (cv::Mat_<float>(3, 1) << 1, 0, -1);
    // A 2x3 times 3x1 product: the rows (1, 2, 3) and (4, 5, 6) against (1, 0, -1) both give -2.
    EXPECT_EQ(cv::norm(myMultiplication(A, B), cv::Mat(cv::Matx21f(-2, -2))), 0);
}

TEST(EstimateAffineTransform, SimilarityAndFullAffineFits) {
    const std::vector<cv::Point2f> src = {{0, 0}, {1, 0}, {0, 1}};
    const std::vector<cv::Point2f> dst = {{1, 1}, {1, 3}, {-1, 1}};
    // With the flag false, the fit returns [[0, -2, 1], [2, 0, 1]], a 90 degree turn with scale 2
    // and shift (1, 1). It maps all three points exactly, for example (1, 0) to (1, 3).
    const cv::Mat M = estimateAffineTransform(src, dst, false);
    EXPECT_EQ(M.type(), CV_64FC1);
    EXPECT_LT(cv::norm(M, cv::Mat((cv::Mat_<double>(2, 3) << 0, -2, 1, 2, 0, 1))), 1e-9);

    // The same points as an N by 2 float matrix, and as a non-contiguous column view.
    const cv::Mat srcMat = cv::Mat(src).reshape(1).clone();
    const cv::Mat dstMat = cv::Mat(dst).reshape(1).clone();
    EXPECT_LT(cv::norm(estimateAffineTransform(srcMat, dstMat, false), M), 1e-12);
    cv::Mat wide = cv::Mat::zeros(3, 4, CV_32F);
    srcMat.copyTo(wide(cv::Rect(0, 0, 2, 3)));
    // A two-column view of a four-column matrix is not contiguous, yet it gives the same result.
    EXPECT_LT(cv::norm(estimateAffineTransform(wide(cv::Rect(0, 0, 2, 3)), dstMat, false), M), 1e-12);

    const std::vector<cv::Point2f> square = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    std::vector<cv::Point2f> mapped;
    // The map x' = 2x + y + 3, y' = x + 4 is not a similarity, and with the flag true the fit
    // recovers it exactly.
    for (const cv::Point2f& p : square) mapped.emplace_back(2 * p.x + p.y + 3, p.x + 4);
    EXPECT_LT(cv::norm(estimateAffineTransform(square, mapped, true),
                       cv::Mat((cv::Mat_<double>(2, 3) << 2, 1, 3, 1, 0, 4))),
              1e-9);

    const std::vector<cv::Point2d> doubles = {{0, 0}, {1, 0}};
    EXPECT_TRUE(failsWithCheck([&] { estimateAffineTransform(doubles, dst, false); },
                               "Check failed: srcPointsMat.depth() == 5 (6 vs. 5) "));
    // Four source points against three destinations fail the count check.
    EXPECT_TRUE(failsWithCheck([&] { estimateAffineTransform(square, dst, false); },
                               "Check failed: srcNumberOfPoints == dstNumberOfPoints (4 vs. 3) "));
    // A singular system gives a pseudo-solution, not an error.
    const std::vector<cv::Point2f> same = {{1, 1}, {1, 1}};
    EXPECT_EQ(estimateAffineTransform(same, same, true).size(), cv::Size(3, 2));
}

TEST(GeometricMedian, SmallSetsAndConvergence) {
    // No points give a NaN point, one point is returned as it is, and two points give their
    // midpoint.
    const cv::Point3f none = computeGeometricMedian({}, 10, 1e-6f);
    EXPECT_TRUE(std::isnan(none.x) && std::isnan(none.y) && std::isnan(none.z));
    EXPECT_EQ(computeGeometricMedian({{1, 2, 3}}, 10, 1e-6f), cv::Point3f(1, 2, 3));
    EXPECT_EQ(computeGeometricMedian({{0, 0, 0}, {2, 4, 6}}, 10, 1e-6f), cv::Point3f(1, 2, 3));
    // On a line, the median of 0, 1 and 5 is the middle point 1, not the mean 2.
    EXPECT_EQ(computeGeometricMedian({{0, 0, 0}, {1, 0, 0}, {5, 0, 0}}, 1000, 1e-6f), cv::Point3f(1, 0, 0));
    const std::vector<cv::Point3f> corners = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    // With zero iterations the result is (0, 0, 0), not the centre that 1000 iterations reach.
    EXPECT_EQ(computeGeometricMedian(corners, 0, 1e-6f), cv::Point3f(0, 0, 0));
    expectPointNear(computeGeometricMedian(corners, 1000, 1e-6f), {0.5f, 0.5f, 0}, 1e-6f);
    // An outlier barely moves the median.
    const cv::Point3f robust = computeGeometricMedian({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {100, 100, 0}}, 1000, 1e-6f);
    EXPECT_LT(robust.x, 1.0f);
}

TEST(EstimatePose, RecoversARigidMotion) {
    const PoseRT motion(col3(0, 0, CV_PI / 2), col3(1, 2, 3));
    std::vector<cv::Point3f> moved;
    project3dPoints(kCloud, motion, moved);
    PoseRT pose;
    double before = -1;
    double after = -1;
    // before is the mean distance between matched points before alignment and after is the same
    // measure once the pose is applied. The second call shows that both outputs may be null.
    estimatePose(kCloud, moved, pose, &before, &after);
    EXPECT_LT(cv::norm(pose.getRvec(), motion.getRvec()), 1e-5);
    EXPECT_LT(cv::norm(pose.getTvec(), motion.getTvec()), 1e-5);
    EXPECT_LT(after, 1e-5);
    double expectedBefore = 0;
    for (size_t i = 0; i < kCloud.size(); ++i) expectedBefore += cv::norm(kCloud[i] - moved[i]);
    EXPECT_NEAR(before, expectedBefore / kCloud.size(), 1e-9);
    estimatePose(kCloud, moved, pose, nullptr, nullptr);

    EXPECT_TRUE(failsWithCvError([&] { estimatePose({}, moved, pose, nullptr, nullptr); }, "!srcPoints.empty()",
                                 "estimatePose"));
    EXPECT_TRUE(failsWithCvError([&] { estimatePose(kCloud, {}, pose, nullptr, nullptr); }, "!dstPoints.empty()",
                                 "estimatePose"));
}

TEST(RotateVertices, TurnsByTheNegatedVector) {
    std::vector<cv::Point3f> vertices = {{1, 0, 0}};
    // Rotating by (0, 0, pi/2) sends (1, 0, 0) to (0, -1, 0), a -90 degree turn, and rotating by
    // -pi/2 brings it back.
    rotateVertices(vertices, col3(0, 0, CV_PI / 2));
    expectPointNear(vertices[0], {0, -1, 0}, 1e-6f);
    cv::Point3f vertex = vertices[0];
    rotateVertex(vertex, cv::Mat(cv::Matx31f(0, 0, static_cast<float>(-CV_PI / 2))));
    expectPointNear(vertex, {1, 0, 0}, 1e-6f);
}

TEST(PoseFromCorrespondingVectors, TurnsOneDirectionOntoAnother) {
    // Turning x onto y gives a 90 degree rotation about z. The target's length 2 plays no part and
    // the translation is zero.
    const PoseRT quarter = getPoseFromCorrespondingVectors({1, 0, 0}, {0, 2, 0});
    EXPECT_LT(cv::norm(quarter.getRvec(), col3(0, 0, CV_PI / 2)), 1e-6);
    EXPECT_EQ(cv::norm(quarter.getTvec()), 0);
    EXPECT_TRUE(getPoseFromCorrespondingVectors({1, 2, 3}, {1, 2, 3}).isIdentityPose(1e-15));
    // Parallel vectors, whether equal or scaled, give the identity pose.
    EXPECT_TRUE(getPoseFromCorrespondingVectors({1, 2, 3}, {2, 4, 6}).isIdentityPose(1e-15));

    // Opposite vectors still give a half turn that sends (0, 0, 1) to (0, 0, -1).
    const PoseRT opposite = getPoseFromCorrespondingVectors({0, 0, 1}, {0, 0, -3});
    cv::Point3f turned;
    project3dPoints(cv::Point3f(0, 0, 1), opposite, turned);
    expectPointNear(turned, {0, 0, -1}, 1e-6f);
    // A zero source vector gives a NaN rotation vector.
    const PoseRT zero = getPoseFromCorrespondingVectors({0, 0, 0}, {1, 0, 0});
    EXPECT_TRUE(std::isnan(zero.getRvec().at<double>(0)));
}
