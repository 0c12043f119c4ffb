// Single-precision C = A·Bᵀ: our blocked product against OpenBLAS's cblas_sgemm on the
// same row-major operands, on one thread and on every thread, in GFLOP/s.
//
// Both pick their kernels when they start: ours the AVX-512 ones where the processor
// has AVX-512F, OpenBLAS its own. --avx2 runs ours on the 256-bit FMA kernels instead;
// OPENBLAS_CORETYPE=Haswell in the environment does the same for OpenBLAS. The "peak"
// counter is the fraction used of the multiply-add peak per thread of the kernels ours
// runs: 64 flop per cycle with AVX-512 (two 512-bit units), 32 with AVX2, at the clock
// given by --cpu_ghz (default: measured).
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compute/cpu_features.h"
#include "compute/gemm_kernels.h"
#include "compute/gemm_operands.h"
#include "compute/task_pool.h"

extern "C" void openblas_set_num_threads(int);

namespace {

double g_cpu_ghz = 0;

// Cycles per pass of the chains below: 8 additions of one cycle each, 4 multiplications
// of three.
constexpr double kAddCycles = 8, kMulCycles = 12;

// One pass of `n` of a chain of dependent register additions, or multiplications.
void chain(long n, bool multiply) {
    long x = 1, one = 1;
    if (multiply)
        __asm__ volatile("1:\n\timul %2, %1\n\timul %2, %1\n\timul %2, %1\n\timul %2, %1\n\tsub $1, %0\n\tjnz 1b"
                         : "+r"(n), "+r"(x)
                         : "r"(one));
    else
        __asm__ volatile("1:\n\tadd %2, %1\n\tadd %2, %1\n\tadd %2, %1\n\tadd %2, %1\n\t"
                         "add %2, %1\n\tadd %2, %1\n\tadd %2, %1\n\tadd %2, %1\n\tsub $1, %0\n\tjnz 1b"
                         : "+r"(n), "+r"(x)
                         : "r"(one));
}

// Clock in GHz from one kind of chain: the fastest of many short trials, so that time
// slices lost to other processes do not count.
double chainGhz(bool multiply) {
    const long iterations = 2000000;
    double best = 1e30;
    for (int trial = 0; trial < 40; ++trial) {
        const auto t0 = std::chrono::steady_clock::now();
        chain(iterations, multiply);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return (multiply ? kMulCycles : kAddCycles) * iterations / best * 1e-9;
}

// Core clock in GHz from the chain of additions.
// note: the addend is a register: some processors fold chains of additions of a
// constant, which then run several times faster than the clock. The chain of
// multiplications must agree within 10%, else the clock is not trusted and --cpu_ghz
// is required.
double cpuGhz() {
    if (g_cpu_ghz > 0) return g_cpu_ghz;
    const double add_ghz = chainGhz(false), mul_ghz = chainGhz(true);
    if (std::fabs(add_ghz - mul_ghz) > 0.1 * mul_ghz) {
        std::fprintf(stderr, "the clock probes disagree (%.2f GHz from additions, %.2f from multiplications): "
                             "give the clock with --cpu_ghz=<GHz>\n", add_ghz, mul_ghz);
        std::exit(2);
    }
    g_cpu_ghz = add_ghz;
    return g_cpu_ghz;
}

// Multiply-add flop per cycle and thread of the kernels ours runs.
double peakFlopPerCycle() { return AVX >= 3 ? 64.0 : 32.0; }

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
        benchmark::Counter(flop / (peakFlopPerCycle() * cpuGhz() * 1e9 * threads), benchmark::Counter::kIsIterationInvariantRate);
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
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--cpu_ghz=", 10) == 0) g_cpu_ghz = std::atof(argv[i] + 10);
        if (std::strcmp(argv[i], "--avx2") == 0)
            GEMM_KERNELF = select_gemm_kernels_for(g_cpu_features & ~kCpuFeatureAvx512, GEMM_KERNEL);
    }
    registerShapes();
    benchmark::Initialize(&argc, argv);
    std::printf("our kernels: %s; core clock used for the peak fraction: %.2f GHz\n",
                AVX >= 3 ? "AVX-512" : (AVX == 2 ? "AVX2 with FMA" : "without FMA"), cpuGhz());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
