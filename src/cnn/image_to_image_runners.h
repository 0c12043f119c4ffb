// Image-to-image runners outside the avatar pipeline: the two-branch encoder-decoder
// (cartoon, eyebrow removal, segmentation versions) and the clothes segmentation
// network. Used by the developer drivers only.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace vantor {

// Every runner reads its network anew from `resource` through the installed
// ResourceManager (a resource that is not good fails "networkResource->good()" with
// the name; a file without the runner's layer count or otherwise corrupt fails a
// check), logs "loading neural network time: <s>s" at INFO, and releases every buffer
// on every way out. debugFolder: null, or a folder whose "netin.bin" holds reference
// layer inputs. `image` is a continuous CV_8UC3 image (blue, green, red) of the size
// the network was made for; the outputs are written only when the run succeeds.

// The two-branch encoder-decoder, 60 layers, on a 512 x 512 image (its half-resolution
// branch pools a fixed 512 x 512 grid). out becomes CV_8UC3 of the image's size,
// blue, green, red = q(p2), q(p1), q(p0) of the last tanh planes, q(v) = (v +
// 1)*127.49999 rounded to nearest (ties to even), low 8 bits kept.
// Returns 0, or -1 when the two work buffers (73,974,944 floats each) cannot be
// reserved; out is then untouched.
//   cartoon: plain blocks, 16 first-block planes appended unbordered before layer 55;
//   image:   every block reads a replicate-bordered copy of its input, 12 first-block
//            planes, bordered upsampling;
//   mask:    as image with 16 first-block planes; out is CV_8UC1 from plane 0, q
//            saturated to 0..255.
int mxnet_predict_cartoon(const std::string& resource, const cv::Mat& image, cv::Mat& out, const char* debugFolder);
int mxnet_predict_image(const std::string& resource, const cv::Mat& image, cv::Mat& out, const char* debugFolder);
int mxnet_predict_mask(const std::string& resource, const cv::Mat& image, cv::Mat& out, const char* debugFolder);

// Single-branch encoder-decoder, 44 layers. mask becomes CV_8UC1 of the image's size
// from the first tanh plane v: (v + 1)*127.5, 0 below 0, 255 above 255, else rounded
// to nearest (-1 gives 0, 1 gives 255). When its two work buffers (36,774,464 floats
// each) cannot be reserved, fails "input.data" or "output.data" with "Unable to
// allocate memory".
void mxnet_segment_cloth(const std::string& resource, const cv::Mat& image, cv::Mat& mask, const char* debugFolder);

}  // namespace vantor
