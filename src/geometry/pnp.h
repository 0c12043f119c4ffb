// Camera pose of a 3D point set from its image positions (Perspective-n-Point), and the
// test whether a pose puts a point cloud behind the camera (the camera looks along +z).
#pragma once

#include <opencv2/core.hpp>

#include <vector>

#include "core/pose_rt.h"
#include "geometry/pinhole_camera.h"

// Whether the median depth (entry n / 2 of the sorted z values, the upper median for an
// even n) of the transformed points is negative. `points` must not be empty (check).
bool isPoseBehindCamera(const std::vector<cv::Point3f>& points, const PoseRT& pose);

// Finds the pose that projects `points` onto `projections` through the camera's
// intrinsics: the iterative method first, accepted when in front of the camera with a
// median reprojection error of at most `maxMedianError` pixels; otherwise EPnP refined
// by the iterative method, accepted when in front of the camera. `pose` is overwritten by
// every attempt and holds the last one's result on false. The counts must agree (check).
bool findPose(const std::vector<cv::Point3f>& points, const std::vector<cv::Point2f>& projections,
              const PinholeCamera& camera, PoseRT& pose, float maxMedianError);
