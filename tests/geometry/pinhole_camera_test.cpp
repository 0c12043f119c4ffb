/*
 * Exercises the pinhole camera model: building it from intrinsics or from a field of view, the
 * intrinsic accessors, resizing, text output, projection, back-projection onto rays or planes, and
 * file storage. Most tests use focal length 500 and principal point (320, 240), so the
 * camera-space ray (1, 0, 1) lands 500 pixels right of centre, at (820, 240). The pose passed to
 * the constructor sets the extrinsics. Back-projection without an origin output refuses a camera
 * that has extrinsics, and the back-projection calls tested here refuse non-zero distortion.
 * Failures are matched by the assertion text and the function name they report.
 */
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

#include "cv_assert_support.h"
#include "geometry_test_support.h"
#include "geometry/pinhole_camera.h"
#include "test_support.h"

using vantor_test::failsWithCheck;
using vantor_test::failsWithCvError;
using vantor_test::kCv64FC1Text;

using geometry_test::col3;
using geometry_test::expectPointNear;

namespace {

// Focal length 500 on both axes and principal point (320, 240), the centre of a 640x480 image.
cv::Mat testK() { return (cv::Mat_<double>(3, 3) << 500, 0, 320, 0, 500, 240, 0, 0, 1); }

// No distortion is passed, and the pose is the identity unless one is given.
PinholeCamera testCamera(const PoseRT& pose = PoseRT()) { return PinholeCamera(testK(), cv::Mat(), pose, {640, 480}); }

// True only when all three coordinates are NaN, the form used for a missing intersection.
bool isNaNPoint(const cv::Point3f& p) { return std::isnan(p.x) && std::isnan(p.y) && std::isnan(p.z); }

}  // namespace

TEST(PinholeCamera, ConstructorConvertsOrSharesTheIntrinsics) {
    const cv::Mat K32 = (cv::Mat_<float>(3, 3) << 500, 0, 320, 0, 510, 240, 0, 0, 1);
    // A float K is converted to double and an empty distortion becomes five float zeros. The size
    // (-1, -1) is kept as given.
    const PinholeCamera converted(K32, cv::Mat(), PoseRT(), {-1, -1});
    EXPECT_EQ(converted.cameraMatrix.type(), CV_64FC1);
    EXPECT_EQ(converted.cameraMatrix.at<double>(1, 1), 510);
    EXPECT_EQ(converted.distCoeffs.type(), CV_32FC1);
    EXPECT_EQ(converted.distCoeffs.size(), cv::Size(1, 5));
    EXPECT_EQ(cv::countNonZero(converted.distCoeffs), 0);
    EXPECT_EQ(converted.imageSize, cv::Size(-1, -1));

    cv::Mat K = testK();
    const PinholeCamera shared(K, cv::Mat(), PoseRT(), {640, 480});
    // A double K is shared with the caller, so the later edit of K shows up in the camera. The
    // copy has its own matrix and keeps 500.
    const PinholeCamera copy(shared);
    K.at<double>(0, 0) = 900;
    EXPECT_EQ(shared.cameraMatrix.at<double>(0, 0), 900);
    EXPECT_EQ(copy.cameraMatrix.at<double>(0, 0), 500);
}

TEST(PinholeCamera, ExtrinsicsAreDerivedFromThePose) {
    // Extrinsics count as set only above a small norm: 1e-16 in both vectors counts as no pose,
    // while 1e-14 in the translation is enough.
    EXPECT_FALSE(testCamera(PoseRT(col3(1e-16, 0, 0), col3(0, 0, 1e-16))).hasExtrinsics());
    EXPECT_TRUE(testCamera(PoseRT(col3(0, 0, 0), col3(0, 0, 1e-14))).hasExtrinsics());

    const cv::Mat rvec = col3(0.2, -0.4, 0.1);
    const cv::Mat t = col3(1, 2, 3);
    const PinholeCamera camera = testCamera(PoseRT(rvec, t));
    cv::Mat R;
    cv::Rodrigues(rvec, R);
    // The inverse pose's translation must be the camera centre -R^T t. The inverse rotation matrix
    // is R^T placed in the top-left of a 4x4 identity.
    const cv::Mat centre = -R.t() * t;
    EXPECT_LT(cv::norm(camera.getInversePose().getTvec(), centre), 1e-12);
    cv::Mat expected = cv::Mat::eye(4, 4, CV_64F);
    cv::Mat(R.t()).copyTo(expected(cv::Rect(0, 0, 3, 3)));
    EXPECT_LT(cv::norm(camera.getInverseRotationProjectiveMatrix(), expected), 1e-12);
}

TEST(PinholeCamera, FieldOfViewConstructorAndIntrinsicAccessors) {
    // With a 90 degree field of view over 640x480, the principal point is (319.5, 239.5). fx and
    // fy both come out as 319.5, equal to cx because tan(45 degrees) is 1.
    const PinholeCamera camera(90.0f, cv::Size(640, 480));
    double fx = 0;
    double fy = 0;
    double cx = 0;
    double cy = 0;
    camera.getIntrinsicParameters(&fx, &fy, &cx, &cy);
    EXPECT_NEAR(fx, 319.5, 1e-3);
    EXPECT_NEAR(fy, 319.5, 1e-3);
    EXPECT_EQ(cx, 319.5);
    EXPECT_EQ(cy, 239.5);
    EXPECT_FALSE(camera.hasExtrinsics());
    EXPECT_EQ(cv::norm(camera.getInverseRotationProjectiveMatrix(), cv::Mat::eye(4, 4, CV_64F)), 0);
    EXPECT_EQ(camera.distCoeffs.total(), 5u);

    PinholeCamera set = testCamera();
    set.setIntrinsicParameters(500, 510, 320, 240);
    // fy is preset to -7 and its pointer is null, so only the non-null outputs are written and fy
    // keeps -7.
    fy = -7;
    set.getIntrinsicParameters(&fx, nullptr, &cx, &cy);
    EXPECT_EQ(fx, 500);
    EXPECT_EQ(fy, -7);
    EXPECT_EQ(cx, 320);
    EXPECT_EQ(cy, 240);

    const PinholeCamera empty(cv::Mat(), cv::Mat(), PoseRT(), {-1, -1});
    // An empty camera matrix fails the double-type check before any value is read.
    EXPECT_TRUE(failsWithCvError([&] { empty.getIntrinsicParameters(&fx, &fy, &cx, &cy); },
                                 "cameraMatrix.type() == " + kCv64FC1Text, "getIntrinsicParameters"));
}

TEST(PinholeCamera, ResizeScalesRowsOrRefuses) {
    PinholeCamera camera = testCamera();
    // Halving the image size halves fx, fy, cx and cy: 500 becomes 250, 320 becomes 160 and 240
    // becomes 120.
    camera.resize({320, 240});
    EXPECT_LT(cv::norm(camera.cameraMatrix, cv::Mat((cv::Mat_<double>(3, 3) << 250, 0, 160, 0, 250, 120, 0, 0, 1))), 1e-12);
    EXPECT_EQ(camera.imageSize, cv::Size(320, 240));

    PinholeCamera unsized(cv::Mat(), cv::Mat(), PoseRT(), {-1, -1});
    // Resizing an unsized camera to the same unsized value leaves the empty matrix alone. Asking
    // for a real size fails the positive-size check, and imageSize is left unchanged.
    unsized.resize({-1, -1});
    EXPECT_TRUE(unsized.cameraMatrix.empty());
    EXPECT_TRUE(failsWithCheck([&] { unsized.resize({320, 240}); },
                               "Check failed: imageSize.width > 0 && imageSize.height > 0 "));
    EXPECT_EQ(unsized.imageSize, cv::Size(-1, -1));

    PinholeCamera noMatrix(cv::Mat(), cv::Mat(), PoseRT(), {640, 480});
    // With a valid size but no matrix, resize throws an OpenCV exception.
    EXPECT_THROW(noMatrix.resize({320, 240}), cv::Exception);
}

TEST(PinholeCamera, TextFormEndsWithTheImageSize) {
    PinholeCamera camera = testCamera();
    // Set directly so the printed size can be checked in the [width x height] form, here 300 x
    // 400.
    camera.imageSize = cv::Size(300, 400);
    std::ostringstream text;
    text << camera;
    std::ostringstream expected;
    expected << "cameraMatrix:\n"
             << camera.cameraMatrix << "\ndistCoeffs:\n"
             << camera.distCoeffs << "\nimageSize:\n[300 x 400]\n";
    EXPECT_EQ(text.str(), expected.str());
}

TEST(PinholeCamera, ProjectionAndBackProjectionOfKnownPoints) {
    const PinholeCamera camera = testCamera();
    std::vector<cv::Point3f> rays;
    // Back-projected rays have z = 1. Pixel (820, 240) is 500 pixels right of centre, so x = 500 /
    // 500 = 1.
    camera.reprojectPoints({{320, 240}, {820, 240}}, rays);
    ASSERT_EQ(rays.size(), 2u);
    expectPointNear(rays[0], {0, 0, 1}, 1e-6f);
    expectPointNear(rays[1], {1, 0, 1}, 1e-6f);
    expectPointNear(camera.reprojectPoints(cv::Point2f(820, 240)), rays[1], 0);

    // The output starts non-empty, which shows that projectPoints replaces its contents rather
    // than appending.
    std::vector<cv::Point2f> pixels = {{1, 1}};
    // (0, 0, 2) lies on the optical axis, so it projects to the principal point, x = 320.
    camera.projectPoints({{1, 0, 1}, {0, 0, 2}}, PoseRT(), pixels);
    ASSERT_EQ(pixels.size(), 2u);
    EXPECT_NEAR(pixels[0].x, 820, 1e-3);
    EXPECT_NEAR(pixels[0].y, 240, 1e-3);
    EXPECT_NEAR(pixels[1].x, 320, 1e-3);
    const cv::Point2f single = camera.projectPoints(cv::Point3f(1, 0, 1), PoseRT());
    EXPECT_EQ(single, pixels[0]);

    // The given pose acts on the points before the projection.
    const cv::Point2f moved = camera.projectPoints(cv::Point3f(0, 0, 1), PoseRT(col3(0, 0, 0), col3(1, 0, 0)));
    // The moved point is (1, 0, 1), hence x = 320 + 500 = 820.
    EXPECT_NEAR(moved.x, 820, 1e-3);

    std::vector<cv::Point3f> onTable;
    // The plane z - 2 = 0 meets the ray (1, 0, 1) at scale 2, giving (2, 0, 2).
    camera.reprojectPointsOnTable({{820, 240}}, cv::Vec4f(0, 0, 1, -2), onTable);
    ASSERT_EQ(onTable.size(), 1u);
    expectPointNear(onTable[0], {2, 0, 2}, 1e-5f);
    expectPointNear(camera.reprojectPointsOnTable(cv::Point2f(820, 240), cv::Vec4f(0, 0, 1, -2)), onTable[0], 0);
    // A ray parallel to the plane has no intersection.
    EXPECT_TRUE(isNaNPoint(camera.reprojectPointsOnTable(cv::Point2f(320, 240), cv::Vec4f(1, 0, 0, -1))));
    // Intersections behind the camera are returned.
    expectPointNear(camera.reprojectPointsOnTable(cv::Point2f(320, 240), cv::Vec4f(0, 0, 1, 2)), {0, 0, -2}, 1e-6f);
}

TEST(PinholeCamera, DegenerateInputsGiveNaNOrEmptyResults) {
    const PinholeCamera camera = testCamera();
    std::vector<cv::Point3f> onTable;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A NaN plane coefficient makes every output point NaN, yet there is still one entry per
    // pixel. An empty pixel list empties the output.
    camera.reprojectPointsOnTable({{1, 2}, {3, 4}, {5, 6}}, cv::Vec4f(0, nan, 1, -2), onTable);
    ASSERT_EQ(onTable.size(), 3u);
    for (const cv::Point3f& p : onTable) EXPECT_TRUE(isNaNPoint(p));
    camera.reprojectPointsOnTable({}, cv::Vec4f(0, 0, 1, -2), onTable);
    EXPECT_TRUE(onTable.empty());

    std::vector<cv::Point2f> pixels = {{1, 1}};
    // Projecting no points clears the output and logs an error instead of failing.
    const std::string log = vantor_test::captureStderr([&] { camera.projectPoints({}, PoseRT(), pixels); });
    EXPECT_TRUE(pixels.empty());
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "Trying to project an empty vector of points"));
}

TEST(PinholeCamera, CameraPoseAppliesAfterTheGivenPose) {
    // The camera is shifted 5 along z. Its back-projection origin is the centre -R^T t = (0, 0,
    // -5), and the world origin lands at camera depth 5, on the principal point.
    const PinholeCamera camera = testCamera(PoseRT(col3(0, 0, 0), col3(0, 0, 5)));
    EXPECT_TRUE(camera.hasExtrinsics());
    std::vector<cv::Point3f> rays;
    cv::Point3f origin;
    camera.reprojectPoints({{820, 240}}, rays, origin);
    expectPointNear(origin, {0, 0, -5}, 0);
    expectPointNear(rays[0], {1, 0, 1}, 1e-6f);
    // Without an origin output, back-projection refuses a camera with extrinsics.
    EXPECT_TRUE(failsWithCvError([&] { camera.reprojectPoints({{820, 240}}, rays); }, "!areExtrinsicsSet",
                                 "reprojectPoints"));
    const cv::Point2f centre = camera.projectPoints(cv::Point3f(0, 0, 0), PoseRT());
    EXPECT_NEAR(centre.x, 320, 1e-4);
    EXPECT_NEAR(centre.y, 240, 1e-4);

    // A turned camera: world rays are the camera rays turned by R^T.
    const PinholeCamera turned = testCamera(PoseRT(col3(0, CV_PI / 2, 0), col3(0, 0, 0)));
    // R is a 90 degree turn about y, so R^T sends the optical axis (0, 0, 1) to (-1, 0, 0).
    turned.reprojectPoints({{320, 240}}, rays, origin);
    expectPointNear(rays[0], {-1, 0, 0}, 1e-6f);
}

TEST(PinholeCamera, DistortionIsProjectedButNotBackProjected) {
    const cv::Mat D = (cv::Mat_<double>(5, 1) << 0.01, 0, 0, 0, 0);
    const PinholeCamera camera(testK(), D, PoseRT(), {640, 480});
    const cv::Point2f distorted = camera.projectPoints(cv::Point3f(1, 0, 1), PoseRT());
    // With k1 = 0.01 and normalised radius 1, the x offset is scaled by 1 + k1 r^2 = 1.01, giving
    // 320 + 505.
    EXPECT_NEAR(distorted.x, 320 + 500 * 1.01, 1e-3);
    std::vector<cv::Point3f> rays;
    EXPECT_TRUE(failsWithCvError([&] { camera.reprojectPoints({{1, 1}}, rays); }, "norm(distCoeffs) < eps",
                                 "reprojectPoints"));
    // The plane variant fails the same distortion check, and the error is reported from
    // reprojectPoints.
    EXPECT_TRUE(failsWithCvError([&] { camera.reprojectPointsOnTable({{1, 1}}, cv::Vec4f(0, 0, 1, -1), rays); },
                                 "norm(distCoeffs) < eps", "reprojectPoints"));
}

TEST(PinholeCameraStorage, RoundTripsThroughFiles) {
    vantor_test::TempDir dir;
    const PinholeCamera fov(90.0f, cv::Size(640, 480));
    // After a write and read, K is still double and exactly equal, distortion comes back as five
    // float zeros, the size survives and no extrinsics are set.
    fov.write(dir.file("fov.yml"));
    PinholeCamera back(dir.file("fov.yml"));
    EXPECT_EQ(back.cameraMatrix.type(), CV_64FC1);
    EXPECT_EQ(cv::norm(back.cameraMatrix, fov.cameraMatrix), 0);
    EXPECT_EQ(back.distCoeffs.type(), CV_32FC1);
    EXPECT_EQ(back.distCoeffs.size(), cv::Size(1, 5));
    EXPECT_EQ(back.imageSize, cv::Size(640, 480));
    EXPECT_FALSE(back.hasExtrinsics());
    EXPECT_TRUE(back.getPose().isIdentityPose(1e-15));
    // The file constructor starts from defined extrinsics, so back-projection works.
    std::vector<cv::Point3f> rays;
    back.reprojectPoints({{319.5f, 239.5f}}, rays);
    expectPointNear(rays[0], {0, 0, 1}, 1e-6f);

    // A file without a pose: the file constructor's own starting extrinsics stay.
    {
        cv::FileStorage fs(dir.file("no_pose.yml"), cv::FileStorage::WRITE);
        // Only a K is stored under the camera node, with no distortion, size or pose.
        fs << "camera" << "{" << "K" << testK() << "}";
    }
    const PinholeCamera unposed(dir.file("no_pose.yml"));
    EXPECT_FALSE(unposed.hasExtrinsics());
    EXPECT_TRUE(unposed.getPose().isIdentityPose(1e-15));
    EXPECT_TRUE(unposed.getInversePose().isIdentityPose(1e-15));
    EXPECT_EQ(cv::norm(unposed.getInverseRotationProjectiveMatrix(), cv::Mat::eye(4, 4, CV_64F)), 0);
    unposed.reprojectPoints({{820, 240}}, rays);
    expectPointNear(rays[0], {1, 0, 1}, 1e-6f);

    const PinholeCamera posed = testCamera(PoseRT(col3(0, 0.1, 0), col3(0, 0, 1)));
    // Each extension gives YAML, XML or JSON through cv::FileStorage. Every read-back must keep
    // the inverse pose to within 1e-12.
    for (const std::string name : {"posed.yml", "posed.xml", "posed.json"}) {
        posed.write(dir.file(name));
        const PinholeCamera read(dir.file(name));
        EXPECT_TRUE(read.hasExtrinsics());
        EXPECT_LT(cv::norm(read.getInversePose().getRvec(), posed.getInversePose().getRvec()), 1e-12);
        EXPECT_LT(cv::norm(read.getInverseRotationProjectiveMatrix(), posed.getInverseRotationProjectiveMatrix()),
                  1e-12);
    }

    const std::string missing = dir.file("missing/camera.yml");
    // Both read and write report a path they cannot open with StsBadArg and with the path in the
    // message.
    EXPECT_TRUE(failsWithCvError([&] { back.read(missing); }, "Cannot open pinhole camera file: " + missing, "read",
                                 cv::Error::StsBadArg));
    EXPECT_TRUE(failsWithCvError([&] { posed.write(missing); }, "Cannot open pinhole camera file: " + missing,
                                 "write", cv::Error::StsBadArg));
}

TEST(PinholeCameraStorage, ReadTakesWhatIsStoredAndKeepsAnIncompletePose) {
    vantor_test::TempDir dir;
    const auto writeFile = [&](const std::string& name, const std::function<void(cv::FileStorage&)>& body) {
        cv::FileStorage fs(dir.file(name), cv::FileStorage::WRITE);
        body(fs);
        return dir.file(name);
    };
    const PoseRT cameraPose(col3(0.3, 0, 0), col3(1, 0, 0));

    PinholeCamera camera = testCamera(cameraPose);
    // A file with no camera node empties K and the distortion and zeroes the size, but the
    // existing pose stays.
    camera.read(writeFile("none.yml", [](cv::FileStorage& fs) { fs << "other" << 1; }));
    EXPECT_TRUE(camera.cameraMatrix.empty());
    EXPECT_TRUE(camera.distCoeffs.empty());
    EXPECT_EQ(camera.imageSize, cv::Size(0, 0));
    EXPECT_TRUE(camera.hasExtrinsics());
    EXPECT_LT(cv::norm(camera.getPose().getRvec(), cameraPose.getRvec()), 1e-15);

    camera = testCamera(cameraPose);
    // A pose holding only rvec is ignored, while a float K is taken as stored. That K then fails
    // the double check in getIntrinsicParameters.
    camera.read(writeFile("rvec_only.yml", [](cv::FileStorage& fs) {
        fs << "camera" << "{" << "K" << cv::Mat(cv::Mat::eye(3, 3, CV_32F)) << "pose" << "{" << "rvec" << col3(0, 1, 0)
           << "}" << "}";
    }));
    EXPECT_LT(cv::norm(camera.getPose().getRvec(), cameraPose.getRvec()), 1e-15);
    EXPECT_EQ(camera.cameraMatrix.type(), CV_32FC1);
    double fx = 0;
    EXPECT_TRUE(failsWithCvError([&] { camera.getIntrinsicParameters(&fx, nullptr, nullptr, nullptr); },
                                 "cameraMatrix.type() == " + kCv64FC1Text, "getIntrinsicParameters"));

    // A stored K too small for the intrinsics is refused rather than read past its end.
    camera.read(writeFile("tiny_k.yml", [](cv::FileStorage& fs) {
        fs << "camera" << "{" << "K" << cv::Mat(cv::Mat::ones(1, 1, CV_64F)) << "}";
    }));
    // A 1x1 K fails the shape check, since fx, fy, cx and cy need at least two rows and three
    // columns.
    EXPECT_TRUE(failsWithCvError([&] { camera.getIntrinsicParameters(&fx, nullptr, nullptr, nullptr); },
                                 "cameraMatrix.rows >= 2 && cameraMatrix.cols >= 3", "getIntrinsicParameters"));

    cv::Mat R;
    cv::Rodrigues(col3(0, 0, 0.5), R);
    // An rvec stored as a 3x3 matrix is read as a rotation matrix, and the pose ends up with the
    // vector (0, 0, 0.5) it was built from.
    camera.read(writeFile("matrix.yml", [&](cv::FileStorage& fs) {
        fs << "camera" << "{" << "pose" << "{" << "rvec" << R << "tvec" << col3(0, 0, 0) << "}" << "}";
    }));
    EXPECT_LT(cv::norm(camera.getPose().getRvec(), col3(0, 0, 0.5)), 1e-12);
    EXPECT_TRUE(camera.hasExtrinsics());

    // Reading replaces the intrinsics without writing into a matrix shared with the caller.
    cv::Mat K = testK();
    PinholeCamera sharing(K, cv::Mat(), PoseRT(), {640, 480});
    sharing.read(writeFile("other_k.yml", [](cv::FileStorage& fs) {
        fs << "camera" << "{" << "K" << cv::Mat(2.0 * cv::Mat::eye(3, 3, CV_64F)) << "}";
    }));
    EXPECT_EQ(sharing.cameraMatrix.at<double>(0, 0), 2);
    EXPECT_EQ(K.at<double>(0, 0), 500);
}
