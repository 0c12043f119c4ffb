// The network module's convolution layer.
//
// Stock mode (the fast kernels were not installed when the network was read, or the
// reader converted the weights): OpenCV's own convolution layer does the work; this
// class adds the "relu_slope" parameter. New mode: one fast_conv call per forward pass
// on the weights exactly as the reader left them (plain, panel-packed, or packed 8- or
// 16-bit), with bias, channel scale and leaky slopes applied by the kernel.
//
// Blob lists: [weights], [weights, bias], [weights, bias, scale], [weights, bias,
// range] and [weights, bias, scale, range]; weights 4-D (out channels, in channels,
// kh, kw) whatever their format.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "compute/conv.h"
#include "core/cv_assert.h"
#include "dnn/fast_ops.h"
#include "dnn/layers.h"
#include "dnn/weight_layout.h"

namespace vantor {
namespace dnn {
namespace {

// A (height, width) pair from "<key>" (one or two values) or "<key>_h" and "<key>_w".
cv::Size sizeParam(const cv::dnn::LayerParams& params, const std::string& key, int fallback) {
    const std::string single = key == "kernel" ? "kernel_size" : key;
    if (params.has(single)) {
        const cv::dnn::DictValue& v = params.get(single);
        if (v.size() == 2) return cv::Size(v.get<int>(1), v.get<int>(0));
        const int s = v.get<int>();
        return cv::Size(s, s);
    }
    return cv::Size(params.get<int>(key + "_w", fallback), params.get<int>(key + "_h", fallback));
}

// The window of a convolution layer and the form of its weights, from its parameters.
struct ConvGeometry {
    explicit ConvGeometry(const cv::dnn::LayerParams& params) {
        kernel = sizeParam(params, "kernel", 0);
        stride = sizeParam(params, "stride", 1);
        pad = sizeParam(params, "pad", 0);
        dilation = sizeParam(params, "dilation", 1);
        padMode = params.get<std::string>("pad_mode", "");
        wformat = params.get<int>("data_format", 0);
        xbl = static_cast<size_t>(static_cast<int64_t>(params.get<int>("xbl", 0)));
    }

    // The output rows and columns OpenCV's rule gives for an input of h x w, in 64 bits:
    // a damaged network's sizes overflow int arithmetic.
    void outputSize(int64_t h, int64_t w, int64_t& oh, int64_t& ow) const {
        const int64_t kh = int64_t{dilation.height} * (kernel.height - 1) + 1;
        const int64_t kw = int64_t{dilation.width} * (kernel.width - 1) + 1;
        if (padMode.empty()) {
            oh = (h + 2 * int64_t{pad.height} - kh) / stride.height + 1;
            ow = (w + 2 * int64_t{pad.width} - kw) / stride.width + 1;
        } else if (padMode == "SAME") {
            oh = (h + int64_t{stride.height} - 1) / stride.height;
            ow = (w + int64_t{stride.width} - 1) / stride.width;
        } else {
            oh = (h - kh + stride.height) / stride.height;
            ow = (w - kw + stride.width) / stride.width;
        }
    }

    cv::Size kernel, stride, pad, dilation;
    std::string padMode;
    int wformat;
    size_t xbl;  // the panels' column block; 0: the weights are not packed
};

// One fast_conv call of a layer in the kernel's form.
struct KernelCall {
    bool runs = false;  // false: the layer runs OpenCV's own arithmetic instead
    size_t W = 0, H = 0, C = 0, M = 0, padx = 0, pady = 0;
    int valid = 0, flags = 0;
    gemm_params params;
    bool packed = false;  // pass params: the weights are in panels
};

// The call the layer makes on an input of C x H x W planes giving M x OH x OW (OpenCV's
// shapes), with or without channel-blocked tensors (g_pack_flag). The kernel writes its
// own output size; where OpenCV's rule differs, and for quantised weights that were not
// packed, OpenCV's layer runs instead.
KernelCall kernelCall(const ConvGeometry& g, int64_t C, int64_t H, int64_t W, int64_t M, int64_t OH, int64_t OW,
                      bool pack) {
    KernelCall k;
    // Padding from the padding mode, as OpenCV's layer computes it.
    cv::Size pad = g.pad;
    if (g.padMode == "SAME") {
        const auto before = [](int64_t in, int64_t out, int64_t k, int64_t s, int64_t d) {
            return std::max<int64_t>(0, (out - 1) * s + d * (k - 1) + 1 - in) / 2;
        };
        pad = cv::Size(static_cast<int>(before(W, OW, g.kernel.width, g.stride.width, g.dilation.width)),
                       static_cast<int>(before(H, OH, g.kernel.height, g.stride.height, g.dilation.height)));
    } else if (!g.padMode.empty()) {
        pad = cv::Size(0, 0);
    }
    const bool valid = !g.padMode.empty() && g.padMode != "SAME";
    const int64_t kernelW = valid ? (W - g.kernel.width + 1) / g.stride.width : (W - 1) / g.stride.width + 1;
    const int64_t kernelH = valid ? (H - g.kernel.height + 1) / g.stride.height : (H - 1) / g.stride.height + 1;
    const bool unpackedQuantised = g.wformat >= kWeights8 && g.xbl == 0;
    // note: the kernel's scratch rows grow with the stride; a stride beyond the padded
    // input gives one output per row and column, which OpenCV's layer gives as well
    const bool strideBeyondInput = g.stride.width > W + 2 * int64_t{pad.width} ||
                                   g.stride.height > H + 2 * int64_t{pad.height};
    k.runs = !unpackedQuantised && !strideBeyondInput && kernelW == OW && kernelH == OH;
    k.W = static_cast<size_t>(W);
    k.H = static_cast<size_t>(H);
    k.C = static_cast<size_t>(C);
    k.M = static_cast<size_t>(M);
    k.padx = static_cast<size_t>(pad.width);
    k.pady = static_cast<size_t>(pad.height);
    k.valid = valid ? 1 : 0;
    k.flags = g.wformat;
    if (pack) {
        if (C > 7) k.flags |= kConvInputBlocked;
        if (!(W == 14 && g.stride.width == 2)) k.flags |= kConvOutputBlocked;
    }
    k.params.multiple = 8 * g.kernel.width * g.kernel.height;
    k.params.K_block = static_cast<int>(g.xbl);
    k.packed = g.xbl != 0;
    return k;
}

class ConvolutionLayerImpl : public cv::dnn::Layer {
public:
    explicit ConvolutionLayerImpl(const cv::dnn::LayerParams& params)
        : Layer(params), params_(params), geometry(params) {
        // note: the output size divides by the stride on both paths
        VANTOR_ASSERT(geometry.kernel.width >= 1 && geometry.kernel.height >= 1 && geometry.stride.width >= 1 &&
                      geometry.stride.height >= 1 && geometry.dilation.width >= 1 && geometry.dilation.height >= 1);
        fusedReluSlope = params.get<float>("relu_slope", -1.0f);
        new_mode = OLD_MODE == 0 && params.get<int>("new_mode", 0) != 0;
        wformat = geometry.wformat;
        const size_t n = blobs.size();
        VANTOR_ASSERT(n >= 1);
        const size_t threshold = wformat > 1 ? 3 : 2;
        rangeData = wformat > 1 && blobs[n - 1].type() == CV_32F && blobs[n - 1].total() >= 2
                        ? blobs[n - 1].ptr<float>()
                        : nullptr;
        scaleData = n > threshold ? blobs[n - 1 - (wformat > 1 ? 1 : 0)].ptr<float>() : nullptr;
        xbl = geometry.xbl;
        if (!new_mode) {
            // OpenCV's layer runs on plain floats; a channel scale is multiplied in.
            makeStock(wformat == 0 && n > 2 ? toPlainFloatBlobs(blobs, 0, 0) : blobs);
        }
    }

    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, const int requiredOutputs,
                         std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>& internals) const override {
        if (stock_ && !fallback_) return stock_->getMemoryShapes(inputs, requiredOutputs, outputs, internals);
        VANTOR_ASSERT(!inputs.empty() && inputs[0].size() == 4);
        const cv::dnn::MatShape& in = inputs[0];
        // note: the kernel reads the weights of as many channels as the input has
        VANTOR_ASSERT(blobs[0].dims == 4 && in[1] == blobs[0].size[1]);
        int64_t oh, ow;
        geometry.outputSize(in[2], in[3], oh, ow);
        VANTOR_ASSERT(oh >= 1 && ow >= 1 && oh <= INT_MAX && ow <= INT_MAX);
        outputs.assign(1, cv::dnn::MatShape{in[0], blobs[0].size[0], static_cast<int>(oh), static_cast<int>(ow)});
        return false;
    }

    void finalize(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr) override {
        VANTOR_ASSERT(blobs.size() >= 1 && blobs.size() <= 4);
        if (!new_mode) {
            stock_->finalize(inputs_arr, outputs_arr);
            return;
        }
        std::vector<cv::Mat> inputs, outputs;
        inputs_arr.getMatVector(inputs);
        outputs_arr.getMatVector(outputs);
        const int outCn = blobs[0].size[0];
        // The kernel trusts the weights' size and element type; a file's layer must match them.
        const int weightDepth = wformat == kWeights8 ? CV_8U : (wformat == kWeights16 ? CV_16U : CV_32F);
        VANTOR_ASSERT(blobs[0].dims == 4 && blobs[0].size[1] >= 1 && blobs[0].size[2] == geometry.kernel.height &&
                      blobs[0].size[3] == geometry.kernel.width && blobs[0].type() == weightDepth &&
                      blobs[0].isContinuous());
        VANTOR_ASSERT(!scaleData || (blobs[blobs.size() - 1 - (wformat > 1 ? 1 : 0)].type() == CV_32F &&
                                     (int)blobs[blobs.size() - 1 - (wformat > 1 ? 1 : 0)].total() >= outCn));
        biasvec.assign(outCn + 2, 0.0f);
        if (blobs.size() >= 2) {
            const cv::Mat b = blobs[1].isContinuous() ? blobs[1] : blobs[1].clone();
            VANTOR_ASSERT(b.type() == CV_32F && static_cast<int>(b.total()) >= outCn);
            std::copy(b.ptr<float>(), b.ptr<float>() + outCn, biasvec.begin());
        }
        // Where the kernel cannot make the pass, OpenCV's layer runs the converted weights.
        if (!callFor(inputs[0], outputs[0]).runs) {
            if (!fallback_) {
                makeStock(toPlainFloatBlobs(blobs, wformat, xbl));
                fallback_ = true;
                if (activ_) stock_->setActivation(activ_);
            }
            stock_->finalize(inputs_arr, outputs_arr);
        } else if (fallback_) {
            fallback_ = false;
            stock_.release();
        }
    }

    void forward(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr,
                 cv::OutputArrayOfArrays internals_arr) override {
        if (stock_) {
            stock_->forward(inputs_arr, outputs_arr, internals_arr);
            if (fusedReluSlope >= 0 && !isSlopeActivation(activ_)) {
                std::vector<cv::Mat> outputs;
                outputs_arr.getMatVector(outputs);
                applyLeakySlope(outputs[0], fusedReluSlope);
            }
            return;
        }
        std::vector<cv::Mat> inputs, outputs;
        inputs_arr.getMatVector(inputs);
        outputs_arr.getMatVector(outputs);
        const int outCn = blobs[0].size[0];
        std::vector<float> slopes;
        if (fusedReluSlope >= 0) slopes.assign(outCn + 2, fusedReluSlope);
        if (activ_) {
            if (auto relu = activ_.dynamicCast<cv::dnn::ReLULayer>()) {
                slopes.assign(outCn + 2, relu->negativeSlope);
            } else {
                const cv::Mat& s = activ_->blobs[0];
                slopes.assign(s.ptr<float>(), s.ptr<float>() + outCn);
                slopes.push_back(slopes.back());
                slopes.push_back(slopes.back());
            }
        }
        const int ngroups = inputs[0].size[1] / blobs[0].size[1];
        run(inputs[0], outputs[0], slopes, ngroups);
    }

    bool setActivation(const cv::Ptr<cv::dnn::ActivationLayer>& layer) override {
        if (layer && !isSlopeActivation(layer) && (new_mode || fusedReluSlope >= 0)) return false;
        if (stock_ && !stock_->setActivation(layer)) return false;
        activ_ = layer;
        return true;
    }

    bool tryFuse(cv::Ptr<cv::dnn::Layer>& top) override {
        // Folding a following layer into packed or quantised weights is not possible, and
        // with "relu_slope" it would move that layer ahead of the slope.
        if (new_mode || fusedReluSlope >= 0 || !stock_) return false;
        return stock_->tryFuse(top);
    }

private:
    void makeStock(const std::vector<cv::Mat>& plainBlobs) {
        cv::dnn::LayerParams stockParams = params_;
        stockParams.blobs = plainBlobs;
        stockParams.erase("data_format");
        stockParams.erase("xbl");
        stock_ = cv::dnn::ConvolutionLayer::create(stockParams);
        stock_->name = name;
    }

    KernelCall callFor(const cv::Mat& input, const cv::Mat& output) const {
        return kernelCall(geometry, input.size[1], input.size[2], input.size[3], output.size[1], output.size[2],
                          output.size[3], g_pack_flag);
    }

    void run(const cv::Mat& input, cv::Mat& output, const std::vector<float>& slopes, int ngroups) const {
        VANTOR_ASSERT(!(new_mode && input.size[0] != 1));
        VANTOR_ASSERT(geometry.dilation.area() == 1 && ngroups == 1 && input.size[0] == 1 && wformat >= 0);
        KernelCall k = callFor(input, output);
        postprocess_data pp{slopes.empty() ? nullptr : slopes.data(), biasvec.data(), scaleData, 0};
        g_pfnconv(output.ptr<float>(), input.ptr<float>(), blobs[0].ptr<float>(), k.W, k.H, k.C, k.M,
                  geometry.kernel.width, geometry.kernel.height, k.padx, k.pady, k.valid, geometry.stride.width,
                  geometry.stride.height, &pp, k.flags, rangeData, k.packed ? &k.params : nullptr);
    }

    cv::dnn::LayerParams params_;
    ConvGeometry geometry;
    float fusedReluSlope;
    int wformat;
    const float* scaleData;
    const float* rangeData;
    bool new_mode;
    size_t xbl;
    std::vector<float> biasvec;
    cv::Ptr<cv::dnn::ActivationLayer> activ_;
    cv::Ptr<cv::dnn::Layer> stock_;  // OpenCV's layer in stock mode or as the fall-back
    bool fallback_ = false;
};

}  // namespace

cv::Ptr<cv::dnn::Layer> createConvolutionLayer(cv::dnn::LayerParams& params) {
    return cv::makePtr<ConvolutionLayerImpl>(params);
}

size_t convolutionWorkingBytes(const cv::dnn::LayerParams& params, bool kernelForm, const std::vector<int64_t>& input) {
    if (OLD_MODE != 0 || !kernelForm || params.blobs.empty() || params.blobs[0].dims != 4 || input.size() != 4)
        return 0;
    const ConvGeometry g(params);
    // note: the layer refuses these as it is made
    if (g.kernel.width < 1 || g.kernel.height < 1 || g.stride.width < 1 || g.stride.height < 1 ||
        g.dilation.width < 1 || g.dilation.height < 1)
        return 0;
    int64_t oh, ow;
    g.outputSize(input[2], input[3], oh, ow);
    if (oh < 1 || ow < 1) return 0;
    size_t most = 0;
    for (bool pack : {false, true}) {
        const KernelCall k = kernelCall(g, input[1], input[2], input[3], params.blobs[0].size[0], oh, ow, pack);
        if (!k.runs) continue;
        most = std::max(most, fast_conv_working_bytes(k.W, k.H, k.C, k.M, static_cast<size_t>(g.kernel.width),
                                                      static_cast<size_t>(g.kernel.height), k.padx, k.pady, k.valid,
                                                      static_cast<size_t>(g.stride.width),
                                                      static_cast<size_t>(g.stride.height), k.flags,
                                                      k.packed ? &k.params : nullptr));
    }
    return most;
}

}  // namespace dnn
}  // namespace vantor
