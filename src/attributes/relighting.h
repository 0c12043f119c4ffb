// Evening out the lighting of a portrait.
#pragma once

#include <opencv2/core.hpp>

namespace vantor {

// Relights an 8-bit BGR image of any size in place: the relighting network (resource
// relighting/net_small_qntz.bin) runs on a 256 x 256 copy, and its change to that copy,
// resized back to the image's size, is added to the image (rounded, clamped to 0..255).
// The image is written only after the network has run.
void relightPortrait(cv::Mat& image);

}  // namespace vantor
