/*
 * Converts per-frame pose sequences of the rig between the colour camera's frames and the depth
 * camera's frames by conjugating each pose with the rig pose P. The depth-to-cube path first
 * conjugates and then re-bases each pose on the inverse cube pose Q. The reverse path first
 * re-bases every pose on the first one and then conjugates back. Each function rebuilds its output
 * vector, one element per input pose in input order.
 */
#include "geometry/camera_rig.h"

void convert_bgr2firstBgr_to_depth2firstDepth(const std::vector<PoseRT>& input, const PoseRT& P,
                                              std::vector<PoseRT>& output) {
    output.clear();
    // The inverse is computed once, outside the loop, and reused for every frame.
    const PoseRT Pinv = P.inv();
    for (const PoseRT& pose : input) {
        output.push_back((Pinv * pose) * P);
    }
}

void convert_depth2firstDepth_to_bgr2firstBgr(const std::vector<PoseRT>& input, const PoseRT& P,
                                              std::vector<PoseRT>& output) {
    output.resize(input.size());
    const PoseRT Pinv = P.inv();
    for (size_t i = 0; i < input.size(); ++i) {
        output[i] = (P * input[i]) * Pinv;
    }
}

void convert_bgr2firstBgr_to_depth2cube(const std::vector<PoseRT>& input, const PoseRT& P, PoseRT Q,
                                        std::vector<PoseRT>& output) {
    std::vector<PoseRT> depth2firstDepth;
    convert_bgr2firstBgr_to_depth2firstDepth(input, P, depth2firstDepth);
    const PoseRT Qinv = Q.inv();
    output.resize(depth2firstDepth.size());
    for (size_t i = 0; i < depth2firstDepth.size(); ++i) {
        output[i] = Qinv * depth2firstDepth[i];
    }
}

void convert_depth2cube_to_bgr2firstBgr(const std::vector<PoseRT>& input, const PoseRT& P,
                                        std::vector<PoseRT>& output) {
    // An empty input has no first pose to re-base on, so it is handled before input[0] is read.
    if (input.empty()) {
        output.clear();
        return;
    }
    // input[0].inv() * input[0] is the identity, so output[0] is the identity pose up to rounding
    // whatever the first input pose was.
    const PoseRT firstInverse = input[0].inv();
    std::vector<PoseRT> depth2firstDepth(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        depth2firstDepth[i] = firstInverse * input[i];
    }
    convert_depth2firstDepth_to_bgr2firstBgr(depth2firstDepth, P, output);
}
