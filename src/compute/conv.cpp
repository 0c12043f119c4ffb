#include "compute/conv.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compute/conv_direct_kernels.h"
#include "compute/dconv3_kernels.h"
#include "compute/gemm_kernels.h"
#include "compute/gemm_operands.h"
#include "compute/task_pool.h"
#include "compute/tensor_kernels.h"

namespace {

inline size_t round_up8(size_t v) { return (v + 7) / 8 * 8; }

// Input element (c, y, x) of a planar or channel-blocked tensor.
inline size_t input_index(bool blocked, size_t c, size_t y, size_t x, size_t H, size_t W) {
    return blocked ? ((c / 8) * H * W + y * W + x) * 8 + c % 8 : (c * H + y) * W + x;
}

// The image operands pack groups of 8 output pixels. In panels of `panel` pixels (a
// multiple of 8) group g fills lanes 8g mod panel of its panel; step k of a group is
// at returned + k*panel.
inline float* group_at(float* dst, long g, long ncols, long panel) {
    return dst + (8 * g / panel) * ncols * panel + (8 * g) % panel;
}

// Zeros the lanes of the last panel that no group of [0, groups) fills.
inline void clear_unfilled_groups(float* dst, long groups, long ncols, long panel) {
    for (long g = groups; (8 * g) % panel != 0; ++g) {
        float* o = group_at(dst, g, ncols, panel);
        for (long k = 0; k < ncols; ++k) std::memset(o + k * panel, 0, 8 * sizeof(float));
    }
}

// Output size of a convolution; 0 when the kernel does not fit (valid mode).
inline size_t out_size(bool valid, size_t len, size_t k, size_t stride) {
    if (valid) return len + 1 >= k ? (len + 1 - k) / stride : 0;
    return len == 0 ? 0 : (len - 1) / stride + 1;
}

}  // namespace

void conv_weights_mat::gemm_copy(bool, void*& dst, long row0, long row1, long col0, long ncols, long, int, double,
                                 unsigned long) const {
    const size_t K = cols;
    if (mode == kConvWeightsPlain) {
        ::gemm_copy<float, float>(static_cast<float*>(dst), static_cast<const float*>(weights), row0, row1, col0, ncols,
                                  K, 8, 0, 1.0f, 0);
        return;
    }
    // The pre-packed layout already holds the panels: col0 is a block start, the group
    // of rows at row0 sits at row0*ncols inside it.
    const size_t Mp = round_up8(M);
    const size_t start = static_cast<size_t>(col0) * Mp + static_cast<size_t>(row0) * ncols;
    if (mode == kConvWeightsPacked) {
        dst = const_cast<float*>(static_cast<const float*>(weights) + start);
        return;
    }
    const size_t count = round_up8(static_cast<size_t>(row1 - row0)) * ncols;
    const float lo = range[0], step = mode == kConvWeights8 ? (range[1] - range[0]) / 256.0f
                                                            : (range[1] - range[0]) / 65536.0f;
    float* out = static_cast<float*>(dst);
    if (mode == kConvWeights8) {
        const unsigned char* q = static_cast<const unsigned char*>(weights) + start;
        for (size_t i = 0; i < count; ++i) out[i] = q[i] * step + lo;
    } else {
        const uint16_t* q = static_cast<const uint16_t*>(weights) + start;
        for (size_t i = 0; i < count; ++i) out[i] = q[i] * step + lo;
    }
}

conv_image_mat::conv_image_mat(const float* input, size_t C_in, size_t out_w, size_t out_h, size_t H, size_t W,
                               size_t kh, size_t kw, size_t sy, size_t sx, size_t pady, size_t padx, bool valid,
                               int layout_bits)
    : MatrixBase(out_w * out_h, C_in * kh * kw), input(input), C_in(C_in), out_w(out_w), out_h(out_h), H(H), W(W),
      kh(kh), kw(kw), sy(sy), sx(sx), pady(pady), padx(padx), valid(valid), layout_bits(layout_bits) {}

conv_image_mat::~conv_image_mat() { std::free(gather); }

thread_local size_t conv_image_mat::largest_gather_table = 0;

bool conv_image_mat::build_gather_table() {
    const size_t taps = kh * kw, count = out_w * out_h * taps;
    gather = static_cast<int32_t*>(std::malloc(count * sizeof(int32_t)));
    if (!gather) return false;
    largest_gather_table = std::max(largest_gather_table, count * sizeof(int32_t));
    int32_t* g = gather;
    for (size_t oy = 0; oy < out_h; ++oy)
        for (size_t ox = 0; ox < out_w; ++ox)
            for (size_t ky = 0; ky < kh; ++ky)
                for (size_t kx = 0; kx < kw; ++kx) {
                    const long y = static_cast<long>(oy * sy + ky) - static_cast<long>(pady);
                    const long x = static_cast<long>(ox * sx + kx) - static_cast<long>(padx);
                    const bool inside = y >= 0 && y < static_cast<long>(H) && x >= 0 && x < static_cast<long>(W);
                    *g++ = inside ? static_cast<int32_t>(y * static_cast<long>(W) + x) : -1;
                }
    return true;
}

void conv_image_mat::gemm_copy(bool, void*& dst, long row0, long row1, long col0, long ncols, long panel, int,
                               double, unsigned long) const {
    const bool blocked = layout_bits & 1;
    const size_t taps = kh * kw;
    const size_t estride = blocked ? 8 : 1;        // between two x of one row
    const size_t plane = blocked ? 8 * H * W : H * W;  // between two channel planes (blocked: two blocks)
    float* out = static_cast<float*>(dst);
    if (kh == 1 && kw == 1 && sx == 1 && sy == 1 && padx == 0 && pady == 0 && !gather) {
        // Output pixel n reads input pixel n: each channel is one run of the input,
        // read in order and spread over the groups (which stay in cache).
        const long groups = (row1 - row0 + 7) / 8;
        for (long k = 0; k < ncols; ++k) {
            const size_t c = static_cast<size_t>(col0 + k);
            const float* base = input + (blocked ? (c / 8) * plane + c % 8 : c * plane);
            for (long g = 0; g < groups; ++g) {
                const long n0 = row0 + 8 * g;
                const long lanes = std::min<long>(8, row1 - n0);
                float* o = group_at(out, g, ncols, panel) + k * panel;
                if (!blocked && lanes == 8) {
                    std::memcpy(o, base + n0, 8 * sizeof(float));
                } else {
                    for (long i = 0; i < 8; ++i) o[i] = i < lanes ? base[static_cast<size_t>(n0 + i) * estride] : 0.0f;
                }
            }
        }
        clear_unfilled_groups(out, groups, ncols, panel);
        return;
    }
    long g = 0;
    for (long n0 = row0; n0 < row1; n0 += 8, ++g) {
        float* const gout = group_at(out, g, ncols, panel);
        const int lanes = static_cast<int>(std::min<long>(8, row1 - n0));
        long iy[8], ix[8];
        for (int i = 0; i < 8; ++i) {
            const size_t n = static_cast<size_t>(n0 + std::min(i, lanes - 1));
            iy[i] = static_cast<long>((n / out_w) * sy) - static_cast<long>(pady);
            ix[i] = static_cast<long>((n % out_w) * sx) - static_cast<long>(padx);
        }
        // One output row holds all 8 pixels: each tap reads 8 inputs of one input row.
        // The taps' row checks and offsets are worked out once per group.
        const bool one_row = lanes == 8 && iy[0] == iy[7];
        constexpr size_t kMaxTaps = 256;
        uint8_t tap_kind[kMaxTaps];  // 0 all outside, 1 all inside, 2 mixed
        size_t tap_offset[kMaxTaps];
        const bool tabled = one_row && !gather && taps <= kMaxTaps;
        if (tabled) {
            for (size_t ty = 0; ty < kh; ++ty)
                for (size_t tx = 0; tx < kw; ++tx) {
                    const size_t tap = ty * kw + tx;
                    const long y = iy[0] + static_cast<long>(ty);
                    const long x0 = ix[0] + static_cast<long>(tx), x7 = ix[7] + static_cast<long>(tx);
                    tap_offset[tap] = 0;
                    if (y < 0 || y >= static_cast<long>(H) || x7 < 0 || x0 >= static_cast<long>(W)) {
                        tap_kind[tap] = 0;
                    } else if (x0 >= 0 && x7 < static_cast<long>(W)) {
                        tap_kind[tap] = 1;
                        tap_offset[tap] = (static_cast<size_t>(y) * W + static_cast<size_t>(x0)) * estride;
                    } else {
                        tap_kind[tap] = 2;
                        tap_offset[tap] = static_cast<size_t>(y) * W * estride;
                    }
                }
        }
        size_t c = static_cast<size_t>(col0) / taps, t = static_cast<size_t>(col0) % taps;
        size_t ky = t / kw, kx = t % kw;
        const bool contiguous = estride == 1 && sx == 1;
        const size_t step = sx * estride;
        for (long k = 0; k < ncols; ++k) {
            float* o = gout + k * panel;
            const float* base = input + (blocked ? (c / 8) * plane + c % 8 : c * plane);
            if (tabled) {
                const size_t tap = ky * kw + kx;
                const float* src = base + tap_offset[tap];
                switch (tap_kind[tap]) {
                    case 0:
                        std::memset(o, 0, 8 * sizeof(float));
                        break;
                    case 1:
                        if (contiguous) std::memcpy(o, src, 8 * sizeof(float));
                        else
                            for (int i = 0; i < 8; ++i) o[i] = src[i * step];
                        break;
                    default:
                        for (int i = 0; i < 8; ++i) {
                            const long x = ix[i] + static_cast<long>(kx);
                            o[i] = (x >= 0 && x < static_cast<long>(W)) ? src[static_cast<size_t>(x) * estride] : 0.0f;
                        }
                        break;
                }
            } else if (gather) {
                for (int i = 0; i < 8; ++i) {
                    const int32_t e = i < lanes ? gather[(n0 + i) * taps + ky * kw + kx] : -1;
                    o[i] = e < 0 ? 0.0f : base[static_cast<size_t>(e) * estride];
                }
            } else {
                for (int i = 0; i < 8; ++i) {
                    const long y = iy[i] + static_cast<long>(ky), x = ix[i] + static_cast<long>(kx);
                    const bool inside = i < lanes && y >= 0 && y < static_cast<long>(H) && x >= 0 &&
                                        x < static_cast<long>(W);
                    o[i] = inside ? base[(static_cast<size_t>(y) * W + static_cast<size_t>(x)) * estride] : 0.0f;
                }
            }
            if (++kx == kw) {
                kx = 0;
                if (++ky == kh) {
                    ky = 0;
                    ++c;
                }
            }
        }
    }
    clear_unfilled_groups(out, g, ncols, panel);
}

void dconv_image_mat::gemm_copy(bool, void*& dst, long row0, long row1, long col0, long ncols, long panel, int,
                                double, unsigned long) const {
    const bool blocked = dlayout_bits & 1, regrouped = dlayout_bits & 2;
    const size_t taps = kh * kw, N = out_w * out_h;
    const size_t group_channels = std::max<size_t>(1, C_in / std::max<size_t>(1, G));
    const size_t estride = blocked ? 8 : 1;
    // Corner index and weights of one sample, per axis clamped to the image.
    // note: a NaN position (offsets from a damaged network) goes to the first pixel
    auto axis = [](float p, size_t len, long& i0, float& f) {
        if (!(p >= 0)) {
            i0 = 0;
            f = 0;
        } else if (p >= static_cast<float>(len) - 1) {
            i0 = static_cast<long>(len) - 2;
            f = 1;
        } else {
            i0 = static_cast<long>(std::floor(p));
            f = p - static_cast<float>(i0);
        }
    };
    // The offset groups the columns touch.
    const size_t c_first = static_cast<size_t>(col0) / taps;
    const size_t c_last = static_cast<size_t>(col0 + ncols - 1) / taps;
    const size_t g_first = std::min(c_first / group_channels, G - 1), g_last = std::min(c_last / group_channels, G - 1);
    // A sample's position and weights depend on the pixel, the tap and the offset group,
    // not on the channel: they are worked out once per group of 8 pixels and shared by
    // the group's channels. Per (group, tap): 8 top-left pixel indices and 4 x 8 weights
    // (top-left, top-right, bottom-left, bottom-right).
    const size_t sample_count = (g_last - g_first + 1) * taps;
    std::vector<size_t> corner(sample_count * 8);
    std::vector<float> weight(sample_count * 32);
    float* out = static_cast<float*>(dst);
    long group = 0;
    for (long n0 = row0; n0 < row1; n0 += 8, ++group) {
        float* const gout = group_at(out, group, ncols, panel);
        const long lanes = std::min<long>(8, row1 - n0);
        for (size_t g = g_first; g <= g_last; ++g) {
            const float* ofs = offsets + g * 2 * taps * N;
            for (size_t t = 0; t < taps; ++t) {
                const size_t ky = t / kw, kx = t % kw, s = (g - g_first) * taps + t;
                size_t* cs = corner.data() + s * 8;
                float* ws = weight.data() + s * 32;
                for (long i = 0; i < lanes; ++i) {
                    const size_t n = static_cast<size_t>(n0 + i);
                    float dy, dx;
                    if (regrouped) {
                        const float* r = ofs + (n / 8) * taps * 16 + t * 16 + n % 8;
                        dy = r[0];
                        dx = r[8];
                    } else {
                        dy = ofs[(2 * t) * N + n];
                        dx = ofs[(2 * t + 1) * N + n];
                    }
                    const float y =
                        static_cast<float>(static_cast<long>((n / out_w) * sy + ky) - static_cast<long>(pady)) + dy;
                    const float x =
                        static_cast<float>(static_cast<long>((n % out_w) * sx + kx) - static_cast<long>(padx)) + dx;
                    long y0, x0;
                    float fy, fx;
                    axis(y, H, y0, fy);
                    axis(x, W, x0, fx);
                    cs[i] = (static_cast<size_t>(y0) * W + static_cast<size_t>(x0)) * estride;
                    ws[i] = (1 - fx) * (1 - fy);
                    ws[8 + i] = fx * (1 - fy);
                    ws[16 + i] = (1 - fx) * fy;
                    ws[24 + i] = fx * fy;
                }
            }
        }
        const size_t right = estride, down = W * estride;
        size_t c = c_first, t = static_cast<size_t>(col0) % taps;
        for (long k = 0; k < ncols; ++k) {
            const size_t g = std::min(c / group_channels, G - 1), s = (g - g_first) * taps + t;
            const size_t* cs = corner.data() + s * 8;
            const float* ws = weight.data() + s * 32;
            const float* base = input + (blocked ? (c / 8) * 8 * H * W + c % 8 : c * H * W);
            float* o = gout + k * panel;
            for (long i = 0; i < lanes; ++i) {
                const float* p = base + cs[i];
                o[i] = ws[i] * p[0] + ws[8 + i] * p[right] + ws[16 + i] * p[down] + ws[24 + i] * p[down + right];
            }
            for (long i = lanes; i < 8; ++i) o[i] = 0.0f;
            if (++t == taps) {
                t = 0;
                ++c;
            }
        }
    }
    clear_unfilled_groups(out, group, ncols, panel);
}

namespace {

// Whether one of the shapes that need no gather table applies.
bool has_specialised_packer(bool valid, size_t kw, size_t kh, size_t sx, size_t sy, size_t padx, size_t pady,
                            size_t out_w, bool blocked_input) {
    const bool k3 = kw == 3 && kh == 3;
    if (!valid && k3 && sx == 1 && sy == 1) return true;
    if (!valid && k3 && sx == 2 && sy == 2) return true;
    if (!valid && kw == 4 && kh == 4 && sx == 2 && sy == 2 && out_w % 4 == 0) return true;
    if (valid && k3 && sx == 1 && sy == 1 && padx == 0 && pady == 0 && out_w > 5) return true;
    if (blocked_input && valid && sx == 1 && sy == 1 && padx == 0 && pady == 0 && out_w > 5) return true;
    if (blocked_input && !valid && sx == 1 && sy == 1 && padx == 1 && pady == 1 && out_w > 5) return true;
    return false;
}

// Whether the gather table pays for itself: it is built when groups of 8 output pixels
// straddle output rows (out_w not a multiple of 8) and no packer of that shape exists,
// except where the row-local packing already serves nearly every group. A pointwise
// unpadded convolution copies whole input runs without it; from 64 output columns on,
// at most one group in eight straddles two rows, and the table (4 bytes per pixel and
// tap: 81 MB for a 15x15 kernel on 300x300) costs more than those groups save. The
// packing strategy never changes the packed values.
bool needs_gather_table(bool valid, size_t kw, size_t kh, size_t sx, size_t sy, size_t padx, size_t pady,
                        size_t out_w, bool blocked_input) {
    if (out_w % 8 == 0 || has_specialised_packer(valid, kw, kh, sx, sy, padx, pady, out_w, blocked_input))
        return false;
    if (kw == 1 && kh == 1 && sx == 1 && sy == 1 && padx == 0 && pady == 0) return false;
    return out_w < 64;
}

int product_flags(int flags) {
    return 0x20000 | ((flags & kConvInputBlocked) ? 0x1000 : 0) | ((flags & kConvOutputBlocked) ? 0x100000 : 0);
}

// The matrix product's multiply-adds per thread (gemm.h): the direct path takes its
// threads by the same rule, so that both run in the same floating-point mode.
constexpr double kWorkPerThread = 2.0e6;

// A unit of the direct path is a band of output rows of every channel; each band is
// post-processed as soon as it is done, while it is still in cache.
struct direct_job {
    direct_conv_args args;
    const ResultProcessorBase* proc;
    size_t rows_per_unit, units;
    std::atomic<size_t> next{0};
};

void direct_task(void* arg) {
    auto& jb = *static_cast<direct_job*>(arg);
    const direct_conv_args& a = jb.args;
    for (;;) {
        const size_t u = jb.next.fetch_add(1, std::memory_order_relaxed);
        if (u >= jb.units) return;
        const size_t oy0 = u * jb.rows_per_unit, oy1 = std::min(a.out_h, oy0 + jb.rows_per_unit);
        direct_conv_rows_fma(a, oy0, oy1);
        if (jb.proc)
            jb.proc->transform(a.out + oy0 * a.out_w, a.out_w * a.out_h, 0, a.M, 0, (oy1 - oy0) * a.out_w, 0);
    }
}

// The convolution without an image matrix (direct_conv_rows_fma); the caller has
// checked fast_conv_is_direct.
void direct_conv(float* out, const float* in, const conv_weights_mat& wmat, size_t W, size_t H, size_t C_in,
                 size_t M, size_t kw, size_t kh, size_t padx, size_t pady, size_t sx, size_t sy, size_t out_w,
                 size_t out_h, const ResultProcessorBase* proc) {
    const size_t K = C_in * kh * kw;
    // The weights as the product would see them: one panel of 8 channels over the single
    // K block (pre-packed floats are used in place).
    std::vector<float> panels(wmat.mode == kConvWeightsPacked ? 0 : 8 * K);
    void* w = panels.data();
    wmat.gemm_copy(true, w, 0, static_cast<long>(M), 0, static_cast<long>(K), 8, 0, 1.0, 0);

    direct_job jb;
    jb.args = direct_conv_args{out, in, static_cast<const float*>(w), C_in, W, H, M, kw, kh, sx, sy, padx, pady,
                               out_w, out_h};
    jb.proc = proc;
    const double work = static_cast<double>(M) * static_cast<double>(out_w * out_h) * static_cast<double>(K);
    size_t threads = 1;
    if (get_num_tasks() <= 0 && NUM_THREADS > 1 && work > 2 * kWorkPerThread)
        threads = std::min<size_t>(NUM_THREADS, static_cast<size_t>(work / kWorkPerThread));
    // About eight bands per thread, so that late or slow threads are evened out; each
    // band reads kh - 1 input rows beyond its own.
    const size_t bands = std::min(out_h, threads == 1 ? 1 : 8 * threads);
    jb.rows_per_unit = (out_h + bands - 1) / bands;
    jb.units = (out_h + jb.rows_per_unit - 1) / jb.rows_per_unit;
    do_parallel(direct_task, &jb, std::min(threads, jb.units), 0);
}

}  // namespace

bool fast_conv_is_direct(size_t C_in, size_t M, size_t kw, size_t kh, int flags, const gemm_params* params) {
    if (AVX < 2 || (flags & (kConvInputBlocked | kConvOutputBlocked)) || C_in == 0 || M == 0 || M > 8) return false;
    // note: a 1x1 kernel reads its input once whichever path runs; on small images the
    // product's packing is the cheaper of the two.
    if (kw * kh < 2) return false;
    // The product sums K in one block when K is at most its K block: at least K_block when
    // one is given, else at least 256 and at least `multiple` (fast_conv's default is
    // 8*kw*kh, which covers every kernel on up to 8 input channels).
    const size_t K = C_in * kh * kw;
    const size_t multiple = params ? static_cast<size_t>(std::max(params->multiple, 0)) : 8 * kw * kh;
    const size_t block = params && params->K_block > 0 ? static_cast<size_t>(params->K_block)
                                                       : std::max<size_t>(256, multiple);
    return K <= block;
}

void fast_conv(float* out, const float* in, const float* weights, size_t W, size_t H, size_t C_in, size_t M, size_t kw,
               size_t kh, size_t padx, size_t pady, int valid, size_t sx, size_t sy, const postprocess_data* pp,
               int flags, const float* range, gemm_params* params) {
    const bool is_valid = valid == 1;
    const size_t out_w = out_size(is_valid, W, kw, sx), out_h = out_size(is_valid, H, kh, sy);
    const ResultProcessorReluBias proc(pp ? pp->slopes : nullptr, pp ? pp->bias : nullptr, pp ? pp->scales : nullptr,
                                       pp ? static_cast<int>(pp->mode) : 0);
    gemm_params local{static_cast<int>(8 * kw * kh), 0};
    const conv_weights_mat wmat(weights, range, flags & 3, C_in, M, kh, kw);
    if (out_w == 0 || out_h == 0) return;
    if (fast_conv_is_direct(C_in, M, kw, kh, flags, params)) {
        direct_conv(out, in, wmat, W, H, C_in, M, kw, kh, padx, pady, sx, sy, out_w, out_h, pp ? &proc : nullptr);
        return;
    }
    conv_image_mat imat(in, C_in, out_w, out_h, H, W, kh, kw, sy, sx, pady, padx, is_valid, flags >> 2);
    if (needs_gather_table(is_valid, kw, kh, sx, sy, padx, pady, out_w, flags & kConvInputBlocked))
        imat.build_gather_table();
    _fast_gemm<float>(out, wmat, imat, out_w * out_h, product_flags(flags), 0.0f, pp ? &proc : nullptr,
                      params ? params : &local);
}

size_t fast_conv_working_bytes(size_t W, size_t H, size_t C_in, size_t M, size_t kw, size_t kh, size_t padx,
                               size_t pady, int valid, size_t sx, size_t sy, int flags, const gemm_params* params) {
    const bool is_valid = valid == 1;
    const size_t out_w = out_size(is_valid, W, kw, sx), out_h = out_size(is_valid, H, kh, sy);
    if (out_w == 0 || out_h == 0) return 0;
    const size_t K = C_in * kh * kw;
    if (fast_conv_is_direct(C_in, M, kw, kh, flags, params))
        return (flags & 3) == kConvWeightsPacked ? 0 : 8 * K * sizeof(float);
    const size_t gather = needs_gather_table(is_valid, kw, kh, sx, sy, padx, pady, out_w, flags & kConvInputBlocked)
                              ? out_w * out_h * kh * kw * sizeof(int32_t)
                              : 0;
    const gemm_params local{static_cast<int>(8 * kw * kh), 0};
    return gather + gemm_packing_bytes(M, out_w * out_h, K, product_flags(flags), true, params ? params : &local);
}

void fast_dconv(float* out, const float* in, const float* offsets, const float* weights, size_t W, size_t H,
                size_t C_in, size_t M, size_t kw, size_t kh, size_t padx, size_t pady, int, size_t sx, size_t sy,
                size_t G, const postprocess_data* pp, int flags, float* range, gemm_params* params) {
    const bool is_valid = padx == 0 && pady == 0 && (kw > 1 || kh > 1);
    const size_t out_w = out_size(is_valid, W, kw, sx), out_h = out_size(is_valid, H, kh, sy);
    const ResultProcessorReluBias proc(pp ? pp->slopes : nullptr, pp ? pp->bias : nullptr, pp ? pp->scales : nullptr,
                                       pp ? static_cast<int>(pp->mode) : 0);
    gemm_params local{static_cast<int>(8 * kw * kh), 0};
    const conv_weights_mat wmat(weights, range, flags & 3, C_in, M, kh, kw);
    const dconv_image_mat imat(in, offsets, C_in, out_w, out_h, H, W, kh, kw, sy, sx, pady, padx, flags >> 2,
                               G ? G : 1);
    _fast_gemm<float>(out, wmat, imat, out_w * out_h, product_flags(flags), 0.0f, pp ? &proc : nullptr,
                      params ? params : &local);
}

size_t fast_dconv_working_bytes(size_t W, size_t H, size_t C_in, size_t M, size_t kw, size_t kh, size_t padx,
                                size_t pady, size_t sx, size_t sy, size_t G, int flags, const gemm_params* params) {
    const bool is_valid = padx == 0 && pady == 0 && (kw > 1 || kh > 1);
    const size_t out_w = out_size(is_valid, W, kw, sx), out_h = out_size(is_valid, H, kh, sy);
    if (out_w == 0 || out_h == 0 || C_in == 0 || M == 0) return 0;
    const gemm_params local{static_cast<int>(8 * kw * kh), 0};
    // every packing call holds 8 pixel indices and 32 weights per offset group and tap
    const size_t samples = std::max<size_t>(NUM_THREADS, 1) * (G ? G : 1) * kh * kw * (8 * sizeof(size_t) + 32 * 4);
    return samples +
           gemm_packing_bytes(M, out_w * out_h, C_in * kh * kw, product_flags(flags), true, params ? params : &local);
}

namespace {

// Whether fast_depthwise_conv runs the 3x3 kernel.
bool depthwise_is_3x3(size_t W, size_t H, size_t kw, size_t kh, size_t padx, size_t pady, bool is_valid, size_t sx,
                      size_t sy, bool processed) {
    return reorder_input(nullptr, nullptr, 0, 0) && !processed && !is_valid && kw == 3 && kh == 3 && padx == pady &&
           sy == sx && ((sx == 1 && padx == 1) || (sx == 2 && padx <= 1 && W % 2 == 0 && H % 2 == 0));
}

}  // namespace

size_t fast_depthwise_working_bytes(size_t W, size_t H, size_t C, size_t kw, size_t kh, size_t padx, size_t pady,
                                    int valid, size_t sx, size_t sy, int layout, bool processed) {
    if (C == 0) return 0;
    const bool is_valid = valid == 1;
    if (depthwise_is_3x3(W, H, kw, kh, padx, pady, is_valid, sx, sy, processed)) {
        // blocked copies of a group's whole planes: in every thread when one side is
        // planar, in the one thread of the baseline kernel
        const bool mixed = (layout & 1) != ((layout & 2) >> 1);
        const size_t copies = (W * H + (W / sx) * (H / sx) + 16) * 8 * sizeof(float);
        return AVX < 2 ? copies : mixed ? std::max<size_t>(NUM_THREADS, 1) * copies : 0;
    }
    const size_t out_w = out_size(is_valid, W, kw, sx), out_h = out_size(is_valid, H, kh, sy);
    if (out_w == 0 || out_h == 0) return 0;
    const size_t gather =
        needs_gather_table(is_valid, kw, kh, sx, sy, padx, pady, out_w, false) ? out_w * out_h * kh * kw * 4 : 0;
    return gather + gemm_packing_bytes(1, out_w * out_h, kh * kw, 0x20000, true, nullptr);
}

void fast_depthwise_conv(float* out, const float* in, const float* weights, size_t W, size_t H, size_t C, size_t kw,
                         size_t kh, size_t padx, size_t pady, int valid, size_t sx, size_t sy, int layout,
                         const postprocess_data* pp) {
    if (C == 0) return;
    const bool is_valid = valid == 1;
    if (depthwise_is_3x3(W, H, kw, kh, padx, pady, is_valid, sx, sy, pp->slopes || pp->scales)) {
        fast_dconv3_same(out, in, weights, pp->bias, W, H, C, sx, layout);
        return;
    }
    const size_t out_w = out_size(is_valid, W, kw, sx), out_h = out_size(is_valid, H, kh, sy);
    for (size_t c = 0; c < C; ++c) {
        const ResultProcessorReluBias proc(pp->slopes ? pp->slopes + c : nullptr, pp->bias ? pp->bias + c : nullptr,
                                           pp->scales ? pp->scales + c : nullptr, static_cast<int>(pp->mode));
        const conv_weights_mat wmat(weights + c * kh * kw, nullptr, kConvWeightsPlain, 1, 1, kh, kw);
        conv_image_mat imat(in + c * W * H, 1, out_w, out_h, H, W, kh, kw, sy, sx, pady, padx, is_valid, 0);
        if (needs_gather_table(is_valid, kw, kh, sx, sy, padx, pady, out_w, false)) imat.build_gather_table();
        _fast_gemm<float>(out + c * out_w * out_h, wmat, imat, out_w * out_h, 0x20000, 0.0f, &proc, nullptr);
    }
}

namespace {

// The reference form of fast_dconv3_same (baseline x86-64, one thread).
void dconv3_same_scalar(float* out, const float* in, const float* weights, const float* bias, size_t W, size_t H,
                        size_t C, size_t stride, int layout) {
    const size_t out_w = W / stride, out_h = H / stride, P = W * H, Q = out_w * out_h;
    const bool in_blocked = layout & 1, out_blocked = layout & 2;
    std::vector<float> src_block(in_blocked ? 0 : (P + 8) * 8), dst_block(out_blocked ? 0 : (Q + 8) * 8);
    for (size_t g = 0; g < (C + 7) / 8; ++g) {
        const float* src = in + g * P * 8;  // the same offset in both layouts
        if (!in_blocked) {
            reorder_input(in + g * 8 * P, src_block.data(), 8, P);
            src = src_block.data();
        }
        float w[9][8], b[8];
        for (int l = 0; l < 8; ++l) {
            for (int t = 0; t < 9; ++t) w[t][l] = weights[(g * 8 + l) * 9 + t];
            b[l] = bias ? bias[g * 8 + l] : 0.0f;
        }
        float* dst = out_blocked ? out + g * Q * 8 : dst_block.data();
        const long off = stride == 1 ? -1 : 0;
        for (size_t i = 0; i < out_h; ++i)
            for (size_t j = 0; j < out_w; ++j) {
                float acc[8];
                for (int l = 0; l < 8; ++l) acc[l] = b[l];
                for (int ky = 0; ky < 3; ++ky) {
                    const long y = static_cast<long>(i * stride) + ky + off;
                    if (y < 0 || y >= static_cast<long>(H)) continue;
                    for (int kx = 0; kx < 3; ++kx) {
                        const long x = static_cast<long>(j * stride) + kx + off;
                        if (x < 0 || x >= static_cast<long>(W)) continue;
                        const float* px = src + (static_cast<size_t>(y) * W + static_cast<size_t>(x)) * 8;
                        for (int l = 0; l < 8; ++l) acc[l] += w[ky * 3 + kx][l] * px[l];
                    }
                }
                std::memcpy(dst + (i * out_w + j) * 8, acc, sizeof(acc));
            }
        if (!out_blocked) reorder_output(dst_block.data(), out + g * 8 * Q, 8, Q);
    }
}

// One call of the pooled 3x3 depthwise convolution. A unit is a band of output rows
// of one group (blocked in and out, or mixed layouts: then the band is the whole
// plane) or of one channel (planar in and out).
struct dconv3_job {
    float* out;
    const float* in;
    const float* weights;
    const float* bias;
    size_t W, H, C, stride, out_w, out_h;
    bool in_blocked, out_blocked;
    size_t units_per_plane, rows_per_unit, units;
    std::atomic<size_t> next{0};
};

void dconv3_unit(const dconv3_job& jb, size_t u) {
    const size_t plane = u / jb.units_per_plane, band = u % jb.units_per_plane;
    const size_t row0 = band * jb.rows_per_unit, row1 = std::min(jb.out_h, row0 + jb.rows_per_unit);
    const size_t P = jb.W * jb.H, Q = jb.out_w * jb.out_h;
    if (!jb.in_blocked && !jb.out_blocked) {
        const float b = jb.bias ? jb.bias[plane] : 0.0f;
        dconv3_rows_planar_fma(jb.out + plane * Q, jb.in + plane * P, jb.weights + plane * 9, b, jb.W, jb.H,
                               jb.stride, row0, row1);
        return;
    }
    const size_t g = plane;
    float w[9 * 8], b[8];
    for (int l = 0; l < 8; ++l) {
        for (int t = 0; t < 9; ++t) w[t * 8 + l] = jb.weights[(g * 8 + l) * 9 + t];
        b[l] = jb.bias ? jb.bias[g * 8 + l] : 0.0f;
    }
    if (jb.in_blocked && jb.out_blocked) {
        dconv3_rows_blocked_fma(jb.out + g * Q * 8, jb.in + g * P * 8, w, b, jb.W, jb.H, jb.stride, row0, row1);
        return;
    }
    // One side planar: the group goes through a blocked copy (the whole plane).
    std::vector<float> src_block(jb.in_blocked ? 0 : P * 8), dst_block(jb.out_blocked ? 0 : Q * 8);
    const float* src = jb.in + g * P * 8;
    if (!jb.in_blocked) {
        reorder_input(jb.in + g * 8 * P, src_block.data(), 8, P);
        src = src_block.data();
    }
    float* dst = jb.out_blocked ? jb.out + g * Q * 8 : dst_block.data();
    dconv3_rows_blocked_fma(dst, src, w, b, jb.W, jb.H, jb.stride, 0, jb.out_h);
    if (!jb.out_blocked) reorder_output(dst_block.data(), jb.out + g * 8 * Q, 8, Q);
}

void dconv3_task(void* arg) {
    auto& jb = *static_cast<dconv3_job*>(arg);
    for (;;) {
        const size_t u = jb.next.fetch_add(1, std::memory_order_relaxed);
        if (u >= jb.units) return;
        dconv3_unit(jb, u);
    }
}

}  // namespace

void fast_dconv3_same(float* out, const float* in, const float* weights, const float* bias, size_t W, size_t H,
                      size_t C, size_t stride, int layout) {
    if (C == 0 || W / stride == 0 || H / stride == 0) return;
    if (AVX < 2) {
        dconv3_same_scalar(out, in, weights, bias, W, H, C, stride, layout);
        return;
    }
    dconv3_job jb;
    jb.out = out;
    jb.in = in;
    jb.weights = weights;
    jb.bias = bias;
    jb.W = W;
    jb.H = H;
    jb.C = C;
    jb.stride = stride;
    jb.out_w = W / stride;
    jb.out_h = H / stride;
    jb.in_blocked = layout & 1;
    jb.out_blocked = (layout & 2) != 0;
    const size_t groups = (C + 7) / 8;
    const bool planar = !jb.in_blocked && !jb.out_blocked, mixed = jb.in_blocked != jb.out_blocked;
    const size_t planes = planar ? groups * 8 : groups;
    // Threads from the amount of work (9 multiply-adds per output value), then about
    // four units per thread so that late or slow threads are evened out.
    const double work = 9.0 * static_cast<double>(groups * 8) * static_cast<double>(jb.out_w * jb.out_h);
    size_t threads = 1;
    if (get_num_tasks() <= 0 && NUM_THREADS > 1)
        threads = std::max<size_t>(1, std::min<size_t>(NUM_THREADS, static_cast<size_t>(work / 1.0e6)));
    size_t bands = 1;
    if (!mixed && planes < 4 * threads) bands = std::min(jb.out_h, (4 * threads + planes - 1) / planes);
    jb.rows_per_unit = (jb.out_h + bands - 1) / bands;
    jb.units_per_plane = (jb.out_h + jb.rows_per_unit - 1) / jb.rows_per_unit;
    jb.units = planes * jb.units_per_plane;
    threads = std::min(threads, jb.units);
    do_parallel(dconv3_task, &jb, threads, 0);
}
