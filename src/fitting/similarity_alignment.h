// Similarity alignment of corresponding point sets: a uniform scale, then a rotation
// and a translation (p -> R (s p) + t).
//
// Correspondence is by index. A pair is used only when neither point has a NaN
// coordinate (infinite coordinates count as usable).
#pragma once

#include <opencv2/core.hpp>

#include <vector>

#include "core/pose_rt.h"

// Root-mean-square distance of the points from their centroid (population deviation
// per axis, each narrowed to float, then the root of their squares' sum). 0 for no points.
double getStdDev(const std::vector<cv::Point3f>& points);

// The similarity carrying `currentPoints` onto `targetPoints`: scale = spread of the
// usable targets / spread of the usable currents, then the rigid pose fitted to the
// scaled usable currents. The sizes must match ("currentPoints.size() ==
// targetPoints.size()"). With no usable pair the pose fit's assertion "!srcPoints.empty()"
// throws cv::Exception and `pose` is not written; with a single one the scale is NaN.
void computePoseAndScale(const std::vector<cv::Point3f>& currentPoints, const std::vector<cv::Point3f>& targetPoints,
                         double& scale, PoseRT& pose);

// p -> R (scale p) + t, in place; NaN points stay NaN.
void applyTransform(std::vector<cv::Point3f>& points, float scale, const PoseRT& pose);
// The same into `transformedPoints`, which is resized to the input's size.
void applyTransform(const std::vector<cv::Point3f>& points, std::vector<cv::Point3f>& transformedPoints, float scale,
                    const PoseRT& pose);
