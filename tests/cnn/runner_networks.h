// Network files that fit the runners' layer schedules, with zero weights, chosen
// biases and, where a test needs one, centre-tap identity paths, so that every output
// is known exactly.
#pragma once

#include <string>
#include <vector>

#include "cnn_fixtures.h"

namespace cnn_test {

inline int sameExtent(int W, int stride) { return (W - 1) / stride + 1; }
inline int validExtent(int W, int k, int stride) { return (W - k + 1) / stride; }

class NetBuilder {
public:
    // A k x k convolution with zero weights and the given biases (all `bias` when
    // `biases` is empty). same: one-pixel padding, output (W-1)/s+1; else valid.
    Record& conv(int in_c, int out_c, int k, int W, int stride, bool same, float bias = 0,
                 std::vector<float> biases = {}) {
        Record r;
        r.kernel_h = r.kernel_w = k;
        r.stride_x = r.stride_y = stride;
        r.pad_x = r.pad_y = same ? k / 2 : 0;
        if (same && k == 1) r.pad_x = r.pad_y = 0;
        r.in_c = in_c;
        r.out_c = out_c;
        r.in_w = r.in_h = W;
        r.out_w = r.out_h = same ? sameExtent(W, stride) : validExtent(W, k, stride);
        r.no_reference = 1;
        r.setFloatWeights(std::vector<float>(static_cast<size_t>(r.weightCount()), 0.0f));
        r.bias = biases.empty() ? std::vector<float>(static_cast<size_t>(out_c), bias) : biases;
        layers.push_back(r);
        return layers.back();
    }
    // Offset convolution and deformable convolution (3 x 3), as conv_pair runs them.
    void pair(int in_c, int out_c, int W, int stride, bool same, std::vector<float> biases = {},
              int outValid = 0) {
        conv(in_c, 18, 3, W, stride, same);
        Record& d = conv(in_c, out_c, 3, W, stride, same, 0, biases);
        d.out_c_valid = outValid ? outValid : out_c;
    }
    // A block: offset and deformable convolution (3 x 3, stride, same or valid), then a
    // 3 x 3 same convolution at the deformable layer's output size.
    void block(int in_c, int mid_c, int out_c, int W, int stride, bool same) {
        pair(in_c, mid_c, W, stride, same);
        conv(mid_c, out_c, 3, layers.back().out_w, 1, true);
    }
    Record& dense(int in_c, int out_c, std::vector<float> weights, std::vector<float> biases) {
        Record r;
        r.kernel_h = -1;
        r.kernel_w = 1;
        r.pad_x = r.pad_y = 0;
        r.in_c = in_c;
        r.in_w = r.in_h = 1;
        r.out_c = out_c;
        r.out_w = r.out_h = 1;
        r.no_reference = 1;
        r.setFloatWeights(weights);
        r.bias = biases;
        layers.push_back(r);
        return layers.back();
    }
    std::string bytes() const {
        std::string s;
        for (const Record& r : layers) s += r.bytes();
        return s;
    }

    std::vector<Record> layers;
};

// Sets the centre tap of (oc, ic) to `w` in a 3 x 3 (or 1 x 1) float record.
inline void setCentreTap(Record& r, int oc, int ic, float w) {
    const int64_t taps = r.kernel_h * r.kernel_w;
    std::vector<float> v(static_cast<size_t>(r.weightCount()));
    std::memcpy(v.data(), r.weights.data(), 4 * v.size());
    v[static_cast<size_t>((int64_t{oc} * r.in_c + ic) * taps + taps / 2)] = w;
    r.setFloatWeights(v);
}

// The head network (and the smile network: eChannels 16), 512 x 512 input; the final
// output pair has outBiases.size() planes with those biases.
inline std::string headNetwork(int eChannels, const std::vector<float>& outBiases) {
    NetBuilder n;
    n.block(3, 8, eChannels, 512, 1, true);  // 0: E
    n.block(eChannels, 8, 8, 512, 2, true);  // 3
    n.block(8, 8, 8, 256, 2, true);          // 6: F
    n.block(3, 8, 8, 256, 1, true);          // 9: G0, half-resolution input
    n.block(8, 8, 8, 256, 2, true);          // 12
    n.conv(16, 8, 3, 128, 1, true);          // 15: G1
    for (int W = 128; W > 8; W /= 2) n.block(8, 8, 8, W, 2, true);  // 16..25: G2..G5
    n.block(8, 8, 8, 8, 2, true);    // 28
    n.block(8, 8, 8, 6, 1, false);   // 31, bordered
    for (int W = 10; W <= 258; W = 2 * (W - 2) + 2) n.block(16, 8, 8, W, 1, false);  // 34..49
    n.pair(8, 4, 256, 1, true, {}, 4);                    // 52: H at half resolution
    n.block(8 + 4 + eChannels, 8, 8, 514, 1, false);      // 54
    n.pair(8, static_cast<int>(outBiases.size()), 512, 1, true, outBiases);  // 57
    return n.bytes();
}

// The glasses and stubble removal network; halfBiases and fullBiases are the biases
// of the half- and full-resolution outputs (3 each).
inline std::string removalNetwork(const std::vector<float>& halfBiases, const std::vector<float>& fullBiases) {
    NetBuilder n;
    n.block(3, 8, 8, 256, 1, true);   // 0: G0, half-resolution input
    n.block(8, 8, 8, 256, 2, true);   // 3: J
    n.block(3, 8, 16, 512, 1, true);  // 6: K
    n.block(16, 8, 8, 512, 2, true);  // 9
    n.block(8, 8, 8, 256, 2, true);   // 12
    n.conv(16, 8, 3, 128, 1, true);   // 15: G1
    for (int W = 128; W > 8; W /= 2) n.block(8, 8, 8, W, 2, true);
    n.block(8, 8, 8, 8, 2, true);
    n.block(8, 8, 8, 6, 1, false);
    for (int W = 10; W <= 258; W = 2 * (W - 2) + 2) n.block(16, 8, 8, W, 1, false);
    n.pair(8, 3, 256, 1, true, halfBiases, 3);  // 52
    n.conv(8 + 3, 8, 3, 256, 1, true);          // 54
    n.block(8 + 16, 8, 8, 514, 1, false);       // 55
    n.pair(8, 3, 512, 1, true, fullBiases);     // 58
    return n.bytes();
}

// The hair segmentation and relighting network at 256 x 256.
inline std::string hairNetwork(const std::vector<float>& outBiases) {
    NetBuilder n;
    n.block(3, 8, 8, 258, 1, false);  // 0: G0
    for (int W = 258; W >= 34; W = (W - 2) / 2 + 2) n.block(8, 8, 8, W, 2, false);  // 3..12: G1..G4
    n.block(8, 8, 8, 18, 2, false);   // 15: G5 (8 x 8)
    n.block(8, 8, 8, 10, 2, false);   // 18
    n.block(8, 8, 8, 6, 1, false);    // 21
    for (int W = 10; W <= 258; W = 2 * (W - 2) + 2) n.block(16, 8, 8, W, 1, false);  // 24..39
    n.pair(8, static_cast<int>(outBiases.size()), 256, 1, true, outBiases);         // 42
    return n.bytes();
}

}  // namespace cnn_test
