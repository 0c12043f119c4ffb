// Smile, glasses and stubble: the two image-to-image removal networks and the two
// classifiers of the face-editing stage.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace vantor {

// Every runner reads its network anew from `resource` through the installed
// ResourceManager (a resource that is not good fails "networkResource->good()" with
// the name; a file without the runner's layer count or otherwise corrupt fails a
// check) and releases every buffer on every way out. debugFolder: null, or a folder
// whose "netin.bin" holds reference layer inputs. The outputs are written only when
// the run succeeds.

// Smile removal with the 59-layer head architecture (first block's kept output of 16
// channels, 3 tanh output planes). image: continuous 512 x 512 CV_8UC3; output: CV_8UC3
// of the same size, bytes blue, green, red = q(p2), q(p1), q(p0), q(v) =
// (v + 1)*127.49999 rounded. When its two work buffers (40,157,856 floats each) cannot
// be reserved, fails the check "x.data" (or "tmp.data") with "Unable to allocate
// memory".
void mxnet_predict_smile_removal(const std::string& resource, const cv::Mat& image, cv::Mat& output,
                                 const char* debugFolder);

// Glasses or stubble removal, 60 layers: a half-resolution prediction U (upsampled)
// plus one tenth of a full-resolution correction, then tanh:
// output = q(tanh(U + 0.1*H)). Same image contract and failure as smile removal.
void mxnet_predict_glass_removal2(const std::string& resource, const cv::Mat& image, cv::Mat& output,
                                  const char* debugFolder);

// Glasses or stubble score: eight convolutions and two dense layers (10 layers) on a
// continuous CV_8UC3 image (256 x 256 in the pipeline). Returns the last layer's first
// value unchanged (its sign is the caller's decision). Work buffers of 1,048,640
// floats; when they cannot be had, fails "a.data" (or "b.data") with "Unable to
// allocate memory".
float mxnet_classify_glasses(const std::string& resource, const cv::Mat& image, const char* debugFolder);

// Score of a pair of aligned 512 x 512 CV_8UC3 faces (before and after glasses
// removal; at least 392 x 340): the rectangle x 120, y 200, 272 x 140 of each, resized
// bilinearly to 256 x 256, gives planes first (red, green, blue) and second minus
// first; then the classifier's 10 layers.
float mxnet_classify_glasses_err(const std::string& resource, const cv::Mat& first, const cv::Mat& second,
                                 const char* debugFolder);

}  // namespace vantor
