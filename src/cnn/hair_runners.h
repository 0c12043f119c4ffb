// Hair segmentation and haircut classification networks.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace vantor {

// Both runners read their network anew from `resource` through the installed
// ResourceManager (a resource that is not good fails "networkResource->good()" with
// the name; a file without the runner's layer count or otherwise corrupt fails a
// check), release every buffer on every way out and write their output only when the
// run succeeds. debugFolder: null, or a folder whose "netin.bin" holds reference
// layer inputs.

// Hair mask of a continuous CV_8UC3 image (256 x 256 in the pipeline), 44 layers.
// floatOutput: mask becomes CV_32FC1 of the image's size holding the network's first
// output plane p unchanged (not clamped); otherwise CV_8UC1 of the image's size with
// bytes 255*p saturated to 0..255, rounded to nearest with ties to even (0.5 gives
// 128). When its two work buffers (36,774,464 floats each) cannot be reserved, fails
// "input.data" or "output.data" with "Unable to allocate memory".
void mxnet_segment_haircut(const std::string& resource, const cv::Mat& image, cv::Mat& mask, bool floatOutput,
                           const char* debugFolder);

// Haircut scores of a continuous CV_8UC3 image and its continuous CV_8UC1 hair mask
// of the same size, 16 layers: scores becomes CV_32FC1, 1 x (classes), the dense
// outputs after a leaky rectifier of slope 0.2 (negative scores are multiplied by
// 0.2, not clamped).
void mxnet_classify_haircut(const std::string& resource, const cv::Mat& image, const cv::Mat& hairMask,
                            cv::Mat& scores, const char* debugFolder);

}  // namespace vantor
