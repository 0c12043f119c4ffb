// Angle units, the focal length of a field of view, and the fixed viewing rotation of
// each device orientation.
#pragma once

#include "core/pose_rt.h"
#include "core/types.h"

// Radians to degrees: (angle * 180 in single precision) / pi in double, rounded to float.
float rad2deg(float angle);
// Degrees to radians: angle * pi / 180 in double, rounded to float.
float deg2rad(float angle);
// Focal length in pixels of a field of view (degrees) across `size` pixels:
// (size - 1) / (2 tan(deg2rad(fov) / 2)). A size of 1 gives 0; no argument checks.
float fov2focal(float fovDegrees, int size);
// Sets the pose's rotation to the orientation's viewing rotation (a half turn about
// (1, -1, 0) for portrait, about (1, 1, 0) for portrait upside down, about x for the
// other four); the translation is kept. Any other value logs ERROR "Unknown device
// orientation" and gets the half turn about x.
void getMeshlabPose(const DeviceOrientation& orientation, PoseRT& pose);
