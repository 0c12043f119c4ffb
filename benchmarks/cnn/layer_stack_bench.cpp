// A stack of 3x3 and 1x1 convolution layers at 256 x 256 (32 -> 64 -> 128 -> 64 -> 32
// channels, bias and leaky rectifier 0.2 after each): the engine's network file and
// layer operations against OpenCV's DNN module running the same weights, on one
// thread and on every thread. The engine's float, 8-bit and 16-bit files are timed;
// OpenCV runs the float weights.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cnn/layers.h"
#include "cnn/network.h"
#include "compute/task_pool.h"

namespace {

// Side of the square input. Every layer keeps it, because stride 1 with padding k/2 leaves the
// size unchanged (3x3 with padding 1, 1x1 with padding 0), so each layer's header, the flop count
// and OpenCV's input shape all use it as both input and output size.
constexpr int kSize = 256;

struct StackLayer {
    int in_c, out_c, k;
};
// Each layer's in_c equals the previous layer's out_c (32 -> 64 -> 128 -> 64 -> 32). Both runners
// chain the layers in this order, and largestDifference reads kStack[3].out_c as the final channel
// count.
const StackLayer kStack[] = {{32, 64, 3}, {64, 128, 1}, {128, 64, 3}, {64, 32, 1}};

// Drawn once from seed 5, each layer's weights then its biases and finally the input, so the
// engine's files and OpenCV's net see the same numbers. The 1/sqrt(fan-in) scale keeps activations
// from growing through the stack: the first layer's fan-in of 32·3·3 = 288 gives about 0.059.
struct Weights {
    std::vector<std::vector<float>> w, b;
    std::vector<float> input;
    Weights() {
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> d(-1, 1);
        for (const StackLayer& l : kStack) {
            const float scale = 1.0f / std::sqrt(static_cast<float>(l.in_c * l.k * l.k));
            std::vector<float> w(static_cast<size_t>(l.out_c * l.in_c * l.k * l.k)), b(static_cast<size_t>(l.out_c));
            for (auto& x : w) x = d(rng) * scale;
            for (auto& x : b) x = d(rng) * 0.1f;
            this->w.push_back(std::move(w));
            this->b.push_back(std::move(b));
        }
        // Planar input of in_c x kSize x kSize: 32 · 65536 = 2,097,152 floats.
        input.resize(static_cast<size_t>(kStack[0].in_c) * kSize * kSize);
        for (auto& x : input) x = d(rng);
    }
};

// A function-local static, built on first use and then shared by both benchmarks and the agreement
// check.
const Weights& weights() {
    static const Weights w;
    return w;
}

void putI64(std::string& s, int64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); }
void putI32(std::string& s, int32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void putF32(std::string& s, float v) { s.append(reinterpret_cast<const char*>(&v), 4); }

// The stack as an engine network file (quantised layout) at the given precision.
std::string networkFile(int precision) {
    // Each layer is written as eight 64-bit header values (kernel size twice, stride 1 twice, two
    // zeros, padding twice) and eleven 32-bit values including the input and output sizes and
    // channel counts. Then come the precision, lo and hi, the weights, and the float biases.
    const Weights& W = weights();
    std::string s;
    for (size_t i = 0; i < std::size(kStack); ++i) {
        const StackLayer& l = kStack[i];
        const int pad = l.k / 2;
        for (int64_t v : {int64_t{l.k}, int64_t{l.k}, int64_t{1}, int64_t{1}, int64_t{0}, int64_t{0}, int64_t{pad},
                          int64_t{pad}})
            putI64(s, v);
        for (int32_t v : {l.out_c, 1, 1, 0, 1, kSize, kSize, l.in_c, l.out_c, kSize, kSize}) putI32(s, v);
        const std::vector<float>& w = W.w[i];
        float lo = 0, hi = 0;
        std::string codes;
        if (precision > 0) {
            float m = w[0], M = w[0];
            for (float x : w) m = std::min(m, x), M = std::max(M, x);
            // The range is split into 256 levels for precision 1 and 65536 for precision 2. The
            // factor 1.00001 enlarges the step so that the maximum weight codes to levels - 1
            // rather than levels. For example, with 256 levels, x = M gives 256 / 1.00001 ≈
            // 255.997, which floors to 255 and fits in one byte.
            const double r = static_cast<double>(M) - m, levels = precision == 1 ? 256 : 65536;
            const float step = static_cast<float>(1.00001 * r / levels);
            for (float x : w) {
                const uint32_t q = static_cast<uint32_t>(std::floor((x - m) / step));
                // Keeps the first `precision` bytes of q's in-memory representation, which are its
                // low bytes on a little-endian machine.
                codes.append(reinterpret_cast<const char*>(&q), static_cast<size_t>(precision));
            }
            // lo is m + step/2, the centre of code 0. hi works out to m + (levels + 0.5)·step,
            // since m + levels·step = M + r·1e-5.
            lo = static_cast<float>(m + 0.5 * step);
            hi = static_cast<float>(M + r * 1e-5 + 0.5 * step);
        }
        putI32(s, precision);
        putF32(s, lo);
        putF32(s, hi);
        // At precision 0 the float weights are stored raw, with lo and hi left at 0.
        if (precision == 0)
            s.append(reinterpret_cast<const char*>(w.data()), 4 * w.size());
        else
            s += codes;
        for (float b : W.b[i]) putF32(s, b);
    }
    return s;
}

size_t threadsOf(const benchmark::State& state) {
    // range(1) is the thread count; 0 means every processor.
    return state.range(1) == 0 ? GetSystemProcessorsNumber() : static_cast<size_t>(state.range(1));
}

void setCounters(benchmark::State& state) {
    double flop = 0;
    // Summed over the stack, 2·(18432 + 8192 + 73728 + 2048)·65536 ≈ 13.42 GFLOP per pass, and the
    // rate counter divides this by the time per iteration.
    for (const StackLayer& l : kStack) flop += 2.0 * l.in_c * l.out_c * l.k * l.k * kSize * kSize;
    state.counters["GFLOP/s"] = benchmark::Counter(flop * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// Runs the engine's stack; the result ends in x.
void runEngine(vantor::fvec<vantor::net_layer>& net, vantor::fvec<float>& x, vantor::fvec<float>& y) {
    for (uint64_t i = 0; i < net.size; ++i) {
        // Each layer reads x and writes y, then the swap makes that output the next layer's input,
        // so the result always ends in x. The slope 0.2f matches the negative_slope given to
        // OpenCV's ReLU layers.
        vantor::conv(&net[i], x, y, 0, true, 0.2f);
        x.swap(y);
    }
}

// Needed before every pass, because runEngine leaves the output in x and swaps buffers.
void loadInput(vantor::fvec<float>& x) {
    const std::vector<float>& in = weights().input;
    x.resize(in.size());
    std::memcpy(x.data, in.data(), in.size() * sizeof(float));
}

cv::dnn::Net opencvNet() {
    const Weights& W = weights();
    cv::dnn::Net net;
    for (size_t i = 0; i < std::size(kStack); ++i) {
        const StackLayer& l = kStack[i];
        cv::dnn::LayerParams conv;
        conv.name = "conv" + std::to_string(i);
        conv.type = "Convolution";
        conv.set("kernel_size", l.k);
        conv.set("pad", l.k / 2);
        conv.set("stride", 1);
        conv.set("num_output", l.out_c);
        conv.set("bias_term", true);
        const int wshape[] = {l.out_c, l.in_c, l.k, l.k};
        // The weights are cloned with shape {out_c, in_c, k, k}, the same flat order the engine
        // file stores them in, so the net owns its copies.
        conv.blobs.push_back(cv::Mat(4, wshape, CV_32F, const_cast<float*>(W.w[i].data())).clone());
        conv.blobs.push_back(cv::Mat(1, l.out_c, CV_32F, const_cast<float*>(W.b[i].data())).clone());
        net.addLayerToPrev(conv.name, conv.type, conv);
        cv::dnn::LayerParams relu;
        relu.name = "relu" + std::to_string(i);
        relu.type = "ReLU";
        relu.set("negative_slope", 0.2f);
        net.addLayerToPrev(relu.name, relu.type, relu);
    }
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return net;
}

// Wraps the shared input without copying. The Mat does not own the data, which lives in the static
// Weights; const_cast only satisfies the constructor.
cv::Mat opencvInput() {
    const int shape[] = {1, kStack[0].in_c, kSize, kSize};
    return cv::Mat(4, shape, CV_32F, const_cast<float*>(weights().input.data()));
}

// Largest difference between the engine's float stack and OpenCV's result, so that
// both are known to compute the same thing.
double largestDifference() {
    std::istringstream file(networkFile(0));
    vantor::fvec<vantor::net_layer> net;
    // Reads the float (precision 0) file, the only one compared against OpenCV.
    vantor::read_net(file, net, nullptr, 1);
    vantor::fvec<float> x, y;
    loadInput(x);
    runEngine(net, x, y);
    cv::dnn::Net cvnet = opencvNet();
    cvnet.setInput(opencvInput());
    const cv::Mat out = cvnet.forward();
    const float* o = out.ptr<float>();
    double d = 0;
    // Both outputs are planar 1 x 32 x 256 x 256, so element i of one matches element i of the
    // other.
    for (size_t i = 0; i < static_cast<size_t>(kStack[3].out_c) * kSize * kSize; ++i)
        d = std::max(d, std::fabs(static_cast<double>(o[i]) - x.data[i]));
    return d;
}

void BM_engine_stack(benchmark::State& state) {
    // Computed once for all engine arguments. Every engine run is skipped if any output differs by
    // more than 1e-3.
    static const double diff = largestDifference();
    if (diff > 1e-3) {
        state.SkipWithError("the engine and OpenCV disagree");
        return;
    }
    // NUM_THREADS is a global shared by the whole program, so it is restored after the run.
    const size_t saved = NUM_THREADS;
    NUM_THREADS = threadsOf(state);
    std::istringstream file(networkFile(static_cast<int>(state.range(0))));
    vantor::fvec<vantor::net_layer> net;
    vantor::read_net(file, net, nullptr, 1);
    vantor::fvec<float> x, y;
    // One untimed pass, as for OpenCV: the buffers take their final size and pages.
    loadInput(x);
    runEngine(net, x, y);
    for (auto _ : state) {
        state.PauseTiming();
        loadInput(x);
        state.ResumeTiming();
        runEngine(net, x, y);
        benchmark::DoNotOptimize(x.data);
    }
    NUM_THREADS = saved;
    setCounters(state);
}

void BM_opencv_stack(benchmark::State& state) {
    // OpenCV's thread count is also global: it is saved here and restored after timing.
    const int saved = cv::getNumThreads();
    cv::setNumThreads(static_cast<int>(threadsOf(state)));
    cv::dnn::Net net = opencvNet();
    const cv::Mat input = opencvInput();
    net.setInput(input);
    // An untimed forward pass, so that OpenCV's layer setup and allocations fall outside the loop.
    cv::Mat out = net.forward();
    for (auto _ : state) {
        net.setInput(input);
        out = net.forward();
        benchmark::DoNotOptimize(out.data);
    }
    cv::setNumThreads(saved);
    setCounters(state);
}

// precision (engine only; OpenCV runs float), threads (0 = all)
void engineArgs(benchmark::internal::Benchmark* b) {
    // Six runs: thread counts 1 then all, each with precision 0, 1 and 2, in the {precision,
    // threads} order that range(0) and range(1) read.
    for (long threads : {1L, 0L})
        for (long precision : {0L, 1L, 2L}) b->Args({precision, threads});
    b->ArgNames({"precision", "threads"})->UseRealTime()->Unit(benchmark::kMillisecond);
}
void opencvArgs(benchmark::internal::Benchmark* b) {
    // Precision is fixed at 0 so the names line up with the engine's float runs.
    for (long threads : {1L, 0L}) b->Args({0, threads});
    b->ArgNames({"precision", "threads"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_engine_stack)->Apply(engineArgs);
BENCHMARK(BM_opencv_stack)->Apply(opencvArgs);

}  // namespace

BENCHMARK_MAIN();
