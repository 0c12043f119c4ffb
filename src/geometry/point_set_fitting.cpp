/*
 * Fits transforms to corresponding point sets and finds a robust centre of a 3D point cloud.
 * estimateAffineTransform reads both inputs as packed float pairs, and getRTMatrix accumulates the
 * least-squares normal equations and solves them by eigen decomposition. computeGeometricMedian
 * seeds a Weiszfeld iteration with the best input point and falls back to that point if refinement
 * ends worse. estimatePose centres both sets, takes the rotation from estimateRotation and derives
 * the translation from the centroids. The rotation helpers express rotations as rotation vectors
 * on a PoseRT.
 */
#include "geometry/point_set_fitting.h"

#include <cmath>
#include <limits>

#include "core/check.h"
#include "core/cv_assert.h"
#include "geometry/rigid_transform.h"
#include "geometry/rotation_estimation.h"

namespace {

double distance(const cv::Point3f& a, const cv::Point3f& b) {
    const cv::Point3f d = a - b;
    const double x = d.x;
    const double y = d.y;
    const double z = d.z;
    return std::sqrt(x * x + y * y + z * z);
}

// Sets up and solves the normal equations of the least-squares fit. Products of two
// coordinates are formed in single precision and summed in double precision.
void getRTMatrix(const cv::Point2f* a, const cv::Point2f* b, int count, cv::Mat& M, bool fullAffine) {
    // The unknowns are M00, M01, M02, M10, M11, M12. Both output rows share the design row [x, y,
    // 1], so the 6 by 6 matrix is two copies of one 3 by 3 block of sums, and sb holds the sums
    // against b.x and then against b.y.
    if (fullAffine) {
        double sa[6][6] = {};
        double sb[6] = {};
        for (int i = 0; i < count; ++i) {
            sa[0][0] += a[i].x * a[i].x;
            sa[0][1] += a[i].x * a[i].y;
            sa[0][2] += a[i].x;
            sa[1][1] += a[i].y * a[i].y;
            sa[1][2] += a[i].y;
            sb[0] += a[i].x * b[i].x;
            sb[1] += a[i].y * b[i].x;
            sb[2] += b[i].x;
            sb[3] += a[i].x * b[i].y;
            sb[4] += a[i].y * b[i].y;
            sb[5] += b[i].y;
        }
        sa[1][0] = sa[0][1];
        sa[2][0] = sa[0][2];
        sa[2][1] = sa[1][2];
        sa[2][2] = count;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                sa[r + 3][c + 3] = sa[r][c];
            }
        }
        const cv::Mat A(6, 6, CV_64F, &sa[0][0]);
        const cv::Mat B(6, 1, CV_64F, sb);
        // This is a 6 by 1 header over M's data. solve keeps a destination whose size and type
        // already match, so it fills M row by row.
        cv::Mat solution = M.reshape(1, 6);
        cv::solve(A, B, solution, cv::DECOMP_EIG);
        return;
    }
    // Similarity unknowns p, q, tx, ty give x' = p x - q y + tx and y' = q x + p y + ty.
    // Differentiating the squared residuals gives the rows [Σ(x²+y²), 0, Σx, Σy], [0, Σ(x²+y²),
    // -Σy, Σx], [Σx, -Σy, n, 0] and [Σy, Σx, 0, n].
    double sa[4][4] = {};
    double sb[4] = {};
    for (int i = 0; i < count; ++i) {
        sa[0][0] += a[i].x * a[i].x + a[i].y * a[i].y;
        sa[0][2] += a[i].x;
        sa[0][3] += a[i].y;
        sb[0] += a[i].x * b[i].x + a[i].y * b[i].y;
        sb[1] += a[i].x * b[i].y - a[i].y * b[i].x;
        sb[2] += b[i].x;
        sb[3] += b[i].y;
    }
    sa[1][1] = sa[0][0];
    sa[1][2] = -sa[0][3];
    sa[1][3] = sa[0][2];
    sa[2][0] = sa[0][2];
    sa[2][1] = -sa[0][3];
    sa[2][2] = count;
    sa[3][0] = sa[0][3];
    sa[3][1] = sa[0][2];
    sa[3][3] = count;
    const cv::Mat A(4, 4, CV_64F, &sa[0][0]);
    const cv::Mat B(4, 1, CV_64F, sb);
    cv::Mat m;
    cv::solve(A, B, m, cv::DECOMP_EIG);
    const double p = m.at<double>(0);
    const double q = m.at<double>(1);
    // This packs [p, -q, tx; q, p, ty]. For example, b equal to a rotated by 90 degrees gives p =
    // 0 and q = 1.
    M.at<double>(0, 0) = M.at<double>(1, 1) = p;
    M.at<double>(0, 1) = -q;
    M.at<double>(1, 0) = q;
    M.at<double>(0, 2) = m.at<double>(2);
    M.at<double>(1, 2) = m.at<double>(3);
}

// The input as one contiguous block of floats (copied only when it is not one already).
cv::Mat continuous(const cv::Mat& points) { return points.isContinuous() ? points : points.clone(); }

}  // namespace

cv::Mat estimateAffineTransform(cv::InputArray srcPoints, cv::InputArray dstPoints, bool fullAffine) {
    cv::Mat M(2, 3, CV_64FC1);
    const cv::Mat srcPointsMat = srcPoints.getMat();
    const cv::Mat dstPointsMat = dstPoints.getMat();
    CHECK_EQ(srcPointsMat.depth(), CV_32F);
    CHECK_EQ(dstPointsMat.depth(), CV_32F);
    // Points are counted as float pairs over all channels. N cv::Point2f have total N and 2
    // channels, and an N by 2 CV_32FC1 matrix has total 2N and 1 channel, so both give N points.
    const int srcNumberOfPoints = static_cast<int>(srcPointsMat.total() * srcPointsMat.channels() / 2);
    const int dstNumberOfPoints = static_cast<int>(dstPointsMat.total() * dstPointsMat.channels() / 2);
    CHECK_EQ(srcNumberOfPoints, dstNumberOfPoints);
    const cv::Mat src = continuous(srcPointsMat);
    const cv::Mat dst = continuous(dstPointsMat);
    // The data is read as packed (x, y) pairs, which is why non-continuous inputs were cloned.
    const auto* a = reinterpret_cast<const cv::Point2f*>(src.data);
    const auto* b = reinterpret_cast<const cv::Point2f*>(dst.data);
    getRTMatrix(a, b, srcNumberOfPoints, M, fullAffine);
    return M;
}

cv::Point3f computeGeometricMedian(const std::vector<cv::Point3f>& points, int maxIterations, float tolerance) {
    const size_t n = points.size();
    if (n == 0) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        return cv::Point3f(nan, nan, nan);
    }
    if (n == 1) {
        return points[0];
    }
    // With two points, every point of the segment has the same distance sum, and the midpoint is
    // the one returned.
    if (n == 2) {
        return cv::Point3f((points[0].x + points[1].x) * 0.5f, (points[0].y + points[1].y) * 0.5f,
                           (points[0].z + points[1].z) * 0.5f);
    }

    // Start at the input point of least distance sum (the earlier one on ties).
    float bestSum = std::numeric_limits<float>::max();
    size_t best = 0;
    for (size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (size_t j = 0; j < n; ++j) {
            sum += distance(points[i], points[j]);
        }
        // note: compared as stored, in single precision, so equal sums keep the earlier point.
        const float storedSum = static_cast<float>(sum);
        if (storedSum < bestSum) {
            bestSum = storedSum;
            best = i;
        }
    }

    // A distance below 1e-6 means the estimate sits on an input point. Such points are counted
    // instead of entering the Weiszfeld sums.
    const double coincident = static_cast<double>(1e-6f);
    cv::Point3f y = points[best];
    for (int iteration = 0; iteration < maxIterations; ++iteration) {
        cv::Point3d pull(0, 0, 0);
        cv::Point3d weightedSum(0, 0, 0);
        double weight = 0.0;
        int coinciding = 0;
        for (const cv::Point3f& p : points) {
            const double d = distance(p, y);
            if (d < coincident) {
                ++coinciding;
                continue;
            }
            // Each other point adds its unit direction from y to pull, 1 / d to weight and p / d
            // to weightedSum, so T is the 1/d-weighted mean, the Weiszfeld update.
            const cv::Point3f unit((p.x - y.x) / d, (p.y - y.y) / d, (p.z - y.z) / d);
            pull += cv::Point3d(unit.x, unit.y, unit.z);
            weight += 1.0 / d;
            const cv::Point3f scaled(p.x / d, p.y / d, p.z / d);
            weightedSum += cv::Point3d(scaled.x, scaled.y, scaled.z);
        }
        // r is the length of the summed unit directions. T stays at zero unless the weights sum to
        // more than 1e-6.
        const double r = cv::norm(pull);
        cv::Point3f T(0, 0, 0);
        if (weight > coincident) {
            T = cv::Point3f(static_cast<float>(weightedSum.x / weight), static_cast<float>(weightedSum.y / weight),
                            static_cast<float>(weightedSum.z / weight));
        }
        if (r < tolerance) {
            break;
        }
        // With k = coinciding / r, y moves to min(k, 1) y + max(1 - k, 0) T. With no coinciding
        // point k = 0 and y becomes T. With one coinciding point and r = 4, y becomes 0.25 y +
        // 0.75 T. For k ≥ 1, y stays put.
        const double k = coinciding / r;
        const float keep = static_cast<float>(std::min(k, 1.0));
        const float move = static_cast<float>(std::max(1.0 - k, 0.0));
        y = keep * y + move * T;
    }

    // The refined point is kept only if its double distance sum exceeds the seed's stored float
    // sum by no more than 1e-6.
    double finalSum = 0.0;
    for (const cv::Point3f& p : points) {
        finalSum += distance(y, p);
    }
    const float bound = bestSum + 1e-6f;
    if (finalSum > bound) {
        LOG(ERROR) << "geometric median is not optimal: " << finalSum << " " << static_cast<double>(bestSum);
        return points[best];
    }
    return y;
}

void estimatePose(const std::vector<cv::Point3f>& srcPoints, const std::vector<cv::Point3f>& dstPoints, PoseRT& pose,
                  double* meanErrorBefore, double* meanErrorAfter) {
    VANTOR_ASSERT(!srcPoints.empty());
    VANTOR_ASSERT(!dstPoints.empty());
    // A cv::Mat over a Point3f vector is one 3-channel column, so the first three Scalar entries
    // of the mean are the centroid.
    const cv::Scalar srcCentroid = cv::mean(cv::Mat(srcPoints));
    const cv::Scalar dstCentroid = cv::mean(cv::Mat(dstPoints));
    const auto centred = [](const std::vector<cv::Point3f>& points, const cv::Scalar& centroid) {
        std::vector<cv::Point3f> result;
        result.reserve(points.size());
        for (const cv::Point3f& p : points) {
            result.emplace_back(static_cast<float>(p.x - centroid[0]), static_cast<float>(p.y - centroid[1]),
                                static_cast<float>(p.z - centroid[2]));
        }
        return result;
    };
    // Both sets are centred so that estimateRotation sees only the rotation. Then t = c_dst - R
    // c_src carries the source centroid onto the destination centroid.
    const cv::Mat R = estimateRotation(centred(srcPoints, srcCentroid), centred(dstPoints, dstCentroid));
    const cv::Vec3d t = cv::Vec3d(dstCentroid[0], dstCentroid[1], dstCentroid[2]) -
                        cv::Matx33d(R) * cv::Vec3d(srcCentroid[0], srcCentroid[1], srcCentroid[2]);
    pose = PoseRT(R, cv::Mat(t));
    // Errors are computed only when asked for. The loop indexes dstPoints with source indices, so
    // the two sets must be the same size.
    if (meanErrorBefore == nullptr && meanErrorAfter == nullptr) {
        return;
    }
    std::vector<cv::Point3f> transformed;
    project3dPoints(srcPoints, pose, transformed);
    double before = 0.0;
    double after = 0.0;
    for (size_t i = 0; i < srcPoints.size(); ++i) {
        before += distance(srcPoints[i], dstPoints[i]);
        after += distance(transformed[i], dstPoints[i]);
    }
    if (meanErrorBefore != nullptr) *meanErrorBefore = before / srcPoints.size();
    if (meanErrorAfter != nullptr) *meanErrorAfter = after / srcPoints.size();
}

void rotateVertices(std::vector<cv::Point3f>& vertices, const cv::Mat& rvec) {
    PoseRT rotation;
    rotation.setRvec(rvec);
    std::vector<cv::Point3f> rotated;
    // Applying the inverse pose gives the R^T v of the contract, and the result is swapped in.
    project3dPoints(vertices, rotation.inv(), rotated);
    vertices.swap(rotated);
}

void rotateVertex(cv::Point3f& vertex, const cv::Mat& rvec) {
    std::vector<cv::Point3f> vertices = {vertex};
    rotateVertices(vertices, rvec);
    vertex = vertices[0];
}

PoseRT getPoseFromCorrespondingVectors(cv::Point3f from, cv::Point3f to) {
    PoseRT pose;
    // Only exact equality is caught here; other parallel inputs go through the cross-product
    // branch below.
    if (from == to) {
        pose.setRvec(0, 0, 0);
        return pose;
    }
    const cv::Point3d from64(from.x, from.y, from.z);
    const cv::Point3d to64(to.x, to.y, to.z);
    // The angle between the directions is computed in double. The rotation vector is the axis from
    // × to, scaled to have that angle as its length.
    const double angle = std::acos(from64.dot(to64) / (cv::norm(from64) * cv::norm(to64)));
    cv::Point3f axis = from.cross(to);
    double axisLength = cv::norm(axis);
    double turn = angle;
    if (axisLength == 0.0 && !std::isnan(angle)) {
        // Parallel directions: no turn; opposite ones: a half turn about any axis
        // perpendicular to `from`.
        if (angle < CV_PI / 2) {
            pose.setRvec(0, 0, 0);
            return pose;
        }
        // The cross product is taken with whichever of the x and y axes `from` has the smaller
        // absolute component along (y on a tie), so the axis is non-zero. For example, from (0, 0,
        // 1) uses (0, 1, 0), gives the axis (-1, 0, 0) and the rotation vector (-π, 0, 0).
        axis = std::fabs(from.x) < std::fabs(from.y) ? from.cross(cv::Point3f(1, 0, 0)) : from.cross(cv::Point3f(0, 1, 0));
        axisLength = cv::norm(axis);
        turn = CV_PI;
    }
    const double factor = turn / axisLength;
    pose.setRvec(static_cast<float>(axis.x * factor), static_cast<float>(axis.y * factor),
                 static_cast<float>(axis.z * factor));
    return pose;
}
