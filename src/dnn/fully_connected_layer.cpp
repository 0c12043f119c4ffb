// The network module's fully connected layer ("InnerProduct").
//
// Plain float weights run on OpenCV's own layer, with "relu_slope" applied after it.
// On both paths a fused activation (ReLU, PReLU) follows "relu_slope", it never
// replaces it.
// Weights that the reader kept quantised (new mode, "data_format" 2 or 3) stay at one or
// two bytes per value: one sample multiplies them directly (8-bit with the installed
// gemva kernel), and range, offset and bias cost one pass over the outputs:
//   out[r] = r0*sum(x) + step*sum_k(q[r][k]*x[k]) + bias[r],  step = (r1 - r0)/S.
// Blob lists: [weights] or [weights, bias]; [weights, bias, range] when quantised.
#include <cstring>

#include <opencv2/dnn/shape_utils.hpp>

#include "core/cv_assert.h"
#include "dnn/fast_ops.h"
#include "dnn/layers.h"
#include "dnn/weight_layout.h"

namespace vantor {
namespace dnn {
namespace {

class FullyConnectedLayerImpl : public cv::dnn::Layer {
public:
    explicit FullyConnectedLayerImpl(const cv::dnn::LayerParams& params) : Layer(params) {
        VANTOR_ASSERT(1 <= blobs.size() && blobs.size() <= 3);
        numOutput = params.get<int>("num_output");
        VANTOR_ASSERT(numOutput >= 1);
        innerSize = static_cast<int>(blobs[0].total() / numOutput);
        bias = params.get<bool>("bias_term", true);
        axis = params.get<int>("axis", 1);
        fusedReluSlope = params.get<float>("relu_slope", -1.0f);
        wformat = params.get<int>("data_format", 0);
        if (wformat > 1) {
            VANTOR_ASSERT(blobs.size() == 3 && blobs[2].type() == CV_32F && blobs[2].total() >= 2);
        }
        rangeData = wformat > 1 ? blobs[2].ptr<float>() : nullptr;
        new_mode = OLD_MODE == 0 && params.get<int>("new_mode", 0) != 0;
        VANTOR_ASSERT(blobs[0].dims >= 2 && (size_t)(innerSize * numOutput) == blobs[0].total());
        VANTOR_ASSERT(!bias || ((blobs.size() == 2 || blobs.size() == 3) && (size_t)numOutput == blobs[1].total()));
        if (wformat > 1 && new_mode) {
            // Rows padded to a multiple of 8 values, so that the kernel runs over the
            // padded stride without tail handling.
            const int depth = wformat == kWeights8 ? CV_8U : CV_16U;
            VANTOR_ASSERT(blobs[0].depth() == depth);
            const cv::Mat rows = blobs[0].reshape(1, numOutput);
            const int padded = (innerSize + 7) / 8 * 8;
            cv::Mat storage = cv::Mat::zeros(numOutput, padded, depth);
            rows.copyTo(storage.colRange(0, innerSize));
            weightsMat = storage.colRange(0, innerSize);
            if (bias) {
                biasMat = blobs[1].reshape(1, 1);
            } else {
                biasMat = cv::Mat::zeros(1, numOutput, CV_32F);
            }
        } else if (wformat == 0) {
            stock_ = cv::dnn::InnerProductLayer::create(params);
            stock_->name = name;
        }
    }

    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, const int requiredOutputs,
                         std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>& internals) const override {
        if (stock_) return stock_->getMemoryShapes(inputs, requiredOutputs, outputs, internals);
        VANTOR_ASSERT(!inputs.empty());
        outputs.clear();
        for (const cv::dnn::MatShape& in : inputs) {
            const int cAxis = std::min(std::max(axis < 0 ? axis + static_cast<int>(in.size()) : axis, 0),
                                       static_cast<int>(in.size()));
            // note: in 64 bits: the shapes of a damaged network overflow OpenCV's int total
            int64_t inner = 1;
            for (size_t d = static_cast<size_t>(cAxis); d < in.size() && inner <= innerSize; ++d) inner *= in[d];
            VANTOR_ASSERT(inner == innerSize);
            cv::dnn::MatShape out(in.begin(), in.begin() + cAxis);
            out.push_back(numOutput);
            outputs.push_back(out);
        }
        return false;
    }

    void finalize(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr) override {
        if (stock_) stock_->finalize(inputs_arr, outputs_arr);
    }

    void forward(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr,
                 cv::OutputArrayOfArrays internals_arr) override {
        std::vector<cv::Mat> inputs, outputs;
        inputs_arr.getMatVector(inputs);
        outputs_arr.getMatVector(outputs);
        const bool quantisedPath = wformat > 1 && new_mode;
        if (!quantisedPath) {
            VANTOR_ASSERT(wformat == 0);
            stock_->forward(inputs_arr, outputs_arr, internals_arr);
            if (fusedReluSlope >= 0) {
                for (cv::Mat& out : outputs) {
                    applyLeakySlope(out, fusedReluSlope);
                    if (!activ_) continue;
                    const int rows = static_cast<int>(out.total() / static_cast<size_t>(numOutput));
                    for (int r = 0; r < rows; ++r) {
                        float* row = out.ptr<float>() + static_cast<size_t>(r) * static_cast<size_t>(numOutput);
                        activ_->forwardSlice(row, row, 1, 1, 0, numOutput);
                    }
                }
            }
            return;
        }
        for (size_t i = 0; i < inputs.size(); ++i) {
            const cv::Mat& in = inputs[i];
            const int cAxis = std::min(std::max(axis < 0 ? axis + in.dims : axis, 0), in.dims);
            const int outerSize = static_cast<int>(in.total(0, cAxis));
            cv::Mat srcMat = in.reshape(1, outerSize);
            cv::Mat dstMat = outputs[i].reshape(1, outerSize);
            runQuantised(srcMat, dstMat);
        }
    }

    bool setActivation(const cv::Ptr<cv::dnn::ActivationLayer>& layer) override {
        const bool quantisedPath = wformat > 1 && new_mode;
        if (layer && fusedReluSlope >= 0 && !isSlopeActivation(layer)) return false;
        if (!quantisedPath) {
            if (!stock_) return false;
            // With "relu_slope" the activation follows the slope, so this layer applies
            // both and OpenCV's layer neither; without it OpenCV's layer fuses it itself.
            if (fusedReluSlope < 0 && !stock_->setActivation(layer)) return false;
        }
        activ_ = layer;
        return true;
    }

    bool tryFuse(cv::Ptr<cv::dnn::Layer>& top) override {
        if (!stock_ || fusedReluSlope >= 0) return false;
        return stock_->tryFuse(top);
    }

private:
    void runQuantised(const cv::Mat& srcMat, cv::Mat& dstMat) const {
        VANTOR_ASSERT(srcMat.dims == 2 && dstMat.rows == srcMat.rows && dstMat.cols == weightsMat.rows &&
                      srcMat.type() == 5 &&
                      (biasMat.empty() || (biasMat.type() == srcMat.type() && biasMat.isContinuous() &&
                                           (int)biasMat.total() == dstMat.cols)));
        VANTOR_ASSERT(srcMat.rows == 1);
        VANTOR_ASSERT(srcMat.cols == weightsMat.cols);
        const size_t n = static_cast<size_t>(srcMat.cols);
        const size_t M = static_cast<size_t>(weightsMat.rows);
        const size_t K = weightsMat.step[0];
        const float S = wformat == kWeights16 ? 65536.0f : 256.0f;
        const float step = (rangeData[1] - rangeData[0]) / S;
        cv::AutoBuffer<float> xbuf(K + 4);
        float* x = cv::alignPtr(xbuf.data(), 16);
        const float* src = srcMat.ptr<float>();
        double sum = 0;
        for (size_t k = 0; k < n; ++k) {
            x[k] = src[k];
            sum += src[k];
        }
        std::fill(x + n, x + K, 0.0f);
        float* out = dstMat.ptr<float>();
        if (wformat == kWeights8) {
            g_pfngemva(out, weightsMat.ptr<unsigned char>(), x, M, K);
        } else {
            for (size_t r = 0; r < M; ++r) {
                const uint16_t* w = weightsMat.ptr<uint16_t>(static_cast<int>(r));
                double acc = 0;
                for (size_t k = 0; k < n; ++k) acc += static_cast<float>(w[k]) * x[k];
                out[r] = static_cast<float>(acc);
            }
        }
        const float r0 = rangeData[0];
        const float* b = biasMat.ptr<float>();
        for (size_t r = 0; r < M; ++r) {
            const float v = static_cast<float>(r0 * sum + static_cast<double>(step * out[r]) + b[r]);
            out[r] = fusedReluSlope >= 0 && !(v > 0) ? v * fusedReluSlope : v;
        }
        if (activ_) activ_->forwardSlice(out, out, 1, 1, 0, static_cast<int>(M));
    }

    int numOutput = 0;
    int innerSize = 0;
    bool bias = true;
    int axis = 1;
    int wformat = 0;
    const float* rangeData = nullptr;
    bool new_mode = false;
    float fusedReluSlope = -1.0f;
    cv::Mat weightsMat;  // numOutput rows, row stride a multiple of 8 values
    cv::Mat biasMat;     // 1 x numOutput floats
    cv::Ptr<cv::dnn::ActivationLayer> activ_;
    cv::Ptr<cv::dnn::Layer> stock_;  // OpenCV's layer for plain float weights
};

}  // namespace

cv::Ptr<cv::dnn::Layer> createFullyConnectedLayer(cv::dnn::LayerParams& params) {
    return cv::makePtr<FullyConnectedLayerImpl>(params);
}

}  // namespace dnn
}  // namespace vantor
