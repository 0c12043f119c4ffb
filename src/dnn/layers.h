// The module's layer classes, created by OpenCV's layer factory (registerLayers).
#pragma once

#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>

namespace vantor {
namespace dnn {

// "Convolution": OpenCV's own layer, or, for a layer whose weights the reader left in
// the fast kernel's form, one call of the installed kernel per forward pass.
cv::Ptr<cv::dnn::Layer> createConvolutionLayer(cv::dnn::LayerParams& params);
// "InnerProduct": OpenCV's own layer, or the product on 8- or 16-bit weights.
cv::Ptr<cv::dnn::Layer> createFullyConnectedLayer(cv::dnn::LayerParams& params);

// Applies "relu_slope" after OpenCV's own arithmetic: v <= 0 becomes v*slope.
void applyLeakySlope(cv::Mat& m, float slope);

// True for activations whose slope the layers apply themselves (ReLU, ChannelsPReLU).
bool isSlopeActivation(const cv::Ptr<cv::dnn::ActivationLayer>& layer);

}  // namespace dnn
}  // namespace vantor
