/*
 * Builds and splits the 4 by 4 homogeneous matrices of rigid transforms in double precision.
 * createProjectiveMatrix assembles one from a rotation and a translation. getRvecTvec takes one
 * apart after isRotationMatrixOrthogonal has checked its upper-left block.
 */
#include "core/projective_matrix.h"

#include <opencv2/calib3d.hpp>

#include "core/cv_assert.h"

namespace {
constexpr int dim = 3;
}  // namespace

void createProjectiveMatrix(const cv::Mat& R, const cv::Mat& t, cv::Mat& out) {
    VANTOR_ASSERT(R.type() == CV_64FC1);
    VANTOR_ASSERT(t.type() == CV_64FC1);
    out.create(4, 4, CV_64FC1);
    // The bottom row is set to (0, 0, 0, 1) here and the 3 by 4 block above it is filled below, so
    // every element is written even when `out` is reused.
    out.row(3).setTo(0.0);
    out.at<double>(3, 3) = 1.0;
    cv::Mat roi_R = out(cv::Rect(0, 0, 3, 3));
    VANTOR_ASSERT(roi_R.rows == 3 && roi_R.cols == 3);
    // A 3 by 3 `R` is copied without any orthogonality check; cv::Rodrigues converts every other
    // shape.
    if (R.rows == 3 && R.cols == 3) {
        R.copyTo(roi_R);
    } else {
        cv::Mat rotation;
        cv::Rodrigues(R, rotation);
        rotation.copyTo(roi_R);
    }
    // note: reshape refuses a translation without exactly three elements, so nothing
    // outside the last column is ever written.
    t.reshape(1, 3).copyTo(out(cv::Rect(3, 0, 1, 3)));
}

void getRvecTvec(const cv::Mat& input, cv::Mat& rvec, cv::Mat& tvec) {
    cv::Mat projectiveMatrix = input;
    // Only CV_32FC1 is converted; for any other type the header shares the caller's data.
    if (input.type() == CV_32FC1) {
        input.convertTo(projectiveMatrix, CV_64F);
    }
    VANTOR_ASSERT(projectiveMatrix.rows == 4 && projectiveMatrix.cols == 4);
    const cv::Mat rotation = projectiveMatrix(cv::Rect(0, 0, 3, 3));
    VANTOR_ASSERT(isRotationMatrixOrthogonal(rotation));
    cv::Rodrigues(rotation, rvec);
    // The clone gives `tvec` its own data instead of a view into `input`.
    tvec = projectiveMatrix(cv::Rect(3, 0, 1, 3)).clone();
    VANTOR_ASSERT(rvec.rows == 3 && rvec.cols == 1);
    VANTOR_ASSERT(tvec.rows == 3 && tvec.cols == 1);
    VANTOR_ASSERT(rvec.type() == CV_64FC1 && tvec.type() == CV_64FC1);
}

bool isRotationMatrixOrthogonal(const cv::Mat& rotationMatrix) {
    VANTOR_ASSERT(rotationMatrix.rows == dim);
    VANTOR_ASSERT(rotationMatrix.cols == dim);
    VANTOR_ASSERT(rotationMatrix.type() == CV_64FC1);
    const cv::Mat deviation = rotationMatrix.t() * rotationMatrix - cv::Mat::eye(dim, dim, CV_64FC1);
    // Example: a rotation scaled by 1.001 gives R^T R = 1.002001 I, so the deviation norm is
    // sqrt(3) * 0.002001, about 0.0035, which fails the test.
    return cv::norm(deviation) < static_cast<double>(0.001f);
}
