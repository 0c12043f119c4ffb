// 3x3 depthwise row kernels for AVX with FMA. Built with -mavx -mfma; called only
// when the FMA kernels are selected.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "compute/dconv3_kernels.h"

namespace {

// Eight values src[0], src[2], ..., src[14] (reads src[0..15]).
inline __m256 evens(const float* src) {
    const __m256 lo = _mm256_loadu_ps(src), hi = _mm256_loadu_ps(src + 8);
    const __m256 a = _mm256_permute2f128_ps(lo, hi, 0x20), c = _mm256_permute2f128_ps(lo, hi, 0x31);
    return _mm256_shuffle_ps(a, c, 0x88);
}

}  // namespace

void dconv3_rows_blocked_fma(float* dst, const float* src, const float* w, const float* b, size_t W, size_t H,
                             size_t stride, size_t row0, size_t row1) {
    const long s = static_cast<long>(stride), off = stride == 1 ? -1 : 0;
    const long Wl = static_cast<long>(W), Hl = static_cast<long>(H);
    const long out_w = Wl / s;
    __m256 wv[9];
    for (int t = 0; t < 9; ++t) wv[t] = _mm256_loadu_ps(w + 8 * t);
    const __m256 bv = _mm256_loadu_ps(b);
    // Columns whose three taps all lie inside the image.
    long j_lo = 0, j_hi = out_w;  // [j_lo, j_hi)
    while (j_lo < out_w && j_lo * s + off < 0) ++j_lo;
    while (j_hi > j_lo && (j_hi - 1) * s + off + 2 >= Wl) --j_hi;
    for (size_t i = row0; i < row1; ++i) {
        const long y0 = static_cast<long>(i) * s + off;
        const float* rows[3];
        bool valid[3];
        for (int ky = 0; ky < 3; ++ky) {
            const long y = y0 + ky;
            valid[ky] = y >= 0 && y < Hl;
            rows[ky] = valid[ky] ? src + y * Wl * 8 : src;
        }
        float* out = dst + static_cast<long>(i) * out_w * 8;
        auto edge = [&](long j) {
            __m256 acc = bv;
            for (int ky = 0; ky < 3; ++ky) {
                if (!valid[ky]) continue;
                for (int kx = 0; kx < 3; ++kx) {
                    const long x = j * s + off + kx;
                    if (x < 0 || x >= Wl) continue;
                    acc = _mm256_fmadd_ps(wv[ky * 3 + kx], _mm256_loadu_ps(rows[ky] + x * 8), acc);
                }
            }
            _mm256_storeu_ps(out + j * 8, acc);
        };
        for (long j = 0; j < j_lo; ++j) edge(j);
        if (valid[0] && valid[1] && valid[2]) {
            const float* r0 = rows[0];
            const float* r1 = rows[1];
            const float* r2 = rows[2];
            long j = j_lo;
            if (s == 1) {
                // Two outputs per step share four of their six input columns.
                for (; j + 2 <= j_hi; j += 2) {
                    const long x = (j + off) * 8;
                    __m256 a0 = bv, a1 = bv;
                    const float* r[3] = {r0, r1, r2};
                    for (int ky = 0; ky < 3; ++ky) {
                        const __m256 p0 = _mm256_loadu_ps(r[ky] + x), p1 = _mm256_loadu_ps(r[ky] + x + 8),
                                     p2 = _mm256_loadu_ps(r[ky] + x + 16), p3 = _mm256_loadu_ps(r[ky] + x + 24);
                        a0 = _mm256_fmadd_ps(wv[ky * 3], p0, a0);
                        a1 = _mm256_fmadd_ps(wv[ky * 3], p1, a1);
                        a0 = _mm256_fmadd_ps(wv[ky * 3 + 1], p1, a0);
                        a1 = _mm256_fmadd_ps(wv[ky * 3 + 1], p2, a1);
                        a0 = _mm256_fmadd_ps(wv[ky * 3 + 2], p2, a0);
                        a1 = _mm256_fmadd_ps(wv[ky * 3 + 2], p3, a1);
                    }
                    _mm256_storeu_ps(out + j * 8, a0);
                    _mm256_storeu_ps(out + j * 8 + 8, a1);
                }
            }
            for (; j < j_hi; ++j) {
                const long x = (j * s + off) * 8;
                __m256 acc = bv;
                acc = _mm256_fmadd_ps(wv[0], _mm256_loadu_ps(r0 + x), acc);
                acc = _mm256_fmadd_ps(wv[1], _mm256_loadu_ps(r0 + x + 8), acc);
                acc = _mm256_fmadd_ps(wv[2], _mm256_loadu_ps(r0 + x + 16), acc);
                acc = _mm256_fmadd_ps(wv[3], _mm256_loadu_ps(r1 + x), acc);
                acc = _mm256_fmadd_ps(wv[4], _mm256_loadu_ps(r1 + x + 8), acc);
                acc = _mm256_fmadd_ps(wv[5], _mm256_loadu_ps(r1 + x + 16), acc);
                acc = _mm256_fmadd_ps(wv[6], _mm256_loadu_ps(r2 + x), acc);
                acc = _mm256_fmadd_ps(wv[7], _mm256_loadu_ps(r2 + x + 8), acc);
                acc = _mm256_fmadd_ps(wv[8], _mm256_loadu_ps(r2 + x + 16), acc);
                _mm256_storeu_ps(out + j * 8, acc);
            }
        } else {
            for (long j = j_lo; j < j_hi; ++j) edge(j);
        }
        for (long j = std::max(j_hi, j_lo); j < out_w; ++j) edge(j);
    }
}

namespace {

// Stride 1 with a one-pixel zero border, read straight from the plane: rows above and
// below the image read a row of zeros, runs of 8 outputs whose taps all lie inside the
// image take the vector path (the last run may overlap the one before it and stores the
// same values again), and the first and last columns are summed one at a time in the
// same order with the taps outside the image left out. Needs W >= 10.
void dconv3_rows_planar_same_fma(float* dst, const float* src, const float* w, float b, size_t W, size_t H,
                                 size_t row0, size_t row1) {
    const long Wl = static_cast<long>(W), Hl = static_cast<long>(H);
    __m256 wv[9];
    for (int t = 0; t < 9; ++t) wv[t] = _mm256_set1_ps(w[t]);
    const __m256 bv = _mm256_set1_ps(b);
    const std::vector<float> zeros(W, 0.0f);
    const auto row = [&](long y) { return y >= 0 && y < Hl ? src + y * Wl : zeros.data(); };
    const auto border = [&](const float* const rows[3], long j) {
        float acc = b;
        for (int ky = 0; ky < 3; ++ky)
            for (int kx = 0; kx < 3; ++kx) {
                const long x = j + kx - 1;
                if (x >= 0 && x < Wl) acc = std::fma(w[ky * 3 + kx], rows[ky][x], acc);
            }
        return acc;
    };
    for (size_t i = row0; i < row1; ++i) {
        const long y = static_cast<long>(i);
        const float* const rows[3] = {row(y - 1), row(y), row(y + 1)};
        float* out = dst + y * Wl;
        out[0] = border(rows, 0);
        for (long j0 = 1;; j0 += 8) {
            const long j = std::min(j0, Wl - 9);  // taps j - 1 ... j + 8
            __m256 acc = bv;
            for (int ky = 0; ky < 3; ++ky) {
                const float* p = rows[ky] + j - 1;
                acc = _mm256_fmadd_ps(wv[ky * 3], _mm256_loadu_ps(p), acc);
                acc = _mm256_fmadd_ps(wv[ky * 3 + 1], _mm256_loadu_ps(p + 1), acc);
                acc = _mm256_fmadd_ps(wv[ky * 3 + 2], _mm256_loadu_ps(p + 2), acc);
            }
            _mm256_storeu_ps(out + j, acc);
            if (j + 8 >= Wl - 1) break;
        }
        out[Wl - 1] = border(rows, Wl - 1);
    }
}

}  // namespace

void dconv3_rows_planar_fma(float* dst, const float* src, const float* w, float b, size_t W, size_t H,
                            size_t stride, size_t row0, size_t row1) {
    if (row0 >= row1) return;
    if (stride == 1 && W >= 10) {
        dconv3_rows_planar_same_fma(dst, src, w, b, W, H, row0, row1);
        return;
    }
    const long s = static_cast<long>(stride), off = stride == 1 ? -1 : 0;
    const long Wl = static_cast<long>(W), Hl = static_cast<long>(H);
    const long out_w = Wl / s;
    __m256 wv[9];
    for (int t = 0; t < 9; ++t) wv[t] = _mm256_set1_ps(w[t]);
    const __m256 bv = _mm256_set1_ps(b);
    // The input rows the band reads, each copied once with zeros around it (column x
    // at x + 1; rows outside the image all zeros), so that every output, borders
    // included, takes the vector path; the output row is padded to a multiple of 8.
    const long runs = (out_w + 7) / 8;
    const long padded = 8 * runs * s + 24;  // room for the last run's reads
    const long first = static_cast<long>(row0) * s + off, count = (static_cast<long>(row1) - 1) * s + off + 3 - first;
    std::vector<float> rows(static_cast<size_t>(count * padded), 0.0f);
    for (long r = 0; r < count; ++r) {
        const long y = first + r;
        if (y >= 0 && y < Hl) std::copy(src + y * Wl, src + (y + 1) * Wl, rows.begin() + r * padded + 1);
    }
    alignas(32) float tail[8];
    for (size_t i = row0; i < row1; ++i) {
        const float* r0 = rows.data() + (static_cast<long>(i) * s + off - first) * padded;
        float* out = dst + static_cast<long>(i) * out_w;
        for (long r = 0; r < runs; ++r) {
            // Padded index of the first tap of output 8r: (8r*s + off) + 1.
            const float* p = r0 + 8 * r * s + off + 1;
            __m256 acc = bv;
            for (int ky = 0; ky < 3; ++ky, p += padded) {
                if (s == 1) {
                    acc = _mm256_fmadd_ps(wv[ky * 3], _mm256_loadu_ps(p), acc);
                    acc = _mm256_fmadd_ps(wv[ky * 3 + 1], _mm256_loadu_ps(p + 1), acc);
                    acc = _mm256_fmadd_ps(wv[ky * 3 + 2], _mm256_loadu_ps(p + 2), acc);
                } else {
                    acc = _mm256_fmadd_ps(wv[ky * 3], evens(p), acc);
                    acc = _mm256_fmadd_ps(wv[ky * 3 + 1], evens(p + 1), acc);
                    acc = _mm256_fmadd_ps(wv[ky * 3 + 2], evens(p + 2), acc);
                }
            }
            if (8 * r + 8 <= out_w) {
                _mm256_storeu_ps(out + 8 * r, acc);
            } else {
                _mm256_store_ps(tail, acc);
                std::copy(tail, tail + (out_w - 8 * r), out + 8 * r);
            }
        }
    }
}
