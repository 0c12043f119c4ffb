// The portrait relighting network.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace vantor {

// Relit copy of a small portrait: `image` is a continuous CV_8UC3 (256 x 256 in the
// pipeline); `output` becomes CV_8UC3 of its size, blue, green, red from the tanh
// output planes 2, 1, 0 as value*127.5 + 127.5, rounded and saturated (-1, 0, +1 give
// 0, 128, 255). The network has the hair segmentation architecture (44 layers) and
// reads from `resource` through the installed ResourceManager; failures as for
// mxnet_segment_haircut, and the output is written only when the run succeeds.
void mxnet_relight_portrait(const std::string& resource, const cv::Mat& image, cv::Mat& output,
                            const char* debugFolder);

}  // namespace vantor
