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
inline NetBuilder headLayers(int eChannels, const std::vector<float>& outBiases) {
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
    return n;
}
inline std::string headNetwork(int eChannels, const std::vector<float>& outBiases) {
    return headLayers(eChannels, outBiases).bytes();
}

// The glasses and stubble removal network; halfBiases and fullBiases are the biases
// of the half- and full-resolution outputs (3 each).
inline NetBuilder removalLayers(const std::vector<float>& halfBiases, const std::vector<float>& fullBiases) {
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
    return n;
}
inline std::string removalNetwork(const std::vector<float>& halfBiases, const std::vector<float>& fullBiases) {
    return removalLayers(halfBiases, fullBiases).bytes();
}

// Makes a layer claim `extra` more input channels, with zero weights for them all.
inline void widenInput(Record& r, int extra) {
    r.in_c += extra;
    r.setFloatWeights(std::vector<float>(static_cast<size_t>(r.weightCount()), 0.0f));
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

// Replaces every weight and bias of the built layers with uniform values in
// -scale..scale (biases -biasScale..biasScale), from `seed` on.
inline void randomiseWeights(NetBuilder& n, unsigned seed, float scale, float biasScale) {
    for (Record& r : n.layers) {
        r.setFloatWeights(randomValues(static_cast<size_t>(r.weightCount()), seed++, -scale, scale));
        r.bias = randomValues(r.bias.size(), seed++, -biasScale, biasScale);
    }
}

// A depthwise 3 x 3 layer (one filter per channel, groups = channels), same size:
// one-pixel padding at stride 1; at stride 2 none on the top and left (the window of
// output (i, j) starts at input (2i, 2j)), as the channel-blocked kernel computes it.
inline Record& depthwise(NetBuilder& n, int channels, int W, int stride) {
    Record& r = n.conv(channels, channels, 3, W, stride, true);
    if (stride == 2) r.pad_x = r.pad_y = 0;
    r.groups = channels;
    r.setFloatWeights(std::vector<float>(static_cast<size_t>(r.weightCount()), 0.0f));
    return r;
}

// The two-branch encoder-decoder at 512 x 512. form 0: plain blocks, 16 first-block
// planes and 4 half-resolution planes; 1: bordered blocks, 12 and 3; 2: bordered, 16
// and 1. The final pair has outBiases.size() planes with those biases.
inline NetBuilder twoBranchLayers(int form, const std::vector<float>& outBiases) {
    const bool bordered = form != 0;
    const int first = form == 1 ? 12 : 16, pairPlanes = form == 0 ? 4 : form == 1 ? 3 : 1;
    NetBuilder n;
    // A block whose output is W/stride wide: same padding, or valid on a bordered input.
    auto block = [&](int in_c, int out_c, int W, int stride) {
        n.block(in_c, 8, out_c, bordered ? W + 2 : W, stride, !bordered);
    };
    block(3, first, 512, 1);  // 0: first features
    block(first, 8, 512, 2);  // 3
    block(8, 8, 256, 2);      // 6: branch features, 128
    block(3, 8, 256, 1);      // 9: S0, on the pooled image
    block(8, 8, 256, 2);      // 12
    n.conv(16, 8, 3, 128, 1, true);                      // 15: S1
    for (int W = 128; W > 8; W /= 2) block(8, 8, W, 2);  // 16..25: S2..S5, 64 down to 8
    block(8, 8, 8, 2);                                   // 28
    block(8, 8, 4, 1);                                   // 31
    for (int W = 8; W <= 256; W *= 2) block(16, 8, W, 1);  // 34..49
    n.pair(8, pairPlanes, 256, 1, true, {}, pairPlanes);   // 52: half-resolution output
    n.conv(8 + pairPlanes, 8, 3, 256, 1, true);            // 54
    block(8 + first, 8, 512, 1);                           // 55
    n.pair(8, static_cast<int>(outBiases.size()), 512, 1, true, outBiases);  // 58
    return n;
}
inline std::string twoBranchNetwork(int form, const std::vector<float>& outBiases) {
    return twoBranchLayers(form, outBiases).bytes();
}

// The clothes segmentation network on a 128 x 128 image.
inline std::string clothNetwork(const std::vector<float>& outBiases) {
    NetBuilder n;
    n.block(3, 8, 8, 128, 1, true);                               // 0: S0
    for (int W = 128; W >= 4; W /= 2) n.block(8, 8, 8, W, 2, true);  // 3..18: S1..S5, then 2 x 2
    n.block(8, 8, 8, 4, 1, false);                                // 21, bordered
    for (int W = 6; W <= 130; W = 2 * (W - 2) + 2) n.block(16, 8, 8, W, 1, false);  // 24..39
    n.pair(8, static_cast<int>(outBiases.size()), 128, 1, true, outBiases);        // 42
    return n.bytes();
}

// Layers 0..6 of the parameter networks on an 8 x 8 image: zero weights, so the 32
// features of layer 6 (2 planes of 4 x 4) are all the leaky rectified `feature`.
inline void bodyConvolutions(NetBuilder& n, float feature) {
    n.conv(3, 4, 3, 8, 1, true);
    for (int k = 1; k <= 5; ++k) n.conv(4, 4, 3, 8, 1, true);
    n.conv(4, 2, 3, 8, 2, true, feature);
}

// A dense layer of `rows` rows over `in_c` inputs: row r has weight 1 at the inputs
// picks[r] (sum of several when given more than one) and `bias`.
inline Record& pickLayer(NetBuilder& n, int in_c, const std::vector<std::vector<int>>& picks,
                         std::vector<float> biases = {}) {
    const int rows = static_cast<int>(picks.size());
    std::vector<float> w(static_cast<size_t>(rows * in_c), 0.0f);
    for (int r = 0; r < rows; ++r)
        for (int i : picks[static_cast<size_t>(r)]) w[static_cast<size_t>(r * in_c + i)] = 1.0f;
    if (biases.empty()) biases.assign(static_cast<size_t>(rows), 0.0f);
    return n.dense(in_c, rows, w, biases);
}

inline std::vector<std::vector<int>> identityPicks(int n, int from = 0) {
    std::vector<std::vector<int>> p;
    for (int i = 0; i < n; ++i) p.push_back({from + i});
    return p;
}

// The reenactment network on 128 x 128 images: source network (layers 0..43) giving
// `featurePlanes` planes, driving network (44..87) taking them and `landmarkPlanes`
// more; the last pair's biases are outBiases.
inline NetBuilder reenactNetwork(int featurePlanes, int landmarkPlanes, const std::vector<float>& outBiases) {
    NetBuilder n;
    auto half = [&](int in_c, int out_c, const std::vector<float>& biases) {
        n.block(in_c, 8, 8, 128, 1, true);                             // 0: skip 0
        for (int W = 128; W >= 4; W /= 2) n.block(8, 8, 8, W, 2, true);  // 3..18, down to 2 x 2
        n.block(8, 8, 8, 2, 1, true);                                  // 21, on block 18's middle
        for (int W = 4; W <= 128; W *= 2) n.block(16, 8, 8, W, 1, true);  // 24..39
        n.pair(8, out_c, 128, 1, true, biases);                        // 42
    };
    half(3, featurePlanes, {});
    half(featurePlanes + landmarkPlanes, 3, outBiases);
    return n;
}

// The multi-box detector's 37 layers on the 128 x 128 input: a stride-2 convolution,
// 16 depthwise-separable blocks (stride 2 in blocks 1, 3 and 11; block 5 grows 8 to
// 16 channels) and the four 1 x 1 heads with the given biases.
inline NetBuilder multiboxNetwork(const std::vector<float>& fineScores, const std::vector<float>& coarseScores,
                                  const std::vector<float>& fineRegressions,
                                  const std::vector<float>& coarseRegressions) {
    NetBuilder n;
    n.conv(3, 8, 3, 128, 2, true);  // 0: 64 x 64
    int W = 64, C = 8;
    for (int i = 0; i < 16; ++i) {
        const int stride = i == 1 || i == 3 || i == 11 ? 2 : 1;
        const int out = i == 5 ? 16 : C;
        depthwise(n, C, W, stride);
        W /= stride;
        n.conv(C, out, 1, W, 1, false);
        C = out;
    }
    n.conv(C, 2, 1, 16, 1, false, 0, fineScores);           // 33
    n.conv(C, 6, 1, 8, 1, false, 0, coarseScores);          // 34
    n.conv(C, 32, 1, 16, 1, false, 0, fineRegressions);     // 35
    n.conv(C, 96, 1, 8, 1, false, 0, coarseRegressions);    // 36
    return n;
}

}  // namespace cnn_test
