// PinholeCamera: intrinsics, lens distortion, image size and an optional rigid
// placement of the camera in the world.
//
// Conventions:
// - `cameraMatrix` is K = [fx, s, cx; 0, fy, cy; 0, 0, 1] in pixels (3 by 3 CV_64FC1 once
//   set; empty until then in a camera built from an empty K).
// - `distCoeffs` is a column of OpenCV distortion coefficients (k1, k2, p1, p2[, k3 ...])
//   of any element type; 5 by 1 CV_32FC1 zeros when none was given.
// - `imageSize` is the size K refers to; (-1, -1) or (0, 0) when none was given.
// - The extrinsics `pose` map world to camera coordinates, X_cam = R X + t. The inverse
//   pose, the rotation-only homogeneous matrix [R^T 0; 0 1] and the "extrinsics set" flag
//   are derived from it and change only with it, so they are reached through accessors.
// - Pixels are cv::Point2f (u along the width, v along the height); a ray is the
//   direction K^-1 (u, v, 1)^T, not normalised.
//
// The constructor from K, D, pose and size shares K (when already CV_64FC1) and D with
// the caller's matrices; copy construction and assignment copy every matrix deeply.
// All const operations may run concurrently on one camera.
#pragma once

#include <opencv2/core.hpp>

#include <iosfwd>
#include <string>
#include <vector>

#include "core/pose_rt.h"

class PinholeCamera {
public:
    PinholeCamera(const cv::Mat& K, const cv::Mat& D, const PoseRT& pose, const cv::Size& imageSize);
    // fx = fy = fov2focal(fov, width), principal point at the image centre
    // ((width - 1) / 2, (height - 1) / 2), no distortion, no extrinsics.
    PinholeCamera(float fovDegreesOverWidth, cv::Size imageSize);
    // Empty matrices, size 0 by 0, identity pose and no extrinsics, then read(path).
    explicit PinholeCamera(const std::string& path);
    PinholeCamera(const PinholeCamera& other);
    PinholeCamera& operator=(const PinholeCamera& other);

    // Replaces `cameraMatrix` by a new [fx, 0, cx; 0, fy, cy; 0, 0, 1].
    void setIntrinsicParameters(double fx, double fy, double cx, double cy);
    // Requires a CV_64FC1 `cameraMatrix` of at least 2 rows and 3 columns; a null pointer
    // skips its value.
    void getIntrinsicParameters(double* fx, double* fy, double* cx, double* cy) const;
    // Scales the first row of K by the width ratio and the second by the height ratio,
    // in place (no half-pixel shift), and sets `imageSize`. Same size: nothing. A current
    // size below 1 in either direction is a failed check.
    void resize(cv::Size newSize);

    // Projects to pixels through `pose` and then, when set, the camera's own pose, with
    // distortion (cv::projectPoints). `imagePoints` is replaced; an empty input logs an
    // ERROR line and leaves it empty.
    void projectPoints(const std::vector<cv::Point3f>& objectPoints, const PoseRT& pose,
                       std::vector<cv::Point2f>& imagePoints, cv::OutputArray jacobian = cv::noArray()) const;
    cv::Point2f projectPoints(cv::Point3f objectPoint, const PoseRT& pose,
                              cv::OutputArray jacobian = cv::noArray()) const;
    // World rays of pixels (camera-frame rays turned by R^T) and the camera centre in
    // world coordinates. No distortion is supported (asserted); an empty input fails
    // OpenCV's homogeneous conversion.
    void reprojectPoints(const std::vector<cv::Point2f>& points, std::vector<cv::Point3f>& rays,
                         cv::Point3f& origin) const;
    // Camera-frame rays with third component 1; only for cameras without extrinsics.
    void reprojectPoints(const std::vector<cv::Point2f>& points, std::vector<cv::Point3f>& rays) const;
    cv::Point3f reprojectPoints(cv::Point2f point) const;
    // Intersections of the camera-frame rays with `plane` (camera coordinates). A ray
    // parallel to the plane, or a plane with a NaN coefficient, gives the NaN point;
    // intersections behind the camera are returned like any other.
    void reprojectPointsOnTable(const std::vector<cv::Point2f>& points, const cv::Vec4f& plane,
                                std::vector<cv::Point3f>& pointsOnTable) const;
    cv::Point3f reprojectPointsOnTable(cv::Point2f point, const cv::Vec4f& plane) const;

    // Adds the map "camera" (K, D, width, height, pose/rvec, pose/tvec).
    void write(cv::FileStorage& fs) const;
    // Reads the "camera" map under `node`: K, D and the size are always overwritten
    // (empty and 0 when absent, stored types kept); the pose and its derived fields only
    // when both "rvec" and "tvec" are stored.
    void read(const cv::FileNode& node);
    // Whole camera files; a file that does not open raises cv::Exception with code
    // StsBadArg and "Cannot open pinhole camera file: <path>".
    void write(const std::string& path) const;
    void read(const std::string& path);

    const PoseRT& getPose() const { return pose; }
    const PoseRT& getInversePose() const { return inversePose; }
    const cv::Mat& getInverseRotationProjectiveMatrix() const { return inverseRotationProjectiveMatrix; }
    // False when `pose` is the identity within 1e-15.
    bool hasExtrinsics() const { return areExtrinsicsSet; }

    cv::Mat cameraMatrix;
    cv::Mat distCoeffs;
    cv::Size imageSize;

private:
    void deriveExtrinsics();

    PoseRT pose;
    PoseRT inversePose;
    cv::Mat inverseRotationProjectiveMatrix;
    bool areExtrinsicsSet = false;
};

// "cameraMatrix:", K, "distCoeffs:", D, "imageSize:", "[w x h]", each line ended by endl.
std::ostream& operator<<(std::ostream& os, const PinholeCamera& camera);
