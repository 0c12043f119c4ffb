// 3x3 (padding 1) and 1x1 convolutions with bias, C -> C channels on planar
// 1 x C x S x S tensors: our fast_conv against OpenCV's DNN convolution layer on the
// same tensors, on one thread and on every thread.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <random>
#include <vector>

#include "compute/conv.h"
#include "compute/task_pool.h"

namespace {

struct Tensors {
    size_t C, S, k;
    std::vector<float> in, w, bias, out;
    Tensors(size_t C, size_t S, size_t k)
        : C(C), S(S), k(k), in(C * S * S), w(C * C * k * k), bias(C), out(C * S * S) {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> d(-1, 1);
        for (auto& x : in) x = d(rng);
        for (auto& x : w) x = d(rng) * 0.05f;
        for (auto& x : bias) x = d(rng);
    }
};

size_t threadsOf(benchmark::State& state) {
    return state.range(3) == 0 ? GetSystemProcessorsNumber() : static_cast<size_t>(state.range(3));
}

void setCounters(benchmark::State& state, const Tensors& t) {
    const double flop = 2.0 * t.C * t.C * t.k * t.k * t.S * t.S;
    state.counters["GFLOP/s"] = benchmark::Counter(flop * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_vantor_conv(benchmark::State& state) {
    Tensors t(state.range(0), state.range(1), state.range(2));
    const size_t saved = NUM_THREADS;
    NUM_THREADS = threadsOf(state);
    const postprocess_data pp{nullptr, t.bias.data(), nullptr, 0};
    const size_t pad = t.k / 2;
    auto run = [&] {
        fast_conv(t.out.data(), t.in.data(), t.w.data(), t.S, t.S, t.C, t.C, t.k, t.k, pad, pad, 0, 1, 1, &pp, 0,
                  nullptr, nullptr);
    };
    run();
    for (auto _ : state) {
        run();
        benchmark::DoNotOptimize(t.out.data());
    }
    NUM_THREADS = saved;
    setCounters(state, t);
}

void BM_opencv_conv(benchmark::State& state) {
    Tensors t(state.range(0), state.range(1), state.range(2));
    const int C = static_cast<int>(t.C), S = static_cast<int>(t.S), k = static_cast<int>(t.k);
    const int saved = cv::getNumThreads();
    cv::setNumThreads(static_cast<int>(threadsOf(state)));
    cv::dnn::LayerParams lp;
    lp.name = "conv";
    lp.type = "Convolution";
    lp.set("kernel_size", k);
    lp.set("pad", k / 2);
    lp.set("stride", 1);
    lp.set("num_output", C);
    lp.set("bias_term", true);
    const int wshape[] = {C, C, k, k};
    lp.blobs.push_back(cv::Mat(4, wshape, CV_32F, t.w.data()).clone());
    lp.blobs.push_back(cv::Mat(1, C, CV_32F, t.bias.data()).clone());
    cv::dnn::Net net;
    net.addLayerToPrev(lp.name, lp.type, lp);
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    const int ishape[] = {1, C, S, S};
    const cv::Mat input(4, ishape, CV_32F, t.in.data());
    net.setInput(input);
    cv::Mat out = net.forward();
    for (auto _ : state) {
        net.setInput(input);
        out = net.forward();
        benchmark::DoNotOptimize(out.data);
    }
    cv::setNumThreads(saved);
    setCounters(state, t);
}

// channels, size, kernel, threads (0 = all)
void shapes(benchmark::internal::Benchmark* b) {
    for (long threads : {1L, 0L})
        for (long k : {3L, 1L})
            for (long C : {64L, 128L})
                for (long S : {128L, 256L}) b->Args({C, S, k, threads});
    b->ArgNames({"C", "S", "k", "threads"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_vantor_conv)->Apply(shapes);
BENCHMARK(BM_opencv_conv)->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();
