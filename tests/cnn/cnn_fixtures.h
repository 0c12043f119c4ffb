// Builders of small network files and layer dumps for the cnn tests.
#pragma once


#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cnn/network.h"

namespace cnn_test {

// Appends the value's raw bytes in host byte order: 8 for int64, 4 for int32 and float. The files
// built here therefore follow the machine's endianness.
inline void putI64(std::string& s, int64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); }
inline void putI32(std::string& s, int32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
inline void putF32(std::string& s, float v) { s.append(reinterpret_cast<const char*>(&v), 4); }

// A fixed seed fixes the mt19937 sequence, so the same seed gives the same values within one build
// and a test can rebuild a layer's numbers.
inline std::vector<float> randomValues(size_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

// One record of a network file, written field by field as the format lays it out.
struct Record {
    // Field order is the order bytes() writes: eight int64 fields, then eleven int32. The defaults
    // describe a 3x3, stride 1, pad 1 layer on a 4x4 single-channel input.
    int64_t kernel_h = 3, kernel_w = 3, stride_x = 1, stride_y = 1, reserved0 = 0, reserved1 = 0, pad_x = 1, pad_y = 1;
    int32_t out_c_valid = 0, groups = 1, deform_groups = 1, reserved2 = 0, no_reference = 0;
    int32_t in_w = 4, in_h = 4, in_c = 1, out_c = 1, out_h = 4, out_w = 4;
    bool withPrecision = true;  // write the precision record
    int32_t precision = 0;
    float lo = 0, hi = 0;
    std::string weights;  // raw weight bytes as stored
    std::vector<float> bias;

    // Weight count by the file format's rule.
    int64_t weightCount() const {
        // kernel_h == -1 marks a dense layer with one weight per input value per output: in_c 4
        // and out_c 5 on 6x5 give 600. A convolution divides by groups, for example 6 * 4 * 3 * 3
        // / 2 = 108. Groups of 0 or less count as 1.
        if (kernel_h == -1) return int64_t{in_c} * out_c * in_w * in_h;
        const int64_t g = groups > 1 ? groups : 1;
        return int64_t{out_c} * in_c * kernel_h * kernel_w / g;
    }
    void setFloatWeights(const std::vector<float>& w) {
        weights.assign(reinterpret_cast<const char*>(w.data()), 4 * w.size());
    }
    std::string bytes() const {
        std::string s;
        // The fixed header is 8 * 8 + 11 * 4 = 108 bytes. The 12-byte precision record follows
        // only when withPrecision is set, then come the weights as stored and the float biases.
        for (int64_t v : {kernel_h, kernel_w, stride_x, stride_y, reserved0, reserved1, pad_x, pad_y}) putI64(s, v);
        for (int32_t v : {out_c_valid, groups, deform_groups, reserved2, no_reference, in_w, in_h, in_c, out_c, out_h,
                          out_w})
            putI32(s, v);
        if (withPrecision) {
            putI32(s, precision);
            putF32(s, lo);
            putF32(s, hi);
        }
        s += weights;
        for (float b : bias) putF32(s, b);
        return s;
    }
};

// A convolution record with random float weights and biases.
inline Record convRecord(int in_c, int out_c, int k, int W, int H, int stride, int pad, unsigned seed) {
    Record r;
    r.kernel_h = r.kernel_w = k;
    r.stride_x = r.stride_y = stride;
    r.pad_x = r.pad_y = pad;
    r.in_c = in_c;
    r.out_c = out_c;
    r.in_w = W;
    r.in_h = H;
    // With padding, the output keeps the input size at stride 1; without it, the layer is a valid
    // convolution, so W = 6 and k = 3 give 4.
    r.out_w = pad ? (W - 1) / stride + 1 : (W - k + 1) / stride;
    r.out_h = pad ? (H - 1) / stride + 1 : (H - k + 1) / stride;
    // Weights lie in [-0.5, 0.5) from seed, and biases in [-1, 1) from seed + 1.
    r.setFloatWeights(randomValues(static_cast<size_t>(r.weightCount()), seed, -0.5f, 0.5f));
    r.bias = randomValues(static_cast<size_t>(out_c), seed + 1);
    return r;
}

// The reference stream is made either way but is passed to read_net only when a reference is
// given; quantised goes to read_net unchanged.
inline void readNetwork(const std::string& bytes, vantor::fvec<vantor::net_layer>& net, int quantised = 1,
                        const std::string* reference = nullptr) {
    std::istringstream in(bytes);
    std::istringstream ref(reference ? *reference : std::string());
    vantor::read_net(in, net, reference ? &ref : nullptr, quantised);
}

// The element (oc, k) of a layer's packed weights, by the packed layout's rule.
template <typename E>
E packedAt(const vantor::net_layer& L, uint64_t oc, uint64_t k) {
    // Weights sit in blocks of D = k_block reduction indices. A block holds mp output channels
    // (out_c after up8) in runs of eight, each run holding len * 8 values with its eight channels
    // interleaved per index, and the last block is shorter. With t = 27, D = 16 and mp = 16,
    // element (9, 20) is in block 1 with len 11, at 256 + 8 * 11 + 4 * 8 + 1 = 377. memcpy reads
    // the value without assuming alignment.
    const uint64_t t = static_cast<uint64_t>(L.in_c * L.kernel_h * L.kernel_w), D = static_cast<uint64_t>(L.k_block);
    const uint64_t mp = vantor::up8(static_cast<uint64_t>(L.out_c));
    const uint64_t b = k / D, len = std::min(D, t - b * D);
    const uint64_t oc0 = oc - oc % 8;
    E v;
    std::memcpy(&v, L.weights.data + sizeof(E) * (b * mp * D + oc0 * len + (k % D) * 8 + oc % 8), sizeof(E));
    return v;
}

// Debug tensor group: count, then per tensor its dimensions, extents and values.
struct Tensor {
    std::vector<int64_t> shape;
    std::vector<float> values;
};
// Layout: an int64 tensor count, then for each tensor an int32 rank, the int64 extents and the
// float values. Values are not checked against the extents, so tests can build short or empty
// tensors.
inline std::string tensorGroup(const std::vector<Tensor>& tensors) {
    std::string s;
    putI64(s, static_cast<int64_t>(tensors.size()));
    for (const Tensor& t : tensors) {
        putI32(s, static_cast<int32_t>(t.shape.size()));
        for (int64_t e : t.shape) putI64(s, e);
        for (float v : t.values) putF32(s, v);
    }
    return s;
}
// An int32 count, then the int64 values; an empty list writes only the count 0.
inline std::string shapeRecord(std::vector<int64_t> values) {
    std::string s;
    putI32(s, static_cast<int32_t>(values.size()));
    for (int64_t v : values) putI64(s, v);
    return s;
}
inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace cnn_test
