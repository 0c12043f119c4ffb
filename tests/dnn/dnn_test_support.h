// Shared fixtures of the network-module tests: switching the fast kernels on and off,
// layer parameters with chosen weights, and OpenCV's own layers as the reference.
#pragma once

#include <gtest/gtest.h>

#include <opencv2/dnn.hpp>

#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "compute/conv.h"
#include "compute/gemva.h"
#include "dnn/fast_ops.h"
#include "dnn/net.h"

namespace dnn_test {

// Sets the module's mode for the object's lifetime: fast (the compute kernels in the
// slots, OLD_MODE 0) or stock (OLD_MODE 1); the previous state comes back afterwards.
class KernelMode {
public:
    explicit KernelMode(bool fast) : mode_(OLD_MODE), conv_(g_pfnconv), gemva_(g_pfngemva) {
        OLD_MODE = fast ? 0 : 1;
        g_pfnconv = fast ? fast_conv : nullptr;
        g_pfngemva = fast ? gemva : nullptr;
    }
    ~KernelMode() {
        OLD_MODE = mode_;
        g_pfnconv = conv_;
        g_pfngemva = gemva_;
    }
    KernelMode(const KernelMode&) = delete;
    KernelMode& operator=(const KernelMode&) = delete;

private:
    int32_t mode_;
    fast_conv_fn conv_;
    gemva_fn gemva_;
};

inline cv::Mat randomBlob(const std::vector<int>& shape, std::mt19937& rng, float lo = -1, float hi = 1) {
    cv::Mat m(static_cast<int>(shape.size()), shape.data(), CV_32F);
    std::uniform_real_distribution<float> d(lo, hi);
    for (size_t i = 0; i < m.total(); ++i) m.ptr<float>()[i] = d(rng);
    return m;
}

struct ConvShape {
    int C, M, H, W, k, stride, pad;
    std::string padMode;  // "", "SAME" or "VALID"
    bool bias;
    float reluSlope;      // < 0: none
};

inline cv::dnn::LayerParams convParams(const ConvShape& s, std::mt19937& rng) {
    cv::dnn::LayerParams p;
    p.set("num_output", s.M);
    p.set("kernel_size", s.k);
    p.set("stride", s.stride);
    p.set("pad", s.pad);
    if (!s.padMode.empty()) p.set("pad_mode", s.padMode);
    p.set("bias_term", s.bias);
    if (s.reluSlope >= 0) p.set("relu_slope", s.reluSlope);
    p.blobs.push_back(randomBlob({s.M, s.C, s.k, s.k}, rng));
    if (s.bias) p.blobs.push_back(randomBlob({1, s.M}, rng));
    return p;
}

inline cv::dnn::LayerParams fcParams(int inner, int outputs, bool bias, std::mt19937& rng) {
    cv::dnn::LayerParams p;
    p.set("num_output", outputs);
    p.set("bias_term", bias);
    p.blobs.push_back(randomBlob({outputs, inner}, rng));
    if (bias) p.blobs.push_back(randomBlob({1, outputs}, rng));
    return p;
}

// A network of one layer fed by the single input "data".
inline void singleLayerNet(vantor::dnn::Net& net, const std::string& type, const cv::dnn::LayerParams& params) {
    net.setInputsNames({"data"});
    const int id = net.addLayer("layer", type, params);
    net.connect(0, 0, id, 0);
}

// The same layer on OpenCV's own implementation, in a plain cv::dnn::Net.
inline cv::Mat stockForward(const std::string& type, cv::dnn::LayerParams params, const cv::Mat& input) {
    cv::dnn::Net net;
    net.addLayerToPrev("layer", type, params);
    net.setInput(input);
    return net.forward().clone();
}

// One dictionary entry of layer parameters, from a literal.
struct Param {
    Param(const char* k, int v) : key(k), value(v) {}
    Param(const char* k, int64_t v) : key(k), value(v) {}
    Param(const char* k, double v) : key(k), value(v) {}
    Param(const char* k, bool v) : key(k), value(v ? 1 : 0) {}
    Param(const char* k, const char* v) : key(k), value(cv::String(v)) {}
    Param(const char* k, cv::dnn::DictValue v) : key(k), value(std::move(v)) {}
    std::string key;
    cv::dnn::DictValue value;
};

inline cv::dnn::LayerParams layerParams(const std::vector<Param>& entries, std::vector<cv::Mat> blobs = {}) {
    cv::dnn::LayerParams p;
    for (const Param& e : entries) p.set(e.key, e.value);
    p.blobs = std::move(blobs);
    return p;
}

inline cv::Mat runNet(vantor::dnn::Net& net, const cv::Mat& input, const std::string& output = "") {
    return net.prepare({{"data", input}}).forward(output).clone();
}

inline std::string fileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Writes `net` with quantMode; quantising needs the fast kernels installed, so they are
// for the write. The reader's mode is the caller's (a KernelMode held while the read
// network runs: its layers take the mode when they are built).
inline void writeNet(const vantor::dnn::Net& net, int quantMode, const std::string& path) {
    KernelMode writeMode(true);
    ASSERT_TRUE(net.write(path.c_str(), quantMode));
}

inline double maxAbs(const cv::Mat& m) { return cv::norm(m.reshape(1, 1), cv::NORM_INF); }
inline double maxDiff(const cv::Mat& a, const cv::Mat& b) {
    EXPECT_EQ(a.total(), b.total());
    return cv::norm(a.reshape(1, 1), b.reshape(1, 1), cv::NORM_INF);
}

}  // namespace dnn_test
