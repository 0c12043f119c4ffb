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

class ConvolutionLayerImpl : public cv::dnn::Layer {
public:
    explicit ConvolutionLayerImpl(const cv::dnn::LayerParams& params) : Layer(params), params_(params) {
        kernel = sizeParam(params, "kernel", 0);
        stride = sizeParam(params, "stride", 1);
        pad = sizeParam(params, "pad", 0);
        dilation = sizeParam(params, "dilation", 1);
        // note: the output size divides by the stride on both paths
        VANTOR_ASSERT(kernel.width >= 1 && kernel.height >= 1 && stride.width >= 1 && stride.height >= 1 &&
                      dilation.width >= 1 && dilation.height >= 1);
        padMode = params.get<std::string>("pad_mode", "");
        fusedReluSlope = params.get<float>("relu_slope", -1.0f);
        new_mode = OLD_MODE == 0 && params.get<int>("new_mode", 0) != 0;
        wformat = params.get<int>("data_format", 0);
        const size_t n = blobs.size();
        VANTOR_ASSERT(n >= 1);
        const size_t threshold = wformat > 1 ? 3 : 2;
        rangeData = wformat > 1 && blobs[n - 1].type() == CV_32F && blobs[n - 1].total() >= 2
                        ? blobs[n - 1].ptr<float>()
                        : nullptr;
        scaleData = n > threshold ? blobs[n - 1 - (wformat > 1 ? 1 : 0)].ptr<float>() : nullptr;
        xbl = static_cast<size_t>(static_cast<int64_t>(params.get<int>("xbl", 0)));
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
        // note: in 64 bits: a damaged network's sizes overflow int arithmetic
        const int64_t kh = int64_t{dilation.height} * (kernel.height - 1) + 1;
        const int64_t kw = int64_t{dilation.width} * (kernel.width - 1) + 1;
        int64_t oh, ow;
        if (padMode.empty()) {
            oh = (in[2] + 2 * int64_t{pad.height} - kh) / stride.height + 1;
            ow = (in[3] + 2 * int64_t{pad.width} - kw) / stride.width + 1;
        } else if (padMode == "SAME") {
            oh = (in[2] + int64_t{stride.height} - 1) / stride.height;
            ow = (in[3] + int64_t{stride.width} - 1) / stride.width;
        } else {
            oh = (in[2] - kh + stride.height) / stride.height;
            ow = (in[3] - kw + stride.width) / stride.width;
        }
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
        const cv::Mat& input = inputs[0];
        const cv::Mat& output = outputs[0];
        // Padding from the padding mode, as OpenCV's layer computes it.
        if (padMode == "SAME") {
            const auto before = [](int in, int out, int k, int s, int d) {
                return std::max(0, (out - 1) * s + d * (k - 1) + 1 - in) / 2;
            };
            pad = cv::Size(before(input.size[3], output.size[3], kernel.width, stride.width, dilation.width),
                           before(input.size[2], output.size[2], kernel.height, stride.height, dilation.height));
        } else if (!padMode.empty()) {
            pad = cv::Size(0, 0);
        }
        const int outCn = blobs[0].size[0];
        // The kernel trusts the weights' size and element type; a file's layer must match them.
        const int weightDepth = wformat == kWeights8 ? CV_8U : (wformat == kWeights16 ? CV_16U : CV_32F);
        VANTOR_ASSERT(blobs[0].dims == 4 && blobs[0].size[1] >= 1 && blobs[0].size[2] == kernel.height &&
                      blobs[0].size[3] == kernel.width && blobs[0].type() == weightDepth && blobs[0].isContinuous());
        VANTOR_ASSERT(!scaleData || (blobs[blobs.size() - 1 - (wformat > 1 ? 1 : 0)].type() == CV_32F &&
                                     (int)blobs[blobs.size() - 1 - (wformat > 1 ? 1 : 0)].total() >= outCn));
        biasvec.assign(outCn + 2, 0.0f);
        if (blobs.size() >= 2) {
            const cv::Mat b = blobs[1].isContinuous() ? blobs[1] : blobs[1].clone();
            VANTOR_ASSERT(b.type() == CV_32F && static_cast<int>(b.total()) >= outCn);
            std::copy(b.ptr<float>(), b.ptr<float>() + outCn, biasvec.begin());
        }
        // The kernel writes its own output size; where OpenCV's rule differs, and for
        // quantised weights that were not packed, OpenCV's layer runs the converted
        // weights instead.
        const bool valid = !padMode.empty() && padMode != "SAME";
        const int kernelW = valid ? (input.size[3] - kernel.width + 1) / stride.width
                                  : (input.size[3] - 1) / stride.width + 1;
        const int kernelH = valid ? (input.size[2] - kernel.height + 1) / stride.height
                                  : (input.size[2] - 1) / stride.height + 1;
        const bool unpackedQuantised = wformat >= kWeights8 && xbl == 0;
        // note: the kernel's scratch rows grow with the stride; a stride beyond the padded
        // input gives one output per row and column, which OpenCV's layer gives as well
        const bool strideBeyondInput = stride.width > input.size[3] + 2 * int64_t{pad.width} ||
                                       stride.height > input.size[2] + 2 * int64_t{pad.height};
        if (unpackedQuantised || strideBeyondInput || kernelW != output.size[3] || kernelH != output.size[2]) {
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

    void run(const cv::Mat& input, cv::Mat& output, const std::vector<float>& slopes, int ngroups) const {
        VANTOR_ASSERT(!(new_mode && input.size[0] != 1));
        VANTOR_ASSERT(dilation.area() == 1 && ngroups == 1 && input.size[0] == 1 && wformat >= 0);
        postprocess_data pp{slopes.empty() ? nullptr : slopes.data(), biasvec.data(), scaleData, 0};
        gemm_params params;
        params.multiple = 8 * kernel.width * kernel.height;
        params.K_block = static_cast<int>(xbl);
        const int padModeCode = padMode.empty() ? -1 : (padMode == "SAME" ? 0 : 1);
        const int valid = padModeCode == 1 ? 1 : 0;
        int flags = wformat;
        if (g_pack_flag) {
            if (input.size[1] > 7) flags |= kConvInputBlocked;
            if (!(input.size[3] == 14 && stride.width == 2)) flags |= kConvOutputBlocked;
        }
        g_pfnconv(output.ptr<float>(), input.ptr<float>(), blobs[0].ptr<float>(), input.size[3], input.size[2],
                  input.size[1], output.size[1], kernel.width, kernel.height, pad.width, pad.height, valid,
                  stride.width, stride.height, &pp, flags, rangeData, xbl != 0 ? &params : nullptr);
    }

    cv::dnn::LayerParams params_;
    cv::Size kernel, stride, pad, dilation;
    std::string padMode;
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

}  // namespace dnn
}  // namespace vantor
