// Rigid transforms applied to points and planes, in their three forms: a rotation
// (3 by 3 CV_64FC1 matrix or Rodrigues vector) with a 3 by 1 CV_64FC1 translation, a
// 4 by 4 homogeneous matrix, and PoseRT. A transform maps p to R p + t.
//
// Point sets are transformed in single precision: R and t are narrowed once and every
// point gets R p + t. Preconditions are OpenCV assertions (cv::Exception, code -215).
#pragma once

#include <opencv2/core.hpp>

#include <vector>

#include "core/pose_rt.h"
#include "core/projective_matrix.h"

// out = A T A^-1, T the homogeneous matrix of (R, t) and A^-1 by SVD: the transform T,
// given in the frame A maps from, written in the frame A maps into.
void getTransformationMatrix(const cv::Mat& A, const cv::Mat& R, const cv::Mat& t, cv::Mat& out);
// The same with A built from a frame rotation and translation.
void getTransformationMatrix(const cv::Mat& frameR, const cv::Mat& frameT, const cv::Mat& R, const cv::Mat& t,
                             cv::Mat& out);

// Copies of the upper-left 3 by 3 block and of rows 0 to 2 of column 3.
void getRotationTranslation(const cv::Mat& projectiveMatrix, cv::Mat& R, cv::Mat& t);

// The plane carried by x -> R x + t: normal R n scaled to unit length, offset d - (R n) . t
// (the offset is not divided by |R n|, so the result is exact for a unit input normal).
// R must be 3 by 3 and T 3 by 1, both CV_64FC1.
cv::Vec4f transformPlane(const cv::Vec4f& plane, const cv::Mat& R, const cv::Mat& T);
cv::Vec4f transformPlane(const cv::Vec4f& plane, const PoseRT& pose);

// transformed[i] = R points[i] + t; R and tvec must be CV_64FC1. Input and output may be
// the same vector.
void project3dPointsInternal(const std::vector<cv::Point3f>& points, const cv::Mat& R, const cv::Mat& tvec,
                             std::vector<cv::Point3f>& transformed);
void project3dPoints(const std::vector<cv::Point3f>& points, const PoseRT& pose, std::vector<cv::Point3f>& transformed);
void project3dPoints(const cv::Point3f& point, const PoseRT& pose, cv::Point3f& transformed);
// With a Rodrigues vector (any float depth) and a CV_64FC1 translation.
void project3dPoints(const std::vector<cv::Point3f>& points, const cv::Mat& rvec, const cv::Mat& tvec,
                     std::vector<cv::Point3f>& transformed);
// The pose applied to scale * p (scale multiplied in single precision first).
void project3dPoints(const std::vector<cv::Point3f>& points, float scale, const PoseRT& pose,
                     std::vector<cv::Point3f>& transformed);
void project3dPoints(cv::Point3f& point, float scale, const PoseRT& pose, cv::Point3f& transformed);

// The point mapped by a 4 by 4 matrix with a perspective divide by the fourth coordinate.
void transformPoint(const cv::Mat& M, cv::Point3d point, cv::Point3d& transformed);
