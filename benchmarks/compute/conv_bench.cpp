// 3x3 (padding 1) and 1x1 convolutions with bias, C -> C channels on planar
// 1 x C x S x S tensors: our fast_conv against OpenCV's DNN convolution layer on the
// same tensors, on one thread and on every thread. Also 3x3 depthwise convolutions
// (stride 1, padding 1, bias) against OpenCV's grouped convolution, registered shape by
// shape with ours and OpenCV's one after the other so that both see the same load;
// run with --benchmark_repetitions=N and compare the medians. Also convolutions of few
// channels with large kernels (C_in -> M, k x k, same padding, bias), registered the
// same way.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <random>
#include <string>
#include <vector>

#include "compute/conv.h"
#include "compute/task_pool.h"

namespace {

// Seed 1 gives ours and OpenCV's the same data for a given shape. The weights are read by both as
// {C, C, k, k}, and they are scaled by 0.05.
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
    // range(3) is the thread count; 0 means every processor.
    return state.range(3) == 0 ? GetSystemProcessorsNumber() : static_cast<size_t>(state.range(3));
}

void setCounters(benchmark::State& state, const Tensors& t) {
    // For C = 64, S = 256, k = 3 this is 2·64·64·9·65536 ≈ 4.83 GFLOP per call.
    const double flop = 2.0 * t.C * t.C * t.k * t.k * t.S * t.S;
    state.counters["GFLOP/s"] = benchmark::Counter(flop * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// Times OpenCV's network of the one layer lp on a 1 x C x S x S input (data, kept
// alive by the caller) with `threads` OpenCV threads.
void timeOpencvLayer(benchmark::State& state, cv::dnn::LayerParams& lp, int C, int S, float* data, int threads) {
    const int saved = cv::getNumThreads();
    cv::setNumThreads(threads);
    cv::dnn::Net net;
    net.addLayerToPrev(lp.name, lp.type, lp);
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    const int ishape[] = {1, C, S, S};
    const cv::Mat input(4, ishape, CV_32F, data);
    net.setInput(input);
    cv::Mat out = net.forward();
    for (auto _ : state) {
        net.setInput(input);
        out = net.forward();
        benchmark::DoNotOptimize(out.data);
    }
    cv::setNumThreads(saved);
}

void BM_vantor_conv(benchmark::State& state) {
    Tensors t(state.range(0), state.range(1), state.range(2));
    const size_t saved = NUM_THREADS;
    NUM_THREADS = threadsOf(state);
    // Only the bias pointer of the post-processing record is set.
    const postprocess_data pp{nullptr, t.bias.data(), nullptr, 0};
    // Padding k/2 (1 for 3x3, 0 for 1x1) keeps the output at S x S.
    const size_t pad = t.k / 2;
    auto run = [&] {
        fast_conv(t.out.data(), t.in.data(), t.w.data(), t.S, t.S, t.C, t.C, t.k, t.k, pad, pad, 0, 1, 1, &pp, 0,
                  nullptr, nullptr);
    };
    // An untimed call, so that thread start-up and first-touch costs stay out of the timed loop.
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
    timeOpencvLayer(state, lp, C, S, t.in.data(), static_cast<int>(threadsOf(state)));
    setCounters(state, t);
}

// channels, size, kernel, threads (0 = all)
void shapes(benchmark::internal::Benchmark* b) {
    // Sixteen shapes: thread counts 1 and all, k of 3 and 1, C of 64 and 128, S of 128 and 256.
    // The same list feeds both benchmarks, so results pair by name.
    for (long threads : {1L, 0L})
        for (long k : {3L, 1L})
            for (long C : {64L, 128L})
                for (long S : {128L, 256L}) b->Args({C, S, k, threads});
    b->ArgNames({"C", "S", "k", "threads"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_vantor_conv)->Apply(shapes);
BENCHMARK(BM_opencv_conv)->Apply(shapes);

// Depthwise 3x3: C channels of S x S; layout 0 planar in and out, 3 channel-blocked.
void BM_vantor_depthwise(benchmark::State& state, size_t C, size_t S, int layout, size_t threads) {
    Tensors t(C, S, 3);
    std::vector<float> w(C * 9), in = t.in;
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> d(-1, 1);
    for (auto& x : w) x = d(rng);
    const size_t saved = NUM_THREADS;
    // Threads come as a registration argument, so 0 is resolved to every processor here.
    NUM_THREADS = threads == 0 ? GetSystemProcessorsNumber() : threads;
    const postprocess_data pp{nullptr, t.bias.data(), nullptr, 0};
    auto run = [&] {
        fast_depthwise_conv(t.out.data(), in.data(), w.data(), S, S, C, 3, 3, 1, 1, 0, 1, 1, layout, &pp);
    };
    run();
    for (auto _ : state) {
        run();
        benchmark::DoNotOptimize(t.out.data());
    }
    NUM_THREADS = saved;
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * 9 * C * S * S * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_opencv_depthwise(benchmark::State& state, size_t C, size_t S, size_t threads) {
    Tensors t(C, S, 3);
    // Seed 2 draws the same C·9 weights as BM_vantor_depthwise.
    std::vector<float> w(C * 9);
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> d(-1, 1);
    for (auto& x : w) x = d(rng);
    const int Ci = static_cast<int>(C), Si = static_cast<int>(S);
    cv::dnn::LayerParams lp;
    lp.name = "dwconv";
    lp.type = "Convolution";
    lp.set("kernel_size", 3);
    lp.set("pad", 1);
    lp.set("stride", 1);
    lp.set("num_output", Ci);
    // A group count equal to the channel count, with weights shaped {C, 1, 3, 3}, makes OpenCV's
    // convolution depthwise.
    lp.set("group", Ci);
    lp.set("bias_term", true);
    const int wshape[] = {Ci, 1, 3, 3};
    lp.blobs.push_back(cv::Mat(4, wshape, CV_32F, w.data()).clone());
    lp.blobs.push_back(cv::Mat(1, Ci, CV_32F, t.bias.data()).clone());
    const size_t used = threads == 0 ? GetSystemProcessorsNumber() : threads;
    timeOpencvLayer(state, lp, Ci, Si, t.in.data(), static_cast<int>(used));
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * 9 * C * S * S * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void registerDepthwise() {
    const size_t shapes[][2] = {{32, 256}, {128, 64}};
    // For each thread count and shape, ours in layouts 0 and 3 and then OpenCV's are registered
    // back to back so they run close together in time. A name reads, for example,
    // BM_vantor_depthwise/layout:3/C:32/S:256/threads:0, where 0 means every processor.
    for (size_t threads : {size_t(1), size_t(0)})
        for (const auto& sh : shapes) {
            const std::string tag = "/C:" + std::to_string(sh[0]) + "/S:" + std::to_string(sh[1]) +
                                    "/threads:" + std::to_string(threads);
            for (int layout : {0, 3})
                benchmark::RegisterBenchmark(("BM_vantor_depthwise/layout:" + std::to_string(layout) + tag).c_str(),
                                             BM_vantor_depthwise, sh[0], sh[1], layout, threads)
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("BM_opencv_depthwise" + tag).c_str(), BM_opencv_depthwise, sh[0], sh[1],
                                         threads)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
}

// Few channels, large kernels: C_in -> M channels, k x k, stride 1, padding k/2, bias.
struct FewChannels {
    size_t C_in, M, k, S;
    std::vector<float> in, w, bias, out;
    FewChannels(size_t C_in, size_t M, size_t k, size_t S)
        : C_in(C_in), M(M), k(k), S(S), in(C_in * S * S), w(M * C_in * k * k), bias(M), out(M * S * S) {
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> d(-1, 1);
        for (auto& x : in) x = d(rng);
        // The weights are scaled by 1/k.
        for (auto& x : w) x = d(rng) / static_cast<float>(k);
        for (auto& x : bias) x = d(rng);
    }
    // For {1, 2, 57, 300} this is 2·2·1·3249·90000 ≈ 1.17 GFLOP per call.
    double flop() const { return 2.0 * M * C_in * k * k * S * S; }
};

void BM_vantor_few_channels(benchmark::State& state, size_t C_in, size_t M, size_t k, size_t S, size_t threads) {
    FewChannels t(C_in, M, k, S);
    const size_t saved = NUM_THREADS;
    // Assigned as given, because the only thread counts registered here are 1 and 4, so no 0 needs
    // resolving.
    NUM_THREADS = threads;
    const postprocess_data pp{nullptr, t.bias.data(), nullptr, 0};
    auto run = [&] {
        fast_conv(t.out.data(), t.in.data(), t.w.data(), S, S, C_in, M, k, k, k / 2, k / 2, 0, 1, 1, &pp, 0, nullptr,
                  nullptr);
    };
    run();
    for (auto _ : state) {
        run();
        benchmark::DoNotOptimize(t.out.data());
    }
    NUM_THREADS = saved;
    state.counters["GFLOP/s"] = benchmark::Counter(t.flop() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_opencv_few_channels(benchmark::State& state, size_t C_in, size_t M, size_t k, size_t S, size_t threads) {
    FewChannels t(C_in, M, k, S);
    cv::dnn::LayerParams lp;
    lp.name = "conv";
    lp.type = "Convolution";
    lp.set("kernel_size", static_cast<int>(k));
    lp.set("pad", static_cast<int>(k / 2));
    lp.set("stride", 1);
    lp.set("num_output", static_cast<int>(M));
    lp.set("bias_term", true);
    const int wshape[] = {static_cast<int>(M), static_cast<int>(C_in), static_cast<int>(k), static_cast<int>(k)};
    lp.blobs.push_back(cv::Mat(4, wshape, CV_32F, t.w.data()).clone());
    lp.blobs.push_back(cv::Mat(1, static_cast<int>(M), CV_32F, t.bias.data()).clone());
    // OpenCV gets the same thread count as ours.
    timeOpencvLayer(state, lp, static_cast<int>(C_in), static_cast<int>(S), t.in.data(), static_cast<int>(threads));
    state.counters["GFLOP/s"] = benchmark::Counter(t.flop() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void registerFewChannels() {
    // C_in, M, k, S: single-channel maps filtered into 1, 2 or 8 channels by kernels of
    // 7 to 57 taps across (box filters, ring and side detectors of a face finder), and a
    // few small multi-channel cases around the edge of that family.
    const size_t shapes[][4] = {{1, 1, 15, 300}, {1, 2, 57, 300}, {1, 2, 31, 300}, {1, 8, 17, 300},
                                {1, 1, 25, 128}, {1, 2, 35, 128}, {1, 8, 11, 128}, {1, 1, 7, 128},
                                {3, 4, 7, 256},  {1, 8, 3, 256},  {4, 8, 5, 128},  {8, 8, 3, 128}};
    // Twelve shapes at thread counts 1 and 4 give 24 pairs, each registered as ours then OpenCV's.
    for (size_t threads : {size_t(1), size_t(4)})
        for (const auto& sh : shapes) {
            const std::string tag = "/C_in:" + std::to_string(sh[0]) + "/M:" + std::to_string(sh[1]) +
                                    "/k:" + std::to_string(sh[2]) + "/S:" + std::to_string(sh[3]) +
                                    "/threads:" + std::to_string(threads);
            benchmark::RegisterBenchmark(("BM_vantor_few_channels" + tag).c_str(), BM_vantor_few_channels, sh[0],
                                         sh[1], sh[2], sh[3], threads)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("BM_opencv_few_channels" + tag).c_str(), BM_opencv_few_channels, sh[0],
                                         sh[1], sh[2], sh[3], threads)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
}

}  // namespace

int main(int argc, char** argv) {
    // These registrations add to the benchmarks registered by the BENCHMARK macros, and must
    // happen before RunSpecifiedBenchmarks.
    registerDepthwise();
    registerFewChannels();
    benchmark::Initialize(&argc, argv);
    // Initialize consumes the flags it recognises, so anything left over is reported and the
    // program exits with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
