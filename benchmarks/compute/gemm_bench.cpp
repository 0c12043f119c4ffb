// Single-precision C = A·Bᵀ: our blocked product against OpenBLAS's cblas_sgemm on the
// same row-major operands, on one thread and on every thread, in GFLOP/s.
//
// OpenBLAS picks its kernels when it is loaded; run this program once as it is and
// once with OPENBLAS_CORETYPE=Haswell in the environment to compare with its AVX2
// kernels. The "peak" counter is the fraction of a 256-bit FMA peak of 32 flop per
// cycle per thread used, at the clock given by --cpu_ghz (default: measured).
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compute/gemm_operands.h"
#include "compute/task_pool.h"

extern "C" void openblas_set_num_threads(int);

namespace {

double g_cpu_ghz = 0;

// Core clock in GHz, measured with a chain of dependent integer additions (one per
// cycle); the fastest of many short trials, so that time slices lost to other
// processes do not lower it.
double cpuGhz() {
    if (g_cpu_ghz > 0) return g_cpu_ghz;
    double best = 0;
    for (int trial = 0; trial < 40; ++trial) {
        const long iterations = 2000000;
        long n = iterations, x = 0;
        const auto t0 = std::chrono::steady_clock::now();
        __asm__ volatile(
            "1:\n\t"
            "add $1, %1\n\tadd $1, %1\n\tadd $1, %1\n\tadd $1, %1\n\t"
            "add $1, %1\n\tadd $1, %1\n\tadd $1, %1\n\tadd $1, %1\n\t"
            "sub $1, %0\n\tjnz 1b"
            : "+r"(n), "+r"(x));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, 8.0 * iterations / s * 1e-9);
    }
    g_cpu_ghz = best;
    return g_cpu_ghz;
}

struct Operands {
    std::vector<float> A, B, C;
    Operands(size_t m, size_t n, size_t K) : A(m * K), B(n * K), C(m * n) {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> d(-1, 1);
        for (auto& a : A) a = d(rng);
        for (auto& b : B) b = d(rng);
    }
};

void setCounters(benchmark::State& state, size_t m, size_t n, size_t K, size_t threads) {
    const double flop = 2.0 * m * n * K;
    state.counters["GFLOP/s"] = benchmark::Counter(flop * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak"] =
        benchmark::Counter(flop / (32.0 * cpuGhz() * 1e9 * threads), benchmark::Counter::kIsIterationInvariantRate);
}

size_t threadsOf(benchmark::State& state) {
    return state.range(3) == 0 ? GetSystemProcessorsNumber() : static_cast<size_t>(state.range(3));
}

void BM_vantor_sgemm(benchmark::State& state) {
    const size_t m = state.range(0), n = state.range(1), K = state.range(2), threads = threadsOf(state);
    Operands op(m, n, K);
    const size_t saved = NUM_THREADS;
    NUM_THREADS = threads;
    fast_gemmf(op.C.data(), op.A.data(), op.B.data(), m, n, K, 0, 0, 0, 0, 0.0f);  // warm-up: pool and buffers
    for (auto _ : state) {
        fast_gemmf(op.C.data(), op.A.data(), op.B.data(), m, n, K, 0, 0, 0, 0, 0.0f);
        benchmark::DoNotOptimize(op.C.data());
    }
    NUM_THREADS = saved;
    setCounters(state, m, n, K, threads);
}

void BM_openblas_sgemm(benchmark::State& state) {
    const size_t m = state.range(0), n = state.range(1), K = state.range(2), threads = threadsOf(state);
    Operands op(m, n, K);
    openblas_set_num_threads(static_cast<int>(threads));
    const int M = static_cast<int>(m), N = static_cast<int>(n), KK = static_cast<int>(K);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M, N, KK, 1.0f, op.A.data(), KK, op.B.data(), KK, 0.0f,
                op.C.data(), N);
    for (auto _ : state) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M, N, KK, 1.0f, op.A.data(), KK, op.B.data(), KK, 0.0f,
                    op.C.data(), N);
        benchmark::DoNotOptimize(op.C.data());
    }
    setCounters(state, m, n, K, threads);
}

// m, n, K, threads (0 = all): square, skinny and convolution-like shapes, each shape
// and thread count registered as ours then OpenBLAS's, so that the two run close
// together in time on a shared machine; compare medians over --benchmark_repetitions.
void registerShapes() {
    const long list[][3] = {{256, 256, 256},    {512, 512, 512},    {1024, 1024, 1024}, {2048, 2048, 2048},
                            {64, 16384, 576},   {128, 4096, 1152},  {256, 1024, 2304},  {2048, 64, 2048},
                            {256, 4096, 256}};
    for (long threads : {1L, 2L, 4L, 0L})
        for (const auto& s : list)
            for (auto fn : {BM_vantor_sgemm, BM_openblas_sgemm}) {
                const char* name = fn == BM_vantor_sgemm ? "BM_vantor_sgemm" : "BM_openblas_sgemm";
                benchmark::RegisterBenchmark(name, fn)
                    ->Args({s[0], s[1], s[2], threads})
                    ->ArgNames({"m", "n", "K", "threads"})
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
            }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--cpu_ghz=", 10) == 0) g_cpu_ghz = std::atof(argv[i] + 10);
    registerShapes();
    benchmark::Initialize(&argc, argv);
    std::printf("core clock used for the peak fraction: %.2f GHz\n", cpuGhz());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
