/*
 * Estimates a canonical frame for an elongated point cloud. Repeated principal component analysis
 * on a shrinking inlier set finds the main axis. A second axis, taken from the x axis or from the
 * third principal direction, then fixes the rotation. The pose moves the centroid of all points to
 * the origin before rotating. Rounds 0 to 98 only rebuild the inlier set, each time from all
 * points, and the last round alone builds the pose.
 */
#include "meshtools/body_pose.h"

#include <algorithm>
#include <cmath>

namespace vantor {
namespace {

// Rounds a fractional order-statistic index and clamps it to [0, last]. For example, n = 101 gives
// last = 100, a low position of 5 and a radial position of 90.
int orderPosition(float value, int last) {
    const int position = cvRound(value);
    return std::min(std::max(position, 0), last);
}

cv::Point3f unit(const cv::Point3f& v) {
    const float inverse = 1.f / static_cast<float>(cv::norm(v));
    return v * inverse;
}

}  // namespace

PoseRT computeBodyPose(const std::vector<cv::Point3f>& points, AlignBodyType type) {
    if (type == ALIGN_BODY_NONE) return PoseRT();
    const size_t n = points.size();
    const int last = static_cast<int>(n) - 1;
    const int lowPosition = orderPosition(0.05f * static_cast<float>(last), last);
    const int radialPosition = orderPosition(0.9f * static_cast<float>(last), last);
    // `hi` is the largest projection, so only the low end of the axis is trimmed.
    const int highPosition = std::max(last, 0);

    std::vector<bool> inlier(n, true);
    std::vector<float> projections(n), distances(n), sorted;
    PoseRT result;
    for (int k = 0; k < 100; ++k) {
        size_t count = 0;
        for (size_t i = 0; i < n; ++i) count += inlier[i] ? 1 : 0;
        cv::Mat data(static_cast<int>(count), 3, CV_64F);
        for (size_t i = 0, row = 0; i < n; ++i) {
            if (!inlier[i]) continue;
            double* r = data.ptr<double>(static_cast<int>(row++));
            r[0] = points[i].x;
            r[1] = points[i].y;
            r[2] = points[i].z;
        }
        // Row 0 of the eigenvectors is the direction of largest variance among the current
        // inliers, and row 2 the smallest.
        const cv::PCA pca(data, cv::noArray(), cv::PCA::DATA_AS_ROW, 3);
        cv::Point3f axis(static_cast<float>(pca.eigenvectors.at<double>(0, 0)),
                         static_cast<float>(pca.eigenvectors.at<double>(0, 1)),
                         static_cast<float>(pca.eigenvectors.at<double>(0, 2)));
        // Eigenvector signs are arbitrary, so the sign is fixed to make the axis point towards
        // non-positive y from round to round.
        if (axis.y > 0) axis = -axis;

        cv::Point3f sum(0, 0, 0);
        // The centroid is taken over every point, not just the inliers, so it is the same in every
        // round.
        for (const cv::Point3f& p : points) sum += p;
        const cv::Point3f centroid = sum * (1.f / static_cast<float>(n));

        if (k < 99) {
            for (size_t i = 0; i < n; ++i) {
                const cv::Point3f d = points[i] - centroid;
                const float s = d.dot(axis);
                const cv::Point3f radial = d - s * axis;
                projections[i] = s;
                distances[i] = static_cast<float>(std::sqrt(static_cast<double>(radial.x) * radial.x +
                                                            static_cast<double>(radial.y) * radial.y +
                                                            static_cast<double>(radial.z) * radial.z));
            }
            sorted = projections;
            std::nth_element(sorted.begin(), sorted.begin() + lowPosition, sorted.end());
            const float lo = sorted[static_cast<size_t>(lowPosition)];
            std::nth_element(sorted.begin(), sorted.begin() + highPosition, sorted.end());
            const float hi = sorted[static_cast<size_t>(highPosition)];
            sorted = distances;
            std::nth_element(sorted.begin(), sorted.begin() + radialPosition, sorted.end());
            const float rmax = sorted[static_cast<size_t>(radialPosition)];
            // Each point is re-tested against this round's bounds, so a point trimmed earlier can
            // return.
            for (size_t i = 0; i < n; ++i)
                inlier[i] = lo <= projections[i] && projections[i] <= hi && distances[i] <= rmax;
            continue;
        }

        axis = unit(axis);
        cv::Point3f u(0, 0, 0), w(0, 0, 0);
        if (type == ALIGN_BODY_X_AXIS) {
            const cv::Point3f x(1, 0, 0);
            // w = (0, -a.z, a.y) is orthogonal to both the axis and x, so the w term in u's
            // Gram-Schmidt step is zero. For axis (0,-1,0) this gives w = (0,0,-1) and u =
            // (1,0,0), whose rows have determinant 1.
            w = cv::Point3f(0, -axis.z, axis.y);
            u = x - (x.dot(axis) / axis.dot(axis)) * axis - (x.dot(w) / w.dot(w)) * w;
            w = unit(w);
            u = unit(u);
        } else if (type == ALIGN_BODY_THIRD_AXIS) {
            w = cv::Point3f(static_cast<float>(pca.eigenvectors.at<double>(2, 0)),
                            static_cast<float>(pca.eigenvectors.at<double>(2, 1)),
                            static_cast<float>(pca.eigenvectors.at<double>(2, 2)));
            if (w.z > 0) w = -w;
            w = unit(w);
            // With u = a x w, the determinant u . (a x w) = |u|^2 = 1, so the rows U, A, W form a
            // right-handed rotation.
            u = unit(axis.cross(w));
        }
        PoseRT translation;
        translation.setTvec(-centroid.x, -centroid.y, -centroid.z);
        cv::Mat rotation = (cv::Mat_<double>(3, 3) << u.x, u.y, u.z, axis.x, axis.y, axis.z, w.x, w.y, w.z);
        PoseRT rotationPose;
        rotationPose.setRotation(rotation);
        // The translation is applied first, then the rotation, giving p -> R (p - m).
        result = rotationPose * translation;
    }
    return result;
}

}  // namespace vantor
