/*
 * Tests the free rigid-transform helpers: moving a plane by a rotation and translation, the
 * project3dPoints overloads (by PoseRT, by rvec and tvec, one point or many, with a scale), and
 * the 4x4 homogeneous matrix helpers. The type and shape checks are tested through the OpenCV
 * errors they raise, matched by expression text and function name.
 */
#include <gtest/gtest.h>

#include "cv_assert_support.h"
#include "geometry_test_support.h"
#include "geometry/rigid_transform.h"

using vantor_test::failsWithCvError;
using vantor_test::kCv64FC1Text;

using geometry_test::col3;
using geometry_test::expectPointNear;

TEST(RigidTransform, TransformPlaneKeepsMovedPointsOnThePlane) {
    const cv::Mat I = cv::Mat::eye(3, 3, CV_64F);
    struct Case {
        cv::Vec4f plane;
        cv::Vec4f expected;
    };
    // With an identity rotation and a shift of 5 along z, the plane z = 0 moves to z = 5, which is
    // (0, 0, 1, -5).
    const Case cases[] = {{{0, 0, 1, 0}, {0, 0, 1, -5}}, {{0, 0, 2, 0}, {0, 0, 1, -10}}};
    for (const Case& c : cases) {
        EXPECT_EQ(transformPlane(c.plane, I, col3(0, 0, 5)), c.expected);
    }
    // A general pose: points of a unit-normal plane stay on the moved plane.
    const PoseRT pose(col3(0.3, -0.5, 0.2), col3(1, -2, 0.5));
    const cv::Vec4f plane(0.6f, 0, 0.8f, -1);
    const cv::Vec4f moved = transformPlane(plane, pose);
    // Both points lie on 0.6x + 0.8z = 1: 0.8 * 1.25 = 1 and 0.6 * 1.6667 ≈ 1. Once moved, they
    // must satisfy the moved plane to within 1e-4.
    for (const cv::Point3f p : {cv::Point3f(0, 3, 1.25f), cv::Point3f(1.6667f, -1, 0)}) {
        cv::Point3f q;
        project3dPoints(p, pose, q);
        EXPECT_NEAR(moved[0] * q.x + moved[1] * q.y + moved[2] * q.z + moved[3], 0, 1e-4);
    }
    // The rotation must be a 3x3 CV_64FC1 matrix, so float is refused.
    EXPECT_TRUE(failsWithCvError([&] { transformPlane(plane, cv::Mat::eye(3, 3, CV_32F), col3(0, 0, 0)); },
                                 "R.rows == 3 && R.cols == 3 && R.type() == " + kCv64FC1Text, "transformPlane"));
    // The translation must be a 3x1 double column, so a row is refused.
    EXPECT_TRUE(failsWithCvError([&] { transformPlane(plane, I, cv::Mat::zeros(1, 3, CV_64F)); },
                                 "T.rows == 3 && T.cols == 1 && T.type() == " + kCv64FC1Text, "transformPlane"));
}

TEST(RigidTransform, ProjectPointsInAllForms) {
    const std::vector<cv::Point3f> points = {{1, 2, 3}, {-1, 0, 0.5f}};
    // The output starts with three entries and must be resized to match the two inputs.
    std::vector<cv::Point3f> out = {{9, 9, 9}, {9, 9, 9}, {9, 9, 9}};
    project3dPoints(points, PoseRT(), out);
    ASSERT_EQ(out.size(), 2u);
    expectPointNear(out[0], points[0], 0);
    project3dPoints(std::vector<cv::Point3f>{}, PoseRT(), out);
    EXPECT_TRUE(out.empty());

    // A quarter turn about z, then a shift.
    const PoseRT pose(col3(0, 0, CV_PI / 2), col3(1, 0, 0));
    project3dPoints(points, pose, out);
    expectPointNear(out[0], {-1, 1, 3}, 1e-6f);
    std::vector<cv::Point3f> fromRvec;
    project3dPoints(points, pose.getRvec(), pose.getTvec(), fromRvec);
    expectPointNear(fromRvec[1], out[1], 0);
    cv::Point3f single;
    project3dPoints(points[1], pose, single);
    expectPointNear(single, out[1], 0);

    cv::Point3f p(1, 2, 3);
    // The scale multiplies the point first, giving (2, 4, 6). A scale of 0 below puts every point
    // on the translation (0, 0, 5).
    project3dPoints(p, 2.0f, PoseRT(), single);
    expectPointNear(single, {2, 4, 6}, 0);
    std::vector<cv::Point3f> scaled;
    project3dPoints(points, 1.0f, pose, scaled);
    expectPointNear(scaled[0], out[0], 0);
    project3dPoints(points, 0.0f, PoseRT(col3(0, 0, 0), col3(0, 0, 5)), scaled);
    for (const cv::Point3f& q : scaled) expectPointNear(q, {0, 0, 5}, 0);

    // The internal form also requires a double rotation.
    EXPECT_TRUE(failsWithCvError([&] { project3dPointsInternal(points, cv::Mat::eye(3, 3, CV_32F), col3(0, 0, 0), out); },
                                 "R.type() == " + kCv64FC1Text, "project3dPointsInternal"));
}

TEST(RigidTransform, HomogeneousMatrixHelpers) {
    cv::Mat R;
    cv::Mat t;
    const cv::Mat P = PoseRT(col3(0, 0.2, 0), col3(1, 2, 3)).getProjectiveMatrix(CV_64F);
    // Splits the 4x4 matrix into its 3x3 rotation block and its translation column, exactly.
    getRotationTranslation(P, R, t);
    EXPECT_EQ(cv::norm(t, col3(1, 2, 3)), 0);
    EXPECT_EQ(cv::norm(R, P(cv::Rect(0, 0, 3, 3))), 0);

    // A translation along x written in a frame turned a quarter about z is one along y.
    cv::Mat out;
    getTransformationMatrix(col3(0, 0, CV_PI / 2), col3(0, 0, 0), cv::Mat::eye(3, 3, CV_64F), col3(1, 0, 0), out);
    EXPECT_NEAR(out.at<double>(0, 3), 0, 1e-12);
    EXPECT_NEAR(out.at<double>(1, 3), 1, 1e-12);

    // With w = 2 the result is divided by 2, so (2, 4, 6) becomes (1, 2, 3).
    cv::Mat halving = cv::Mat::eye(4, 4, CV_64F);
    halving.at<double>(3, 3) = 2;
    cv::Point3d q;
    transformPoint(halving, cv::Point3d(2, 4, 6), q);
    EXPECT_EQ(q, cv::Point3d(1, 2, 3));
}
