/*
 * Tests Pose, a motion built from rigid part poses split by separating planes, where each plane
 * gets a PlaneCut that joins the neighbouring parts' images inside a band around it. A one-part
 * pose, or parts that are all equal, must act as the plain rigid transform. The tests check the
 * stretch and the tangential shift near a cut and their round trips, and how NaN, infinity and
 * mismatched normals are handled. They also cover projection into a local camera, composing a pose
 * and changing its coordinate system, construction checks, and reading and writing in YAML, XML
 * and JSON, including the single-pose and fallback file forms.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "geometry_test_support.h"
#include "geometry/pinhole_camera.h"
#include "geometry/pose.h"
#include "geometry/rigid_transform.h"
#include "core/check.h"
#include "test_support.h"

using vantor_test::failsWithCheck;

using geometry_test::col3;
using geometry_test::expectPointNear;
using vantor_test::VerboseLog;

namespace {

// Two parts split by the plane x = 0 (given unnormalised): part 0 (x > 0) stays, part 1
// is shifted by 0.02 along x, which leaves a 0.02 gap between the parts' local images of
// the plane and puts the mid plane at local x = -0.01.
Pose gapPose() { return Pose({PoseRT(), PoseRT(col3(0, 0, 0), col3(0.02, 0, 0))}, {cv::Vec4f(2, 0, 0, 0)}); }


}  // namespace

// Local to global must match project3dPoints with the same PoseRT exactly (tolerance 0), and going
// back may differ only by float error.
TEST(Pose, OnePartIsARigidTransform) {
    const PoseRT rigid(col3(0.1, 0.2, -0.3), col3(1, 2, 3));
    const Pose pose(rigid);
    const std::vector<cv::Point3f> points = {{1, 0, 0}, {0.5f, -2, 4}};
    std::vector<cv::Point3f> global;
    pose.transformPointsFromLocalToGlobalCoordinateSystem(points, global);
    std::vector<cv::Point3f> expected;
    project3dPoints(points, rigid, expected);
    for (size_t i = 0; i < points.size(); ++i) expectPointNear(global[i], expected[i], 0);
    std::vector<cv::Point3f> local;
    pose.transformPointsFromGlobalToLocalCoordinateSystem(global, local);
    for (size_t i = 0; i < points.size(); ++i) expectPointNear(local[i], points[i], 1e-5f);

    // A default PoseRT counts as the identity even at a tolerance of 1e-15, and transforming by it
    // leaves the points exactly as they were.
    const Pose zero{PoseRT()};
    EXPECT_TRUE(zero.isIdentityPose(1e-15));
    // The pose with rvec (0.1, 0.2, -0.3) and tvec (1, 2, 3) is far outside a 1e-3 tolerance of
    // the identity.
    EXPECT_FALSE(pose.isIdentityPose(1e-3));
    zero.transformPointsFromGlobalToLocalCoordinateSystem(points, local);
    for (size_t i = 0; i < points.size(); ++i) expectPointNear(local[i], points[i], 0);
}

// Two identical parts leave nothing to close: both distance scales stay 1 and the shift matrix
// vanishes.
TEST(Pose, EqualPartsReduceToTheRigidTransform) {
    const PoseRT rigid(col3(0, 0.3, 0), col3(0, 1, 0));
    const Pose pose({rigid, rigid}, {cv::Vec4f(0, 0, 3, -3)});
    ASSERT_EQ(pose.getPlaneCuts().size(), 1u);
    const PlaneCut& cut = pose.getPlaneCuts()[0];
    EXPECT_NEAR(cut.distanceScales[0], 1, 1e-6);
    EXPECT_NEAR(cut.distanceScales[1], 1, 1e-6);
    EXPECT_LT(cv::norm(cut.shiftMatrix), 1e-6);
    // init stores the planes normalised.
    const cv::Vec4f plane = pose.getSeparatingPlanes()[0];
    EXPECT_NEAR(plane[2], 1, 1e-7);
    EXPECT_NEAR(plane[3], -1, 1e-7);

    // One point lies on the plane z = 1, one just above it (z = 1.05) and one far away (z = 3);
    // all three must get the plain inverse transform, because this cut changes nothing.
    const std::vector<cv::Point3f> points = {{0.3f, 0.2f, 1.0f}, {0, 0, 1.05f}, {1, 1, 3}};
    std::vector<cv::Point3f> local;
    pose.transformPointsFromGlobalToLocalCoordinateSystem(points, local);
    std::vector<cv::Point3f> expected;
    project3dPoints(points, rigid.inv(), expected);
    for (size_t i = 0; i < points.size(); ++i) expectPointNear(local[i], expected[i], 1e-5f);
}

TEST(Pose, GapBetweenPartsIsClosedAtTheMidPlane) {
    const Pose pose = gapPose();
    const PlaneCut& cut = pose.getPlaneCuts()[0];
    // Part 0 images the plane at x = 0 and part 1 at x = -0.02, so the mid plane is x + 0.01 = 0,
    // that is (1, 0, 0, 0.01).
    EXPECT_NEAR(cut.midPlane[0], 1, 1e-6);
    EXPECT_NEAR(cut.midPlane[3], 0.01, 1e-6);

    struct Case {
        cv::Point3f global;
        cv::Point3f local;
    };
    // The two stretched cases mirror each other about the mid plane x = -0.01: 0.0036 lies 0.0136
    // above it and -0.0236 lies 0.0136 below it.
    const Case cases[] = {
        {{0.5f, 1, 2}, {0.5f, 1, 2}},             // part 0, beyond the stretched band
        {{-0.5f, 1, 2}, {-0.52f, 1, 2}},          // part 1, shifted only
        {{0.01f, 0, 0}, {0.0036f, 0, 0}},         // part 0, stretched: -0.01 (1 - 0.2)^2
        {{-0.01f, 0, 0}, {-0.0236f, 0, 0}},       // part 1, mirrored stretch
    };
    std::vector<cv::Point3f> globals;
    for (const Case& c : cases) globals.push_back(c.global);
    std::vector<cv::Point3f> local;
    pose.transformPointsFromGlobalToLocalCoordinateSystem(globals, local);
    // Checks the size first, so the loop below never reads past the end of the output.
    ASSERT_EQ(local.size(), globals.size());
    for (size_t i = 0; i < globals.size(); ++i) expectPointNear(local[i], cases[i].local, 1e-6f);

    // Along the normal the stretch is undone exactly.
    std::vector<cv::Point3f> back;
    pose.transformPointsFromLocalToGlobalCoordinateSystem(local, back);
    for (size_t i = 0; i < globals.size(); ++i) expectPointNear(back[i], globals[i], 1e-5f);

    // A point on the plane belongs to part 1.
    pose.transformPointsFromGlobalToLocalCoordinateSystem({{0, 1, 2}}, local);
    // The global point x = 0 goes to part 1, is shifted to its local x = -0.02, and then goes
    // through that cut's wrap for side 1.
    expectPointNear(local[0], cut.wrapPoint({-0.02f, 1, 2}, 1), 0);
    // The side starts at 7 so the test can see unwrapPoint overwrite it; a point on the mid plane
    // reports side 1.
    size_t side = 7;
    cut.unwrapPoint({-0.01f, 0, 0}, side);
    EXPECT_EQ(side, 1u);

    // With verbose logging on, testTransforms on an empty point set must log a maximum error of 0
    // at info level.
    VerboseLog verbose;
    const std::string log = vantor_test::captureStderr([&] { pose.testTransforms({}); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', "maxError : 0")) << log;
}

// At the plane the shift takes side 1's value, and a tiny positive distance takes the opposite
// value on side 0. Halfway to 0.1 it is a quarter of that value, with side 0's sign, and at 0.1,
// or at -0.3 on side 1, it is exactly zero.
TEST(Pose, TangentialShiftFadesWithinTheBand) {
    // Part 1 is also turned slightly about x, so the parts' images differ tangentially.
    const Pose pose({PoseRT(), PoseRT(col3(0.05, 0, 0), col3(0.02, 0, 0))}, {cv::Vec4f(1, 0, 0, 0)});
    const PlaneCut& cut = pose.getPlaneCuts()[0];
    const cv::Point3f p(-0.01f, 0.5f, 0.5f);
    const cv::Point3f atPlane = cut.getPlaneShift(p, 0.0f);
    EXPECT_GT(cv::norm(atPlane), 1e-4);
    const cv::Point3f negative = cut.getPlaneShift(p, -1e-9f);
    expectPointNear(negative, atPlane, 1e-7f);  // distance 0 counts as side 1
    expectPointNear(cut.getPlaneShift(p, 1e-9f), -atPlane, 1e-7f);
    expectPointNear(cut.getPlaneShift(p, 0.05f), -0.25f * atPlane, 1e-7f);
    expectPointNear(cut.getPlaneShift(p, 0.1f), {0, 0, 0}, 0);
    expectPointNear(cut.getPlaneShift(p, -0.3f), {0, 0, 0}, 0);

    // Far from the plane both directions are exact; near it (with the stretched point still
    // on its side of the part's own image of the plane) the round trip stays small.
    const std::vector<cv::Point3f> cloud = {{0.5f, 0.2f, 0.3f}, {-0.5f, 0.2f, 0.3f}, {0.01f, 0.3f, 0.1f}};
    std::vector<cv::Point3f> local;
    std::vector<cv::Point3f> back;
    pose.transformPointsFromGlobalToLocalCoordinateSystem(cloud, local);
    pose.transformPointsFromLocalToGlobalCoordinateSystem(local, back);
    expectPointNear(back[0], cloud[0], 1e-6f);
    expectPointNear(back[1], cloud[1], 1e-5f);
    expectPointNear(back[2], cloud[2], 2e-3f);
}

TEST(Pose, NonFinitePointsAndNormals) {
    const Pose pose = gapPose();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<cv::Point3f> local;
    // A NaN coordinate passes through as NaN, and the other coordinates still go through the
    // transform (y stays 1).
    pose.transformPointsFromGlobalToLocalCoordinateSystem({{nan, 1, 2}}, local);
    EXPECT_TRUE(std::isnan(local[0].x));
    EXPECT_EQ(local[0].y, 1);
    // An infinite coordinate matches no plane, so the nearest plane index equals the plane count
    // (1 of 1) and the check fires.
    EXPECT_TRUE(failsWithCheck([&] { pose.transformPointsFromGlobalToLocalCoordinateSystem({{inf, 1, 2}}, local); },
                               "Check failed: nearestPlaneIndex < separatingPlanes.size() (1 vs. 1) "));
    // Local -> global carries a NaN point with the first part.
    std::vector<cv::Point3f> global;
    pose.transformPointsFromLocalToGlobalCoordinateSystem({{nan, 1, 2}}, global);
    ASSERT_EQ(global.size(), 1u);
    EXPECT_TRUE(std::isnan(global[0].x));

    // A quarter turn about z followed by a shift of 5 along x: the origin goes to (5, 0, 0), while
    // the normal (1, 0, 0) is only rotated, to (0, 1, 0).
    const Pose rigid(PoseRT(col3(0, 0, CV_PI / 2), col3(5, 0, 0)));
    std::vector<cv::Point3f> points;
    std::vector<cv::Point3f> normals;
    rigid.transformPointsWithNormalsFromLocalToGlobalCoordinateSystem({{0, 0, 0}, {1, 1, 1}}, {{1, 0, 0}, {0, nan, 0}},
                                                                     points, normals);
    ASSERT_EQ(normals.size(), 2u);
    expectPointNear(points[0], {5, 0, 0}, 1e-6f);
    expectPointNear(normals[0], {0, 1, 0}, 1e-3f);
    // A NaN in one component of a normal spreads to all three components after rotation.
    EXPECT_TRUE(std::isnan(normals[1].x) && std::isnan(normals[1].y) && std::isnan(normals[1].z));

    // Two points with one normal log "Wrong data size!" at error level. The points are still
    // transformed, and the normals output, which held one entry, is left empty.
    normals = {{1, 1, 1}};
    const std::string log = vantor_test::captureStderr([&] {
        rigid.transformPointsWithNormalsFromGlobalToLocalCoordinateSystem({{0, 0, 0}, {1, 1, 1}}, {{1, 0, 0}}, points,
                                                                         normals);
    });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "Wrong data size!"));
    EXPECT_EQ(points.size(), 2u);
    EXPECT_TRUE(normals.empty());
}

TEST(Pose, ProjectsIntoTheLocalCamera) {
    // Focal length 500 and principal point (320, 240), with no distortion and an identity camera
    // pose.
    const PinholeCamera camera((cv::Mat_<double>(3, 3) << 500, 0, 320, 0, 500, 240, 0, 0, 1), cv::Mat(), PoseRT(),
                               {640, 480});
    // Local = global shifted by -1 along x.
    const Pose pose(PoseRT(col3(0, 0, 0), col3(1, 0, 0)));
    std::vector<cv::Point2f> projected;
    std::vector<cv::Point3f> local = {{9, 9, 9}, {9, 9, 9}};
    // The global point (2, 0, 1) becomes local (1, 0, 1), which projects to u = 500 * 1 / 1 + 320
    // = 820. The local output held two entries and is resized to one.
    pose.projectPointsFromGlobalCoordinateSystemToLocalCamera({{2, 0, 1}}, camera, projected, &local);
    ASSERT_EQ(local.size(), 1u);
    expectPointNear(local[0], {1, 0, 1}, 1e-6f);
    ASSERT_EQ(projected.size(), 1u);
    EXPECT_NEAR(projected[0].x, 820, 1e-3);
    // Passing nullptr for the local points is accepted, and the projection is still produced.
    pose.projectPointsFromGlobalCoordinateSystemToLocalCamera({{2, 0, 1}}, camera, projected, nullptr);
    EXPECT_EQ(projected.size(), 1u);

    // An empty input empties both outputs; stderr is captured so that anything logged stays out of
    // the test output.
    vantor_test::captureStderr(
        [&] { pose.projectPointsFromGlobalCoordinateSystemToLocalCamera({}, camera, projected, &local); });
    EXPECT_TRUE(projected.empty());
    EXPECT_TRUE(local.empty());
}

TEST(Pose, TransformPoseMovesPosesAndPlanes) {
    const Pose pose({PoseRT(col3(0, 0.1, 0), col3(1, 0, 0)), PoseRT(col3(0, 0.12, 0), col3(1.01, 0, 0))},
                    {cv::Vec4f(1, 0, 0, -1)});
    // The identity coordinate change keeps the part poses to within double precision and the plane
    // to within float precision.
    const Pose same = pose.changeCoordinateSystem(PoseRT());
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_LT(cv::norm(same.getRigidPoses()[k].getRvec(), pose.getRigidPoses()[k].getRvec()), 1e-12);
        EXPECT_LT(cv::norm(same.getRigidPoses()[k].getTvec(), pose.getRigidPoses()[k].getTvec()), 1e-12);
    }
    EXPECT_LT(cv::norm(same.getSeparatingPlanes()[0] - pose.getSeparatingPlanes()[0]), 1e-6);

    const PoseRT left(col3(0, 0, 0), col3(0, 0, 4));
    const PoseRT right(col3(0, 0, 0.2), col3(0, 0, 0));
    // Each part and the mean pose become left * part * right; the test checks part 1's tvec and
    // the mean's rvec.
    const Pose moved = pose.transformPose(left, right);
    const PoseRT expected = (left * pose.getRigidPoses()[1]) * right;
    EXPECT_LT(cv::norm(moved.getRigidPoses()[1].getTvec(), expected.getTvec()), 1e-12);
    EXPECT_LT(cv::norm(moved.getMeanRigidPose().getRvec(), ((left * pose.getMeanRigidPose()) * right).getRvec()), 1e-12);
    EXPECT_LT(cv::norm(moved.getSeparatingPlanes()[0] - cv::Vec4f(1, 0, 0, -1)), 1e-6);  // x = 1 is kept by a z shift

    // changeCoordinateSystem(T) describes the same motion in coordinates moved by T.
    const PoseRT T(col3(0.3, 0, 0.1), col3(0, 2, 0));
    const Pose changed = pose.changeCoordinateSystem(T);
    const cv::Point3f globalPoint(3, 0.5f, 0.2f);
    std::vector<cv::Point3f> local;
    // Moving both the global point and its local image by T must match what the changed pose gives
    // for the moved global point, so the changed pose's global-to-local map is the old one
    // conjugated by T.
    pose.transformPointsFromGlobalToLocalCoordinateSystem({globalPoint}, local);
    cv::Point3f movedGlobal;
    cv::Point3f movedLocal;
    project3dPoints(globalPoint, T, movedGlobal);
    project3dPoints(local[0], T, movedLocal);
    std::vector<cv::Point3f> changedLocal;
    changed.transformPointsFromGlobalToLocalCoordinateSystem({movedGlobal}, changedLocal);
    expectPointNear(changedLocal[0], movedLocal, 1e-5f);
}

TEST(Pose, ConstructionChecks) {
    // Three parts with one plane break the rule that there must be exactly one more part than
    // there are planes.
    EXPECT_TRUE(failsWithCheck([] { Pose({PoseRT(), PoseRT(), PoseRT()}, {cv::Vec4f(1, 0, 0, 0)}); },
                               "Check failed: rigidPoses.size() == separatingPlanes.size() + 1 (3 vs. 2) "));
    // An empty part list fails as 0 vs. 1, because zero planes need one part.
    EXPECT_TRUE(failsWithCheck([] { Pose(std::vector<PoseRT>{}, {}); },
                               "Check failed: rigidPoses.size() == separatingPlanes.size() + 1 (0 vs. 1) "));
    // A default PlaneCut expects exactly two poses, so init with one pose fails.
    PlaneCut cut;
    EXPECT_TRUE(failsWithCheck([&] { cut.init({PoseRT()}, cv::Vec4f(1, 0, 0, 0)); },
                               "Check failed: poses.size() == partsCount (1 vs. 2) Wrong data format!"));
    // A half turn of one part flips its image of the plane against the other's.
    EXPECT_TRUE(failsWithCheck([] { Pose({PoseRT(), PoseRT(col3(0, CV_PI, 0), col3(0, 0, 0))}, {cv::Vec4f(1, 0, 0, 0)}); },
                               "Wrong transform!"));
    // A zero plane normal is not refused as such: the plane turns non-finite and the cut fails.
    EXPECT_TRUE(failsWithCheck([] { Pose({PoseRT(), PoseRT()}, {cv::Vec4f(0, 0, 0, 1)}); },
                               "nan vs. 0) Wrong transform!"));
}

TEST(PoseStorage, RoundTripAndReadForms) {
    vantor_test::TempDir dir;
    // The plane is stored unnormalised here and must read back as the normalised (1, 0, 0, -1).
    Pose pose({PoseRT(col3(0, 0.1, 0), col3(1, 0, 0)), PoseRT(col3(0, 0.12, 0), col3(1.01, 0, 0))},
              {cv::Vec4f(3, 0, 0, -3)});
    pose.setMeanRigidPose(PoseRT(col3(0.5, 0, 0), col3(0, 0, 7)));
    // In each format the rvec and tvec of each part and the mean pose set above must round trip
    // exactly (norm 0), and the plane cuts must be rebuilt on reading.
    for (const std::string name : {"pose.yml", "pose.xml", "pose.json"}) {
        pose.write(dir.file(name));
        const Pose back(dir.file(name));
        ASSERT_EQ(back.getRigidPoses().size(), 2u);
        EXPECT_EQ(cv::norm(back.getRigidPoses()[1].getRvec(), pose.getRigidPoses()[1].getRvec()), 0);
        EXPECT_EQ(cv::norm(back.getRigidPoses()[1].getTvec(), pose.getRigidPoses()[1].getTvec()), 0);
        EXPECT_LT(cv::norm(back.getSeparatingPlanes()[0] - cv::Vec4f(1, 0, 0, -1)), 1e-6);
        EXPECT_EQ(cv::norm(back.getMeanRigidPose().getTvec(), col3(0, 0, 7)), 0);
        EXPECT_EQ(back.getPlaneCuts().size(), 1u);
    }

    // The FileStorage closes when the lambda returns, so the file is complete before the caller
    // reads the returned path.
    const auto writeFile = [&](const std::string& name, const std::function<void(cv::FileStorage&)>& body) {
        cv::FileStorage fs(dir.file(name), cv::FileStorage::WRITE);
        body(fs);
        return dir.file(name);
    };
    // Only "rvec" and "tvec": one part, its own mean pose.
    const Pose single(writeFile("single.yml", [](cv::FileStorage& fs) {
        // The separating plane written here is ignored, because the file has no "rigidPoses"
        // entry.
        fs << "rvec" << col3(0, 0, 1) << "tvec" << col3(1, 2, 3) << "separatingPlanes" << cv::Mat(cv::Mat::ones(1, 4, CV_32F));
    }));
    EXPECT_EQ(single.getRigidPoses().size(), 1u);
    EXPECT_TRUE(single.getSeparatingPlanes().empty());
    EXPECT_EQ(cv::norm(single.getMeanRigidPose().getTvec(), col3(1, 2, 3)), 0);

    // An empty "rigidPoses" falls back to the same single-pose reading, ignoring planes.
    const Pose fallback(writeFile("empty_rigid.yml", [](cv::FileStorage& fs) {
        fs << "rigidPoses" << cv::Mat() << "separatingPlanes" << cv::Mat(cv::Mat::ones(1, 4, CV_32F)) << "rvec"
           << col3(0, 0, 0) << "tvec" << col3(4, 0, 0);
    }));
    EXPECT_EQ(fallback.getRigidPoses().size(), 1u);
    EXPECT_TRUE(fallback.getSeparatingPlanes().empty());

    // One 1x6 double row: the first three values are the rvec and the last three the tvec, as the
    // check on tvec (1, 2, 3) below shows.
    const cv::Mat rows = (cv::Mat_<double>(1, 6) << 0, 0, 0, 1, 2, 3);
    // With no "meanRigidPose" entry, the mean comes out as the only part's pose.
    const Pose noMean(writeFile("no_mean.yml", [&](cv::FileStorage& fs) { fs << "rigidPoses" << rows; }));
    EXPECT_EQ(cv::norm(noMean.getMeanRigidPose().getTvec(), col3(1, 2, 3)), 0);

    // The part rows must be a double matrix (CV_64F, type 6), so a float matrix (type 5) is
    // refused.
    const std::string floatPoses = writeFile("float.yml", [&](cv::FileStorage& fs) {
        fs << "rigidPoses" << cv::Mat(cv::Mat::zeros(1, 6, CV_32F));
    });
    EXPECT_TRUE(failsWithCheck([&] { Pose{floatPoses}; },
                               "Check failed: rigidPosesMat.type() == (((6) & ((1 << 3) - 1)) + (((1)-1) << 3)) (5 vs. 6) "));
    // The planes, on the other hand, must be float, so a double matrix is refused.
    const std::string doublePlanes = writeFile("double_planes.yml", [&](cv::FileStorage& fs) {
        fs << "rigidPoses" << cv::Mat(cv::Mat::zeros(2, 6, CV_64F)) << "separatingPlanes"
           << cv::Mat(cv::Mat::ones(1, 4, CV_64F));
    });
    EXPECT_TRUE(failsWithCheck([&] { Pose{doublePlanes}; },
                               "Check failed: separatingPlanesMat.type() == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3)) (6 vs. 5) "));
    // Each part row needs exactly six values, so five columns are refused.
    const std::string narrow = writeFile("narrow.yml", [&](cv::FileStorage& fs) {
        fs << "rigidPoses" << cv::Mat(cv::Mat::zeros(1, 5, CV_64F));
    });
    EXPECT_TRUE(failsWithCheck([&] { Pose{narrow}; }, "Check failed: rigidPosesMat.cols == 6 (5 vs. 6) "));
    // Two parts with no planes fail the count rule after reading.
    const std::string twoNoPlanes = writeFile("two.yml", [&](cv::FileStorage& fs) {
        fs << "rigidPoses" << cv::Mat(cv::Mat::zeros(2, 6, CV_64F));
    });
    EXPECT_TRUE(failsWithCheck([&] { Pose{twoNoPlanes}; },
                               "Check failed: rigidPoses.size() == separatingPlanes.size() + 1 (2 vs. 1) "));
    // The mean pose must be a 1x6 row (cv::Size(6, 1) means 6 wide, 1 tall), so a 6x1 column is
    // refused.
    const std::string badMean = writeFile("bad_mean.yml", [&](cv::FileStorage& fs) {
        fs << "rigidPoses" << rows << "meanRigidPose" << cv::Mat(cv::Mat::zeros(6, 1, CV_64F));
    });
    EXPECT_TRUE(failsWithCheck([&] { Pose{badMean}; }, "Check failed: meanRigidPoseMat.size() == cv::Size(6, 1)"));

    // A path inside a folder that does not exist fails to open for reading, and the message names
    // the file; writing to it fails the same way.
    const std::string missing = dir.file("missing/pose.yml");
    EXPECT_TRUE(failsWithCheck([&] { Pose{missing}; }, "Check failed: fs.isOpened() cannot open the file " + missing));
    EXPECT_TRUE(failsWithCheck([&] { pose.write(missing); }, "Check failed: fs.isOpened() "));
}
