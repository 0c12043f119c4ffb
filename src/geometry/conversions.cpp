/*
 * Converts between degrees and radians, turns a field of view into a focal length, and sets a
 * pose's rotation for each device orientation using rotation vectors of length pi.
 */
#include "geometry/conversions.h"

#include <cmath>

#include "core/check.h"

namespace {
constexpr double kPi = 3.141592653589793;
constexpr double kPiOverSqrt2 = 2.221441469079183;
}  // namespace

float rad2deg(float angle) { return static_cast<float>((angle * 180.0f) / kPi); }

float deg2rad(float angle) { return static_cast<float>(angle * kPi / 180.0); }

float fov2focal(float fovDegrees, int size) {
    const double angle = deg2rad(fovDegrees);
    // Example: a 90-degree field over 641 pixels gives tan(pi / 4) = 1, so the focal length is 640
    // / 2 = 320 pixels.
    return static_cast<float>((size - 1) / (2.0 * std::tan(angle / 2.0)));
}

void getMeshlabPose(const DeviceOrientation& orientation, PoseRT& pose) {
    switch (orientation) {
        case DEVICE_ORIENTATION_PORTRAIT:
            // Each nonzero component is pi / sqrt(2), so the vector has length pi: a half turn
            // about the unit axis (1, -1, 0) / sqrt(2).
            pose.setRvec(cv::Mat(cv::Vec3d(kPiOverSqrt2, -kPiOverSqrt2, 0.0)));
            return;
        case DEVICE_ORIENTATION_PORTRAIT_UPSIDE_DOWN:
            pose.setRvec(cv::Mat(cv::Vec3d(kPiOverSqrt2, kPiOverSqrt2, 0.0)));
            return;
        case DEVICE_ORIENTATION_LANDSCAPE_LEFT:
        case DEVICE_ORIENTATION_LANDSCAPE_RIGHT:
        case DEVICE_ORIENTATION_FACE_UP:
        case DEVICE_ORIENTATION_FACE_DOWN:
            pose.setRvec(cv::Mat(cv::Vec3d(kPi, 0.0, 0.0)));
            return;
        default:
            LOG(ERROR) << "Unknown device orientation";
            pose.setRvec(cv::Mat(cv::Vec3d(kPi, 0.0, 0.0)));
            return;
    }
}
