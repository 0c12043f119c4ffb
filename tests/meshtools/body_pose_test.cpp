#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

#include "geometry/rigid_transform.h"
#include "meshtools/body_pose.h"

namespace {

// A body-like cloud along y: pairs of points mirrored through the y axis, y in [-2, 2],
// with a small spread in x and z (larger in x than in z).
std::vector<cv::Point3f> bodyAlongY() {
    std::vector<cv::Point3f> points;
    for (int i = -200; i <= 200; ++i) {
        const float y = i * 0.01f;
        const float x = 0.2f * std::sin(i * 0.7f), z = 0.05f * std::cos(i * 1.3f);
        points.emplace_back(x, y, z);
        points.emplace_back(-x, y, -z);
    }
    return points;
}

cv::Matx33d rotationOf(const PoseRT& pose) { return cv::Matx33d(pose.getRotationMatrix()); }

}  // namespace

TEST(ComputeBodyPose, NoAlignmentIsTheIdentity) {
    const PoseRT pose = vantor::computeBodyPose(bodyAlongY(), vantor::ALIGN_BODY_NONE);
    EXPECT_TRUE(pose.isIdentityPose(1e-12));
}

TEST(ComputeBodyPose, MainAxisBecomesY) {
    const std::vector<cv::Point3f> points = bodyAlongY();
    const PoseRT pose = vantor::computeBodyPose(points, vantor::ALIGN_BODY_X_AXIS);
    // A = (0, -1, 0), W = (0, 0, -1), U = (1, 0, 0): a half turn about x.
    const cv::Matx33d R = rotationOf(pose);
    EXPECT_LT(cv::norm(R - cv::Matx33d(1, 0, 0, 0, -1, 0, 0, 0, -1)), 1e-3) << cv::Mat(R);
    cv::Point3f mapped;
    project3dPoints(cv::Point3f(0, 1.5f, 0), pose, mapped);
    EXPECT_NEAR(mapped.y, -1.5f, 1e-3);
    EXPECT_NEAR(mapped.x, 0.f, 1e-3);
    EXPECT_NEAR(mapped.z, 0.f, 1e-3);

    // Shifting the cloud keeps the rotation; the centroid of all points goes to the
    // origin. Type 2 gives a right-handed frame from the principal axes too.
    std::vector<cv::Point3f> shifted = points;
    cv::Point3f centroid(0, 0, 0);
    for (cv::Point3f& p : shifted) {
        p += cv::Point3f(1, 2, 3);
        centroid += p;
    }
    centroid *= 1.f / static_cast<float>(shifted.size());
    for (vantor::AlignBodyType type : {vantor::ALIGN_BODY_X_AXIS, vantor::ALIGN_BODY_THIRD_AXIS}) {
        const PoseRT moved = vantor::computeBodyPose(shifted, type);
        const PoseRT original = vantor::computeBodyPose(points, type);
        EXPECT_LT(cv::norm(rotationOf(moved) - rotationOf(original)), 1e-3);
        project3dPoints(centroid, moved, mapped);
        EXPECT_LT(cv::norm(mapped), 1e-4);
        const cv::Matx33d Rt = rotationOf(moved);
        EXPECT_GT(cv::determinant(Rt), 0.99);
        EXPECT_LT(Rt(1, 1), -0.99);  // the main axis points to negative y
    }
}

TEST(ComputeBodyPose, UndefinedFramesAreRefused) {
    // An unknown type has no frame; a main axis along x has none for type 1.
    EXPECT_THROW(vantor::computeBodyPose(bodyAlongY(), static_cast<vantor::AlignBodyType>(3)), cv::Exception);
    std::vector<cv::Point3f> alongX;
    for (int i = -50; i <= 50; ++i) alongX.emplace_back(i * 0.1f, 0.f, 0.f);
    EXPECT_THROW(vantor::computeBodyPose(alongX, vantor::ALIGN_BODY_X_AXIS), cv::Exception);
}
