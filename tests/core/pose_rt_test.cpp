/*
 * Tests PoseRT, a rigid pose held as a rotation vector and a translation, and the free helpers
 * that build and split 4x4 homogeneous matrices. The local helpers build 3x1 double columns, apply
 * a pose to a point as R x + t, and compare matrices by their largest element difference. Input
 * checks are tested with failsWithCvError, which expects a cv::Exception naming the failed
 * condition and function. kCv64FC1Text and kCv32FC1Text supply the type names as they appear in
 * those conditions.
 */
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <sstream>

#include "core/pose_rt.h"
#include "cv_assert_support.h"
#include "test_support.h"

using vantor_test::failsWithCheck;
using vantor_test::failsWithCvError;
using vantor_test::kCv32FC1Text;
using vantor_test::kCv64FC1Text;

namespace {

// The comma initialiser fills a 3x1 CV_64F column.
cv::Mat col3(double x, double y, double z) { return (cv::Mat_<double>(3, 1) << x, y, z); }

cv::Vec3d apply(const PoseRT& pose, const cv::Vec3d& x) {
    // cv::Matx33d needs a 3x3 double matrix, so the rotation is requested as CV_64F.
    const cv::Matx33d R(pose.getRotationMatrix(CV_64F));
    const cv::Vec3d t(pose.getTvec());
    return R * x + t;
}

void expectMatNear(const cv::Mat& actual, const cv::Mat& expected, double tolerance) {
    // Sizes are checked first because cv::norm of two matrices needs equal sizes; NORM_INF is the
    // largest absolute element difference, so tolerance 0 demands exact equality.
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_LE(cv::norm(actual, expected, cv::NORM_INF), tolerance) << actual << " vs " << expected;
}

}  // namespace

TEST(ProjectiveMatrix, BuildsAndSplitsHomogeneousMatrices) {
    cv::Mat P;
    // A turn of pi/2 about z gives the rotation rows [0 -1 0; 1 0 0; 0 0 1], with t = (1,2,3) in
    // the last column and a bottom row of 0 0 0 1.
    createProjectiveMatrix(col3(0, 0, CV_PI / 2), col3(1, 2, 3), P);
    const cv::Mat expected = (cv::Mat_<double>(4, 4) << 0, -1, 0, 1, 1, 0, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1);
    expectMatNear(P, expected, 1e-12);

    cv::Mat identityBlock;
    // createProjectiveMatrix also accepts a 3x3 rotation matrix in place of a rotation vector.
    createProjectiveMatrix(cv::Mat::eye(3, 3, CV_64F), col3(0, 0, 0), identityBlock);
    expectMatNear(identityBlock, cv::Mat::eye(4, 4, CV_64F), 0);

    // getRvecTvec accepts float input but always returns the rotation vector as CV_64FC1.
    for (const int type : {CV_64F, CV_32F}) {
        cv::Mat typed;
        P.convertTo(typed, type);
        cv::Mat rvec;
        cv::Mat tvec;
        getRvecTvec(typed, rvec, tvec);
        EXPECT_EQ(rvec.type(), CV_64FC1);
        expectMatNear(rvec, col3(0, 0, CV_PI / 2), 1e-6);
        expectMatNear(tvec, col3(1, 2, 3), 1e-6);
    }
}

TEST(ProjectiveMatrix, AssertionsCarryTheExpandedConditionText) {
    cv::Mat out;
    // The expected message is the condition text with the type macro spelled out, hence the
    // kCv64FC1Text constant.
    EXPECT_TRUE(failsWithCvError([&] { createProjectiveMatrix(cv::Mat::eye(3, 3, CV_32F), col3(0, 0, 0), out); },
                                 "R.type() == " + kCv64FC1Text, "createProjectiveMatrix"));
    EXPECT_TRUE(failsWithCvError([&] { createProjectiveMatrix(cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(3, 1, CV_32F), out); },
                                 "t.type() == " + kCv64FC1Text, "createProjectiveMatrix"));

    cv::Mat rvec;
    cv::Mat tvec;
    EXPECT_TRUE(failsWithCvError([&] { getRvecTvec(cv::Mat::eye(3, 4, CV_64F), rvec, tvec); },
                                 "projectiveMatrix.rows == 4 && projectiveMatrix.cols == 4", "getRvecTvec"));
    // Scaling the identity by 2 breaks orthogonality, so the split is refused.
    const cv::Mat scaled = 2.0 * cv::Mat::eye(4, 4, CV_64F);
    EXPECT_TRUE(failsWithCvError([&] { getRvecTvec(scaled, rvec, tvec); }, "isRotationMatrixOrthogonal(rotation)",
                                 "getRvecTvec"));
    EXPECT_TRUE(failsWithCvError([&] { isRotationMatrixOrthogonal(cv::Mat::eye(3, 3, CV_32F)); },
                                 "rotationMatrix.type() == " + kCv64FC1Text, "isRotationMatrixOrthogonal"));
    EXPECT_TRUE(failsWithCvError([&] { isRotationMatrixOrthogonal(cv::Mat::eye(2, 3, CV_64F)); },
                                 "rotationMatrix.rows == dim", "isRotationMatrixOrthogonal"));
}

TEST(ProjectiveMatrix, OrthogonalityToleratesReflectionsButNotScaling) {
    // A reflection with determinant -1 passes, while a 0.1% stretch along one axis fails.
    EXPECT_TRUE(isRotationMatrixOrthogonal(cv::Mat(cv::Matx33d(1, 0, 0, 0, 1, 0, 0, 0, -1))));
    EXPECT_FALSE(isRotationMatrixOrthogonal(cv::Mat(cv::Matx33d(1, 0, 0, 0, 1, 0, 0, 0, 1.001))));
}

TEST(PoseRT, ZeroPoseIsTheIdentityInEveryForm) {
    // A default-constructed pose has zero rotation and zero translation.
    const PoseRT pose;
    expectMatNear(pose.getRotationMatrix(CV_64F), cv::Mat::eye(3, 3, CV_64F), 0);
    expectMatNear(pose.getProjectiveMatrix(CV_64F), cv::Mat::eye(4, 4, CV_64F), 0);
    EXPECT_EQ(pose.getProjectiveMatrix(CV_32F).type(), CV_32FC1);
    // The quaternion order is x, y, z, w, so the identity is (0,0,0,1).
    expectMatNear(pose.getQuaternion(), (cv::Mat_<double>(4, 1) << 0, 0, 0, 1), 0);
    expectMatNear(pose.getEuler(), col3(0, 0, 0), 0);
    EXPECT_TRUE(pose.isIdentityPose(1e-15));
    EXPECT_FALSE(pose.isIdentityPose(0));  // both comparisons are strict
}

TEST(PoseRT, CopiesAreDeepWhileGettersShareStorage) {
    // The copy and the assigned pose are taken before the write below, so they must keep the
    // original translation.
    PoseRT pose(col3(0.1, 0.2, 0.3), col3(1, 2, 3));
    const PoseRT copy(pose);
    PoseRT assigned;
    assigned = pose;
    // getTvec returns a header that shares the pose's data, so this write changes pose but not its
    // copies.
    pose.getTvec().at<double>(0) = 42;  // writes through to the pose
    EXPECT_EQ(pose.getTvec().at<double>(0), 42);
    EXPECT_EQ(copy.getTvec().at<double>(0), 1);
    EXPECT_EQ(assigned.getTvec().at<double>(0), 1);
    PoseRT& self = assigned;
    // Self-assignment must leave the values intact.
    assigned = self;
    EXPECT_EQ(assigned.getRvec().at<double>(2), 0.3);
}

TEST(PoseRT, ConstructorAcceptsVectorsMatricesAndSinglePrecision) {
    // Single-precision inputs are converted to CV_64FC1.
    const PoseRT fromFloat(cv::Mat(cv::Matx31f(0.5f, 0, 0)), cv::Mat(cv::Matx31f(1, 2, 3)));
    EXPECT_EQ(fromFloat.getRvec().type(), CV_64FC1);
    EXPECT_EQ(fromFloat.getTvec().type(), CV_64FC1);
    expectMatNear(fromFloat.getRvec(), col3(0.5, 0, 0), 0);

    cv::Mat R;
    cv::Rodrigues(col3(0, 0.4, 0), R);
    // A 3x3 rotation matrix is turned into the equivalent rotation vector.
    const PoseRT fromMatrix(R, col3(0, 0, 0));
    expectMatNear(fromMatrix.getRvec(), col3(0, 0.4, 0), 1e-12);

    // A 1x3 row is neither a 3x1 vector nor a 3x3 matrix, so the constructor fails with the bare
    // condition "false".
    EXPECT_TRUE(failsWithCvError([] { PoseRT(cv::Mat::zeros(1, 3, CV_64F), cv::Mat::zeros(3, 1, CV_64F)); }, "false",
                                 "PoseRT"));
    EXPECT_TRUE(failsWithCvError([] { PoseRT(cv::Mat::zeros(3, 1, CV_64F), cv::Mat::zeros(1, 3, CV_64F)); },
                                 "translation.rows == dim && translation.cols == 1", "PoseRT"));
    // A two-channel double column fails the type check even though its shape is 3x1.
    EXPECT_TRUE(failsWithCvError([] { PoseRT(cv::Mat::zeros(3, 1, CV_64FC2), cv::Mat::zeros(3, 1, CV_64F)); },
                                 "rotation.type() == " + kCv64FC1Text, "PoseRT"));
    EXPECT_TRUE(failsWithCvError([] { PoseRT(2.0 * cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(3, 1, CV_64F)); },
                                 "isRotationMatrixOrthogonal(rotation)", "PoseRT"));
}

TEST(PoseRT, SettersCheckShapeAndType) {
    PoseRT pose;
    pose.setTvec(1, 2, 3);
    // setRvec accepts CV_32F and CV_64F and stores the result as double; other types such as
    // CV_32S are rejected.
    pose.setRvec(cv::Mat(cv::Matx31f(0.25f, 0, 0)));
    EXPECT_EQ(pose.getRvec().type(), CV_64FC1);
    EXPECT_EQ(pose.getRvec().at<double>(0), 0.25);
    expectMatNear(pose.getTvec(), col3(1, 2, 3), 0);  // translation untouched

    const std::string twoTypes = "_rvec.type() == " + kCv64FC1Text + " || _rvec.type() == " + kCv32FC1Text;
    EXPECT_TRUE(failsWithCvError([&] { pose.setRvec(cv::Mat::zeros(3, 1, CV_32S)); }, twoTypes, "setRvec"));
    EXPECT_TRUE(failsWithCvError([&] { pose.setTvec(cv::Mat::zeros(1, 3, CV_64F)); },
                                 "_tvec.rows == dim && _tvec.cols == 1", "setTvec"));
    EXPECT_TRUE(failsWithCvError([&] { pose.setRotation(cv::Mat::eye(3, 3, CV_32F)); },
                                 "rotation.type() == " + kCv64FC1Text, "setRotation"));
    EXPECT_TRUE(failsWithCvError([&] { pose.setProjectiveMatrix(cv::Mat()); }, "!rt.empty()", "setProjectiveMatrix"));
    // setProjectiveMatrix hands the matrix to getRvecTvec, which is why that function is named in
    // the error.
    EXPECT_TRUE(failsWithCvError([&] { pose.setProjectiveMatrix(cv::Mat::eye(3, 4, CV_64F)); },
                                 "projectiveMatrix.rows == 4 && projectiveMatrix.cols == 4", "getRvecTvec"));

    // The bottom row of a projective matrix is not read.
    cv::Mat P = PoseRT(col3(0, 0.3, 0), col3(4, 5, 6)).getProjectiveMatrix(CV_64F);
    // Changing the bottom row to 7 and 9 leaves the result unchanged, since only the top three
    // rows are read.
    P.at<double>(3, 0) = 7;
    P.at<double>(3, 3) = 9;
    pose.setProjectiveMatrix(P);
    expectMatNear(pose.getRvec(), col3(0, 0.3, 0), 1e-12);
    expectMatNear(pose.getTvec(), col3(4, 5, 6), 0);
}

TEST(PoseRT, CompositionAppliesTheRightOperandFirst) {
    const PoseRT a(col3(0.3, -0.2, 0.9), col3(1, -2, 0.5));
    const PoseRT b(col3(-1.1, 0.4, 0.2), col3(-3, 0.25, 2));
    const cv::Vec3d x(0.7, -1.3, 2.2);
    // a * b applies b first, then a: R_a (R_b x + t_b) + t_a.
    const cv::Vec3d composed = apply(a * b, x);
    const cv::Vec3d stepwise = apply(a, apply(b, x));
    EXPECT_LT(cv::norm(composed - stepwise), 1e-12);
    // b * a is a different transform for these poses.
    EXPECT_GT(cv::norm(apply(b * a, x) - stepwise), 0.1);

    // A pose composed with its inverse is the identity to within 1e-12, and inverting twice
    // returns the original pose.
    const PoseRT identity = a * a.inv();
    EXPECT_TRUE(identity.isIdentityPose(1e-12));
    const PoseRT back = a.inv().inv();
    expectMatNear(back.getRvec(), a.getRvec(), 1e-12);
    expectMatNear(back.getTvec(), a.getTvec(), 1e-12);
}

TEST(PoseRT, ReexpressionInvertYAndDistances) {
    const PoseRT a(col3(0.3, -0.2, 0.9), col3(1, -2, 0.5));
    // An identity frame change leaves the pose unchanged.
    const PoseRT same = a.obj2cam(cv::Mat::eye(4, 4, CV_64F));
    expectMatNear(same.getRvec(), a.getRvec(), 1e-12);
    expectMatNear(same.getTvec(), a.getTvec(), 1e-12);
    // Through a frame change M, obj2cam(M) acts on M x as a acts on x.
    const PoseRT frame(col3(0, 0, 0.5), col3(0, 1, 0));
    const cv::Vec3d x(1, 2, 3);
    // Both sides take x through a and then through frame, so obj2cam(M) equals M a M^-1.
    EXPECT_LT(cv::norm(apply(a.obj2cam(frame), apply(frame, x)) - apply(frame, apply(a, x))), 1e-12);

    const PoseRT source(col3(1, 2, 3), col3(4, 5, 6));
    const PoseRT flipped = source.invertYDirection();
    // invertYDirection negates the y components of both vectors, (1,2,3),(4,5,6) becoming
    // (1,-2,3),(4,-5,6), and returns a new pose without changing source.
    expectMatNear(flipped.getRvec(), col3(1, -2, 3), 0);
    expectMatNear(flipped.getTvec(), col3(4, -5, 6), 0);
    expectMatNear(source.getRvec(), col3(1, 2, 3), 0);

    double rotation = -1;
    double translation = -1;
    PoseRT::computeDistance(a, a, rotation, translation);
    // The rotation distance gets a looser tolerance (1e-7) than the translation distance.
    EXPECT_NEAR(rotation, 0, 1e-7);
    EXPECT_NEAR(translation, 0, 1e-12);
    const PoseRT shifted(col3(0.3, -0.2, 0.9), col3(4, 2, 0.5));
    PoseRT::computeObjectDistance(a, shifted, rotation, translation);
    EXPECT_NEAR(rotation, 0, 1e-7);
    // The translations (1,-2,0.5) and (4,2,0.5) differ by (3,4,0), whose length is 5.
    EXPECT_NEAR(translation, 5, 1e-12);
    const PoseRT turned(col3(0, 0, 0.5), col3(0, 0, 0));
    // With the extra identity matrix, a 0.5 rad turn about z compared with the identity pose gives
    // a rotation distance of 0.5, in radians.
    PoseRT::computeDistance(turned, PoseRT(), rotation, translation, cv::Mat::eye(4, 4, CV_64F));
    EXPECT_NEAR(rotation, 0.5, 1e-12);
}

TEST(PoseRT, QuaternionRoundTrips) {
    struct Case {
        cv::Vec3d axis;
        double angle;
    };
    const Case cases[] = {{{1, 0, 0}, 0.3}, {{0, 1, 0}, CV_PI / 2}, {{0.6, 0, 0.8}, 2.5}, {{0, 0, 1}, CV_PI}};
    for (const Case& c : cases) {
        // A unit axis u and angle theta give the quaternion (u sin(theta/2), cos(theta/2)), and
        // the expected rotation vector is u theta; theta = pi is included.
        const double s = std::sin(c.angle / 2);
        PoseRT pose;
        pose.setQuaternion(c.axis[0] * s, c.axis[1] * s, c.axis[2] * s, std::cos(c.angle / 2));
        expectMatNear(pose.getRvec(), cv::Mat(c.axis * c.angle), 1e-9);
        const cv::Mat q = pose.getQuaternion();
        expectMatNear(q, (cv::Mat_<double>(4, 1) << c.axis[0] * s, c.axis[1] * s, c.axis[2] * s, std::cos(c.angle / 2)),
                      1e-9);
    }
    // Each of w = 1, -1 and 2 resets the rotation to zero whatever x, y and z are, and leaves the
    // translation alone.
    for (const double w : {1.0, -1.0, 2.0}) {
        PoseRT pose(col3(0.5, 0.5, 0.5), col3(1, 2, 3));
        pose.setQuaternion(0.3, 0.2, 0.1, w);
        expectMatNear(pose.getRvec(), col3(0, 0, 0), 0);
        expectMatNear(pose.getTvec(), col3(1, 2, 3), 0);
    }
    const PoseRT tiny(col3(1e-8, 0, 0), col3(0, 0, 0));
    // A rotation vector of length 1e-8 gives exactly the identity quaternion.
    expectMatNear(tiny.getQuaternion(), (cv::Mat_<double>(4, 1) << 0, 0, 0, 1), 0);
}

TEST(PoseRT, EulerAnglesInBothBranches) {
    const PoseRT quarterAboutY(col3(0, CV_PI / 2, 0), col3(0, 0, 0));
    // The expected angles are rounded to float with tolerance 0, so getEuler returns
    // single-precision values; the two cases take different branches.
    expectMatNear(quarterAboutY.getEuler(), col3(0, static_cast<float>(CV_PI / 2), 0), 0);
    const PoseRT aboutX(col3(0.3, 0, 0), col3(0, 0, 0));
    expectMatNear(aboutX.getEuler(), col3(static_cast<float>(0.3), 0, 0), 0);

    // General angles rebuild R = Rz Ry Rx.
    const PoseRT general(col3(0.4, -0.7, 1.1), col3(0, 0, 0));
    const cv::Mat e = general.getEuler();
    cv::Mat Rx;
    cv::Mat Ry;
    cv::Mat Rz;
    cv::Rodrigues(col3(e.at<double>(0), 0, 0), Rx);
    cv::Rodrigues(col3(0, e.at<double>(1), 0), Ry);
    cv::Rodrigues(col3(0, 0, e.at<double>(2)), Rz);
    // The 1e-6 tolerance allows for the float-precision angles.
    expectMatNear(cv::Mat(Rz * Ry * Rx), general.getRotationMatrix(CV_64F), 1e-6);
}

TEST(PoseRT, RandomPosesHaveTheRequestedMagnitudes) {
    for (int i = 0; i < 5; ++i) {
        // A negative magnitude such as -2.5 still gives a translation of length 2.5.
        const PoseRT pose = PoseRT::generateRandomPose(0.7, -2.5);
        EXPECT_NEAR(cv::norm(pose.getRvec()), 0.7, 1e-12);
        EXPECT_NEAR(cv::norm(pose.getTvec()), 2.5, 1e-12);
    }
}

TEST(PoseRT, MeanPoseAveragesOnlyTheGivenPoses) {
    PoseRT mean(col3(1, 0, 0), col3(1, 1, 1));
    // An empty list resets mean to the identity even though it started non-zero.
    PoseRT::computeMeanPose({}, mean);
    EXPECT_TRUE(mean.isIdentityPose(1e-15));

    // A single pose is its own mean; an identity joining the rotation sum would halve the turn.
    const PoseRT single(col3(0, 0, CV_PI / 2), col3(1, 2, 3));
    PoseRT::computeMeanPose({single}, mean);
    expectMatNear(mean.getRvec(), single.getRvec(), 1e-9);
    expectMatNear(mean.getTvec(), single.getTvec(), 1e-12);

    // Symmetric turns about one axis average to the middle turn.
    const PoseRT left(col3(0, 0, 0.2), col3(0, 0, 0));
    const PoseRT right(col3(0, 0, 0.6), col3(2, 4, -6));
    PoseRT::computeMeanPose({left, right}, mean);
    // Turns of 0.2 and 0.6 about z average to 0.4, and the translations (0,0,0) and (2,4,-6)
    // average to (1,2,-3).
    expectMatNear(mean.getRvec(), col3(0, 0, 0.4), 1e-9);
    expectMatNear(mean.getTvec(), col3(1, 2, -3), 1e-12);
}

TEST(PoseRT, StorageRoundTripsAndReadForms) {
    vantor_test::TempDir dir;
    const PoseRT pose(col3(0.1, -0.2, 0.3), col3(4, 5, -6));
    // All three files go through cv::FileStorage, which picks the format from the extension; the
    // values must come back exactly.
    for (const std::string name : {"pose.yml", "pose.xml", "pose.json"}) {
        pose.write(dir.file(name));
        PoseRT back;
        back.read(dir.file(name));
        expectMatNear(back.getRvec(), pose.getRvec(), 0);
        expectMatNear(back.getTvec(), pose.getTvec(), 0);
    }

    // A "pose" matrix wins over "rvec" and "tvec".
    const std::string both = dir.file("both.yml");
    {
        // The inner scope closes the storage, which writes the file before it is read.
        cv::FileStorage fs(both, cv::FileStorage::WRITE);
        fs << "pose" << PoseRT(col3(0, 0, 0.5), col3(1, 1, 1)).getProjectiveMatrix(CV_64F);
        fs << "rvec" << col3(9, 9, 9) << "tvec" << col3(9, 9, 9);
    }
    PoseRT fromBoth;
    fromBoth.read(both);
    expectMatNear(fromBoth.getRvec(), col3(0, 0, 0.5), 1e-12);
    expectMatNear(fromBoth.getTvec(), col3(1, 1, 1), 0);

    // "rvec" and "tvec" are stored as the file holds them; element access then refuses
    // vectors of the wrong size instead of running past them.
    const std::string scalars = dir.file("scalars.yml");
    {
        cv::FileStorage fs(scalars, cv::FileStorage::WRITE);
        fs << "rvec" << cv::Mat(cv::Mat::ones(1, 1, CV_64F)) << "tvec" << cv::Mat(cv::Mat::ones(1, 1, CV_64F));
    }
    PoseRT odd;
    odd.read(scalars);
    // The 1x1 vectors are kept as they are, with no reshaping.
    EXPECT_EQ(odd.getRvec().total(), 1u);
    // Methods that access vector elements then throw cv::Exception.
    EXPECT_THROW(odd.invertYDirection(), cv::Exception);
    EXPECT_THROW(odd.getQuaternion(), cv::Exception);

    const std::string none = dir.file("none.yml");
    {
        cv::FileStorage fs(none, cv::FileStorage::WRITE);
        fs << "other" << 1;
    }
    PoseRT empty;
    // A file with neither key fails the emptiness check; note the space after the condition.
    EXPECT_TRUE(failsWithCheck([&] { empty.read(none); }, "Check failed: !rvec.empty() && !tvec.empty() "));
    const std::string missing = dir.file("missing/pose.yml");
    EXPECT_TRUE(failsWithCheck([&] { empty.read(missing); },
                               "Check failed: fs.isOpened() cannot open the file " + missing));
    EXPECT_TRUE(failsWithCheck([&] { pose.write(missing); }, "Check failed: fs.isOpened() " + missing));
}

TEST(PoseRT, PrintsBothVectorsOnOneLine) {
    std::ostringstream printed;
    printed << PoseRT();
    std::ostringstream expected;
    expected << cv::Mat::zeros(3, 1, CV_64F) << " " << cv::Mat::zeros(3, 1, CV_64F);
    EXPECT_EQ(printed.str(), expected.str());
    // A column matrix prints as "[0;\n 0;\n 0]", and the two vectors are separated by one space.
    EXPECT_EQ(printed.str(), "[0;\n 0;\n 0] [0;\n 0;\n 0]");
}
