// Parameter runners: a stack of convolutions on an image followed by dense heads that
// also take one or three scalars, giving vectors of body parameters. Used by the
// developer drivers only.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace vantor {

// Both read their network anew from `resource` through the installed ResourceManager
// (a resource that is not good fails "networkResource->good()" with the name; a file
// without the runner's layer count or otherwise corrupt fails a check) and log
// nothing. `image` is a continuous CV_8UC3 image of the size the network was made for.
// Layers 0..6 are 3 x 3 convolutions with a leaky rectifier of slope 0.2; every
// dense layer but the last of a head is followed by the same rectifier. A dense
// layer whose input count (in_c*in_w*in_h) differs from what the head hands it fails
// a check. The caller provides room for out_c values of the named layers.

// 11 layers: the features of layer 6 followed by `scalar` go through dense layers
// 7, 8, 9 and 10; params receives layer 10's outputs.
void mxnet_predict_body_params(float* params, const std::string& resource, const cv::Mat& image, float scalar,
                               const char* debugFolder);

// 18 layers, three heads on the features F of layer 6:
//   head 1: F, a -> layers 7, 8, 9, 10 -> params;
//   head 2: a, b, c/985 -> layers 11, 12, 13 -> H;
//   head 3: F, params, H -> layers 14, 15, 16, 17 -> params2.
void mxnet_predict_body_params2(float* params, float* params2, const std::string& resource, const cv::Mat& image,
                                float a, float b, float c, const char* debugFolder);

}  // namespace vantor
