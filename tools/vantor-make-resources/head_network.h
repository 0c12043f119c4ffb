// The head network of the kit ("deep_learning/net.bin", also "net_rotations.bin"):
// designed weights on the runner's fixed 59-layer schedule that turn the 512 x 512 face
// region into the head model's inputs without any training.
//
// How it works:
// - Two wide convolutions on a constant channel count the in-image taps of a zero
//   padded window, which gives exact column and row indices at 64 x 64 and 32 x 32.
//   Hinges of those indices make a one-hot code of the 32 x 32 cells, and one linear
//   layer turns the code into a lookup table of seven fields.
// - The decoder's nearest upsampling followed by a [1 2 1] blur is bilinear
//   interpolation, so the table arrives at 256 and 512 as smooth fields.
// - The last deformable layer samples the face region at the warp the table holds (a
//   frontal projection of the template head), and a gate blends it with the scalp
//   colour outside the face window.
// - The tanh outputs get their pre-activations from a piecewise-linear inverse
//   hyperbolic tangent built from hinges.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <string>
#include <vector>

#include "kit_writer.h"

namespace kit {

// The fields of the head network's lookup table.
enum HeadField {
    kFieldWarpY = 0,  // row of the face region sampled at a texel, minus the texel's row
    kFieldWarpX,      // the same for the column
    kFieldWindow,     // 1 inside the face window, 0 outside (soft edge)
    kFieldMultiplier, // hair multiplier pre-activation (0: multiplier 1)
    kFieldMask,       // hair cap mask pre-activation, atanh(2m - 1)
    kFieldBald,       // bald geometry pre-activation, atanh(6 G - 1)
    kFieldThickness,  // hair thickness pre-activation, atanh(2 t - 1)
    kHeadFieldCount
};

struct HeadNetworkDesign {
    // 32 x 32 CV_64FC1 tables; cell (r, c) covers texels 16r..16r+15 x 16c..16c+15.
    std::array<cv::Mat, kHeadFieldCount> tables;
    // Knots of the piecewise-linear inverse tanh: -1, the hinges, 1.
    std::vector<double> knots;
    // Scalp colour outside the face window, in the network's [-1, 1] units (red,
    // green, blue).
    std::array<double, 3> scalp;
};

// The design from the template head shape.
HeadNetworkDesign headNetworkDesign();

// The network file for a design.
std::string headNetworkFile(const HeadNetworkDesign& design);

// Writes "deep_learning/net.bin" and "deep_learning/net_rotations.bin" (the same bytes).
void writeHeadNetworks(KitWriter& writer);

// A table as the network interpolates it onto a texture of `side` (64, 128, 256 or
// 512): at each level nearest 2x upsampling, a one-pixel border (columns wrap around
// the head, rows repeat) and the [1 2 1] x [1 2 1] / 16 blur. CV_64FC1.
cv::Mat interpolateTable(const cv::Mat& table, int side);

// Radial distance (metres) of the template head along the ray of geometry pixel
// (row, column) of the 256 x 256 cylinder-with-hat layout; rows and columns may be
// fractional.
double templateRadius(double row, double column);

}  // namespace kit
