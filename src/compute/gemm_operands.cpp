/*
 * Packs matrices held as plain arrays of char, float or double into the engine's panels, finishes
 * output tiles with a per-channel scale, bias and activation, and offers array-pointer entry
 * points to the product. MatrixTyped<T>::gemm_copy picks a float or double destination and passes
 * to the templated gemm_copy. That function writes panels of `panel` rows and zero-pads short
 * panels; unscaled float-to-float packing of whole panels goes through an SSE transpose. The
 * fast_gemm* wrappers wrap their arrays in MatrixTyped views and call _fast_gemm, while gemm runs
 * plain loops for small or specially flagged products and sends the rest to fast_gemm. The dump
 * functions print a matrix, stepping over rows and columns when it is large.
 */
#include "compute/gemm_operands.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// 8 float rows in natural storage, copied unscaled into lanes 0-7 of a panel whose
// steps are `step` values apart: 4 x 4 blocks are transposed in registers instead of
// writing single values `step` apart.
void pack_rows8(float* out, const float* const* rows, long ncols, long step) {
    long k = 0;
    for (; k + 4 <= ncols; k += 4) {
        for (int half = 0; half < 2; ++half) {
            __m128 r0 = _mm_loadu_ps(rows[4 * half] + k), r1 = _mm_loadu_ps(rows[4 * half + 1] + k);
            __m128 r2 = _mm_loadu_ps(rows[4 * half + 2] + k), r3 = _mm_loadu_ps(rows[4 * half + 3] + k);
            // Each pass takes 4 columns of all 8 rows: rows 0-3, then rows 4-7, are transposed as
            // a 4 x 4 block, so r0 ends up holding column k of four rows and lands in lanes
            // 4*half..4*half+3 of step k.
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            float* o = out + k * step + 4 * half;
            _mm_storeu_ps(o, r0);
            _mm_storeu_ps(o + step, r1);
            _mm_storeu_ps(o + 2 * step, r2);
            _mm_storeu_ps(o + 3 * step, r3);
        }
    }
    // Columns left after the last full group of 4 are copied one value at a time; for ncols = 10
    // the blocks cover k = 0..7 and k = 8, 9 are handled here.
    for (; k < ncols; ++k)
        for (int i = 0; i < 8; ++i) out[k * step + i] = rows[i][k];
}

// Only float to float has a fast path; returning false makes the caller pack every panel itself.
template <typename Dst, typename Src>
bool pack_fast(Dst*, const Src*, long, long, long, long, unsigned long, long) {
    return false;
}

template <>
bool pack_fast<float, float>(float* dst, const float* src, long row0, long rows, long col0, long ncols,
                             unsigned long ld, long panel) {
    // Needs panels made of whole runs of 8 rows and at least one full panel. Only rows / panel
    // panels are written: with rows = 20 and panel = 8 it packs rows 0-15, and the caller packs
    // the last panel. No scale is applied, so the caller uses it only when scale is 1.
    if (panel % 8 != 0 || rows < panel) return false;
    // Whole panels only, each as runs of 8 rows.
    for (long p = 0; p + panel <= rows; p += panel)
        for (long h = 0; h < panel; h += 8) {
            const float* r[8];
            for (int i = 0; i < 8; ++i) r[i] = src + (row0 + p + h + i) * ld + col0;
            pack_rows8(dst + p * ncols + h, r, ncols, panel);
        }
    return true;
}

}  // namespace

template <typename Dst, typename Src>
void gemm_copy(Dst* dst, const Src* src, long row0, long row1, long col0, long ncols, unsigned long ld, long panel,
               int flags, Dst scale, unsigned long offset) {
    // For an upper triangular operand, rows from col0 + ncols on are not written; if no rows or no
    // columns remain, dst is left untouched.
    if (flags & 2) row1 = std::min(row1, col0 + ncols);
    if (row1 <= row0 || ncols <= 0) return;
    const long rows = row1 - row0;
    const bool plain = scale == Dst(1);
    // The panel count rounds up, so the last panel may hold fewer than `panel` real rows.
    const long panels = (rows + panel - 1) / panel;
    if (!(flags & 1)) {
        // Natural storage: `panel` source rows are read side by side, the panel written in order.
        long p = 0;
        // The fast path fills only whole panels, so the loop resumes at panel rows / panel.
        if (plain && pack_fast<Dst, Src>(dst, src, row0, rows, col0, ncols, ld, panel)) p = rows / panel;
        for (; p < panels; ++p) {
            // Panel p starts p*ncols*panel values into dst; within it, row i and column k sit at
            // k*panel + i.
            Dst* out = dst + p * ncols * panel;
            const long r = row0 + p * panel;
            const long h = std::min(panel, row1 - r);
            for (long i = 0; i < h; ++i) {
                const Src* s = src + (r + i) * ld + col0;
                if (plain)
                    for (long k = 0; k < ncols; ++k) out[k * panel + i] = static_cast<Dst>(s[k]);
                else
                    for (long k = 0; k < ncols; ++k) out[k * panel + i] = static_cast<Dst>(s[k]) * scale;
            }
            // Rows past row1 in the last panel are zeroed so that the kernel can read full panels.
            for (long i = h; i < panel; ++i)
                for (long k = 0; k < ncols; ++k) out[k * panel + i] = Dst(0);
        }
        return;
    }
    // Transposed storage: the panel's values of one column are contiguous in the source.
    long skip = static_cast<long>(offset);
    // The first `offset` output rows are written as zero, clamped so that a large offset zeroes
    // the whole range; with offset 3 and panel 8, output rows 0-2 of panel 0 are zero.
    if (skip > rows) skip = rows;
    for (long p = 0; p < panels; ++p) {
        Dst* out = dst + p * ncols * panel;
        const long r = p * panel;  // output row of the panel's first row
        const long h = std::min(panel, rows - r);
        for (long k = 0; k < ncols; ++k) {
            // The operand's column col0 + k is a contiguous source row, and s[row] is its element
            // for output row `row`, that is, operand row row0 + row.
            const Src* s = src + (col0 + k) * ld + row0;
            Dst* o = out + k * panel;
            for (long i = 0; i < panel; ++i) {
                const long row = r + i;
                // Covers both the padding rows past the end of the last panel and the skipped
                // leading rows.
                if (i >= h || row < skip) o[i] = Dst(0);
                else o[i] = plain ? static_cast<Dst>(s[row]) : static_cast<Dst>(s[row]) * scale;
            }
        }
    }
}

template void gemm_copy<float, float>(float*, const float*, long, long, long, long, unsigned long, long, int, float,
                                      unsigned long);
template void gemm_copy<double, double>(double*, const double*, long, long, long, long, unsigned long, long, int,
                                        double, unsigned long);
template void gemm_copy<float, char>(float*, const char*, long, long, long, long, unsigned long, long, int, float,
                                     unsigned long);
template void gemm_copy<double, char>(double*, const char*, long, long, long, long, unsigned long, long, int, double,
                                      unsigned long);
template void gemm_copy<double, float>(double*, const float*, long, long, long, long, unsigned long, long, int, double,
                                       unsigned long);
template void gemm_copy<float, double>(float*, const double*, long, long, long, long, unsigned long, long, int, float,
                                       unsigned long);

namespace {

// char is signed 8-bit here whatever the platform's char is.
template <typename T>
struct source_type {
    using type = T;
};
template <>
struct source_type<char> {
    using type = signed char;
};

}  // namespace

template <typename T>
void MatrixTyped<T>::gemm_copy(bool to_single, void*& dst, long row0, long row1, long col0, long ncols, long panel,
                               int flags, double scale, unsigned long offset) const {
    using S = typename source_type<T>::type;
    // The stored data is read as S, so char matrices give signed 8-bit values; to_single selects a
    // float buffer and narrows scale to float, otherwise double.
    const S* src = reinterpret_cast<const S*>(data);
    if (to_single)
        ::gemm_copy<float, S>(static_cast<float*>(dst), src, row0, row1, col0, ncols, ld, panel, flags,
                              static_cast<float>(scale), offset);
    else
        ::gemm_copy<double, S>(static_cast<double*>(dst), src, row0, row1, col0, ncols, ld, panel, flags, scale,
                               offset);
}

template void gemm_copy<float, signed char>(float*, const signed char*, long, long, long, long, unsigned long, long,
                                            int, float, unsigned long);
template void gemm_copy<double, signed char>(double*, const signed char*, long, long, long, long, unsigned long, long,
                                             int, double, unsigned long);

// Operand classes for 8-bit, single- and double-precision matrices.
template class MatrixTyped<char>;
template class MatrixTyped<float>;
template class MatrixTyped<double>;

namespace {

// u = g*x + b, then u where u > 0, else s*u; four lanes.
inline __m128 leaky4(__m128 x, __m128 s, __m128 b, __m128 g) {
    // neg is all ones in lanes where u <= 0: those lanes take s*u and the rest keep u; a NaN u
    // fails the compare and passes through.
    const __m128 u = _mm_add_ps(_mm_mul_ps(g, x), b);
    const __m128 neg = _mm_cmple_ps(u, _mm_setzero_ps());
    return _mm_or_ps(_mm_and_ps(neg, _mm_mul_ps(s, u)), _mm_andnot_ps(neg, u));
}

}  // namespace

void ResultProcessorReluBias::transform(float* tile, unsigned long ldc, unsigned long row0, unsigned long rows,
                                        unsigned long, unsigned long cols, int blocked) const {
    if (blocked) {
        // In channel-blocked form with slopes given, modes above 1 leave the tile as it is; every
        // other blocked tile gets the leaky form.
        if (slopes && mode > 1) return;
        alignas(16) float s[8], b[8], g[8];
        // note: the lanes of a last, partial group (rows < 8) are padding channels the
        // caller's arrays do not cover; they keep the neutral slope, bias and scale.
        for (unsigned long l = 0; l < 8; ++l) {
            // With rows = 3, lanes 3-7 get s = 1, b = 0 and g = 1, so u = x, and x > 0 ? x : 1*x
            // leaves the padding values unchanged.
            const bool real = l < rows;
            s[l] = slopes && real ? slopes[row0 + l] : 1.0f;
            b[l] = bias && real ? bias[row0 + l] : 0.0f;
            g[l] = scales && real ? scales[row0 + l] : 1.0f;
        }
        // _mm_load_ps needs 16-byte alignment, which the alignas arrays provide; lanes 0-3 use
        // channels row0..row0+3 and lanes 4-7 the next four.
        const __m128 s0 = _mm_load_ps(s), s1 = _mm_load_ps(s + 4), b0 = _mm_load_ps(b), b1 = _mm_load_ps(b + 4),
                     g0 = _mm_load_ps(g), g1 = _mm_load_ps(g + 4);
        // Pixel j holds its 8 channel values at tile + 8j, so each pixel takes two four-lane
        // updates.
        for (unsigned long j = 0; j < cols; ++j) {
            float* px = tile + 8 * j;
            _mm_storeu_ps(px, leaky4(_mm_loadu_ps(px), s0, b0, g0));
            _mm_storeu_ps(px + 4, leaky4(_mm_loadu_ps(px + 4), s1, b1, g1));
        }
        return;
    }
    // Unblocked, row i of the tile is channel row0 + i, with rows ldc apart; a mode outside 0-3
    // leaves the tile alone.
    if (mode < 0 || mode > 3) return;
    for (unsigned long i = 0; i < rows; ++i) {
        const unsigned long ch = row0 + i;
        // A missing array means slope 1, bias 0 or scale 1; without slopes, modes 0 and 1 reduce
        // to g*x + b.
        const float s = slopes ? slopes[ch] : 1.0f;
        const float b = bias ? bias[ch] : 0.0f;
        const float g = scales ? scales[ch] : 1.0f;
        float* x = tile + i * ldc;
        switch (mode) {
            case 0:
            case 1: {
                const __m128 sv = _mm_set1_ps(s), bv = _mm_set1_ps(b), gv = _mm_set1_ps(g);
                unsigned long j = 0;
                for (; j + 4 <= cols; j += 4) _mm_storeu_ps(x + j, leaky4(_mm_loadu_ps(x + j), sv, bv, gv));
                // The scalar tail gives the same result as leaky4 for the last cols % 4 values.
                for (; j < cols; ++j) {
                    const float u = g * x[j] + b;
                    x[j] = u > 0 ? u : s * u;
                }
                break;
            }
            // Mode 2: for u <= 0 the value is s*(e^u - 1), which tends to -s as u becomes very
            // negative.
            case 2:
                for (unsigned long j = 0; j < cols; ++j) {
                    const float u = g * x[j] + b;
                    x[j] = u > 0 ? u : s * (std::exp(u) - 1.0f);
                }
                break;
            // Only mode 3 reaches this branch; beyond |u| > 50 the float tanh is already ±1, so
            // the call is skipped.
            default:
                for (unsigned long j = 0; j < cols; ++j) {
                    const float u = g * x[j] + b;
                    x[j] = u < -50.0f ? -1.0f : (u > 50.0f ? 1.0f : std::tanh(u));
                }
                break;
        }
    }
}

void fast_gemmf(float* C, const float* A, const float* B, size_t m, size_t n, size_t K, size_t ldc, size_t lda,
                size_t ldb, int flags, float alpha) {
    // A leading dimension of 0 means rows lie K apart; an ldc of 0 means n.
    const MatrixTyped<float> a(m, K, A, lda ? lda : K);
    const MatrixTyped<float> b(n, K, B, ldb ? ldb : K);
    _fast_gemm<float>(C, a, b, ldc ? ldc : n, flags, alpha, nullptr, nullptr);
}

void fast_gemmfc(float* C, float* A, const char* B, const float* scales, size_t m, size_t n, size_t K, size_t ldc,
                 size_t lda, size_t ldb, int flags, float alpha) {
    // A is scaled in place, column k by scales[k], and stays scaled after the call. The product is
    // then the sum over k of A[i][k]*scales[k]*B[j][k], with B read as signed 8-bit values.
    if (!lda) lda = K;
    for (size_t i = 0; i < m; ++i)
        for (size_t k = 0; k < K; ++k) A[i * lda + k] *= scales[k];
    const MatrixTyped<float> a(m, K, A, lda);
    const MatrixTyped<char> b(n, K, B, ldb ? ldb : K);
    _fast_gemm<float>(C, a, b, ldc ? ldc : n, flags, alpha, nullptr, nullptr);
}

void fast_gemmfd(double* C, const float* A, const float* B, size_t m, size_t n, size_t K, size_t ldc, size_t lda,
                 size_t ldb, int flags, double alpha) {
    // The float operands are packed as double (to_single false), so the sums and C are double.
    const MatrixTyped<float> a(m, K, A, lda ? lda : K);
    const MatrixTyped<float> b(n, K, B, ldb ? ldb : K);
    _fast_gemm<double>(C, a, b, ldc ? ldc : n, flags, alpha, nullptr, nullptr);
}

void fast_gemm(double* C, const double* A, const double* B, size_t m, size_t n, size_t K, size_t ldc, size_t lda,
               size_t ldb, int flags, double alpha) {
    const MatrixTyped<double> a(m, K, A, lda ? lda : K);
    const MatrixTyped<double> b(n, K, B, ldb ? ldb : K);
    _fast_gemm<double>(C, a, b, ldc ? ldc : n, flags, alpha, nullptr, nullptr);
}

void gemm(double* C, const double* A, const double* B, size_t m, size_t n, size_t K, size_t ldc, size_t lda,
          size_t ldb, int flags, double alpha) {
    if (!ldc) ldc = n;
    if (!lda) lda = K;
    if (!ldb) ldb = K;
    const unsigned uflags = static_cast<unsigned>(flags);
    // Transposed storage (bits 0x1, 0x2), kGemmNoClear and bit 0x40000000 always go to the engine;
    // the loops below read A and B only in natural storage.
    if (uflags & (0x40000000u | 0x20000u | 0x2u | 0x1u)) {
        fast_gemm(C, A, B, m, n, K, ldc, lda, ldb, flags, alpha);
        return;
    }
    // Otherwise the engine runs only when m and n are at least 15, K is at least 8, and none of
    // bits 0x8, 0x20 or 0x80000000 is set; for example, m = 10 or a lower triangular A stays in
    // the loops.
    if (!(m < 15 || n < 15 || K < 8 || (uflags & (0x80000000u | 0x20u | 0x8u)))) {
        fast_gemm(C, A, B, m, n, K, ldc, lda, ldb, flags, alpha);
        return;
    }
    for (size_t i = 0; i < m; ++i) {
        // With bit 0x10 or 0x20 set, only j >= i is computed, and each value is mirrored below.
        for (size_t j = (flags & 0x30) ? i : 0; j < n; ++j) {
            size_t k0 = 0, k1 = K;
            // A lower triangular A stops at k = i (for i = 2, k runs 0..2); an upper triangular A
            // starts at k = i.
            if (flags & 0x8) k1 = std::min(K, i + 1);
            if (flags & 0x4) k0 = i;
            double h = 0;
            for (size_t k = k0; k < k1; ++k) h += A[i * lda + k] * B[j * ldb + k];
            if (flags & 0x20)
                for (size_t k = 0; k < K; ++k) h += A[j * lda + k] * B[i * ldb + k];
            // With alpha 0 the sum is stored; otherwise alpha*h is added to C.
            if (alpha != 0) h = alpha * h + C[i * ldc + j];
            C[i * ldc + j] = h;
            // The mirror is written only when row j lies within C's m rows.
            if ((flags & 0x30) && j < m) C[j * ldc + i] = h;
        }
    }
}

template <typename T>
void _dump_mat(const T* M, size_t rows, size_t cols, FILE* f, size_t ld, size_t row_step, size_t col_step) {
    const bool to_file = f != nullptr;
    if (!f) f = stdout;
    // Defaults: every column when there are at most 30, otherwise every cols/16-th; every row when
    // there are at most 30, otherwise every rows/16-th. An ld of 0 means cols.
    if (!col_step) col_step = cols <= 30 ? 1 : cols / 16;
    if (!row_step) row_step = rows > 30 ? rows / 16 : 1;
    if (!ld) ld = cols;
    // Files get 8 significant digits, a single row on stdout gets 10, and anything else gets %g's
    // default 6.
    const char* fmt = to_file ? "%.8g" : (rows == 1 ? "%.10g" : "%g");
    auto print_row = [&](size_t i) {
        size_t last = 0;
        // Finds the last printed column so that the line ends in a newline instead of a space.
        for (size_t j = 0; j < cols; j += col_step) last = j;
        for (size_t j = 0; j < cols; j += col_step) {
            std::fprintf(f, fmt, static_cast<double>(M[i * ld + j]));
            std::fputc(j == last ? '\n' : ' ', f);
        }
    };
    size_t i = 0;
    // The guard keeps rows - row_step from wrapping. Stepped rows are printed while a whole step
    // fits, then the remaining rows one by one: rows = 100 with step 6 prints 0, 6, ..., 90, then
    // 96-99.
    if (rows >= row_step)
        for (; i <= rows - row_step; i += row_step) print_row(i);
    for (; i < rows; ++i) print_row(i);
    // A blank line separates matrices, and the flush makes stdout output appear at once.
    std::fputs("\n", f);
    std::fflush(f);
}

template void _dump_mat<double>(const double*, size_t, size_t, FILE*, size_t, size_t, size_t);
template void _dump_mat<float>(const float*, size_t, size_t, FILE*, size_t, size_t, size_t);

void dump_mat(const double* M, size_t rows, size_t cols, FILE* f, size_t ld, size_t row_step, size_t col_step) {
    _dump_mat<double>(M, rows, cols, f, ld, row_step, col_step);
}

void dump_matf(const float* M, size_t rows, size_t cols, FILE* f, size_t ld, size_t row_step, size_t col_step) {
    _dump_mat<float>(M, rows, cols, f, ld, row_step, col_step);
}

// Prints every row and column to stdout.
void dump_matc(const double* M, size_t rows, size_t cols, size_t ld) { _dump_mat<double>(M, rows, cols, nullptr, ld, 1, 1); }

bool dump_mat_file(const char* path, const double* M, size_t rows, size_t cols, size_t ld) {
    FILE* f = std::fopen(path, "wt");
    if (!f) return false;
    _dump_mat<double>(M, rows, cols, f, ld, 1, 1);
    // The stream is closed in every case; the result is false on an open failure, a write error or
    // a failing close, which can flush buffered data.
    const bool ok = !std::ferror(f);
    return std::fclose(f) == 0 && ok;
}
