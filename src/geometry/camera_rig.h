// Pose sequences of a two-camera rig (a colour camera and a depth camera fixed to each
// other) re-expressed from one camera's frames into the other's.
//
// Element i of a sequence belongs to frame i. P, the rig pose, takes depth-camera
// coordinates into colour-camera coordinates; Q, the cube pose, takes the coordinates of
// a reference object (the cube) into the first depth frame. A * B applies B first.
#pragma once

#include <vector>

#include "core/pose_rt.h"

// output[i] = P.inv() * input[i] * P. The output is emptied before the input is read,
// so the two must be different vectors.
void convert_bgr2firstBgr_to_depth2firstDepth(const std::vector<PoseRT>& input, const PoseRT& P,
                                              std::vector<PoseRT>& output);
// output[i] = P * input[i] * P.inv().
void convert_depth2firstDepth_to_bgr2firstBgr(const std::vector<PoseRT>& input, const PoseRT& P,
                                              std::vector<PoseRT>& output);
// output[i] = Q.inv() * (P.inv() * input[i] * P).
void convert_bgr2firstBgr_to_depth2cube(const std::vector<PoseRT>& input, const PoseRT& P, PoseRT Q,
                                        std::vector<PoseRT>& output);
// output[i] = P * (input[0].inv() * input[i]) * P.inv(): relative to the first depth
// frame, so no cube pose is needed (not the inverse of the conversion above).
void convert_depth2cube_to_bgr2firstBgr(const std::vector<PoseRT>& input, const PoseRT& P,
                                        std::vector<PoseRT>& output);
