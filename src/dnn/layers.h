// The module's layer classes, created by OpenCV's layer factory (registerLayers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>

namespace vantor {
namespace dnn {

// "Convolution": OpenCV's own layer, or, for a layer whose weights the reader left in
// the fast kernel's form, one call of the installed kernel per forward pass.
cv::Ptr<cv::dnn::Layer> createConvolutionLayer(cv::dnn::LayerParams& params);

// Bytes of working memory the fast kernel allocates beside its operands
// (fast_conv_working_bytes, compute/conv.h) for the call a "Convolution" layer of these
// parameters makes on an input of `input` (batch, channels, rows, columns), the most of
// planar and channel-blocked tensors; 0 where the layer runs OpenCV's own arithmetic
// (the fast kernels not installed, `kernelForm` false: the reader converted the weights,
// LayerRecord::new_mode; or a shape the kernel does not take).
size_t convolutionWorkingBytes(const cv::dnn::LayerParams& params, bool kernelForm, const std::vector<int64_t>& input);
// "InnerProduct": OpenCV's own layer, or the product on 8- or 16-bit weights.
cv::Ptr<cv::dnn::Layer> createFullyConnectedLayer(cv::dnn::LayerParams& params);

// Applies "relu_slope" after OpenCV's own arithmetic: v <= 0 becomes v*slope.
void applyLeakySlope(cv::Mat& m, float slope);

// True for activations whose slope the layers apply themselves (ReLU, ChannelsPReLU).
bool isSlopeActivation(const cv::Ptr<cv::dnn::ActivationLayer>& layer);

}  // namespace dnn
}  // namespace vantor
