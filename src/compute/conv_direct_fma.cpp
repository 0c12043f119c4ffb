// Direct convolution kernels for AVX with FMA. Built with -mavx -mfma; called only
// when the FMA kernels are selected.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "compute/conv_direct_kernels.h"

namespace {

// Vectors of 8 output pixels per pass for a group of MB channels: the MB*V sums, the MB
// broadcast weights and one input vector fit the 16 registers; each tap costs V loads
// and MB broadcasts for MB*V multiply-adds.
template <int MB>
constexpr int kVectors = MB == 1 ? 8 : (MB == 2 ? 6 : (MB == 3 ? 3 : 2));

// Output pixels [x0, x0 + 8V) of MB channels of one output row. rows: the C_in*kh input
// rows of the output row in tap order, each at padded column 0 of its phase 0; tap: the
// kw offsets of the taps' first value inside a row; w: the first channel's weight of
// step 0 (channel i at w + i, the next step 8 further); out[i]: channel i's output row.
template <int MB, int V>
void segment(const float* const* rows, size_t row_count, const size_t* tap, size_t kw, const float* w, size_t x0,
             float* const* out, size_t out_w) {
    __m256 acc[MB][V];
    for (int i = 0; i < MB; ++i)
        for (int v = 0; v < V; ++v) acc[i][v] = _mm256_setzero_ps();
    for (size_t r = 0; r < row_count; ++r) {
        const float* row = rows[r] + x0;
        for (size_t kx = 0; kx < kw; ++kx, w += 8) {
            const float* src = row + tap[kx];
            __m256 wv[MB];
            for (int i = 0; i < MB; ++i) wv[i] = _mm256_broadcast_ss(w + i);
            for (int v = 0; v < V; ++v) {
                const __m256 x = _mm256_loadu_ps(src + 8 * v);
                for (int i = 0; i < MB; ++i) acc[i][v] = _mm256_fmadd_ps(wv[i], x, acc[i][v]);
            }
        }
    }
    for (int v = 0; v < V; ++v) {
        const size_t px = x0 + 8 * static_cast<size_t>(v);
        if (px + 8 <= out_w) {
            for (int i = 0; i < MB; ++i) _mm256_storeu_ps(out[i] + px, acc[i][v]);
        } else if (px < out_w) {
            // note: the last vector of a row stores its own pixels only; the next row follows.
            static const int32_t kMasks[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
            const __m256i mask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMasks + 8 - (out_w - px)));
            for (int i = 0; i < MB; ++i) _mm256_maskstore_ps(out[i] + px, mask, acc[i][v]);
        }
    }
}

// The last `rest` (< V + 1) vectors of a row, from x0, in one pass.
template <int MB, int V>
void segment_tail(size_t rest, const float* const* rows, size_t row_count, const size_t* tap, size_t kw,
                  const float* w, size_t x0, float* const* out, size_t out_w) {
    if constexpr (V > 0) {
        if (rest == V) segment<MB, V>(rows, row_count, tap, kw, w, x0, out, out_w);
        else segment_tail<MB, V - 1>(rest, rows, row_count, tap, kw, w, x0, out, out_w);
    }
}

// One output row of a group of MB channels.
template <int MB>
void group_row(const float* const* rows, size_t row_count, const size_t* tap, size_t kw, const float* w,
               float* const* out, size_t out_w) {
    constexpr int V = kVectors<MB>;
    const size_t vectors = (out_w + 7) / 8;
    size_t v0 = 0;
    for (; v0 + V <= vectors; v0 += V) segment<MB, V>(rows, row_count, tap, kw, w, 8 * v0, out, out_w);
    segment_tail<MB, V - 1>(vectors - v0, rows, row_count, tap, kw, w, 8 * v0, out, out_w);
}

}  // namespace

void direct_conv_rows_fma(const direct_conv_args& a, size_t oy0, size_t oy1) {
    const size_t sx = a.sx, kh = a.kh, plane = a.out_w * a.out_h;
    // Phase rows hold the padded columns up to the last tap of the last (full) vector.
    const size_t J = (a.out_w + 7) / 8 * 8 + (a.kw - 1) / sx, row_len = sx * J;
    std::vector<size_t> tap(a.kw);
    for (size_t kx = 0; kx < a.kw; ++kx) tap[kx] = (kx % sx) * J + kx / sx;
    // A ring of kh rows per channel: input row y lives in slot y % kh, which no other row
    // of the same output row needs, since an output row reads kh consecutive input rows.
    // Rows outside the image read the zero row at the end.
    std::vector<float> ring((a.C_in * kh + 1) * row_len, 0.0f);
    const float* zero = ring.data() + a.C_in * kh * row_len;
    std::vector<long> slot_row(kh, -1);
    std::vector<const float*> rows(a.C_in * kh);

    // Input row y of every channel, zero-padded and split by column phase, into `slot`.
    auto prepare = [&](size_t y, size_t slot) {
        for (size_t c = 0; c < a.C_in; ++c) {
            float* dst = ring.data() + (c * kh + slot) * row_len;
            const float* src = a.in + (c * a.H + y) * a.W;
            if (sx == 1) {
                const size_t left = std::min(a.padx, J), n = std::min(a.W, J - left);
                std::fill(dst, dst + left, 0.0f);
                std::memcpy(dst + left, src, n * sizeof(float));
                std::fill(dst + left + n, dst + J, 0.0f);
            } else {
                std::fill(dst, dst + row_len, 0.0f);
                for (size_t x = 0; x < a.W && (x + a.padx) / sx < J; ++x) {
                    const size_t X = x + a.padx;
                    dst[(X % sx) * J + X / sx] = src[x];
                }
            }
        }
    };

    for (size_t oy = oy0; oy < oy1; ++oy) {
        for (size_t ky = 0; ky < kh; ++ky) {
            const long y = static_cast<long>(oy * a.sy + ky) - static_cast<long>(a.pady);
            const bool inside = y >= 0 && y < static_cast<long>(a.H);
            const size_t slot = inside ? static_cast<size_t>(y) % kh : 0;
            if (inside && slot_row[slot] != y) {
                prepare(static_cast<size_t>(y), slot);
                slot_row[slot] = y;
            }
            for (size_t c = 0; c < a.C_in; ++c)
                rows[c * kh + ky] = inside ? ring.data() + (c * kh + slot) * row_len : zero;
        }
        // Channels in groups of at most 4 (8 -> 4 + 4, 7 -> 4 + 3, 6 -> 3 + 3, 5 -> 3 + 2).
        const size_t groups = (a.M + 3) / 4;
        for (size_t g = 0, m0 = 0; g < groups; ++g) {
            const size_t mb = (a.M - m0 + (groups - g) - 1) / (groups - g);
            float* out[4];
            for (size_t i = 0; i < mb; ++i) out[i] = a.out + (m0 + i) * plane + oy * a.out_w;
            const float* w = a.weights + m0;
            switch (mb) {
                case 1: group_row<1>(rows.data(), rows.size(), tap.data(), a.kw, w, out, a.out_w); break;
                case 2: group_row<2>(rows.data(), rows.size(), tap.data(), a.kw, w, out, a.out_w); break;
                case 3: group_row<3>(rows.data(), rows.size(), tap.data(), a.kw, w, out, a.out_w); break;
                default: group_row<4>(rows.data(), rows.size(), tap.data(), a.kw, w, out, a.out_w); break;
            }
            m0 += mb;
        }
    }
}
