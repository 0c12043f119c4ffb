// PoseRT: a rigid transform in three dimensions.
//
// A pose maps a point X to R X + t, R being the rotation matrix of the Rodrigues
// vector `rvec` and t the translation `tvec`; both are 3 by 1 CV_64FC1 matrices after
// every constructor and setter (read() through "rvec"/"tvec" stores what the file
// holds). Its projective matrix is P = [R t; 0 0 0 1]. The product a * b applies b
// first, then a. Quaternions are exchanged as (x, y, z, w), w last; Euler angles as
// (x, y, z) in radians with R = Rz(z) Ry(y) Rx(x).
//
// Copies are deep; getRvec() and getTvec() return headers that share the pose's
// storage, so writing through them writes the pose. A pose is a plain value without
// locks: it may be read from several threads while nobody writes it.
//
// Preconditions are OpenCV assertions (cv::Exception, code -215, the macro-expanded
// condition and the operation's name); file-level failures are check-layer checks.
#pragma once

#include <opencv2/core.hpp>

#include <iosfwd>
#include <string>
#include <vector>

#include "core/projective_matrix.h"

class PoseRT {
public:
    static constexpr int dim = 3;

    // The zero pose: zero rotation vector and zero translation (the identity).
    PoseRT();
    // From a 3 by 1 Rodrigues vector or a 3 by 3 rotation matrix (which must pass
    // isRotationMatrixOrthogonal) and a 3 by 1 translation, of any depth; both are
    // converted to CV_64F first. Other shapes (a 1 by 3 row included) fail.
    PoseRT(const cv::Mat& rotation, const cv::Mat& translation);
    // From a 4 by 4 projective matrix, through setProjectiveMatrix.
    explicit PoseRT(const cv::Mat& projectiveMatrix);
    PoseRT(const PoseRT& other);
    PoseRT& operator=(const PoseRT& other);

    // Shares storage with the pose.
    cv::Mat getRvec() const;
    cv::Mat getTvec() const;
    // New 3 by 3 matrix R, converted when `type` differs from CV_64F.
    cv::Mat getRotationMatrix(int type = CV_64F) const;
    // New 4 by 4 matrix P, converted when `type` differs from CV_64F.
    cv::Mat getProjectiveMatrix(int type = CV_64F) const;
    // 4 by 1 CV_64F unit quaternion (x, y, z, w); exactly (0, 0, 0, 1) when |rvec| < 1e-7.
    cv::Mat getQuaternion() const;
    // 3 by 1 CV_64F Euler angles (x, y, z), each rounded to single precision.
    cv::Mat getEuler() const;

    // 3 by 1 of CV_64F or CV_32F; stored as a CV_64F copy.
    void setRvec(const cv::Mat& _rvec);
    void setTvec(const cv::Mat& _tvec);
    void setRvec(double x, double y, double z);
    void setTvec(double x, double y, double z);
    // 3 by 3 CV_64F orthogonal matrix; `tvec` is unchanged.
    void setRotation(const cv::Mat& rotation);
    // Rotation from the quaternion (x, y, z, w), not normalised first; w = +-1 or |w| > 1
    // gives no rotation. `tvec` is unchanged.
    void setQuaternion(double x, double y, double z, double w);
    // Rotation and translation from a non-empty 4 by 4 matrix (see getRvecTvec).
    void setProjectiveMatrix(const cv::Mat& rt);

    // P(result) = P(this) P(b): `b` first, then this pose.
    PoseRT operator*(const PoseRT& b) const;
    // P(result) = P^-1 (SVD inverse of the 4 by 4 matrix).
    PoseRT inv() const;
    // P(result) = M P M^-1: this transform re-expressed through the 4 by 4 matrix M.
    PoseRT obj2cam(const cv::Mat& M) const;
    PoseRT obj2cam(const PoseRT& other) const;
    // A copy with the y components of `rvec` and `tvec` negated.
    PoseRT invertYDirection() const;
    // |rvec| < eps and |tvec| < eps, both strict.
    bool isIdentityPose(double eps) const;

    // Rotation and translation distances of P(first) P(second)^-1, re-expressed as
    // M^-1 D M when M is not empty.
    static void computeDistance(const PoseRT& first, const PoseRT& second, double& rotationDistance,
                                double& translationDistance, const cv::Mat& M = cv::Mat());
    // Rotation and translation distances of first.inv() * second.
    static void computeObjectDistance(const PoseRT& first, const PoseRT& second, double& rotationDistance,
                                      double& translationDistance);
    // A pose with rotation angle |angle| and translation length |length| in directions
    // drawn from the process-wide rand(); not for concurrent use.
    static PoseRT generateRandomPose(double angle, double length);
    // The mean of the given poses: the mean translation and the rotation nearest (by
    // SVD) to the mean rotation matrix. An empty list gives the zero pose.
    static void computeMeanPose(const std::vector<PoseRT>& poses, PoseRT& meanPose);

    // Writes "rvec" and "tvec" into the structure open in `fs`; nothing when not open.
    void write(cv::FileStorage& fs) const;
    // A "pose" child (4 by 4 matrix) when present, else the "rvec" and "tvec" children as
    // stored; both members must be non-empty afterwards (check).
    void read(const cv::FileNode& node);
    // A whole storage file holding one pose at its top level; a file that does not
    // open is a failed check.
    void write(const std::string& path) const;
    void read(const std::string& path);

    friend std::ostream& operator<<(std::ostream& os, const PoseRT& pose);

private:
    cv::Mat rvec;
    cv::Mat tvec;
};

// `rvec` in OpenCV's default matrix format, one space, `tvec`; no line break.
std::ostream& operator<<(std::ostream& os, const PoseRT& pose);
