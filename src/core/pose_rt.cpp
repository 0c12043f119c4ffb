/*
 * PoseRT holds a rigid pose as a rotation vector (Rodrigues form) and a translation, both
 * single-column double matrices. The rotation matrix, projective matrix, quaternion and Euler
 * angles are derived on demand from these. Copying clones both vectors, and every setter stores
 * fresh storage, but getRvec and getTvec return headers onto the pose's own data. Composition,
 * inversion and distances go through the projective matrix from createProjectiveMatrix and back
 * through getRvecTvec.
 */
#include "core/pose_rt.h"

#include <opencv2/calib3d.hpp>

#include <cmath>
#include <cstdlib>
#include <ostream>

#include "core/check.h"
#include "core/cv_assert.h"

// The default pose is the identity: no rotation and no translation.
PoseRT::PoseRT() : rvec(cv::Mat::zeros(dim, 1, CV_64FC1)), tvec(cv::Mat::zeros(dim, 1, CV_64FC1)) {}

// Takes a rotation vector or a rotation matrix of any depth. convertTo to double runs first, so
// float input passes the asserts, while multi-channel input keeps its channels and fails them.
PoseRT::PoseRT(const cv::Mat& rotationIn, const cv::Mat& translationIn) {
    cv::Mat rotation;
    cv::Mat translation;
    rotationIn.convertTo(rotation, CV_64F);
    translationIn.convertTo(translation, CV_64F);
    VANTOR_ASSERT(rotation.type() == CV_64FC1);
    VANTOR_ASSERT(translation.type() == CV_64FC1);
    VANTOR_ASSERT(translation.rows == dim && translation.cols == 1);
    tvec = translation.clone();
    if (rotation.rows == dim && rotation.cols == 1) {
        rvec = rotation.clone();
    } else if (rotation.rows == dim && rotation.cols == dim) {
        VANTOR_ASSERT(isRotationMatrixOrthogonal(rotation));
        cv::Rodrigues(rotation, rvec);
    } else {
        // Any other rotation shape throws, with the condition text "false".
        VANTOR_ASSERT(false);
    }
}

PoseRT::PoseRT(const cv::Mat& projectiveMatrix) { setProjectiveMatrix(projectiveMatrix); }

// Deep copies: without the clone, two poses would share vectors, and in-place row edits such as
// invertYDirection's would change both.
PoseRT::PoseRT(const PoseRT& other) : rvec(other.rvec.clone()), tvec(other.tvec.clone()) {}

PoseRT& PoseRT::operator=(const PoseRT& other) {
    if (this != &other) {
        rvec = other.rvec.clone();
        tvec = other.tvec.clone();
    }
    return *this;
}

// Returns a header sharing this pose's storage, so writing through it changes the pose.
cv::Mat PoseRT::getRvec() const { return rvec; }

cv::Mat PoseRT::getTvec() const { return tvec; }

// Only the depth of `type` is compared; CV_32F, for example, converts the double rotation matrix
// to float.
cv::Mat PoseRT::getRotationMatrix(int type) const {
    cv::Mat rotation;
    cv::Rodrigues(rvec, rotation);
    if (rotation.depth() != CV_MAT_DEPTH(type)) {
        rotation.convertTo(rotation, type);
    }
    return rotation;
}

cv::Mat PoseRT::getProjectiveMatrix(int type) const {
    cv::Mat projective;
    createProjectiveMatrix(rvec, tvec, projective);
    if (projective.depth() != CV_MAT_DEPTH(type)) {
        projective.convertTo(projective, type);
    }
    return projective;
}

// Returns (x, y, z, w): the rotation axis rvec/theta scaled by sin(theta/2), with w =
// cos(theta/2). For example, rvec (0, 0, pi) gives theta = pi, s = 1 and about (0, 0, 1, 0).
cv::Mat PoseRT::getQuaternion() const {
    const double theta = cv::norm(rvec);
    cv::Mat quaternion(4, 1, CV_64FC1);
    // A near-zero angle returns the identity quaternion, which avoids dividing by theta.
    if (std::fabs(theta) < 1e-7) {
        quaternion = (cv::Mat_<double>(4, 1) << 0.0, 0.0, 0.0, 1.0);
        return quaternion;
    }
    const double s = std::sin(theta / 2.0);
    const double c = std::cos(theta / 2.0);
    // note: the conversion refuses a vector (read from a file) without three elements.
    const cv::Vec3d r = rvec;
    for (int i = 0; i < dim; ++i) {
        quaternion.at<double>(i) = s * r[i] / theta;
    }
    quaternion.at<double>(3) = c;
    return quaternion;
}

// Splits R as Rz * Ry * Rx. sy is |cos y|, and below 1e-6 the y angle is near +/-90 degrees.
cv::Mat PoseRT::getEuler() const {
    const cv::Mat R = getRotationMatrix(CV_64F);
    const auto r = [&R](int i, int j) { return R.at<double>(i, j); };
    const float sy = static_cast<float>(std::sqrt(r(0, 0) * r(0, 0) + r(1, 0) * r(1, 0)));
    double x;
    double y;
    double z;
    if (sy < 1e-6) {
        // Gimbal lock: the rotation about z is folded into x.
        x = std::atan2(-r(1, 2), r(1, 1));
        y = std::atan2(-r(2, 0), static_cast<double>(sy));
        z = 0.0;
    } else {
        x = std::atan2(r(2, 1), r(2, 2));
        y = std::atan2(-r(2, 0), static_cast<double>(sy));
        z = std::atan2(r(1, 0), r(0, 0));
    }
    // The angles pass through float before being stored as doubles, so they carry only float
    // precision.
    return (cv::Mat_<double>(3, 1) << static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
}

void PoseRT::setRvec(const cv::Mat& _rvec) {
    VANTOR_ASSERT(_rvec.rows == dim && _rvec.cols == 1);
    VANTOR_ASSERT(_rvec.type() == CV_64FC1 || _rvec.type() == CV_32FC1);
    // note: always fresh storage, so `_rvec` may be a header of this pose's own vector.
    cv::Mat stored;
    _rvec.convertTo(stored, CV_64F);
    rvec = stored;
    VANTOR_ASSERT(rvec.type() == CV_64FC1);
}

void PoseRT::setTvec(const cv::Mat& _tvec) {
    VANTOR_ASSERT(_tvec.rows == dim && _tvec.cols == 1);
    VANTOR_ASSERT(_tvec.type() == CV_64FC1 || _tvec.type() == CV_32FC1);
    cv::Mat stored;
    _tvec.convertTo(stored, CV_64F);
    tvec = stored;
    VANTOR_ASSERT(tvec.type() == CV_64FC1);
}

// These setters need no checks: the result is always a 3x1 double matrix.
void PoseRT::setRvec(double x, double y, double z) { rvec = (cv::Mat_<double>(3, 1) << x, y, z); }

void PoseRT::setTvec(double x, double y, double z) { tvec = (cv::Mat_<double>(3, 1) << x, y, z); }

void PoseRT::setRotation(const cv::Mat& rotation) {
    VANTOR_ASSERT(rotation.rows == 3 && rotation.cols == 3);
    VANTOR_ASSERT(rotation.type() == CV_64FC1);
    VANTOR_ASSERT(isRotationMatrixOrthogonal(rotation));
    cv::Mat stored;
    cv::Rodrigues(rotation, stored);
    rvec = stored;
}

// The inverse of getQuaternion for a unit quaternion: theta = 2 acos(w), rvec = (x, y, z) * theta
// / sin(theta/2). For example, (0, 0, 1, 0) gives theta = pi, s = 1 and rvec (0, 0, pi); w = 1
// gives s = 0, which is no rotation.
void PoseRT::setQuaternion(double x, double y, double z, double w) {
    // note: acos of |w| > 1 is NaN; sin(NaN) fails the test below and gives no rotation.
    const double theta = 2.0 * std::acos(w);
    cv::Mat stored = (cv::Mat_<double>(3, 1) << x, y, z);
    const double s = std::sin(theta / 2.0);
    if (std::fabs(s) > 1e-7) {
        stored *= theta / s;
    } else {
        stored *= 0.0;
    }
    rvec = stored;
}

void PoseRT::setProjectiveMatrix(const cv::Mat& rt) {
    VANTOR_ASSERT(!rt.empty());
    cv::Mat r;
    cv::Mat t;
    getRvecTvec(rt, r, t);
    rvec = r;
    tvec = t;
}

// composeRT applies b first and this pose second, so the result's projective matrix is this * b.
PoseRT PoseRT::operator*(const PoseRT& b) const {
    PoseRT result;
    cv::composeRT(b.rvec, b.tvec, rvec, tvec, result.rvec, result.tvec);
    return result;
}

// Inverts the projective matrix (SVD-based) and splits it back into a rotation vector and a
// translation.
PoseRT PoseRT::inv() const { return PoseRT(cv::Mat(getProjectiveMatrix(CV_64F).inv(cv::DECOMP_SVD))); }

// The pose's projective matrix conjugated by M, as M * P * M^-1.
PoseRT PoseRT::obj2cam(const cv::Mat& M) const {
    const cv::Mat P = getProjectiveMatrix(CV_64F);
    const cv::Mat Minv = M.inv(cv::DECOMP_SVD);
    return PoseRT(cv::Mat(M * P * Minv));
}

PoseRT PoseRT::obj2cam(const PoseRT& other) const { return obj2cam(other.getProjectiveMatrix(CV_64F)); }

PoseRT PoseRT::invertYDirection() const {
    PoseRT result(*this);
    // Row 1 is the y component of a column vector; a vector read from a file in another
    // shape fails the row range instead of being written out of bounds.
    result.rvec.row(1) *= -1.0;
    result.tvec.row(1) *= -1.0;
    return result;
}

bool PoseRT::isIdentityPose(double eps) const { return cv::norm(rvec) < eps && cv::norm(tvec) < eps; }

void PoseRT::computeDistance(const PoseRT& first, const PoseRT& second, double& rotationDistance,
                             double& translationDistance, const cv::Mat& M) {
    // The relative transform is P1 * P2^-1, conjugated by M the opposite way to obj2cam (M^-1 D
    // M). Identical poses give distances of 0 and 0; the rotation distance is the angle in
    // radians.
    cv::Mat D = first.getProjectiveMatrix(CV_64F) * second.getProjectiveMatrix(CV_64F).inv(cv::DECOMP_SVD);
    if (!M.empty()) {
        D = M.inv(cv::DECOMP_SVD) * D * M;
    }
    cv::Mat r;
    cv::Mat t;
    getRvecTvec(D, r, t);
    rotationDistance = cv::norm(r);
    translationDistance = cv::norm(t);
}

void PoseRT::computeObjectDistance(const PoseRT& first, const PoseRT& second, double& rotationDistance,
                                   double& translationDistance) {
    // first^-1 * second: the relative pose seen in first's frame.
    const PoseRT D = first.inv() * second;
    rotationDistance = cv::norm(D.rvec);
    translationDistance = cv::norm(D.tvec);
}

// Rotates by `angle` radians about a random unit axis and translates by `length` along another
// random unit direction.
PoseRT PoseRT::generateRandomPose(double angle, double length) {
    const auto randomDirection = [] {
        const double phi = (std::rand() / 2147483647.0) * (2.0 * CV_PI);
        const double theta = (std::rand() / 2147483647.0) * CV_PI;
        return cv::Vec3d(std::cos(phi) * std::sin(theta), std::sin(phi) * std::sin(theta), std::cos(theta));
    };
    PoseRT pose;
    const cv::Vec3d rotationAxis = randomDirection();
    pose.rvec = cv::Mat(rotationAxis * angle, true);
    const cv::Vec3d translationDirection = randomDirection();
    pose.tvec = cv::Mat(translationDirection * length, true);
    return pose;
}

void PoseRT::computeMeanPose(const std::vector<PoseRT>& poses, PoseRT& meanPose) {
    meanPose = PoseRT();
    // An empty list leaves meanPose as the identity.
    if (poses.empty()) {
        return;
    }
    const double count = static_cast<double>(poses.size());
    // Both sums start at zero: the mean is over the given poses only.
    cv::Mat translationSum = cv::Mat::zeros(dim, 1, CV_64FC1);
    // Rotation matrices are averaged element-wise, then SVD replaces the average with U * Vt. For
    // example, rotations of +t and -t about z average to diag(cos t, cos t, 1), whose U * Vt is
    // the identity.
    cv::Mat rotationSum = cv::Mat::zeros(dim, dim, CV_64FC1);
    for (const PoseRT& pose : poses) {
        translationSum += pose.tvec;
        rotationSum += pose.getRotationMatrix(CV_64F);
    }
    meanPose.tvec = translationSum / count;
    rotationSum /= count;
    cv::Mat w;
    cv::Mat U;
    cv::Mat Vt;
    cv::SVD::compute(rotationSum, w, U, Vt, cv::SVD::FULL_UV);
    meanPose.setRotation(U * Vt);
}

void PoseRT::write(cv::FileStorage& fs) const {
    if (!fs.isOpened()) {
        return;
    }
    // Writes the "rvec" and "tvec" keys that read() reads back; a closed storage is skipped
    // silently.
    fs << "rvec" << rvec << "tvec" << tvec;
}

void PoseRT::read(const cv::FileNode& node) {
    // A "pose" key holding a projective matrix takes precedence over "rvec" and "tvec".
    const cv::FileNode poseNode = node["pose"];
    if (!poseNode.empty()) {
        cv::Mat projective;
        poseNode >> projective;
        setProjectiveMatrix(projective);
    } else {
        // Fresh matrices: reading in place would write through headers that share the
        // pose's storage.
        cv::Mat r;
        cv::Mat t;
        node["rvec"] >> r;
        node["tvec"] >> t;
        rvec = r;
        tvec = t;
    }
    // Missing keys leave empty matrices, which this check rejects.
    CHECK(!rvec.empty() && !tvec.empty());
}

void PoseRT::write(const std::string& path) const {
    cv::FileStorage fs(path, cv::FileStorage::WRITE);
    // The failed check's message carries the path.
    CHECK(fs.isOpened()) << path;
    write(fs);
    fs.release();
}

void PoseRT::read(const std::string& path) {
    cv::FileStorage fs(path, cv::FileStorage::READ);
    CHECK(fs.isOpened()) << "cannot open the file " << path;
    read(fs.root());
    fs.release();
}

// Prints rvec, a space, then tvec, in OpenCV's matrix format.
std::ostream& operator<<(std::ostream& os, const PoseRT& pose) { return os << pose.rvec << " " << pose.tvec; }
