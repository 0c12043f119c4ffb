// The blocked product against a naive reference, for every micro-kernel the
// processor can run, over a table of shapes and flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "compute/gemm.h"
#include "compute/gemm_operands.h"
#include "compute/task_pool.h"
#include "kernel_variants.h"
#include "scoped_task_count.h"

using compute_test::KernelVariant;
using compute_test::runnableVariants;
using compute_test::ScopedKernels;

namespace {

template <typename T>
std::vector<T> randomMatrix(size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<T> v(count);
    for (auto& x : v) x = static_cast<T>(d(rng));
    return v;
}

// C[i][j] = sum_k a(i, k) * b(j, k) in double precision.
template <typename GetA, typename GetB>
std::vector<double> reference(size_t m, size_t n, size_t K, GetA a, GetB b) {
    std::vector<double> c(m * n, 0.0);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) {
            double s = 0;
            for (size_t k = 0; k < K; ++k) s += static_cast<double>(a(i, k)) * static_cast<double>(b(j, k));
            c[i * n + j] = s;
        }
    return c;
}

template <typename T>
double tolerance(size_t K) {
    return (std::is_same<T, float>::value ? 4e-6 : 1e-13) * (static_cast<double>(K) + 8);
}

struct Shape {
    size_t m, n, K;
    int flags;      // kGemmTransA / kGemmTransB / kGemmNoClear / kGemmSubtract
    double alpha;   // 0: C = A·Bᵀ; else C += alpha·A·Bᵀ
    size_t ldcPad;  // extra elements per C row
};

const Shape kShapes[] = {
    {1, 1, 1, 0, 0, 0},
    {7, 5, 3, 0, 0, 0},
    {8, 8, 8, 0, 0, 0},
    {13, 13, 13, 0, 0, 3},                // n = 13: full panel then a partial one
    {9, 17, 33, kGemmTransA, 0, 0},
    {17, 9, 33, kGemmTransB, 0, 0},
    {33, 31, 70, kGemmTransA | kGemmTransB, 0, 5},
    {24, 40, 19, 0, 0.5, 0},             // accumulating form
    {24, 40, 19, 0, -2.0, 7},
    {16, 24, 12, kGemmNoClear, 0, 0},    // stale C must not leak in
    // Above 8,000,000 multiply-adds the product is cut into tiles over the pool.
    {64, 600, 600, 0, 0, 0},             // tiles across the columns, two K blocks
    {20, 48, 10000, 0, 0, 0},            // many K blocks, a partial row strip
    {300, 200, 700, 0, 0, 1},            // partial last strip, padded C rows
    {150, 150, 300, 0, 0, 0},            // one piece, whole K in one block
    {257, 129, 513, kGemmTransB, 1.0, 0},
    {200, 100, 600, 0, -0.5, 3},         // accumulating form over the pool
    {130, 70, 1000, kGemmTransA, 0, 2},
};

template <typename T>
void runShape(const Shape& s, const std::string& variant) {
    SCOPED_TRACE(variant + " m=" + std::to_string(s.m) + " n=" + std::to_string(s.n) + " K=" +
                 std::to_string(s.K) + " flags=" + std::to_string(s.flags) + " alpha=" + std::to_string(s.alpha));
    const bool ta = s.flags & kGemmTransA, tb = s.flags & kGemmTransB;
    const std::vector<T> A = randomMatrix<T>(s.m * s.K, 1), B = randomMatrix<T>(s.n * s.K, 2);
    const size_t lda = ta ? s.m : s.K, ldb = tb ? s.n : s.K, ldc = s.n + s.ldcPad;
    auto a = [&](size_t i, size_t k) { return ta ? A[k * lda + i] : A[i * lda + k]; };
    auto b = [&](size_t j, size_t k) { return tb ? B[k * ldb + j] : B[j * ldb + k]; };
    const std::vector<double> ref = reference(s.m, s.n, s.K, a, b);
    std::vector<T> C = randomMatrix<T>(s.m * ldc, 3);
    const std::vector<T> C0 = C;
    const MatrixTyped<T> ma(s.m, s.K, A.data(), lda), mb(s.n, s.K, B.data(), ldb);
    _fast_gemm<T>(C.data(), ma, mb, ldc, s.flags, static_cast<T>(s.alpha), nullptr, nullptr);
    const double sign = (s.flags & kGemmSubtract) ? -1.0 : 1.0;
    for (size_t i = 0; i < s.m; ++i) {
        for (size_t j = 0; j < ldc; ++j) {
            const T got = C[i * ldc + j];
            if (j >= s.n) {
                ASSERT_EQ(got, C0[i * ldc + j]) << "padding written at " << i << "," << j;
                continue;
            }
            const double expected =
                s.alpha == 0 ? sign * ref[i * s.n + j] : C0[i * ldc + j] + s.alpha * ref[i * s.n + j];
            ASSERT_NEAR(got, expected, tolerance<T>(s.K)) << "at " << i << "," << j;
        }
    }
}

}  // namespace

TEST(FastGemm, FloatMatchesReferenceForEveryKernel) {
    for (const KernelVariant& v : runnableVariants()) {
        ScopedKernels scope(v);
        for (const Shape& s : kShapes) runShape<float>(s, v.name);
        runShape<float>({16, 24, 40, kGemmSubtract, 0, 0}, v.name);
    }
}

TEST(FastGemm, DoubleMatchesReferenceForEveryKernel) {
    for (const KernelVariant& v : runnableVariants()) {
        ScopedKernels scope(v);
        for (const Shape& s : kShapes) runShape<double>(s, v.name);
    }
}

namespace {

// The results of `run` (a function that computes and returns them) under the FMA kernels
// and under the AVX-512 kernels.
template <typename Run>
auto underFmaAndAvx512(Run run) {
    decltype(run()) fma, avx512;
    {
        ScopedKernels scope(compute_test::variant("fma"));
        fma = run();
    }
    {
        ScopedKernels scope(compute_test::variant("avx512"));
        avx512 = run();
    }
    return std::make_pair(fma, avx512);
}

template <typename T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

template <typename T>
std::vector<T> productOf(const Shape& s, int extraFlags, const ResultProcessorBase* proc) {
    const bool ta = s.flags & kGemmTransA, tb = s.flags & kGemmTransB;
    const std::vector<T> A = randomMatrix<T>(s.m * s.K, 1), B = randomMatrix<T>(s.n * s.K, 2);
    const size_t lda = ta ? s.m : s.K, ldb = tb ? s.n : s.K, ldc = s.n + s.ldcPad;
    std::vector<T> C = randomMatrix<T>(((s.m + 7) / 8 * 8) * ldc, 3);
    const MatrixTyped<T> ma(s.m, s.K, A.data(), lda), mb(s.n, s.K, B.data(), ldb);
    _fast_gemm<T>(C.data(), ma, mb, ldc, s.flags | extraFlags, static_cast<T>(s.alpha), proc, nullptr);
    return C;
}

}  // namespace

TEST(FastGemm, Avx512KernelsGiveTheFmaKernelsResultsBitForBit) {
    // Both sum every result from zero over increasing k with one rounding per step, in
    // the same K blocks; only the panel widths differ.
    if (!compute_test::runs("avx512")) GTEST_SKIP() << "this processor lacks AVX-512: nothing to compare (run the suite on one that has it)";
    for (const Shape& s : kShapes) {
        SCOPED_TRACE("m=" + std::to_string(s.m) + " n=" + std::to_string(s.n) + " K=" + std::to_string(s.K));
        auto f = underFmaAndAvx512([&] { return productOf<float>(s, 0, nullptr); });
        EXPECT_TRUE(sameBits(f.first, f.second)) << "float";
        auto d = underFmaAndAvx512([&] { return productOf<double>(s, 0, nullptr); });
        EXPECT_TRUE(sameBits(d.first, d.second)) << "double";
    }
    // Subtracting, channel-blocked and post-processed forms, on one thread and over the pool.
    std::vector<float> bias(300), slopes(300, 0.1f);
    for (size_t i = 0; i < bias.size(); ++i) bias[i] = 0.01f * static_cast<float>(i % 17) - 0.08f;
    const ResultProcessorReluBias proc(slopes.data(), bias.data(), nullptr, 0);
    const Shape forms[] = {{16, 24, 40, kGemmSubtract, 0, 0}, {13, 21, 30, 0, 0, 0}, {45, 700, 300, 0, 0, 0},
                           {40, 300, 700, 0, 0, 0}};
    for (const Shape& s : forms)
        for (int extra : {0, int(kGemmBlockedC), int(kGemmNoClear)})
            for (const ResultProcessorBase* p : {static_cast<const ResultProcessorBase*>(nullptr),
                                                 static_cast<const ResultProcessorBase*>(&proc)}) {
                auto f = underFmaAndAvx512([&] { return productOf<float>(s, extra, p); });
                EXPECT_TRUE(sameBits(f.first, f.second))
                    << "m=" << s.m << " n=" << s.n << " flags=" << (s.flags | extra) << " processed=" << (p != nullptr);
            }
    // Symmetric and triangular double products.
    const Shape tri[] = {{203, 203, 37, kGemmSymmetric, 0, 0}, {480, 480, 37, kGemmSymmetric, 0, 0},
                         {600, 30, 600, kGemmUpperA, 0, 0},     {300, 100, 300, kGemmLowerA, 0, 0}};
    for (const Shape& s : tri) {
        auto d = underFmaAndAvx512([&] { return productOf<double>(s, 0, nullptr); });
        EXPECT_TRUE(sameBits(d.first, d.second)) << "m=" << s.m << " flags=" << s.flags;
    }
}

TEST(FastGemm, EmptyDimensionsLeaveCUntouched) {
    std::vector<float> A(16, 1.0f), B(16, 1.0f), C(16, 7.0f);
    for (auto dims : {std::vector<size_t>{0, 4, 4}, {4, 0, 4}, {4, 4, 0}}) {
        const MatrixTyped<float> ma(dims[0], dims[2], A.data(), 4), mb(dims[1], dims[2], B.data(), 4);
        _fast_gemm<float>(C.data(), ma, mb, 4, 0, 0.0f, nullptr, nullptr);
        for (float c : C) ASSERT_EQ(c, 7.0f);
    }
}

// Sizes from below one strip to over the pool; 40 and 203 put strips on the diagonal
// half-way into a 16-wide panel.
template <typename T>
void checkSymmetricProduct(const KernelVariant& v, int extra, double tol) {
    for (size_t n : {5u, 40u, 203u, 480u}) {
        SCOPED_TRACE(v.name + " n=" + std::to_string(n) + " flags=" + std::to_string(extra));
        const size_t K = 37;
        const std::vector<T> A = randomMatrix<T>(n * K, 4);
        const MatrixTyped<T> ma(n, K, A.data(), K);
        std::vector<T> C(n * n, T(99));
        _fast_gemm<T>(C.data(), ma, ma, n, kGemmSymmetric | extra, T(0), nullptr, nullptr);
        auto a = [&](size_t i, size_t k) { return static_cast<double>(A[i * K + k]); };
        const std::vector<double> ref = reference(n, n, K, a, a);
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) {
                if (extra & kGemmNoMirror) {
                    // Left of the strip holding row i: untouched.
                    if (j < i / 8 * 8) {
                        ASSERT_EQ(C[i * n + j], T(99)) << i << "," << j;
                        continue;
                    }
                    if (j < i) continue;
                } else {
                    ASSERT_EQ(C[i * n + j], C[j * n + i]) << i << "," << j;
                }
                ASSERT_NEAR(C[i * n + j], ref[i * n + j], tol) << i << "," << j;
            }
    }
}

TEST(FastGemm, SymmetricResultIsExactlySymmetricAndCorrect) {
    for (const KernelVariant& v : runnableVariants()) {
        ScopedKernels scope(v);
        checkSymmetricProduct<double>(v, 0, 1e-12);
        checkSymmetricProduct<float>(v, 0, 2e-5);
        checkSymmetricProduct<float>(v, kGemmNoMirror, 2e-5);
    }
}

TEST(FastGemm, TriangularOperandsMatchTheFullProduct) {
    // The flags only let the engine skip zeros: results must equal the dense product.
    struct Case {
        size_t m, n, K;
        int flags;
    };
    // K < m with kGemmNoClear: rows K..m-1 of an upper triangular A are zero, and so
    // must their results be, whatever C held before.
    const Case cases[] = {{40, 30, 40, kGemmUpperA}, {40, 30, 25, kGemmUpperA}, {40, 30, 25, kGemmUpperA | kGemmNoClear},
                          {600, 30, 600, kGemmUpperA},  // over the pool
                          {40, 30, 40, kGemmLowerA}, {300, 100, 300, kGemmLowerA}};
    for (const KernelVariant& v : runnableVariants()) {
        ScopedKernels scope(v);
        for (const Case& c : cases) {
            std::vector<double> A = randomMatrix<double>(c.m * c.K, 5);
            for (size_t i = 0; i < c.m; ++i)
                for (size_t k = 0; k < c.K; ++k)
                    if (((c.flags & kGemmUpperA) && k < i) || ((c.flags & kGemmLowerA) && k > i)) A[i * c.K + k] = 0;
            const std::vector<double> B = randomMatrix<double>(c.n * c.K, 6);
            const MatrixTyped<double> ma(c.m, c.K, A.data(), c.K), mb(c.n, c.K, B.data(), c.K);
            std::vector<double> C(c.m * c.n, 5.0);
            _fast_gemm<double>(C.data(), ma, mb, c.n, c.flags, 0.0, nullptr, nullptr);
            const std::vector<double> ref = reference(
                c.m, c.n, c.K, [&](size_t i, size_t k) { return A[i * c.K + k]; },
                [&](size_t j, size_t k) { return B[j * c.K + k]; });
            for (size_t i = 0; i < c.m * c.n; ++i)
                ASSERT_NEAR(C[i], ref[i], 1e-11) << v.name << " flags=" << c.flags << " m=" << c.m << " at " << i;
        }
    }
}

TEST(FastGemm, ChannelBlockedOutputLandsInBlockedOrder) {
  // 13 output rows (two groups of 8, the second partly used) and 21 pixels; then 45
  // rows over the pool, with and without clearing.
  for (auto [m, n, depth, flags] : {std::tuple<size_t, size_t, size_t, int>{13, 21, 30, kGemmNoClear},
                                    {45, 700, 300, kGemmNoClear}, {45, 700, 300, 0}}) {
    const size_t K = depth;  // a plain variable: C++17 lambdas cannot capture a structured binding
    const std::vector<float> A = randomMatrix<float>(m * K, 7), B = randomMatrix<float>(n * K, 8);
    const MatrixTyped<float> ma(m, K, A.data(), K), mb(n, K, B.data(), K);
    const std::vector<double> ref = reference(
        m, n, K, [&](size_t i, size_t k) { return A[i * K + k]; }, [&](size_t j, size_t k) { return B[j * K + k]; });
    for (const KernelVariant& v : runnableVariants()) {
        ScopedKernels scope(v);
        std::vector<float> C((m + 7) / 8 * 8 * n, 1e30f);
        _fast_gemm<float>(C.data(), ma, mb, n, flags | kGemmBlockedC, 0.0f, nullptr, nullptr);
        for (size_t i = 0; i < m; ++i)
            for (size_t j = 0; j < n; ++j)
                ASSERT_NEAR(C[(i / 8) * 8 * n + 8 * j + i % 8], ref[i * n + j], 1e-4) << v.name << " " << i << "," << j;
    }
  }
}

TEST(FastGemm, ResultProcessorFinishesEveryTileOnce) {
  // Bias then a rectifier with slope 0.1; over several K blocks (K = 700 > 256) a
  // tile transformed before its last block would come out wrong. The second shape
  // runs over the pool.
  for (auto [m, n] : {std::pair<size_t, size_t>{19, 45}, {40, 300}}) {
    const size_t K = 700;
    const std::vector<float> A = randomMatrix<float>(m * K, 9), B = randomMatrix<float>(n * K, 10);
    std::vector<float> bias(m), slopes(m, 0.1f);
    for (size_t i = 0; i < m; ++i) bias[i] = 0.25f * static_cast<float>(i % 5) - 0.5f;
    const ResultProcessorReluBias proc(slopes.data(), bias.data(), nullptr, 0);
    const MatrixTyped<float> ma(m, K, A.data(), K), mb(n, K, B.data(), K);
    const std::vector<double> ref = reference(
        m, n, K, [&](size_t i, size_t k) { return A[i * K + k]; }, [&](size_t j, size_t k) { return B[j * K + k]; });
    for (const KernelVariant& v : runnableVariants()) {
        ScopedKernels scope(v);
        std::vector<float> C(m * n);
        _fast_gemm<float>(C.data(), ma, mb, n, kGemmNoClear, 0.0f, &proc, nullptr);
        for (size_t i = 0; i < m; ++i)
            for (size_t j = 0; j < n; ++j) {
                const double u = ref[i * n + j] + bias[i];
                ASSERT_NEAR(C[i * n + j], u > 0 ? u : 0.1 * u, 1e-3) << v.name << " " << i << "," << j;
            }
    }
  }
}

TEST(FastGemm, BlockingOverridesKeepResults) {
    const size_t m = 24, n = 50, K = 576;
    const std::vector<float> A = randomMatrix<float>(m * K, 11), B = randomMatrix<float>(n * K, 12);
    const MatrixTyped<float> ma(m, K, A.data(), K), mb(n, K, B.data(), K);
    const std::vector<double> ref = reference(
        m, n, K, [&](size_t i, size_t k) { return A[i * K + k]; }, [&](size_t j, size_t k) { return B[j * K + k]; });
    for (gemm_params p : {gemm_params{72, 0}, gemm_params{0, 144}, gemm_params{72, 1000}}) {
        for (int flags : {int(kGemmNoClear), kGemmNoClear | kGemmSmallBlocks}) {
            std::vector<float> C(m * n, 3.0f);
            _fast_gemm<float>(C.data(), ma, mb, n, flags, 0.0f, nullptr, &p);
            for (size_t i = 0; i < m * n; ++i)
                ASSERT_NEAR(C[i], ref[i], 1e-4) << "multiple=" << p.multiple << " K block=" << p.K_block;
        }
    }
}

namespace {

// An operand that records every block it was asked to pack: rows and first column.
class RecordingMatrix : public MatrixTyped<float> {
public:
    using MatrixTyped<float>::MatrixTyped;
    void gemm_copy(bool to_single, void*& dst, long row0, long row1, long col0, long ncols, long panel, int flags,
                   double scale, unsigned long offset) const override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            blocks.insert({col0, {row0, row1}});
        }
        MatrixTyped<float>::gemm_copy(to_single, dst, row0, row1, col0, ncols, panel, flags, scale, offset);
    }
    // For each first column, the row ranges packed there; true when no block was packed
    // twice and each column's ranges cut [0, rows) into pieces that start at multiples
    // of `step`.
    bool packedOncePartitioned(long rows, long step) const {
        std::map<long, std::vector<std::pair<long, long>>> byColumn;
        for (const auto& b : blocks) byColumn[b.first].push_back(b.second);
        for (auto& [col, ranges] : byColumn) {
            std::sort(ranges.begin(), ranges.end());
            long at = 0;
            for (const auto& r : ranges) {
                if (r.first != at || r.first % step != 0 || r.second <= r.first) return false;
                at = r.second;
            }
            if (at != rows) return false;
        }
        return !byColumn.empty();
    }
    size_t rangesAt(long col0) const {
        size_t n = 0;
        for (const auto& b : blocks) n += b.first == col0;
        return n;
    }
    mutable std::mutex mutex;
    mutable std::multiset<std::pair<long, std::pair<long, long>>> blocks;
};

}  // namespace

TEST(FastGemm, SmallProductsRunWholeOnTheCallingThread) {
    ScopedTaskCount tasks(4);
    // Up to 4,000,000 multiply-adds the product is one piece (A packed as one row range);
    // above it, it is cut into tiles whose row chunks are packed separately.
    for (auto [K, expectSplit] : {std::pair<size_t, bool>{400, false}, {410, true}}) {
        const size_t m = 100, n = 100;
        const std::vector<float> A(m * K, 0.5f), B(n * K, 0.25f);
        const RecordingMatrix ma(m, K, A.data(), K), mb(n, K, B.data(), K);
        std::vector<float> C(m * n, 7.0f);
        _fast_gemm<float>(C.data(), ma, mb, n, 0, 0.0f, nullptr, nullptr);
        EXPECT_EQ(ma.rangesAt(0) > 1, expectSplit) << K;
        EXPECT_TRUE(ma.packedOncePartitioned(100, 8)) << K;
        for (float c : C) ASSERT_FLOAT_EQ(c, 0.125f * K) << K;
    }
}

TEST(FastGemm, ThreadedProductPacksEveryBlockOnceAndCoversC) {
    // Several K blocks (600 > 512) and shapes that split mostly by rows or by columns.
    ScopedTaskCount tasks(4);
    struct Shape {
        size_t m, n, K;
    };
    for (const Shape sh : {Shape{64, 600, 600}, Shape{20, 40, 10000}, Shape{300, 36, 1100}}) {
        const std::vector<float> A(sh.m * sh.K, 1.0f), B(sh.n * sh.K, 1.0f);
        const RecordingMatrix ma(sh.m, sh.K, A.data(), sh.K), mb(sh.n, sh.K, B.data(), sh.K);
        std::vector<float> C(sh.m * sh.n, -1.0f);
        _fast_gemm<float>(C.data(), ma, mb, sh.n, 0, 0.0f, nullptr, nullptr);
        EXPECT_TRUE(ma.packedOncePartitioned(static_cast<long>(sh.m), 8)) << sh.m << "x" << sh.n;
        EXPECT_TRUE(mb.packedOncePartitioned(static_cast<long>(sh.n), 8)) << sh.m << "x" << sh.n;
        for (float c : C) ASSERT_EQ(c, static_cast<float>(sh.K)) << sh.m << "x" << sh.n;
    }
}

TEST(FastGemm, ThreadedProductOfOneRowChunkPacksBPerTask) {
    // A single chunk of rows (as in a convolution: few output channels, many pixels):
    // each task packs B into a panel of its own. Random operands over three K blocks,
    // so a panel packed by one task and read by another would show.
    ScopedTaskCount tasks(4);
    const size_t m = 8, n = 2000, K = 1100;
    const std::vector<float> A = randomMatrix<float>(m * K, 21), B = randomMatrix<float>(n * K, 22);
    const RecordingMatrix ma(m, K, A.data(), K), mb(n, K, B.data(), K);
    const std::vector<double> ref = reference(
        m, n, K, [&](size_t i, size_t k) { return A[i * K + k]; }, [&](size_t j, size_t k) { return B[j * K + k]; });
    std::vector<float> C(m * n, -1.0f);
    _fast_gemm<float>(C.data(), ma, mb, n, 0, 0.0f, nullptr, nullptr);
    EXPECT_GT(mb.rangesAt(0), 1u);  // the columns were shared out
    EXPECT_TRUE(mb.packedOncePartitioned(static_cast<long>(n), 8));
    for (size_t i = 0; i < m * n; ++i) ASSERT_NEAR(C[i], ref[i], tolerance<float>(K)) << i;
}

namespace {

// One micro-kernel call on small-integer operands (every sum exact) against the tile
// rules of gemm_kernels.h, for the selected kernel of element type T.
template <typename T>
void checkKernelCall(unsigned long cols, int flags, unsigned long K, const std::string& variant) {
    SCOPED_TRACE(variant + (sizeof(T) == 4 ? " float" : " double") + " cols=" + std::to_string(cols) +
                 " flags=" + std::to_string(flags) + " K=" + std::to_string(K));
    const unsigned long NR = sizeof(T) == 4 ? gemm_panel_single() : gemm_panel_double();
    const gemm_kernel_t kernel = sizeof(T) == 4 ? GEMM_KERNELF : GEMM_KERNEL;
    const unsigned long panels = std::max(1ul, (cols + NR - 1) / NR), W = panels * NR;
    std::vector<T> A(8 * K + 1), B(panels * NR * K + 1);
    for (size_t i = 0; i < A.size(); ++i) A[i] = static_cast<T>(static_cast<int>(i % 7) - 3);
    for (size_t i = 0; i < B.size(); ++i) B[i] = static_cast<T>(static_cast<int>(i % 5) - 2);
    auto sum = [&](unsigned long r, unsigned long c) {  // c = 0 .. W-1 across the panels
        T s = 0;
        for (unsigned long k = 0; k < K; ++k) s += A[k * 8 + r] * B[(c / NR) * NR * K + k * NR + c % NR];
        return (flags & 1) ? -s : s;
    };
    const bool store = flags & 2, blocked = flags & 4;
    // Row-major C has 3 spare values per row; a channel-blocked one 5 spare values at the
    // end. Neither may be written.
    const unsigned long stride = W + 3;
    std::vector<T> C(blocked ? 8 * W + 5 : 8 * stride);
    for (size_t i = 0; i < C.size(); ++i) C[i] = static_cast<T>(static_cast<int>(i % 11));
    const std::vector<T> C0 = C;
    kernel(reinterpret_cast<unsigned char*>(A.data()), reinterpret_cast<unsigned char*>(B.data()),
           K * NR * sizeof(T), cols, flags, K, reinterpret_cast<unsigned char*>(C.data()), stride * sizeof(T));
    for (unsigned long r = 0; r < 8; ++r)
        for (unsigned long c = 0; c < W; ++c) {
            const size_t at = blocked ? 8 * c + r : r * stride + c;
            ASSERT_EQ(C[at], store ? sum(r, c) : C0[at] + sum(r, c)) << "row " << r << " column " << c;
        }
    if (blocked) {
        for (size_t i = 8 * W; i < C.size(); ++i) ASSERT_EQ(C[i], C0[i]) << "past the tile at " << i;
    } else {
        for (unsigned long r = 0; r < 8; ++r)
            for (unsigned long c = W; c < stride; ++c) ASSERT_EQ(C[r * stride + c], C0[r * stride + c]) << r << "," << c;
    }
}

}  // namespace

TEST(MicroKernels, TileRulesHoldForEveryKernel) {
    // Column counts in panels of the kernel's width: one partial panel (a whole one is
    // still written), and runs of 2 to 7 panels, which the kernels cut into groups of
    // 3, 2 and 1. K = 300 crosses the 128-step chunks of the 256-bit kernels; K = 0
    // leaves zero sums.
    for (const KernelVariant& v : runnableVariants()) {
        ScopedKernels scope(v);
        for (unsigned long K : {0ul, 1ul, 13ul, 300ul})
            for (int flags : {0, 1, 2, 3, 4, 1 | 4, 2 | 4})
                for (unsigned long panels : {1ul, 2ul, 3ul, 4ul, 5ul, 7ul}) {
                    const unsigned long NRf = gemm_panel_single(), NRd = gemm_panel_double();
                    for (unsigned long cols : {panels * NRf - NRf + 1, panels * NRf}) checkKernelCall<float>(cols, flags, K, v.name);
                    if (flags & 5) continue;  // negation and channel-blocked output: single precision only
                    for (unsigned long cols : {panels * NRd - NRd + 1, panels * NRd}) checkKernelCall<double>(cols, flags, K, v.name);
                }
    }
}
