// The head prediction runner at its working size: a 512 x 512 face through the
// 59-layer head network with the layer sizes of the designed head network (E of 12
// channels, a 1 x 64 and a 32 x 1 ramp kernel, the 1096-channel table layer, a
// two-group deformable layer at 512 x 512), random weights.
//
// Reported per thread count (1 and every thread):
// - time per call (the network file is read inside the call, as in the program);
// - GFLOP/s: 2 x the schedule's multiply-adds per second;
// - gemm_fraction: that rate over our matrix product's rate on 1024^3 operands with
//   the same thread count;
// - peak_MB: the largest resident set during a call above the resident set before
//   it, and buffers_MB: the two work buffers the runner reserves (73,974,944 floats
//   each).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cnn/head_prediction_runner.h"
#include "compute/gemm_operands.h"
#include "compute/task_pool.h"
#include "core/check.h"
#include "resources/resource_manager.h"

namespace {

void putI64(std::string& s, int64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); }
void putI32(std::string& s, int32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void putF32(std::string& s, float v) { s.append(reinterpret_cast<const char*>(&v), 4); }

struct Layer {
    int kh, kw, stride, pad_x, pad_y, in_c, out_c, W, groups = 1, outValid = 0;
    int outW() const {
        const bool valid = pad_x == 0 && pad_y == 0;
        return valid ? (W - kw + 1) / stride : (W - 1) / stride + 1;
    }
    int outH() const {
        const bool valid = pad_x == 0 && pad_y == 0;
        return valid ? (W - kh + 1) / stride : (W - 1) / stride + 1;
    }
};

// The designed head network's records, in schedule order.
std::vector<Layer> headLayers() {
    std::vector<Layer> L;
    auto conv = [&](int kh, int kw, int s, int px, int py, int in, int out, int W) {
        L.push_back({kh, kw, s, px, py, in, out, W});
    };
    // offset and deformable 3 x 3, then a convolution at the output size
    auto block = [&](int in, int mid, int out, int W, int s, bool same, int k3 = 3, int dg = 1) {
        const int p = same ? 1 : 0;
        conv(3, 3, s, p, p, in, 18 * dg, W);
        conv(3, 3, s, p, p, in, mid, W);
        L.back().groups = dg;
        const int o = L.back().outW();
        conv(k3, k3, 1, k3 / 2, k3 / 2, mid, out, o);
    };
    block(3, 8, 12, 512, 1, true, 1);  // 0: E
    block(12, 8, 8, 512, 2, true);     // 3
    block(8, 8, 8, 256, 2, true);      // 6: F
    block(3, 8, 8, 256, 1, true);      // 9: G0
    block(8, 8, 8, 256, 2, true);      // 12
    conv(3, 3, 1, 1, 1, 16, 8, 128);   // 15: G1
    conv(3, 3, 2, 1, 1, 8, 18, 128);   // 16
    conv(3, 3, 2, 1, 1, 8, 8, 128);
    conv(1, 64, 1, 63, 0, 8, 8, 64);   // 18: X ramp, G2
    conv(3, 3, 2, 1, 1, 8, 18, 64);    // 19
    conv(3, 3, 2, 1, 1, 8, 8, 64);
    conv(32, 1, 1, 0, 31, 8, 72, 32);  // 21: Y ramp and hinges, G3
    block(72, 8, 8, 32, 2, true);      // 22: G4
    block(8, 8, 8, 16, 2, true);       // 25: G5
    block(8, 8, 8, 8, 2, true);        // 28
    block(8, 8, 8, 6, 1, false);       // 31
    block(16, 8, 8, 10, 1, false);     // 34
    block(16, 8, 8, 18, 1, false);     // 37
    conv(3, 3, 1, 0, 0, 80, 18, 34);   // 40
    conv(3, 3, 1, 0, 0, 80, 1096, 34);
    conv(1, 1, 1, 0, 0, 1096, 8, 32);  // 42: the table
    block(16, 8, 8, 66, 1, false, 1);  // 43
    block(16, 8, 8, 130, 1, false, 1); // 46
    block(16, 8, 8, 258, 1, false, 1); // 49
    conv(3, 3, 1, 1, 1, 8, 18, 256);   // 52
    conv(3, 3, 1, 1, 1, 8, 4, 256);
    L.back().outValid = 4;
    block(24, 16, 56, 514, 1, false, 1, 2);  // 54
    conv(1, 1, 1, 0, 0, 56, 2, 512);   // 57
    conv(1, 1, 1, 0, 0, 56, 7, 512);   // 58
    return L;
}

std::string networkFile(const std::vector<Layer>& layers) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1, 1);
    std::string s;
    for (const Layer& l : layers) {
        for (int64_t v : {int64_t{l.kh}, int64_t{l.kw}, int64_t{l.stride}, int64_t{l.stride}, int64_t{0}, int64_t{0},
                          int64_t{l.pad_x}, int64_t{l.pad_y}})
            putI64(s, v);
        for (int32_t v : {l.outValid ? l.outValid : l.out_c, 1, l.groups, 0, 1, l.W, l.W, l.in_c, l.out_c, l.outH(),
                          l.outW()})
            putI32(s, v);
        putI32(s, 0);
        putF32(s, 0);
        putF32(s, 0);
        const float scale = 0.5f / std::sqrt(static_cast<float>(l.in_c * l.kh * l.kw));
        for (int64_t i = 0; i < int64_t{l.out_c} * l.in_c * l.kh * l.kw; ++i) putF32(s, d(rng) * scale);
        for (int i = 0; i < l.out_c; ++i) putF32(s, d(rng) * 0.1f);
    }
    return s;
}

double multiplyAdds(const std::vector<Layer>& layers) {
    double macs = 0;
    for (const Layer& l : layers)
        macs += static_cast<double>(l.out_c) * l.in_c * l.kh * l.kw * l.outW() * l.outH();
    return macs;
}

size_t threadsOf(const benchmark::State& state) {
    return state.range(0) == 0 ? GetSystemProcessorsNumber() : static_cast<size_t>(state.range(0));
}

// kB of a /proc/self/status field.
double statusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::char_traits<char>::length(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::stod(line.substr(n + 1));
    return 0;
}

// Clears the peak resident set so that VmHWM measures from now on.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Our matrix product's rate on 1024^3 operands at the current thread count: the best
// of a few runs, so that time slices lost to other processes count less.
double gemmRate() {
    static std::map<size_t, double> rates;
    auto it = rates.find(NUM_THREADS);
    if (it != rates.end()) return it->second;
    const size_t n = 1024;
    std::vector<float> A(n * n), B(n * n), C(n * n);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-1, 1);
    for (auto& a : A) a = d(rng);
    for (auto& b : B) b = d(rng);
    fast_gemmf(C.data(), A.data(), B.data(), n, n, n, 0, 0, 0, 0, 0.0f);
    double best = 0;
    for (int i = 0; i < 8; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        fast_gemmf(C.data(), A.data(), B.data(), n, n, n, 0, 0, 0, 0, 0.0f);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, 2.0 * n * n * n / s * 1e-9);
    }
    return rates[NUM_THREADS] = best;
}

class Fixture {
public:
    Fixture() : dir(std::filesystem::temp_directory_path() / ("head_runner_bench." + std::to_string(getpid()))) {
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "net.bin", std::ios::binary) << networkFile(headLayers());
        manager = std::make_unique<vantor::ResourceManagerFilesystem>(dir.string(), nullptr);
        vantor::ResourceManager::initializeResourceManager(manager.get());
        cv::Mat noise(512, 512, CV_8UC3);
        cv::randu(noise, 0, 256);
        image = noise;
    }
    ~Fixture() {
        vantor::ResourceManager::initializeResourceManager(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    std::unique_ptr<vantor::ResourceManagerFilesystem> manager;
    cv::Mat image;
};

void BM_head_runner(benchmark::State& state) {
    static Fixture fixture;
    FLAGS_minloglevel = google::GLOG_ERROR;
    const size_t saved = NUM_THREADS;
    NUM_THREADS = threadsOf(state);
    cv::Mat texture, bald, full, mask, multipliers;
    double peakMb = 0, seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double before = statusKb("VmRSS:");
        resetPeak();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        const int rc =
            vantor::mxnet_predict_head("net.bin", fixture.image, texture, bald, full, mask, multipliers, nullptr);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        if (rc != 0) state.SkipWithError("the head runner could not reserve its buffers");
        peakMb = std::max(peakMb, (statusKb("VmHWM:") - before) / 1024);
        state.ResumeTiming();
    }
    const double flop = 2 * multiplyAdds(headLayers());
    state.counters["GFLOP/s"] = benchmark::Counter(flop * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    const double gemm = gemmRate();
    state.counters["gemm_GFLOP/s"] = gemm;
    if (seconds > 0) state.counters["gemm_fraction"] = flop * state.iterations() / seconds * 1e-9 / gemm;
    state.counters["peak_MB"] = peakMb;
    state.counters["buffers_MB"] = 2 * 73974944.0 * 4 / (1024 * 1024);
    state.counters["GMAC"] = flop / 2 * 1e-9;
    NUM_THREADS = saved;
}

BENCHMARK(BM_head_runner)->Arg(1)->Arg(0)->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
