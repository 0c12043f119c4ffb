/*
 * Implements the weight forms the network module converts between. scatterRowGroup builds the
 * convolution panel layout as the reader streams 8 rows at a time, and unpackPanels inverts it
 * through panelOffset, so those two must keep agreeing on the layout. toPlainFloatBlobs chains
 * unpacking, dequantisation or a copy, and channel scaling into the [weights, bias] pair that
 * OpenCV's own layers run on.
 */
#include "dnn/weight_layout.h"

#include <algorithm>
#include <cstring>

#include "core/cv_assert.h"

namespace vantor {
namespace dnn {

size_t panelColumnBlock(size_t kw, size_t kh) {
    const size_t u = 8 * kw * kh;
    // For a 3x3 kernel u = 72 and the block is (3 + 1) * 72 = 288. For 1x1, u = 8 and the block is
    // 256.
    return (255 / u + 1) * u;
}

size_t panelOffset(size_t row, size_t col, size_t R, size_t K, size_t X) {
    const size_t b = col / X;
    const size_t c0 = b * X;
    const size_t L = std::min(X, K - c0);
    // Example with R 16, K 300, X 288, element (9, 290): b 1, c0 288, L 12, offset 4608 + 96 + 16
    // + 1 = 4721.
    return b * X * R + 8 * (row / 8) * L + 8 * (col - c0) + row % 8;
}

void scatterRowGroup(const unsigned char* rows8, size_t g, size_t R, size_t K, size_t X, size_t elemSize,
                     unsigned char* panels) {
    for (size_t c0 = 0; c0 < K; c0 += X) {
        const size_t L = std::min(X, K - c0);
        // The group's start c0*R + 8g*L equals panelOffset's b*X*R + 8g*L, because c0 = b*X.
        unsigned char* group = panels + (c0 * R + 8 * g * L) * elemSize;
        for (size_t i = 0; i < L; ++i) {
            for (size_t r = 0; r < 8; ++r) {
                std::memcpy(group + (8 * i + r) * elemSize, rows8 + (r * K + c0 + i) * elemSize, elemSize);
            }
        }
    }
}

cv::Mat unpackPanels(const cv::Mat& packed, size_t X) {
    VANTOR_ASSERT(packed.isContinuous() && packed.dims >= 2 && packed.size[0] % 8 == 0 && X > 0);
    const size_t R = static_cast<size_t>(packed.size[0]);
    const size_t K = packed.total() / R;
    const size_t elemSize = packed.elemSize();
    cv::Mat plain(packed.dims, packed.size.p, packed.type());
    const unsigned char* src = packed.ptr<unsigned char>();
    unsigned char* dst = plain.ptr<unsigned char>();
    for (size_t row = 0; row < R; ++row) {
        for (size_t col = 0; col < K; ++col) {
            std::memcpy(dst + (row * K + col) * elemSize, src + panelOffset(row, col, R, K, X) * elemSize, elemSize);
        }
    }
    return plain;
}

cv::Mat dequantise(const cv::Mat& q, int format, float r0, float r1) {
    VANTOR_ASSERT((format == kWeights8 && q.depth() == CV_8U) || (format == kWeights16 && q.depth() == CV_16U));
    VANTOR_ASSERT(q.isContinuous());
    // For 8-bit weights step = (r1 - r0)/256, and q*step + r0 reproduces the writer's lo + (q +
    // 0.5)*step.
    const float step = (r1 - r0) * (format == kWeights8 ? 1.0f / 256 : 1.0f / 65536);
    cv::Mat w(q.dims, q.size.p, CV_32F);
    float* out = w.ptr<float>();
    const size_t n = q.total();
    if (format == kWeights8) {
        const unsigned char* in = q.ptr<unsigned char>();
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]) * step + r0;
    } else {
        const uint16_t* in = q.ptr<uint16_t>();
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]) * step + r0;
    }
    return w;
}

void applyChannelScale(cv::Mat& weights, const cv::Mat& scale) {
    const size_t N = scale.total();
    VANTOR_ASSERT(weights.type() == CV_32F && weights.isContinuous() && scale.type() == CV_32F && N > 0 &&
                  weights.total() % N == 0);
    // Example: 16x3x3x3 weights with 16 scale values give slices of 27 values.
    const size_t slice = weights.total() / N;
    float* w = weights.ptr<float>();
    const cv::Mat s = scale.isContinuous() ? scale : scale.clone();
    const float* sp = s.ptr<float>();
    for (size_t k = 0; k < N; ++k) {
        for (size_t i = 0; i < slice; ++i) w[k * slice + i] *= sp[k];
    }
}

std::vector<cv::Mat> toPlainFloatBlobs(const std::vector<cv::Mat>& blobs, int format, size_t xbl) {
    VANTOR_ASSERT(!blobs.empty() && format >= kWeightsFloat && format <= kWeights16);
    const bool quantised = format >= kWeights8;
    const size_t B = blobs.size();
    cv::Mat w = xbl != 0 ? unpackPanels(blobs[0], xbl) : blobs[0];
    if (quantised) {
        // The range blob is always the last one.
        VANTOR_ASSERT(B >= 3 && blobs[B - 1].type() == CV_32F && blobs[B - 1].total() >= 2);
        const float* range = blobs[B - 1].ptr<float>();
        w = dequantise(w, format, range[0], range[1]);
    } else {
        VANTOR_ASSERT(w.type() == CV_32F);
        // The clone keeps applyChannelScale from changing the caller's blob 0, whose data w would
        // otherwise share.
        w = w.clone();
    }
    const size_t scaleThreshold = quantised ? 3 : 2;
    // Float lists hold [w, bias, scale], so the scale sits at B-1 when B > 2. Quantised lists hold
    // [w, bias, scale, range], so it sits at B-2 when B > 3.
    if (B > scaleThreshold) {
        applyChannelScale(w, blobs[quantised ? B - 2 : B - 1]);
    }
    std::vector<cv::Mat> out{w};
    // Only the weights and the bias are returned; the scale and range blobs are dropped.
    if (B >= 2) out.push_back(blobs[1]);
    return out;
}

}  // namespace dnn
}  // namespace vantor
