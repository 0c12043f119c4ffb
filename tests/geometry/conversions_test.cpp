/*
 * Tests the angle and focal-length helpers, the fixed Meshlab pose chosen for each device
 * orientation, and the four conversions of pose sequences between colour-camera and depth-camera
 * frames under a rig pose P (and a cube pose Q). Each conversion is checked against its defining
 * product of poses, for round trips, and for emptying its output on empty input.
 */
#include <gtest/gtest.h>

#include "geometry_test_support.h"
#include "geometry/camera_rig.h"
#include "geometry/conversions.h"
#include "geometry/rigid_transform.h"
#include "test_support.h"

using geometry_test::col3;

namespace {

// Compares the full 4x4 projective matrices by their largest element difference, so rotation and
// translation both count.
void expectPoseNear(const PoseRT& actual, const PoseRT& expected, double tolerance) {
    EXPECT_LT(cv::norm(actual.getProjectiveMatrix(CV_64F), expected.getProjectiveMatrix(CV_64F), cv::NORM_INF),
              tolerance);
}

}  // namespace

TEST(Conversions, AnglesAndFocalLengths) {
    EXPECT_EQ(deg2rad(180.0f), 3.1415927f);
    EXPECT_EQ(rad2deg(3.1415927f), 180.0f);
    // The expected values fit (width − 1) / 2 / tan(fov / 2): 640 / 2 / tan 45° = 320, 999 / 2 /
    // tan 30° ≈ 865.159, and width 1 gives 0.
    EXPECT_EQ(fov2focal(90.0f, 641), 320.0f);
    EXPECT_EQ(fov2focal(60.0f, 1000), 865.15936f);
    EXPECT_EQ(fov2focal(60.0f, 1), 0.0f);
}

TEST(Conversions, MeshlabPosesPerOrientation) {
    struct Case {
        DeviceOrientation orientation;
        cv::Point3f image;  // of the point (1, 2, 3)
    };
    // Portrait maps (x, y, z) to (−y, −x, −z), upside down to (y, x, −z), and the other four all
    // to (x, −y, −z), a half turn about x.
    const Case cases[] = {
        {DEVICE_ORIENTATION_PORTRAIT, {-2, -1, -3}},         {DEVICE_ORIENTATION_PORTRAIT_UPSIDE_DOWN, {2, 1, -3}},
        {DEVICE_ORIENTATION_LANDSCAPE_LEFT, {1, -2, -3}},    {DEVICE_ORIENTATION_LANDSCAPE_RIGHT, {1, -2, -3}},
        {DEVICE_ORIENTATION_FACE_UP, {1, -2, -3}},           {DEVICE_ORIENTATION_FACE_DOWN, {1, -2, -3}},
    };
    for (const Case& c : cases) {
        PoseRT pose;
        getMeshlabPose(c.orientation, pose);
        cv::Point3f image;
        project3dPoints(cv::Point3f(1, 2, 3), pose, image);
        EXPECT_NEAR(image.x, c.image.x, 1e-5) << c.orientation;
        EXPECT_NEAR(image.y, c.image.y, 1e-5) << c.orientation;
        EXPECT_NEAR(image.z, c.image.z, 1e-5) << c.orientation;
    }
    PoseRT portrait;
    getMeshlabPose(DEVICE_ORIENTATION_PORTRAIT, portrait);
    // Both components are π/√2: a half turn about the axis (1, −1, 0)/√2, which swaps and negates
    // x and y.
    EXPECT_EQ(portrait.getRvec().at<double>(0), 2.221441469079183);
    EXPECT_EQ(portrait.getRvec().at<double>(1), -2.221441469079183);

    // An unknown orientation logs an error, sets the rotation to a half turn about x and keeps the
    // existing translation.
    PoseRT unknown(col3(0, 0, 0), col3(1, 2, 3));
    const std::string log =
        vantor_test::captureStderr([&] { getMeshlabPose(static_cast<DeviceOrientation>(0), unknown); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "Unknown device orientation"));
    EXPECT_EQ(cv::norm(unknown.getRvec(), col3(CV_PI, 0, 0)), 0);
    EXPECT_EQ(cv::norm(unknown.getTvec(), col3(1, 2, 3)), 0);  // translation kept
}

TEST(CameraRig, ConversionsComposeAsDefined) {
    const PoseRT P(col3(0.1, -0.2, 0.05), col3(0.03, 0, 0.01));
    const PoseRT Q(col3(0, 0.4, 0), col3(0, 0, 0.8));
    const std::vector<PoseRT> input = {PoseRT(col3(0.2, 0, 0), col3(1, 0, 0)), PoseRT(col3(0, 0.3, 0.1), col3(0, 2, 1))};

    std::vector<PoseRT> depth;
    convert_bgr2firstBgr_to_depth2firstDepth(input, P, depth);
    ASSERT_EQ(depth.size(), 2u);
    expectPoseNear(depth[1], P.inv() * input[1] * P, 1e-12);
    // Starts with three poses, so the size checks show the output is resized to the input's two.
    std::vector<PoseRT> back = {PoseRT(), PoseRT(), PoseRT()};
    convert_depth2firstDepth_to_bgr2firstBgr(depth, P, back);
    ASSERT_EQ(back.size(), 2u);
    for (size_t i = 0; i < 2; ++i) expectPoseNear(back[i], input[i], 1e-12);

    std::vector<PoseRT> cube;
    convert_bgr2firstBgr_to_depth2cube(input, P, Q, cube);
    ASSERT_EQ(cube.size(), 2u);
    expectPoseNear(cube[0], Q.inv() * (P.inv() * input[0] * P), 1e-12);

    std::vector<PoseRT> fromCube;
    convert_depth2cube_to_bgr2firstBgr(cube, P, fromCube);
    ASSERT_EQ(fromCube.size(), 2u);
    // Poses from the cube are taken relative to cube[0], so the first comes out as the identity.
    EXPECT_TRUE(fromCube[0].isIdentityPose(1e-12));
    expectPoseNear(fromCube[1], P * (cube[0].inv() * cube[1]) * P.inv(), 1e-12);

    // With the identity rig the first two conversions copy.
    convert_bgr2firstBgr_to_depth2firstDepth(input, PoseRT(), depth);
    expectPoseNear(depth[1], input[1], 1e-12);

    std::vector<PoseRT> output = {P, Q};
    // Each conversion must clear a non-empty output when given no poses.
    for (const auto& convert : {convert_bgr2firstBgr_to_depth2firstDepth, convert_depth2firstDepth_to_bgr2firstBgr,
                                convert_depth2cube_to_bgr2firstBgr}) {
        output = {P, Q};
        convert({}, P, output);
        EXPECT_TRUE(output.empty());
    }
    output = {P, Q};
    convert_bgr2firstBgr_to_depth2cube({}, P, Q, output);
    EXPECT_TRUE(output.empty());
}
