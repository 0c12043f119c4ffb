// The blocked product against a naive reference, for every micro-kernel the
// processor can run, over a table of shapes and flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

TEST(FastGemm, EmptyDimensionsLeaveCUntouched) {
    std::vector<float> A(16, 1.0f), B(16, 1.0f), C(16, 7.0f);
    for (auto dims : {std::vector<size_t>{0, 4, 4}, {4, 0, 4}, {4, 4, 0}}) {
        const MatrixTyped<float> ma(dims[0], dims[2], A.data(), 4), mb(dims[1], dims[2], B.data(), 4);
        _fast_gemm<float>(C.data(), ma, mb, 4, 0, 0.0f, nullptr, nullptr);
        for (float c : C) ASSERT_EQ(c, 7.0f);
    }
}

TEST(FastGemm, SymmetricResultIsExactlySymmetricAndCorrect) {
    for (const KernelVariant& v : runnableVariants()) {
        ScopedKernels scope(v);
        for (size_t n : {5u, 40u, 203u, 480u}) {  // 480: over the pool
            const size_t K = 37;
            const std::vector<double> A = randomMatrix<double>(n * K, 4);
            const MatrixTyped<double> ma(n, K, A.data(), K);
            std::vector<double> C(n * n, 99.0);
            _fast_gemm<double>(C.data(), ma, ma, n, kGemmSymmetric, 0.0, nullptr, nullptr);
            auto a = [&](size_t i, size_t k) { return A[i * K + k]; };
            const std::vector<double> ref = reference(n, n, K, a, a);
            for (size_t i = 0; i < n; ++i)
                for (size_t j = 0; j < n; ++j) {
                    ASSERT_EQ(C[i * n + j], C[j * n + i]) << v.name << " n=" << n;
                    ASSERT_NEAR(C[i * n + j], ref[i * n + j], 1e-12) << v.name << " n=" << n;
                }
        }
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

TEST(MicroKernels, TileRulesHoldForEveryKernel) {
    // Packed operands for K = 13: one unrolled pass and a tail in an unrolled kernel.
    const unsigned long K = 13;
    for (const KernelVariant& v : runnableVariants()) {
        ScopedKernels scope(v);
        alignas(64) float A[8 * 16], B[2 * 8 * 16];
        for (unsigned i = 0; i < 8 * K; ++i) A[i] = static_cast<float>(i % 7) - 3.0f;
        for (unsigned i = 0; i < 2 * 8 * K; ++i) B[i] = static_cast<float>(i % 5) - 2.0f;
        auto* a = reinterpret_cast<unsigned char*>(A);
        auto* b = reinterpret_cast<unsigned char*>(B);
        auto sum = [&](int r, int c) {  // c = 0..15 across two panels
            float s = 0;
            for (unsigned long k = 0; k < K; ++k) s += A[k * 8 + r] * B[(c / 8) * 8 * K + k * 8 + c % 8];
            return s;
        };
        // cols = 3 still writes the full 8 x 8 tile (row stride 10).
        std::vector<float> C(8 * 10, 1.0f);
        GEMM_KERNELF(a, b, 8 * K * 4, 3, 0, K, reinterpret_cast<unsigned char*>(C.data()), 10 * 4);
        for (int r = 0; r < 8; ++r) {
            for (int c = 0; c < 8; ++c) ASSERT_FLOAT_EQ(C[r * 10 + c], 1.0f + sum(r, c)) << v.name;
            ASSERT_EQ(C[r * 10 + 8], 1.0f) << v.name;
        }
        // k_count = 0: store writes zeros, add leaves C alone.
        std::vector<float> Z(64, 5.0f);
        GEMM_KERNELF(a, b, 8 * K * 4, 8, 0, 0, reinterpret_cast<unsigned char*>(Z.data()), 8 * 4);
        for (float z : Z) ASSERT_EQ(z, 5.0f) << v.name;
        GEMM_KERNELF(a, b, 8 * K * 4, 8, 2, 0, reinterpret_cast<unsigned char*>(Z.data()), 8 * 4);
        for (float z : Z) ASSERT_EQ(z, 0.0f) << v.name;
        // Channel-blocked, two panels, subtracting: 128 consecutive values.
        std::vector<float> P(130, 2.0f);
        GEMM_KERNELF(a, b, 8 * K * 4, 16, 1 | 4, K, reinterpret_cast<unsigned char*>(P.data()), 0);
        for (int c = 0; c < 16; ++c)
            for (int r = 0; r < 8; ++r) ASSERT_FLOAT_EQ(P[8 * c + r], 2.0f - sum(r, c)) << v.name;
        EXPECT_EQ(P[128], 2.0f);
    }
}
