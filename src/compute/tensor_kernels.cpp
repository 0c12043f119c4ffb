/*
 * Implements the layout kernels declared in the header: planar/channel-blocked conversion, padding
 * and upsampling, deformable-offset regrouping, weight packing and a fused pool-add-ReLU. The five
 * padding and upsampling entry points all forward to pad_generic with an upsampling factor, a
 * border width, a horizontal mode and a flag that zeroes the side columns for unknown modes. Each
 * kernel writes straight into caller-provided buffers, computing every index from the layouts the
 * header describes, and keeps no state between calls.
 */
#include "compute/tensor_kernels.h"

#include <algorithm>
#include <cstring>

#include "compute/cpu_features.h"
#include "compute/gemm_kernels.h"

namespace {

// Rounds a channel count up to whole blocks of 8; C = 13 gives 2 blocks, 16 lanes.
inline size_t blocks8(size_t C) { return (C + 7) / 8; }

bool avx_kernels_selected() { return AVX != 0 && (g_cpu_features & kCpuFeatureAvx); }

// Writes, for every channel, the source upsampled by `up` inside a border of `border`
// pixels (rules in the header); planar or channel-blocked output.
void pad_generic(const float* src, float* dst, size_t C, size_t W, size_t H, size_t up, size_t border, int mode,
                 bool blocked, bool zero_unknown_mode) {
    const size_t Wu = up * W, Wo = Wu + 2 * border, Ho = up * H + 2 * border;
    // A blocked output fills every lane of its last block, so source planes C..blocks8(C)*8-1 are
    // read too; a planar output covers only the C planes.
    const size_t planes = blocked ? blocks8(C) * 8 : C;
    for (size_t c = 0; c < planes; ++c) {
        const float* s = src + c * W * H;
        // Address of output (y, x) of this channel.
        auto at = [&](size_t y, size_t x) -> float& {
            return blocked ? dst[((c / 8) * Ho * Wo + y * Wo + x) * 8 + c % 8] : dst[c * Ho * Wo + y * Wo + x];
        };
        for (size_t yo = border; yo < border + up * H; ++yo) {
            // Interior row yo samples source row (yo - border) / up, so with up = 2 each source
            // row fills two output rows, and u(x) likewise repeats each value twice along the row.
            const float* row = s + ((yo - border) / up) * W;
            auto u = [&](size_t x) { return row[x / up]; };
            for (size_t x = 0; x < Wu; ++x) at(yo, border + x) = u(x);
            for (size_t j = 0; j < border; ++j) {
                float* left = &at(yo, j);
                float* right = &at(yo, border + Wu + j);
                // Two-pixel borders always wrap, whatever the mode. With W = 3, up = 1, border = 2
                // and a row a b c, the left columns get u(1), u(2) and the right ones u(0), u(1),
                // giving b c a b c a b.
                if (border == 2 || mode == 0) {
                    *left = u(Wu - border + j);
                    *right = u(j);
                } else if (mode == 1) {
                    *left = u(0);
                    *right = u(Wu - 1);
                } else if (zero_unknown_mode) {
                    *left = 0.0f;
                    *right = 0.0f;
                }
            }
        }
        // Runs only after every interior row, side columns included, is written, so the top and
        // bottom borders copy complete rows; with border 0 it does nothing.
        for (size_t j = 0; j < border; ++j)
            for (size_t x = 0; x < Wo; ++x) {
                at(j, x) = at(border, x);
                at(Ho - 1 - j, x) = at(Ho - 1 - border, x);
            }
    }
}

}  // namespace

int reorder_input(const float* src, float* dst, size_t C, size_t P) {
    // A null src is a query only; dst is not touched.
    if (!src) return avx_kernels_selected() ? 1 : 0;
    for (size_t b = 0; b < blocks8(C); ++b)
        for (size_t p = 0; p < P; ++p) {
            float* d = dst + (b * P + p) * 8;
            // Lane l of block b comes from plane 8b + l, so the last block reads the padding
            // planes past C.
            for (size_t l = 0; l < 8; ++l) d[l] = src[(8 * b + l) * P + p];
        }
    return 1;
}

int reorder_output(const float* src, float* dst, size_t C, size_t P) {
    if (!src) return avx_kernels_selected() ? 1 : 0;
    for (size_t b = 0; b < blocks8(C); ++b)
        for (size_t l = 0; l < 8; ++l) {
            float* d = dst + (8 * b + l) * P;
            const float* s = src + b * P * 8 + l;
            for (size_t p = 0; p < P; ++p) d[p] = s[8 * p];
        }
    return 1;
}

void pad_channels(const float* src, float* dst, size_t C, size_t W, size_t H, int blocked) {
    pad_generic(src, dst, C, W, H, 1, 2, 0, blocked != 0, false);
}

void pad_channels1(const float* src, float* dst, size_t C, size_t W, size_t H, int blocked, int mode) {
    pad_generic(src, dst, C, W, H, 1, 1, mode, blocked != 0, false);
}

void upsample_ch(const float* src, float* dst, size_t C, size_t W, size_t H, int blocked) {
    pad_generic(src, dst, C, W, H, 2, 0, 0, blocked != 0, false);
}

void upsample_pad_ch(const float* src, float* dst, size_t C, size_t W, size_t H, int blocked) {
    pad_generic(src, dst, C, W, H, 2, 2, 0, blocked != 0, false);
}

void upsample_pad_ch1(const float* src, float* dst, size_t C, size_t W, size_t H, int blocked, int mode) {
    pad_generic(src, dst, C, W, H, 2, 1, mode, blocked != 0, blocked != 0);
}

void _ofs_reorder(const float* src, float* dst, size_t T, size_t N) {
    for (size_t q = 0; q < N; q += 8) {
        const size_t n = std::min<size_t>(8, N - q);
        // Only the final partial chunk is cleared first, so its lanes past N stay 0 after the
        // shorter copies; N = 12 gives one full chunk and one with n = 4 and lanes 4..7 zero.
        if (n < 8) std::memset(dst, 0, T * 16 * sizeof(float));
        for (size_t t = 0; t < T; ++t) {
            std::memcpy(dst + t * 16, src + (2 * t) * N + q, n * sizeof(float));
            std::memcpy(dst + t * 16 + 8, src + (2 * t + 1) * N + q, n * sizeof(float));
        }
        dst += T * 16;
    }
}

void ofs_reorder(const float* src, float* dst, size_t T, size_t N, size_t G) {
    // Each group's output starts g*2*T*N floats in, which equals the chunked size ceil(N/8)*16*T
    // of a group only when N is a multiple of 8.
    for (size_t g = 0; g < G; ++g) _ofs_reorder(src + g * 2 * T * N, dst + g * 2 * T * N, T, N);
}

void copy_pack_bl(const float* src, float* dst, size_t r0, size_t Mp, size_t K, size_t Bk, size_t n) {
    if (K < 1 || Bk < 1) return;
    for (size_t j = 0; j * Bk < K; ++j) {
        // The last column block may be shorter: K = 10 and Bk = 4 give lengths 4, 4, 2, and within
        // the last block the rows starting at r0 then begin at r0 * 2.
        const size_t len = std::min(Bk, K - j * Bk);
        float* base = dst + j * Bk * Mp + r0 * len;
        for (size_t k = 0; k < len; ++k)
            for (size_t i = 0; i < n; ++i) base[k * n + i] = src[i * K + j * Bk + k];
    }
}

void maxpool_pad_add_relu8(float* dst, float* src, size_t Cs, size_t Cd, size_t W, size_t H, size_t d) {
    const size_t Es = blocks8(Cs) * 8, Ed = blocks8(Cd) * 8;
    const size_t plane = W * H;
    const size_t Wd = W / d, Hd = H / d, dplane = Wd * Hd;
    // The extra source blocks become zero, so destination channels beyond Cs only pass their own
    // value through the ReLU.
    if (Es < Ed) std::memset(src + Es * plane, 0, (Ed - Es) * plane * sizeof(float));
    // Cs = 5 clears source lanes 5..7 of block 0; Cd = 12 clears destination lanes 4..7 of block
    // 1.
    if (Cs < Es)
        for (size_t p = 0; p < plane; ++p)
            for (size_t l = Cs % 8; l < 8; ++l) src[((Cs / 8) * plane + p) * 8 + l] = 0.0f;
    if (Cd < Ed)
        for (size_t p = 0; p < dplane; ++p)
            for (size_t l = Cd % 8; l < 8; ++l) dst[((Cd / 8) * dplane + p) * 8 + l] = 0.0f;
    for (size_t b = 0; b < Ed / 8; ++b) {
        const float* s = src + b * plane * 8;
        float* o = dst + b * dplane * 8;
        // With d = 1 source and destination planes have the same size, so the whole block is added
        // element by element.
        if (d == 1) {
            for (size_t i = 0; i < plane * 8; ++i) o[i] = std::max(o[i] + s[i], 0.0f);
            continue;
        }
        // Wd and Hd are rounded down, so with odd W or H the last source column or row is never
        // read.
        for (size_t i = 0; i < Hd; ++i)
            for (size_t j = 0; j < Wd; ++j)
                for (size_t l = 0; l < 8; ++l) {
                    const float m = std::max(std::max(s[((2 * i) * W + 2 * j) * 8 + l], s[((2 * i) * W + 2 * j + 1) * 8 + l]),
                                             std::max(s[((2 * i + 1) * W + 2 * j) * 8 + l],
                                                      s[((2 * i + 1) * W + 2 * j + 1) * 8 + l]));
                    float& v = o[(i * Wd + j) * 8 + l];
                    v = std::max(v + m, 0.0f);
                }
    }
}
