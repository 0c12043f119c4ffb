/*
 * Finds the rotation turning one point set onto a corresponding one: the 3 by 3 cross-covariance
 * is summed in single precision, widened to double, split by SVD, and the rotation built from its
 * singular vectors with a reflection correction.
 */
#include "geometry/rotation_estimation.h"

#include "core/cv_assert.h"
#include "core/projective_matrix.h"

namespace {
constexpr int dim = 3;
}  // namespace

cv::Mat myMultiplication(const cv::Mat& A, const cv::Mat& B) {
    cv::Mat result(A.rows, B.cols, CV_32F);
    for (int i = 0; i < A.rows; ++i) {
        for (int j = 0; j < B.cols; ++j) {
            float sum = 0.0f;
            for (int k = 0; k < A.cols; ++k) {
                sum += A.at<float>(i, k) * B.at<float>(k, j);
            }
            result.at<float>(i, j) = sum;
        }
    }
    return result;
}

cv::Mat estimateRotation(const std::vector<cv::Point3f>& points_1, const std::vector<cv::Point3f>& points_2) {
    VANTOR_ASSERT(points_1.size() == points_2.size());
    VANTOR_ASSERT(!points_1.empty());
    // cv::Mat over a vector wraps its data without copying; reshape(1) turns n three-channel rows
    // into an n by 3 float matrix.
    const cv::Mat points1Mat = cv::Mat(points_1).reshape(1);
    const cv::Mat points2Mat = cv::Mat(points_2).reshape(1);
    VANTOR_ASSERT(points1Mat.cols == dim && points2Mat.cols == dim);

    cv::Mat H;
    // A 3 by n matrix times an n by 3 one gives H = sum p1_i p2_i^T.
    myMultiplication(points1Mat.t(), points2Mat).convertTo(H, CV_64F);
    cv::Mat w;
    cv::Mat u;
    cv::Mat vt;
    cv::SVD::compute(H, w, u, vt, cv::SVD::MODIFY_A);
    VANTOR_ASSERT(u.rows == dim && u.cols == dim);
    VANTOR_ASSERT(vt.rows == dim && vt.cols == dim);
    VANTOR_ASSERT(isRotationMatrixOrthogonal(u));
    VANTOR_ASSERT(isRotationMatrixOrthogonal(vt));

    // V U^T maximises trace(R H), which minimises the summed squared residual, but may have
    // determinant -1.
    cv::Mat R = vt.t() * u.t();
    if (cv::determinant(R) < 0) {
        // A reflection: flip the axis of the smallest singular value.
        cv::Mat V = vt.t();
        // Negating one column of V flips the determinant's sign to +1.
        V.col(2) *= -1.0;
        R = V * u.t();
    }
    VANTOR_ASSERT(isRotationMatrixOrthogonal(R));
    return R;
}
