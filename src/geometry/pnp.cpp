/*
 * Solves a camera pose from 3D points and their image positions with cv::solvePnP, and tests
 * whether a pose puts a point set behind the camera. findPose runs a fallback chain: an iterative
 * solve from scratch, checked by depth and median reprojection error, then EPnP whose result seeds
 * a second iterative solve. solveInto is the only call into OpenCV, and it writes each attempt
 * back into the caller's pose, so the refinement starts from the EPnP result. upperMedian serves
 * both the depth test and the error test.
 */
#include "geometry/pnp.h"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>

#include "core/check.h"
#include "geometry/rigid_transform.h"

namespace {

// Entry n / 2 of the values in ascending order.
float upperMedian(std::vector<float> values) {
    // The vector is taken by value because nth_element reorders it. For {0.5, 2, 1, 3} the order
    // is 0.5, 1, 2, 3, and entry 2 gives 2. An empty vector must not reach here.
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// One cv::solvePnP attempt writing into the pose.
bool solveInto(const std::vector<cv::Point3f>& points, const std::vector<cv::Point2f>& projections,
               const PinholeCamera& camera, PoseRT& pose, bool useExtrinsicGuess, int method) {
    // rvec and tvec are cloned into fresh buffers for solvePnP to overwrite, and they seed the
    // solver when useExtrinsicGuess is set. They are stored back even when solving fails.
    cv::Mat rvec = pose.getRvec().clone();
    cv::Mat tvec = pose.getTvec().clone();
    const bool solved =
        cv::solvePnP(points, projections, camera.cameraMatrix, camera.distCoeffs, rvec, tvec, useExtrinsicGuess, method);
    pose.setRvec(rvec);
    pose.setTvec(tvec);
    return solved;
}

}  // namespace

bool isPoseBehindCamera(const std::vector<cv::Point3f>& points, const PoseRT& pose) {
    CHECK(!points.empty());
    std::vector<cv::Point3f> transformed;
    project3dPoints(points, pose, transformed);
    std::vector<float> depths;
    depths.reserve(transformed.size());
    for (const cv::Point3f& p : transformed) {
        depths.push_back(p.z);
    }
    return upperMedian(depths) < 0;
}

bool findPose(const std::vector<cv::Point3f>& points, const std::vector<cv::Point2f>& projections,
              const PinholeCamera& camera, PoseRT& pose, float maxMedianError) {
    CHECK_EQ(points.size(), projections.size());

    // First attempt: iterative, judged by its median reprojection error.
    if (solveInto(points, projections, camera, pose, false, cv::SOLVEPNP_ITERATIVE)) {
        if (isPoseBehindCamera(points, pose)) {
            LOG(WARNING) << "pose found with solvePnP is behind the camera";
        } else {
            std::vector<cv::Point2f> projected;
            camera.projectPoints(points, pose, projected, cv::noArray());
            std::vector<float> errors(points.size());
            for (size_t i = 0; i < points.size(); ++i) {
                const cv::Point2f d = projected[i] - projections[i];
                errors[i] = static_cast<float>(std::sqrt(static_cast<double>(d.x) * d.x + static_cast<double>(d.y) * d.y));
            }
            const float medianError = upperMedian(errors);
            LOG(INFO) << "Median reprojection error: " << medianError;
            if (medianError > maxMedianError) {
                LOG(ERROR) << "pose found with solvePnP is invalid!";
            } else {
                return true;
            }
        }
    }

    // Second attempt: EPnP, then refined from its result.
    if (!solveInto(points, projections, camera, pose, false, cv::SOLVEPNP_EPNP)) {
        return false;
    }
    if (isPoseBehindCamera(points, pose)) {
        LOG(WARNING) << "pose after EPnP is behind the camera";
    }
    // Only the refined pose decides the outcome, so a behind-camera EPnP result is logged and
    // still refined in place.
    const bool refined = solveInto(points, projections, camera, pose, true, cv::SOLVEPNP_ITERATIVE);
    if (isPoseBehindCamera(points, pose)) {
        LOG(WARNING) << "pose after final solvePnP is behind the camera";
        return false;
    }
    return refined;
}
