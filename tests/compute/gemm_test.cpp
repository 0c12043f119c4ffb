// The blocked product against a naive reference, for every micro-kernel the
// processor can run, over a table of shapes and flags.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "compute/gemm.h"
#include "compute/gemm_operands.h"
#include "compute/task_pool.h"
#include "kernel_variants.h"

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
    {64, 600, 600, 0, 0, 0},             // split by columns, two K blocks
    {20, 40, 10000, 0, 0, 0},            // split by rows, many K blocks
    {300, 200, 700, 0, 0, 1},            // split by rows, partial last strip
    {150, 150, 300, 0, 0, 0},            // split, whole K in one block: operands packed in advance
    {257, 129, 513, kGemmTransB, 1.0, 0},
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
        for (size_t n : {5u, 40u, 203u}) {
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
                          {600, 20, 600, kGemmUpperA},
                          {40, 30, 40, kGemmLowerA}, {300, 50, 300, kGemmLowerA}};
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
    // 13 output rows (two groups of 8, the second partly used) and 21 pixels.
    const size_t m = 13, n = 21, K = 30;
    const std::vector<float> A = randomMatrix<float>(m * K, 7), B = randomMatrix<float>(n * K, 8);
    const MatrixTyped<float> ma(m, K, A.data(), K), mb(n, K, B.data(), K);
    const std::vector<double> ref = reference(
        m, n, K, [&](size_t i, size_t k) { return A[i * K + k]; }, [&](size_t j, size_t k) { return B[j * K + k]; });
    for (const KernelVariant& v : runnableVariants()) {
        ScopedKernels scope(v);
        std::vector<float> C(16 * n, 1e30f);
        _fast_gemm<float>(C.data(), ma, mb, n, kGemmNoClear | kGemmBlockedC, 0.0f, nullptr, nullptr);
        for (size_t i = 0; i < m; ++i)
            for (size_t j = 0; j < n; ++j)
                ASSERT_NEAR(C[(i / 8) * 8 * n + 8 * j + i % 8], ref[i * n + j], 1e-4) << v.name << " " << i << "," << j;
    }
}

TEST(FastGemm, ResultProcessorFinishesEveryTileOnce) {
    // Bias then a rectifier with slope 0.1; over several K blocks (K = 700 > 256) a
    // tile transformed before its last block would come out wrong.
    const size_t m = 19, n = 45, K = 700;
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

// An operand that records which rows it was asked to pack and on which threads.
class RecordingMatrix : public MatrixTyped<float> {
public:
    using MatrixTyped<float>::MatrixTyped;
    void gemm_copy(bool to_single, void*& dst, long row0, long row1, long col0, long ncols, long panel, int flags,
                   double scale, unsigned long offset) const override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            rowRanges.insert({row0, row1});
            threads.insert(std::this_thread::get_id());
        }
        MatrixTyped<float>::gemm_copy(to_single, dst, row0, row1, col0, ncols, panel, flags, scale, offset);
    }
    mutable std::mutex mutex;
    mutable std::set<std::pair<long, long>> rowRanges;
    mutable std::set<std::thread::id> threads;
};

// Sets NUM_THREADS for the object's lifetime.
class ScopedTaskCount {
public:
    explicit ScopedTaskCount(size_t n) : saved_(NUM_THREADS) { NUM_THREADS = n; }
    ~ScopedTaskCount() { NUM_THREADS = saved_; }

private:
    size_t saved_;
};

}  // namespace

TEST(FastGemm, SmallProductsStayOnTheCallingThread) {
    ScopedTaskCount tasks(4);
    // K = 520 also exceeds the 512 K block, so the operands are packed by the tasks
    // themselves rather than in advance by the caller.
    for (auto [K, expectSplit] : {std::pair<size_t, bool>{500, false}, {520, true}}) {
        const size_t m = 100, n = 100;  // m*n*K = 5,000,000 or 5,200,000
        const std::vector<float> A(m * K, 0.5f), B(n * K, 0.25f);
        const RecordingMatrix ma(m, K, A.data(), K), mb(n, K, B.data(), K);
        std::vector<float> C(m * n);
        _fast_gemm<float>(C.data(), ma, mb, n, 0, 0.0f, nullptr, nullptr);
        EXPECT_EQ(ma.threads.count(std::this_thread::get_id()) == 1 && ma.threads.size() == 1, !expectSplit) << K;
        EXPECT_FLOAT_EQ(C[0], 0.125f * K);
    }
}

TEST(FastGemm, SplitsByColumnsWithNarrowedNBlock) {
    // 4 tasks, m = 64 < 600/2: by columns; K = 600 exceeds the 512 K block, so
    // nothing is packed in advance and each task packs its own columns.
    ScopedTaskCount tasks(4);
    const size_t m = 64, n = 600, K = 600;
    const std::vector<float> A(m * K, 1.0f), B(n * K, 1.0f);
    const RecordingMatrix ma(m, K, A.data(), K), mb(n, K, B.data(), K);
    std::vector<float> C(m * n);
    _fast_gemm<float>(C.data(), ma, mb, n, 0, 0.0f, nullptr, nullptr);
    const std::set<std::pair<long, long>> expected{{0, 152}, {152, 304}, {304, 456}, {456, 600}};
    EXPECT_EQ(mb.rowRanges, expected);
    EXPECT_FLOAT_EQ(C[m * n - 1], 600.0f);
}

TEST(FastGemm, SplitsByRowsAtMultiplesOfEight) {
    ScopedTaskCount tasks(4);
    const size_t m = 20, n = 40, K = 10000;
    const std::vector<float> A(m * K, 1.0f), B(n * K, 1.0f);
    const RecordingMatrix ma(m, K, A.data(), K), mb(n, K, B.data(), K);
    std::vector<float> C(m * n);
    _fast_gemm<float>(C.data(), ma, mb, n, 0, 0.0f, nullptr, nullptr);
    const std::set<std::pair<long, long>> expected{{0, 16}, {16, 20}};
    EXPECT_EQ(ma.rowRanges, expected);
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
