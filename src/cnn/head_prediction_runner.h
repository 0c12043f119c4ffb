// The head prediction network: one 512 x 512 face image in, the inputs of the head
// model out.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace vantor {

// Runs the 59-layer head network read from the resource `resource` (through the
// installed ResourceManager) on `image`, a continuous 512 x 512 CV_8UC3 (blue, green,
// red) face.
//
// Outputs, from the network's seven tanh planes p0..p6:
// - baldTexture: CV_8UC3 of the image's size, bytes blue, green, red =
//   q(p2), q(p1), q(p0) with q(v) = (v + 1)*127.49999 rounded (ties to even);
// - baldGeometry: CV_32FC1 256 x 256, (p5 + 1)*0.5 (nearest-neighbour downsized);
// - fullGeometry: CV_32FC1 256 x 256, bald geometry + mask*((p6 + 1)*0.5 + 0.003);
// - blendingMask: CV_32FC1 of the image's size, (p4 + 1)*0.5;
// - hairMultipliers: CV_32FC1 of the image's size, p3 + 1.
// debugFolder: null, or a folder whose "netin.bin" (when present) holds reference
// inputs that the layers compare against.
//
// Returns 0, or -1 when the two work buffers (73,974,944 floats each) cannot be
// reserved; the outputs are then untouched. A missing resource fails the check
// "networkResource->good()" with the name; a corrupt network file fails the reader's
// checks. Every buffer is released on every way out. Runs its kernels on the task
// pool; one call at a time.
int mxnet_predict_head(const std::string& resource, const cv::Mat& image, cv::Mat& baldTexture,
                       cv::Mat& baldGeometry, cv::Mat& fullGeometry, cv::Mat& blendingMask, cv::Mat& hairMultipliers,
                       const char* debugFolder);

}  // namespace vantor
