/*
 * Moves points and planes through rigid transforms given as rotation matrices, Rodrigues vectors,
 * homogeneous matrices or PoseRT. Every point overload ends in project3dPointsInternal, which
 * narrows R and t to single precision once and applies them point by point. Single-point overloads
 * wrap the point in a one-element vector and take element 0 back. Plane and frame-change helpers
 * stay in double precision.
 */
#include "geometry/rigid_transform.h"

#include <opencv2/calib3d.hpp>

#include "core/cv_assert.h"

void getTransformationMatrix(const cv::Mat& A, const cv::Mat& R, const cv::Mat& t, cv::Mat& out) {
    cv::Mat T;
    createProjectiveMatrix(R, t, T);
    // A point is taken out of A's frame by A^-1, moved by T and put back by A; SVD inversion gives
    // a pseudo-inverse instead of failing when A is singular.
    out = A * T * A.inv(cv::DECOMP_SVD);
}

void getTransformationMatrix(const cv::Mat& frameR, const cv::Mat& frameT, const cv::Mat& R, const cv::Mat& t,
                             cv::Mat& out) {
    cv::Mat A;
    createProjectiveMatrix(frameR, frameT, A);
    getTransformationMatrix(A, R, t, out);
}

void getRotationTranslation(const cv::Mat& projectiveMatrix, cv::Mat& R, cv::Mat& t) {
    // Rect(x, y, width, height) picks columns 0 to 2 and column 3 of rows 0 to 2; clone detaches
    // both results from the input's buffer.
    R = projectiveMatrix(cv::Rect(0, 0, 3, 3)).clone();
    t = projectiveMatrix(cv::Rect(3, 0, 1, 3)).clone();
}

cv::Vec4f transformPlane(const cv::Vec4f& plane, const cv::Mat& R, const cv::Mat& T) {
    VANTOR_ASSERT(R.rows == 3 && R.cols == 3 && R.type() == CV_64FC1);
    VANTOR_ASSERT(T.rows == 3 && T.cols == 1 && T.type() == CV_64FC1);
    const cv::Matx33d rotation(R);
    const cv::Vec3d translation(T);
    // A plane point x (n . x + d = 0) maps to y = R x + t, and (R n) . y = n . x + (R n) . t, so y
    // satisfies (R n) . y + d - (R n) . t = 0.
    const cv::Vec3d n = rotation * cv::Vec3d(plane[0], plane[1], plane[2]);
    const double L = cv::norm(n);
    // Example: plane z = 1, i.e. (0, 0, 1, -1), with R the identity and t = (0, 0, 2) gives (0, 0,
    // 1, -3), the plane z = 3.
    return cv::Vec4f(static_cast<float>(n[0] / L), static_cast<float>(n[1] / L), static_cast<float>(n[2] / L),
                     static_cast<float>(plane[3] - n.dot(translation)));
}

cv::Vec4f transformPlane(const cv::Vec4f& plane, const PoseRT& pose) {
    return transformPlane(plane, pose.getRotationMatrix(CV_64F), pose.getTvec());
}

void project3dPointsInternal(const std::vector<cv::Point3f>& points, const cv::Mat& R, const cv::Mat& tvec,
                             std::vector<cv::Point3f>& transformed) {
    VANTOR_ASSERT(R.type() == CV_64FC1);
    VANTOR_ASSERT(tvec.type() == CV_64FC1);
    cv::Mat r32;
    cv::Mat t32;
    R.convertTo(r32, CV_32F);
    tvec.convertTo(t32, CV_32F);
    // Narrowing once means every point sees the same float R and t; reshape(1, 3) makes a 1 by 3
    // or 3 by 1 translation a 3-element column.
    const cv::Matx33f r = r32;
    const cv::Vec3f t = t32.reshape(1, 3);
    // note: every point is read before its slot is written, so `points` may alias the output.
    transformed.resize(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        const cv::Point3f p = points[i];
        transformed[i] = cv::Point3f(r(0, 0) * p.x + r(0, 1) * p.y + r(0, 2) * p.z + t[0],
                                     r(1, 0) * p.x + r(1, 1) * p.y + r(1, 2) * p.z + t[1],
                                     r(2, 0) * p.x + r(2, 1) * p.y + r(2, 2) * p.z + t[2]);
    }
}

void project3dPoints(const std::vector<cv::Point3f>& points, const PoseRT& pose, std::vector<cv::Point3f>& transformed) {
    project3dPointsInternal(points, pose.getRotationMatrix(CV_64F), pose.getTvec(), transformed);
}

void project3dPoints(const cv::Point3f& point, const PoseRT& pose, cv::Point3f& transformed) {
    std::vector<cv::Point3f> result;
    project3dPoints(std::vector<cv::Point3f>{point}, pose, result);
    transformed = result[0];
}

void project3dPoints(const std::vector<cv::Point3f>& points, const cv::Mat& rvec, const cv::Mat& tvec,
                     std::vector<cv::Point3f>& transformed) {
    cv::Mat rvec64;
    rvec.convertTo(rvec64, CV_64F);
    cv::Mat R;
    // Rodrigues keeps its input's depth, so converting first yields the CV_64F rotation asserted
    // downstream; tvec is not converted.
    cv::Rodrigues(rvec64, R);
    project3dPointsInternal(points, R, tvec, transformed);
}

void project3dPoints(const std::vector<cv::Point3f>& points, float scale, const PoseRT& pose,
                     std::vector<cv::Point3f>& transformed) {
    std::vector<cv::Point3f> scaledPoints;
    scaledPoints.reserve(points.size());
    for (const cv::Point3f& p : points) {
        // Scaling precedes the pose, so t is not scaled: scale 2 on (1, 0, 0) with R the identity
        // and t = (0, 0, 1) gives (2, 0, 1).
        scaledPoints.emplace_back(scale * p.x, scale * p.y, scale * p.z);
    }
    project3dPoints(scaledPoints, pose, transformed);
}

void project3dPoints(cv::Point3f& point, float scale, const PoseRT& pose, cv::Point3f& transformed) {
    std::vector<cv::Point3f> result;
    project3dPoints(std::vector<cv::Point3f>{point}, scale, pose, result);
    transformed = result[0];
}

void transformPoint(const cv::Mat& M, cv::Point3d point, cv::Point3d& transformed) {
    std::vector<cv::Point3d> result;
    // A rigid homogeneous matrix has last row (0, 0, 0, 1), so its divisor is 1 and the result is
    // plain R p + t.
    cv::perspectiveTransform(std::vector<cv::Point3d>{point}, result, M);
    transformed = result[0];
}
