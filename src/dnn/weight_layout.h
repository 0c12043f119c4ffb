// Weight forms of the network module's convolution and fully connected layers, shared
// by the file reader, the layers and their fall-back to OpenCV's own arithmetic.
//
// Panel layout (blob 0 of a packed convolution, in memory only): R rows (output
// channels, a multiple of 8), K = total / R columns, cut into column blocks of X (the
// last one L = min(X, K - c0) wide). Block b starts at element b*X*R; inside it the
// groups of 8 rows follow each other, group g at 8*g*L; inside a group the columns
// follow each other with their 8 rows side by side: element (8g + r, c0 + i) sits at
// b*X*R + 8*g*L + 8*i + r. Element type and blob shape are unchanged.
//
// Quantised weights: unsigned q of S = 256 (8-bit) or 65536 (16-bit) levels stand for
// w = r0 + q*(r1 - r0)/S, {r0, r1} being the layer's range blob.
#pragma once

#include <cstddef>

#include <opencv2/core.hpp>

namespace vantor {
namespace dnn {

// "data_format" values.
enum WeightFormat : int {
    kWeightsFloat = 0,
    kWeightsPackedFloat = 1,  // in memory only, never in a file
    kWeights8 = 2,
    kWeights16 = 3,
};

// The column block of the panels for a kw x kh kernel: the smallest multiple of
// 8*kw*kh above 255. Both sizes must be positive.
size_t panelColumnBlock(size_t kw, size_t kh);

// Element offset of (row, col) in the panel layout of R rows, K columns, block X.
size_t panelOffset(size_t row, size_t col, size_t R, size_t K, size_t X);

// Scatters 8 plain rows (8*K elements of elemSize bytes, row-major) of row group g
// into `panels` (the whole blob of R rows).
void scatterRowGroup(const unsigned char* rows8, size_t g, size_t R, size_t K, size_t X, size_t elemSize,
                     unsigned char* panels);

// The plain row-major copy of a packed blob (same shape and type).
cv::Mat unpackPanels(const cv::Mat& packed, size_t X);

// Float weights of blob 0's shape from quantised q (CV_8U for kWeights8, CV_16U for
// kWeights16): q*step + r0 with step = (r1 - r0)/S in single precision.
cv::Mat dequantise(const cv::Mat& q, int format, float r0, float r1);

// Multiplies slice k of the float weights (total/N consecutive values, one slice per
// output channel) by scale[k], N = scale.total(). Throws when the shapes do not fit.
void applyChannelScale(cv::Mat& weights, const cv::Mat& scale);

// The blobs OpenCV's own layer runs on: [plain float weights, bias] from a blob list
// in any of the module's forms (format `format`, packed with column block `xbl` when
// it is not 0): quantised weights are expanded with the range blob, a channel-scale
// blob is multiplied into the weights, and the scale and range blobs are dropped.
std::vector<cv::Mat> toPlainFloatBlobs(const std::vector<cv::Mat>& blobs, int format, size_t xbl);

}  // namespace dnn
}  // namespace vantor
