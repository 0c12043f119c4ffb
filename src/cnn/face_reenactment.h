// Face reenactment: a source face redrawn to follow target landmarks. One network of
// 88 layer records holds two encoder-decoders: the source network (layers 0..43)
// turns the source image into feature planes; the driving network (44..87) turns
// those planes plus one landmark plane per set of 68 landmarks into a colour image.
// Used by the developer drivers only.
#pragma once

#include <cstddef>
#include <string>

#include <opencv2/core.hpp>

#include "cnn/fvec.h"
#include "cnn/network.h"

namespace vantor {

constexpr int kReenactLandmarks = 68;  // landmarks per set, as (x, y) float pairs

// Fills `count` landmark planes of w x h floats at `planes`: zeros, and 1 at each
// landmark's pixel of its set (x and y rounded to nearest, ties to even, and clamped
// to the plane; a landmark that is not a number counts as 0). Two landmarks on one
// pixel give a single 1.
void fill_landmark_planes(const float* landmarks, size_t count, size_t w, size_t h, float* planes);

// Both forms below share these rules. The block inputs: every encoder block reads
// its predecessor's result, except the bottleneck blocks (21 and 65), which read the
// previous block's deformable-convolution output (the tensor before its last
// convolution); the network files are made for this. The output is CV_8UC3 of the
// size asked for, blue, green, red from the last planes 2, 1, 0, each
// round((v + 1)*127.49999) saturated to 0..255. The driving network takes the source
// planes and n landmark planes; a network whose layer 44 takes another number of
// planes, or whose output planes are smaller than the size asked for, fails a check.

class FaceReenactor {
public:
    // Reads "face_analysis/reenact16.bin" through the installed ResourceManager (a
    // resource that is not good fails "networkResource->good()" with the name; a file
    // of other than 88 layer records fails a check) and runs the source network on
    // `source` (a continuous CV_8UC3 image of layer 0's input size) with the leaky
    // slope `slope` in every block but block 21 (0.2). When the work buffers
    // (33,554,496 floats each) cannot be reserved the object has no source features,
    // and run/run2 fail a check. The two strings are not used.
    FaceReenactor(cv::Mat& source, char*, const char*, float slope);
    ~FaceReenactor();
    FaceReenactor(const FaceReenactor&) = delete;
    FaceReenactor& operator=(const FaceReenactor&) = delete;

    // One landmark set (68 pairs); driving network with slope 0.2; out becomes
    // CV_8UC3 of like's size.
    void run(float* landmarks, cv::Mat& like, cv::Mat& out);
    // `count` landmark sets, one plane each; driving network with the constructor's slope.
    void run2(float* landmarks, size_t count, cv::Mat& like, cv::Mat& out);

private:
    void drive(const float* landmarks, size_t count, float slope, const cv::Mat& like, cv::Mat& out);

    fvec<float> tmp, x, offsets;
    fvec<float> sourceFeatures;
    fvec<float> result;
    fvec<float> skips[7];
    fvec<net_layer> net;
    float slope;
};

// Reads the network from `resourcePath` anew (frame of every runner: resource check,
// optional "<debugFolder>/netin.bin", INFO "loading neural network time: <s>s"), then
// by the bits of `mode`:
//   1: runs the source network (slope 0.2) on `image`; features becomes a 3-D CV_32F
//      matrix (planes, image rows, image cols) of the source features;
//   2: runs the driving network (slope 0.2) with one landmark set on the features of
//      bit 1, or without it on `features` as given (a continuous CV_32F matrix of at
//      least planes x rows x cols values, else a failed check); out becomes CV_8UC3 of
//      the image's size.
// Prints "t = <s> sec" with the seconds of the passes to standard output. Returns 0,
// or -1 when the work buffers (33,554,496 floats each) cannot be reserved.
int mxnet_face_reenact(const std::string& resourcePath, const cv::Mat& image, float* landmarks, int mode,
                       cv::Mat& features, cv::Mat& out, const char* debugDir);

}  // namespace vantor
