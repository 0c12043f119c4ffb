// Canonical pose of an elongated point cloud (a scanned body) from its principal axes.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

#include "core/pose_rt.h"

namespace vantor {

enum AlignBodyType : int {
    ALIGN_BODY_NONE = 0,          // the identity pose
    ALIGN_BODY_X_AXIS = 1,        // frame from the main axis and the x axis
    ALIGN_BODY_THIRD_AXIS = 2,    // frame from the main axis and the third principal axis
};

// The pose p -> R (p - m): m is the centroid of all points and the rows of R are the
// frame axes U, A, W, A being the main axis (pointing towards non-positive y), found by
// 100 principal component analyses that trim, each time, the points below the 5 %
// position of the projections on the axis and those farther from it than the 90 %
// position of the distances. Needs at least three points. A type other than 0, 1 and
// 2, or a main axis along x with type 1, has no frame and is refused by the rotation
// setter (cv::Exception).
PoseRT computeBodyPose(const std::vector<cv::Point3f>& points, AlignBodyType type);

}  // namespace vantor
