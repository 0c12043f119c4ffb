// Fuzz target: network files in the program's own format, read from memory, then
// built and run once, without and with the fast kernels (the reader adapts the
// weights to each, and the layers take different paths).
//
// Each input gets a small shape from the layer it feeds: 1 x C x 16 x 16 for a
// convolution (C from its weights and groups), 1 x K for a fully connected layer (K
// from its weights), 1 x 3 x 16 x 16 otherwise. The network is checked for those
// shapes as the program checks it before a first run (Net::cost, against the bounds of
// core/network_limits.h); a network that passes but whose tensors or work exceed the
// far smaller caps below is not run, so that one input stays cheap.
#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn/all_layers.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"

#include "compute/conv.h"
#include "compute/gemva.h"
#include "dnn/fast_ops.h"
#include "dnn/net.h"

namespace {

constexpr int kSide = 16;
constexpr double kMaxValues = 1 << 20;  // values of all tensors of the run
constexpr double kMaxWork = 1 << 25;    // estimated multiply-adds of the run

double values(const cv::dnn::MatShape& shape) {
    double n = 1;
    for (int d : shape) n *= std::max(d, 0);
    return n;
}

cv::dnn::MatShape inputShape(const vantor::dnn::Net& net, int input) {
    for (const auto& entry : net.layers()) {
        const vantor::dnn::LayerRecord& record = entry.second;
        bool fed = false;
        for (const vantor::dnn::LayerPin& pin : record.inputs) fed = fed || (pin.lid == 0 && pin.oid == input);
        if (!fed || record.params.blobs.empty()) continue;
        const cv::Mat& weights = record.params.blobs[0];
        if (record.type == "Convolution" && weights.dims == 4) {
            const cv::dnn::LayerParams& p = record.params;
            const int groups = p.has("group") ? p.get<int>("group") : p.get<int>("num_groups", 1);
            const int64_t channels = int64_t{weights.size[1]} * std::max(groups, 1);  // note: groups come from the file
            return {1, static_cast<int>(std::min<int64_t>(channels, 4096)), kSide, kSide};
        }
        if (record.type == "InnerProduct" && record.params.has("num_output")) {
            const int outputs = std::max(record.params.get<int>("num_output"), 1);
            return {1, static_cast<int>(std::min<size_t>(weights.total() / static_cast<size_t>(outputs), 1 << 16))};
        }
        break;
    }
    return {1, 3, kSide, kSide};
}

// Values and work of one run on these input shapes, as OpenCV infers them (after the
// network passed Net::cost, which keeps its sizes within int); false beyond the caps.
bool cheap(cv::dnn::Net& net, const std::vector<cv::dnn::MatShape>& shapes) {
    std::vector<int> ids;
    std::vector<std::vector<cv::dnn::MatShape>> ins, outs;
    net.getLayersShapes(shapes, ids, ins, outs);
    double total = 0, work = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        double in = 0, out = 0;
        for (const auto& s : ins[i]) in += values(s);
        for (const auto& s : outs[i]) out += values(s);
        // Work per value: the weights of one output row, or the pooling window.
        double perValue = 1;
        const cv::Ptr<cv::dnn::Layer> layer = net.getLayer(ids[i]);
        if (!layer->blobs.empty() && layer->blobs[0].dims >= 1 && layer->blobs[0].size[0] > 0) {
            perValue = static_cast<double>(layer->blobs[0].total()) / layer->blobs[0].size[0];
        }
        if (const auto pool = layer.dynamicCast<cv::dnn::PoolingLayer>()) {
            double window = pool->globalPooling ? in : 1;
            for (size_t k : pool->kernel_size) window *= static_cast<double>(k);
            perValue = std::max(perValue, window);
        }
        total += out;
        work += (in + out) * std::max(perValue, 1.0);
        if (total > kMaxValues || work > kMaxWork) return false;
    }
    return true;
}

void readAndRun(const uint8_t* data, size_t size, bool fast) {
    // note: the program installs the fast kernels only where OpenCV reports AVX
    if (fast && !cv::checkHardwareSupport(CV_CPU_AVX)) return;
    OLD_MODE = fast ? 0 : 1;
    g_pfnconv = fast ? fast_conv : nullptr;
    g_pfngemva = fast ? gemva : nullptr;
    vantor::dnn::Net net;
    if (!net.read(reinterpret_cast<const char*>(data), size)) return;
    std::vector<cv::dnn::MatShape> shapes;
    for (size_t i = 0; i < net.inputNames().size(); ++i) shapes.push_back(inputShape(net, static_cast<int>(i)));
    if (shapes.empty()) return;
    // The program's own check comes first, on every network the reader keeps.
    net.cost(shapes);
    if (!cheap(net.net(), shapes)) return;
    std::vector<std::pair<std::string, cv::Mat>> inputs;
    for (size_t i = 0; i < shapes.size(); ++i) {
        cv::Mat input(static_cast<int>(shapes[i].size()), shapes[i].data(), CV_32F);
        float* p = input.ptr<float>();
        for (size_t k = 0; k < input.total(); ++k) p[k] = static_cast<float>(k % 7) * 0.25f - 0.5f;
        inputs.emplace_back(net.inputNames()[i], input);
    }
    cv::dnn::Net& runnable = net.prepare(inputs);
    std::vector<cv::Mat> outputs;
    runnable.forward(outputs, runnable.getUnconnectedOutLayersNames());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    static const bool serial = [] {
        cv::setNumThreads(1);
        // note: OpenCV logs every failed shape inference at ERROR level; the writes
        // would cost more than the run
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
        return true;
    }();
    (void)serial;
    for (bool fast : {false, true}) vantor_fuzz::runReader([&] { readAndRun(data, size, fast); });
    return 0;
}
