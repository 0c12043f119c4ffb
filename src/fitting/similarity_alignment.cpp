/*
 * Fits and applies a similarity transform between point sets matched by index. computePoseAndScale
 * drops pairs with a NaN coordinate, takes the scale as the targets' spread over the currents'
 * spread (getStdDev), scales the currents and fits the rigid pose to them. applyTransform scales
 * first and then applies the pose, in the same order.
 */
#include "fitting/similarity_alignment.h"

#include <cmath>

#include "core/check.h"
#include "geometry/point_set_fitting.h"
#include "geometry/rigid_transform.h"

namespace {

bool usable(const cv::Point3f& p) { return !std::isnan(p.x) && !std::isnan(p.y) && !std::isnan(p.z); }

}  // namespace

double getStdDev(const std::vector<cv::Point3f>& points) {
    if (points.empty()) return 0.0;
    cv::Scalar mean, stdDev;
    cv::meanStdDev(cv::Mat(points), mean, stdDev);
    // Each axis deviation is narrowed to float before squaring; deviations 3, 4 and 0 give 5.
    const double sx = static_cast<float>(stdDev[0]);
    const double sy = static_cast<float>(stdDev[1]);
    const double sz = static_cast<float>(stdDev[2]);
    return std::sqrt(sx * sx + sy * sy + sz * sz);
}

void computePoseAndScale(const std::vector<cv::Point3f>& currentPoints, const std::vector<cv::Point3f>& targetPoints,
                         double& scale, PoseRT& pose) {
    CHECK_EQ(currentPoints.size(), targetPoints.size());
    std::vector<cv::Point3f> current, target;
    current.reserve(currentPoints.size());
    target.reserve(targetPoints.size());
    for (size_t i = 0; i < currentPoints.size(); ++i) {
        if (usable(currentPoints[i]) && usable(targetPoints[i])) {
            current.push_back(currentPoints[i]);
            target.push_back(targetPoints[i]);
        }
    }
    // With target spread 10 and current spread 5 the scale is 2. A single usable pair gives 0 / 0,
    // which is NaN.
    scale = getStdDev(target) / getStdDev(current);
    for (cv::Point3f& p : current) {
        p = cv::Point3f(static_cast<float>(p.x * scale), static_cast<float>(p.y * scale),
                        static_cast<float>(p.z * scale));
    }
    // The pose maps the scaled currents onto the targets, so applyTransform must scale before it
    // projects.
    estimatePose(current, target, pose, nullptr, nullptr);
}

void applyTransform(std::vector<cv::Point3f>& points, float scale, const PoseRT& pose) {
    for (cv::Point3f& p : points) p *= scale;
    project3dPoints(points, pose, points);
}

void applyTransform(const std::vector<cv::Point3f>& points, std::vector<cv::Point3f>& transformedPoints, float scale,
                    const PoseRT& pose) {
    transformedPoints = points;
    applyTransform(transformedPoints, scale, pose);
}
