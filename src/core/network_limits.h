// What one pass of a network may cost. Both network engines (the network module on
// OpenCV's runtime and our own engine) compute every layer's shapes for the input size
// the program gives the network, in 64-bit arithmetic, before the network runs for the
// first time, and refuse a network that passes one of these bounds, naming the layer.
// The bounds stand far above every network the program runs, so that only a damaged or
// crafted file meets them; they keep such a file from taking the machine's memory or
// hours of processor time.
#pragma once

#include <cstdint>

namespace vantor {

// Values (of any element type) in one output of one layer, and in the working memory
// one layer allocates for its pass: 2^28, 1 GiB of floats.
constexpr std::int64_t kMaxLayerOutputValues = std::int64_t(1) << 28;
// Values in all of a network's layer outputs and working memory together: 2^30, 4 GiB
// of floats.
constexpr std::int64_t kMaxNetworkValues = std::int64_t(1) << 30;
// Bytes of working memory one layer's operation allocates beside the layer outputs
// (the matrix product's packing of output pixels x input channels x taps, gather
// tables): 2^30, 1 GiB, the size of the largest layer output of floats.
constexpr std::int64_t kMaxLayerWorkBytes = std::int64_t(1) << 30;
// Multiply-adds, comparisons and other elementary operations of one pass: 2^40
// (about 1.1 * 10^12, minutes of one core's work). A trained head network at the
// runner's full work buffer (280 x 514 x 514 values) may need some 2 * 10^11.
constexpr std::int64_t kMaxNetworkOperations = std::int64_t(1) << 40;

}  // namespace vantor
