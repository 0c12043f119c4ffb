// Convolutions against naive references over a table of shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "compute/conv.h"
#include "compute/gemm_operands.h"
#include "compute/task_pool.h"
#include "compute/tensor_kernels.h"
#include "kernel_variants.h"

namespace {

// Each call builds its own generator from the seed, so one seed always gives the same vector.
// Every fixture, and every kernel variant that runs it, therefore sees identical data.
std::vector<float> randomVector(size_t n, unsigned seed, float lo = -1, float hi = 1) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

// Planar C x H x W to channel-blocked (ceil(C/8)*8 channels, the extra ones zero).
std::vector<float> toBlocked(const std::vector<float>& planar, size_t C, size_t H, size_t W) {
    // Example: C = 10 is stored as 16 channels. Channel 9 at pixel 2 of a 2x2 image goes to ((1*4
    // + 2)*8 + 1) = 49. Channels 10..15 keep the zero fill.
    std::vector<float> b(((C + 7) / 8) * 8 * H * W, 0.0f);
    for (size_t c = 0; c < C; ++c)
        for (size_t p = 0; p < H * W; ++p) b[((c / 8) * H * W + p) * 8 + c % 8] = planar[c * H * W + p];
    return b;
}

// Reference post-processing for output channel m: u = scale*v + bias, and a missing slopes, bias
// or scales array counts as 1, 0 or 1. A null pp returns the raw sum. Example: v = -0.4, scale
// 0.5, bias 0.1, slope 0.2 gives u = -0.1 and a leaky result of -0.02.
double post(double v, size_t m, const postprocess_data* pp, bool blockedOut) {
    if (!pp) return v;
    const double s = pp->slopes ? pp->slopes[m] : 1.0, b = pp->bias ? pp->bias[m] : 0.0,
                 g = pp->scales ? pp->scales[m] : 1.0;
    const double u = g * v + b;
    if (blockedOut) {
        // For blocked output, modes above 1 with slopes present expect the unscaled sum; the
        // "blocked out with ELU request" case relies on this.
        if (pp->slopes && pp->mode > 1) return v;
        return u > 0 ? u : s * u;
    }
    switch (pp->mode) {
        case 0:
        case 1: return u > 0 ? u : s * u;
        case 2: return u > 0 ? u : s * (std::exp(u) - 1);
        // Beyond |u| = 50 the result is exactly -1 or 1 instead of a std::tanh call.
        case 3: return u < -50 ? -1 : (u > 50 ? 1 : std::tanh(u));
        default: return v;
    }
}

// One table row. valid == 1 selects valid mode. expectOutW and expectOutH are compared with the
// fixture's own size formula before the convolution runs.
struct ConvCase {
    const char* name;
    size_t C_in, M, W, H, kw, kh, sx, sy, padx, pady;
    int valid;
    int flags;  // weight mode | kConvInputBlocked | kConvOutputBlocked
    int ppMode;  // -1: no post-processing
    size_t expectOutW, expectOutH;
    bool direct;  // computed without an image matrix when the FMA kernels are selected
};

// Field order: name, C_in, M, W, H, kw, kh, sx, sy, padx, pady, valid, flags, ppMode, expected
// output width and height, direct. Example: "same 3x3 s2 W=7" gives (7 - 1)/2 + 1 = 4 columns;
// "valid 3x3 s2 W=5" gives (5 - 3 + 1)/2 = 1.
const ConvCase kConvCases[] = {
    {"3x3 same s1", 3, 5, 9, 7, 3, 3, 1, 1, 1, 1, 0, 0, -1, 9, 7, true},
    {"5x5 same, out_w 12: gather table", 4, 6, 12, 5, 5, 5, 1, 1, 2, 2, 0, 0, 0, 12, 5, true},
    {"5x5 same, out_w 16: no table", 4, 6, 16, 5, 5, 5, 1, 1, 2, 2, 0, 0, 0, 16, 5, true},
    {"valid 3x3 s2 W=5", 2, 3, 5, 5, 3, 3, 2, 2, 0, 0, 1, 0, -1, 1, 1, true},
    {"valid 3x3 s2 W=6", 2, 3, 6, 6, 3, 3, 2, 2, 0, 0, 1, 0, -1, 2, 2, true},
    {"same 3x3 s2 W=7", 5, 9, 7, 7, 3, 3, 2, 2, 1, 1, 0, 0, 1, 4, 4, false},
    {"valid 3x3 s1 wide", 3, 8, 14, 6, 3, 3, 1, 1, 0, 0, 1, 0, 2, 12, 4, true},
    {"4x4 s2 same", 3, 4, 16, 8, 4, 4, 2, 2, 1, 1, 0, 0, 3, 8, 4, true},
    {"7x3 s(3,1) pad(3,1)", 2, 3, 11, 9, 7, 3, 3, 1, 3, 1, 0, 0, -1, 4, 9, true},
    {"1x1 planar, out_w 16: no gather table", 5, 9, 16, 5, 1, 1, 1, 1, 0, 0, 0, 0, 0, 16, 5, false},
    {"1x1 planar, out_w 13: input runs, no table", 3, 4, 13, 5, 1, 1, 1, 1, 0, 0, 0, 0, 0, 13, 5, false},
    // groups of 8 pixels straddle rows, packed without a table from 64 columns on
    {"15x15 same, out_w 70: no table", 2, 3, 70, 9, 15, 15, 1, 1, 7, 7, 0, 0, 0, 70, 9, true},
    {"5x5 same s2, out_w 67: no table", 3, 2, 133, 7, 5, 5, 2, 2, 2, 2, 0, 0, -1, 67, 4, true},
    {"1x1 blocked in and out, 10 channels", 10, 13, 9, 6, 1, 1, 1, 1, 0, 0, 1, kConvInputBlocked | kConvOutputBlocked, 0,
     9, 6, false},
    {"3x3 same blocked in, 12 channels", 12, 7, 20, 5, 3, 3, 1, 1, 1, 1, 0, kConvInputBlocked, 1, 20, 5, false},
    {"3x3 same blocked out with ELU request", 6, 11, 10, 4, 3, 3, 1, 1, 1, 1, 0, kConvOutputBlocked, 2, 10, 4, false},
    {"weights pre-packed", 20, 13, 10, 6, 3, 3, 1, 1, 1, 1, 0, kConvWeightsPacked, 0, 10, 6, false},
    {"weights 8-bit", 20, 13, 10, 6, 3, 3, 1, 1, 1, 1, 0, kConvWeights8, 0, 10, 6, false},
    {"weights 16-bit", 20, 13, 10, 6, 3, 3, 1, 1, 1, 1, 0, kConvWeights16, 3, 10, 6, false},
    {"large: split over the pool", 32, 64, 40, 40, 3, 3, 1, 1, 1, 1, 0, 0, 0, 40, 40, false},
    // Few channels, large kernels: borders wider than the image, odd widths, rows that
    // end inside a vector, strides, every grouping of the channels.
    {"1->1 15x15, 37 x 23", 1, 1, 37, 23, 15, 15, 1, 1, 7, 7, 0, 0, 0, 37, 23, true},
    {"1->2 21x21 kernel larger than the image", 1, 2, 13, 9, 21, 21, 1, 1, 10, 10, 0, 0, 1, 13, 9, true},
    {"1->3 9x9, 5 columns", 1, 3, 5, 12, 9, 9, 1, 1, 4, 4, 0, 0, 0, 5, 12, true},
    {"1->8 11x11, 70 columns", 1, 8, 70, 12, 11, 11, 1, 1, 5, 5, 0, 0, 0, 70, 12, true},
    {"2->3 9x7 s2, odd sizes, ELU", 2, 3, 31, 17, 9, 7, 2, 2, 4, 3, 0, 0, 2, 16, 9, true},
    {"1->5 7x7 s(3,2), tanh", 1, 5, 29, 15, 7, 7, 3, 2, 3, 3, 0, 0, 3, 10, 8, true},
    {"3->7 5x5 valid", 3, 7, 19, 11, 5, 5, 1, 1, 0, 0, 1, 0, -1, 15, 7, true},
    {"1->1 7x7 valid s2", 1, 1, 23, 15, 7, 7, 2, 2, 0, 0, 1, 0, 0, 8, 4, true},
    {"1->2 5x5 left padding past the kernel", 1, 2, 12, 6, 5, 5, 1, 1, 6, 0, 0, 0, 0, 12, 6, true},
    {"6->9 3x3: more output channels than the direct path takes", 6, 9, 17, 6, 3, 3, 1, 1, 1, 1, 0, 0, 0, 17, 6, false},
    {"1->1 1x1: a single tap", 1, 1, 17, 6, 1, 1, 1, 1, 0, 0, 0, 0, 0, 17, 6, false},
    {"30->2 3x3: K past the product's block", 30, 2, 9, 5, 3, 3, 1, 1, 1, 1, 0, 0, 0, 9, 5, false},
    {"28->2 3x3: K within 256", 28, 2, 9, 5, 3, 3, 1, 1, 1, 1, 0, 0, 0, 9, 5, true},
    {"8->8 3x3 pre-packed", 8, 8, 20, 6, 3, 3, 1, 1, 1, 1, 0, kConvWeightsPacked, 0, 20, 6, true},
    {"1->6 3x3 8-bit", 1, 6, 26, 5, 3, 3, 1, 1, 1, 1, 0, kConvWeights8, 1, 26, 5, true},
    {"2->4 3x3 16-bit", 2, 4, 11, 8, 3, 3, 1, 1, 1, 1, 0, kConvWeights16, 0, 11, 8, true},
    {"1->8 15x15 over the pool", 1, 8, 64, 64, 15, 15, 1, 1, 7, 7, 0, 0, 0, 64, 64, true},
};

// Output size, inputs, weights in the case's storage and post-processing of a case.
struct ConvFixture {
    // N is the number of output pixels and K the inner dimension (input channels times taps) of
    // the equivalent matrix product.
    size_t out_w, out_h, N, K;
    std::vector<float> in;     // planar
    std::vector<float> input;  // in the case's layout
    std::vector<float> w;      // the values the weights stand for, M x K
    std::vector<float> packed;
    std::vector<uint8_t> q8;
    std::vector<uint16_t> q16;
    std::vector<float> slopes, bias, scales;
    postprocess_data pp;
    const postprocess_data* ppp;
    float range[2] = {-0.75f, 1.25f};
    gemm_params params;

    // Builds inputs and weights from fixed seeds, so the same case always yields the same data.
    // Quantized modes replace w with the values their codes decode to, so the naive reference
    // always works from real weight values.
    explicit ConvFixture(const ConvCase& cc) {
        const bool valid = cc.valid == 1;
        // Valid example: W = 23, kw = 7, sx = 2 gives (23 - 7 + 1)/2 = 8. Same-mode example: W =
        // 29, sx = 3 gives 28/3 + 1 = 10.
        out_w = valid ? (cc.W - cc.kw + 1) / cc.sx : (cc.W - 1) / cc.sx + 1;
        out_h = valid ? (cc.H - cc.kh + 1) / cc.sy : (cc.H - 1) / cc.sy + 1;
        N = out_w * out_h;
        K = cc.C_in * cc.kh * cc.kw;
        const size_t M = cc.M, Mp = (M + 7) / 8 * 8;
        in = randomVector(cc.C_in * cc.H * cc.W, 1);
        w = randomVector(M * K, 2);
        // The low two bits of flags hold the weight storage mode; the blocked-layout flags sit
        // above them.
        const int wmode = cc.flags & 3;
        // Weight storage for the mode, with w replaced by the values it stands for.
        const size_t Bk = 72;  // a multiple of 8*kh*kw = 72 for the 3x3 cases
        // All three buffers hold Mp rows, so rows from M up to the next multiple of 8 stay zero.
        packed.assign(Mp * K, 0.0f);
        q8.assign(Mp * K, 0);
        q16.assign(Mp * K, 0);
        std::mt19937 rng(5);
        // In the quantized modes, w first holds integer codes below 256 or 65536. These survive
        // packing unchanged and convert exactly into q8 or q16 below.
        if (wmode == kConvWeights8 || wmode == kConvWeights16) {
            for (auto& x : w) {
                const uint32_t q = rng() % (wmode == kConvWeights8 ? 256u : 65536u);
                x = static_cast<float>(q);  // the stored code, packed below and then turned into its value
            }
        }
        if (wmode != kConvWeightsPlain) {
            // Rows are handed to copy_pack_bl eight at a time through a zeroed buffer, so a short
            // last group packs zeros. Example: M = 13, Mp = 16 copies rows 8..12 at r0 = 8 and
            // leaves rows 13..15 at zero.
            std::vector<float> group(8 * K, 0.0f);
            for (size_t r0 = 0; r0 < Mp; r0 += 8) {
                std::fill(group.begin(), group.end(), 0.0f);
                for (size_t i = 0; i < 8 && r0 + i < M; ++i)
                    std::copy(w.begin() + (r0 + i) * K, w.begin() + (r0 + i + 1) * K, group.begin() + i * K);
                copy_pack_bl(group.data(), packed.data(), r0, Mp, K, Bk, 8);
            }
            // All three stores are filled from the same panels; weights() then hands over only the
            // one for the case's mode.
            for (size_t i = 0; i < packed.size(); ++i) {
                q8[i] = static_cast<uint8_t>(packed[i]);
                q16[i] = static_cast<uint16_t>(packed[i]);
            }
            // Code q decodes to q*(1.25 - (-0.75))/levels - 0.75. Example: 8-bit code 128 gives
            // 128*2/256 - 0.75 = 0.25. Pre-packed weights keep their random floats, which the
            // panels already hold.
            if (wmode != kConvWeightsPacked)
                for (auto& x : w)
                    x = x * (range[1] - range[0]) / (wmode == kConvWeights8 ? 256.0f : 65536.0f) + range[0];
        }
        slopes = randomVector(M, 3, 0.05f, 0.3f);
        bias = randomVector(M, 4);
        scales = randomVector(M, 6, 0.5f, 1.5f);
        // For ppMode -1 the mode cast is never read, because ppp is null.
        pp = postprocess_data{slopes.data(), bias.data(), scales.data(), static_cast<uint32_t>(cc.ppMode)};
        ppp = cc.ppMode < 0 ? nullptr : &pp;
        input = (cc.flags & kConvInputBlocked) ? toBlocked(in, cc.C_in, cc.H, cc.W) : in;
        // Blocking overrides handed to fast_conv for non-plain weights: a multiple of 8 x taps and
        // the K block used for packing above.
        params = gemm_params{static_cast<int>(8 * cc.kw * cc.kh), static_cast<int>(Bk)};
    }

    // The 8-bit and 16-bit stores travel through fast_conv's float pointer parameter. The mode in
    // the flags tells the callee how to read them.
    const float* weights(int flags) const {
        switch (flags & 3) {
            case kConvWeightsPlain: return w.data();
            case kConvWeightsPacked: return packed.data();
            case kConvWeights8: return reinterpret_cast<const float*>(q8.data());
            default: return reinterpret_cast<const float*>(q16.data());
        }
    }
    // fast_conv's blocking overrides: none for plain weights, the packing's K block otherwise.
    gemm_params* paramsFor(int flags) { return (flags & 3) == kConvWeightsPlain ? nullptr : &params; }
};

// Runs the case and checks it against the naive convolution; `result` (when not null)
// receives the output buffer.
void runConvCase(const ConvCase& cc, const std::string& variant, std::vector<float>* result = nullptr) {
    // The trace labels every failure below with the case and the kernel variant.
    SCOPED_TRACE(std::string(cc.name) + " / " + variant);
    ConvFixture f(cc);
    // Checking the fixture's sizes against the table catches a wrong row before any output is
    // compared.
    ASSERT_EQ(f.out_w, cc.expectOutW);
    ASSERT_EQ(f.out_h, cc.expectOutH);
    const size_t M = cc.M, Mp = (M + 7) / 8 * 8, N = f.N, K = f.K, out_w = f.out_w;
    const bool outBlocked = cc.flags & kConvOutputBlocked;
    // The buffer holds Mp planes filled with a sentinel: blocked output may fill channels up to
    // Mp, and the planar check below reads the tail.
    std::vector<float> out(Mp * N, 1e30f);
    fast_conv(out.data(), f.input.data(), f.weights(cc.flags), cc.W, cc.H, cc.C_in, M, cc.kw, cc.kh, cc.padx, cc.pady,
              cc.valid, cc.sx, cc.sy, f.ppp, cc.flags, f.range, f.paramsFor(cc.flags));
    // Naive reference in double. Taps that land outside the image are skipped, which gives zero
    // padding. Weights are read row m, ordered by channel, then kernel row, then kernel column.
    for (size_t m = 0; m < M; ++m)
        for (size_t n = 0; n < N; ++n) {
            const size_t oy = n / out_w, ox = n % out_w;
            double v = 0;
            for (size_t c = 0; c < cc.C_in; ++c)
                for (size_t ky = 0; ky < cc.kh; ++ky)
                    for (size_t kx = 0; kx < cc.kw; ++kx) {
                        // The signed arithmetic lets the padding offset take y and x below zero,
                        // where the bounds test rejects them.
                        const long y = static_cast<long>(oy * cc.sy + ky) - static_cast<long>(cc.pady);
                        const long x = static_cast<long>(ox * cc.sx + kx) - static_cast<long>(cc.padx);
                        if (y < 0 || x < 0 || y >= static_cast<long>(cc.H) || x >= static_cast<long>(cc.W)) continue;
                        v += static_cast<double>(f.w[m * K + (c * cc.kh + ky) * cc.kw + kx]) *
                             f.in[(c * cc.H + static_cast<size_t>(y)) * cc.W + static_cast<size_t>(x)];
                    }
            const double expected = post(v, m, f.ppp, outBlocked);
            // Blocked output index example: m = 10, n = 3, N = 54 gives 1*8*54 + 8*3 + 2 = 458.
            const float got = outBlocked ? out[(m / 8) * 8 * N + 8 * n + m % 8] : out[m * N + n];
            // The tolerance is relative: an expected value of 3 allows 2e-4 * 4 = 8e-4.
            ASSERT_NEAR(got, expected, 2e-4 * (1 + std::fabs(expected))) << "m=" << m << " n=" << n;
        }
    // Nothing is written past the M output planes.
    if (!outBlocked) {
        // Only planar output is checked here, since blocked output may legitimately write channels
        // from M up to Mp.
        for (size_t i = M * N; i < out.size(); ++i) ASSERT_EQ(out[i], 1e30f) << "index " << i;
    }
    // The whole buffer is copied, sentinel tail included, so callers can compare variants byte for
    // byte.
    if (result) *result = out;
}

}  // namespace

// Every table case runs once per runnable kernel variant, inside a ScopedKernels scope for that
// variant.
TEST(FastConv, MatchesNaiveConvolutionOverShapes) {
    for (const auto& v : compute_test::runnableVariants()) {
        compute_test::ScopedKernels scope(v);
        for (const ConvCase& cc : kConvCases) runConvCase(cc, v.name);
    }
}

// Where fast_conv computes a convolution directly, every output carries the bits of the
// matrix product over the image matrix (the path taken otherwise): same taps, same order,
// one fused multiply-add each, same post-processing.
TEST(FastConv, DirectPathGivesTheProductsBits) {
    // Each case must report direct exactly when the variant has FMA and the table marks it direct.
    // Only those cases are then run both through fast_conv and through _fast_gemm over explicit
    // weight and image-matrix operands.
    for (const auto& v : compute_test::runnableVariants()) {
        compute_test::ScopedKernels scope(v);
        const bool fma = v.features & kCpuFeatureFma;
        for (const ConvCase& cc : kConvCases) {
            SCOPED_TRACE(std::string(cc.name) + " / " + v.name);
            ConvFixture f(cc);
            gemm_params* params = f.paramsFor(cc.flags);
            ASSERT_EQ(fast_conv_is_direct(cc.C_in, cc.M, cc.kw, cc.kh, cc.flags, params), fma && cc.direct);
            if (!(fma && cc.direct)) continue;
            const size_t M = cc.M, N = f.N;
            // No direct case uses blocked output, so M planar planes of N pixels hold the whole
            // result.
            std::vector<float> direct(M * N, 1e30f), product(M * N, 1e30f);
            fast_conv(direct.data(), f.input.data(), f.weights(cc.flags), cc.W, cc.H, cc.C_in, M, cc.kw, cc.kh,
                      cc.padx, cc.pady, cc.valid, cc.sx, cc.sy, f.ppp, cc.flags, f.range, params);
            const conv_weights_mat wmat(f.weights(cc.flags), f.range, cc.flags & 3, cc.C_in, M, cc.kh, cc.kw);
            const conv_image_mat imat(f.input.data(), cc.C_in, f.out_w, f.out_h, cc.H, cc.W, cc.kh, cc.kw, cc.sy, cc.sx,
                                      cc.pady, cc.padx, cc.valid == 1, 0);
            const ResultProcessorReluBias proc(f.pp.slopes, f.pp.bias, f.pp.scales, cc.ppMode);
            // Without overrides the product gets the same multiple and a K block of 0.
            const gemm_params local{static_cast<int>(8 * cc.kw * cc.kh), 0};
            // The post-processor is passed only when the case has post-processing, matching the
            // null ppp given to fast_conv.
            _fast_gemm<float>(product.data(), wmat, imat, N, kGemmNoClear, 0.0f, f.ppp ? &proc : nullptr,
                              params ? params : &local);
            // memcmp compares bit patterns, so even a sign-of-zero difference between the two
            // paths fails.
            for (size_t i = 0; i < M * N; ++i)
                ASSERT_EQ(std::memcmp(&direct[i], &product[i], sizeof(float)), 0)
                    << "channel " << i / N << " pixel " << i % N << ": " << direct[i] << " vs " << product[i];
        }
    }
}

// Each case runs under the fma variant and then the avx512 variant. runConvCase also checks both
// against the naive reference. The buffers are then compared bytewise, sentinel tail included.
TEST(FastConv, Avx512KernelsGiveTheFmaKernelsResultsBitForBit) {
    if (!compute_test::runs("avx512")) GTEST_SKIP() << "this processor lacks AVX-512: nothing to compare (run the suite on one that has it)";
    for (const ConvCase& cc : kConvCases) {
        std::vector<float> fma, avx512;
        {
            compute_test::ScopedKernels scope(compute_test::variant("fma"));
            runConvCase(cc, "fma", &fma);
        }
        {
            compute_test::ScopedKernels scope(compute_test::variant("avx512"));
            runConvCase(cc, "avx512", &avx512);
        }
        ASSERT_EQ(fma.size(), avx512.size());
        EXPECT_EQ(std::memcmp(fma.data(), avx512.data(), fma.size() * sizeof(float)), 0) << cc.name;
    }
}

// Three channels on a 9x7 image. The 1x1 operand has only 3 columns (K = C), so it is read whole
// from column 0. The 3x3 operands have 27 columns and are read over columns 2..12.
TEST(ConvImageOperands, PackPanelsOfTheWidthTheProductAsks) {
    // Rows 3 .. 39 of the image matrix (37 pixels: a last panel of 5 pixels at width 8,
    // of 5 at width 16) and columns 2 .. 12: panel width w puts pixel r, column k at
    // panel (r - 3) / w, k*w + (r - 3) % w, with zeros for pixels past row 39.
    const size_t C = 3, W = 9, H = 7;
    const std::vector<float> in = randomVector(C * W * H, 21);
    // Deformable offsets: 2 x 9 values per output pixel, within ±1.5 pixels.
    const std::vector<float> ofs = randomVector(2 * 9 * W * H, 22, -1.5f, 1.5f);
    conv_image_mat pointwise(in.data(), C, W, H, H, W, 1, 1, 1, 1, 0, 0, false, 0);
    conv_image_mat same(in.data(), C, W, H, H, W, 3, 3, 1, 1, 1, 1, false, 0);
    // Same shape as `same`, but with a gather table built; both must pack identical panels.
    conv_image_mat gathered(in.data(), C, W, H, H, W, 3, 3, 1, 1, 1, 1, false, 0);
    ASSERT_TRUE(gathered.build_gather_table());
    const dconv_image_mat deformable(in.data(), ofs.data(), C, W, H, H, W, 3, 3, 1, 1, 1, 1, 0, 1);
    const long row0 = 3, row1 = 40, col0 = 2, ncols = 11;
    struct Operand {
        const char* name;
        const MatrixBase* m;
        long cols;
    };
    for (const Operand& op : {Operand{"1x1", &pointwise, 3}, Operand{"3x3", &same, ncols},
                              Operand{"3x3 gathered", &gathered, ncols}, Operand{"deformable", &deformable, ncols}}) {
        const long c0 = op.cols < ncols ? 0 : col0;
        // Width 8 read as the definition says, then every width checked against it.
        std::vector<float> eight(5 * 8 * op.cols, 1e30f);
        void* dst = eight.data();
        op.m->gemm_copy(true, dst, row0, row1, c0, op.cols, 8, 0, 1.0, 0);
        // Reads the width-8 reference at row r and column k: panel (r - 3)/8, column k, lane (r -
        // 3)%8.
        auto value = [&](long r, long k) { return eight[((r - row0) / 8) * 8 * op.cols + k * 8 + (r - row0) % 8]; };
        for (long k = 0; k < op.cols; ++k)
            for (long r = row1; r < row0 + 40; ++r) ASSERT_EQ(value(r, k), 0.0f) << op.name << " row past the operand";
        for (long w : {8L, 16L, 24L}) {
            // Ceil(37 / w): 5, 3 and 2 panels for widths 8, 16 and 24.
            const long panels = (row1 - row0 + w - 1) / w;
            // Seven spare sentinel floats at the end catch any write past the last panel.
            std::vector<float> out(panels * w * op.cols + 7, 1e30f);
            dst = out.data();
            op.m->gemm_copy(true, dst, row0, row1, c0, op.cols, w, 0, 1.0, 0);
            for (long r = row0; r < row0 + panels * w; ++r)
                for (long k = 0; k < op.cols; ++k) {
                    const float got = out[((r - row0) / w) * w * op.cols + k * w + (r - row0) % w];
                    ASSERT_EQ(got, r < row1 ? value(r, k) : 0.0f) << op.name << " width " << w << " row " << r << " column " << k;
                }
            for (size_t i = panels * w * op.cols; i < out.size(); ++i) ASSERT_EQ(out[i], 1e30f) << op.name << " width " << w;
        }
    }
}

// The working memory reported for a convolution covers what the call allocates: the
// packing buffer it leaves with its thread (a fresh one, so that the buffer is this
// call's) and its gather table, built where groups of 8 output pixels straddle output
// rows. It is exactly that when the product runs threaded with more output channels
// than one row chunk of its tiles holds (then the packed image matrix is shared whole).
// Plain weights, and weights packed in panels with the K block the network module's
// reader gives them (the smallest multiple of 8 x taps above 255).
TEST(FastConv, WorkingBytesCoverWhatTheCallAllocates) {
    struct Shape {
        size_t C, M, k, W, H;
        bool packed, gather;
    };
    for (const Shape s : {Shape{16, 136, 5, 64, 64, false, false}, Shape{16, 16, 3, 64, 64, false, false},
                          Shape{16, 16, 3, 16, 16, false, false}, Shape{16, 136, 5, 60, 60, false, true},
                          Shape{3, 136, 5, 30, 40, true, true}, Shape{3, 16, 7, 20, 20, true, true}}) {
        SCOPED_TRACE(std::to_string(s.M) + " outputs of " + std::to_string(s.k) + "x" + std::to_string(s.k) + " on " +
                     std::to_string(s.W) + "x" + std::to_string(s.H) + (s.packed ? ", packed weights" : ""));
        // Same-mode padding k/2 keeps the output at W x H for odd k.
        const size_t K = s.C * s.k * s.k, Mp = (s.M + 7) / 8 * 8, pad = s.k / 2;
        std::vector<float> in(s.C * s.W * s.H, 0.5f), w(s.M * K, 0.1f), out(s.M * s.W * s.H), bias(s.M, 0.0f);
        gemm_params params;
        params.multiple = static_cast<int>(8 * s.k * s.k);
        // Smallest multiple of 8 x taps above 255: 5x5 gives multiple 200 and K block 400; 3x3
        // gives 72 and 288; 7x7 gives 392 and 392.
        params.K_block = (255 / params.multiple + 1) * params.multiple;
        std::vector<float> panels(s.packed ? Mp * K : 0, 0.0f);
        // Rows are packed straight from w; every shape's M is a multiple of 8, so no partial group
        // occurs.
        for (size_t r0 = 0; s.packed && r0 < s.M; r0 += 8)
            copy_pack_bl(w.data() + r0 * K, panels.data(), r0, Mp, K, static_cast<size_t>(params.K_block), 8);
        const int flags = s.packed ? kConvWeightsPacked : kConvWeightsPlain;
        gemm_params* p = s.packed ? &params : nullptr;
        const postprocess_data pp{nullptr, bias.data(), nullptr, 0};
        size_t packing = 0, gather = 0;
        // A new thread starts with its own per-thread data, so the packing buffer read afterwards
        // belongs to this call alone. The gather-table record is reset first for the same reason.
        std::thread caller([&] {
            conv_image_mat::largest_gather_table = 0;
            fast_conv(out.data(), in.data(), s.packed ? panels.data() : w.data(), s.W, s.H, s.C, s.M, s.k, s.k, pad,
                      pad, 0, 1, 1, &pp, flags, nullptr, p);
            packing = alloc_ptd()->mul_buf_size * 8;
            gather = conv_image_mat::largest_gather_table;
        });
        caller.join();
        const size_t reported = fast_conv_working_bytes(s.W, s.H, s.C, s.M, s.k, s.k, pad, pad, 0, 1, 1, flags, p);
        EXPECT_GT(packing, 0u);
        // Gather tables appear only for widths 60, 30 and 20, which are not multiples of 8; widths
        // 64 and 16 need none. Example: 60x60 with a 5x5 kernel gives 3600*25*4 = 360000 bytes.
        EXPECT_EQ(gather, s.gather ? s.W * s.H * s.k * s.k * sizeof(int32_t) : 0u);
        EXPECT_LE(packing + gather, reported);
        // Equality is required only for the threaded runs with more than 128 output channels.
        if (s.M > 128 && NUM_THREADS > 1) {
            EXPECT_EQ(packing + gather, reported);
        }
    }
}

// The sentinel 5.0 must survive in all 8 floats: two output channels over the 1x4 input.
TEST(FastConv, ValidKernelLargerThanTheImageWritesNothing) {
    // W = 1 with a 3-wide kernel: (W - kw + 1) would wrap around in unsigned arithmetic.
    const std::vector<float> in(4, 1.0f), w(9 * 2, 1.0f);
    std::vector<float> out(8, 5.0f);
    fast_conv(out.data(), in.data(), w.data(), 1, 4, 1, 2, 3, 3, 0, 0, 1, 1, 1, nullptr, 0, nullptr, nullptr);
    for (float v : out) EXPECT_EQ(v, 5.0f);
}

namespace {

// Clamped bilinear sample of one planar channel.
double bilinear(const std::vector<float>& in, size_t c, size_t H, size_t W, double y, double x) {
    // Clamps each axis to the image. Below 0 it takes index 0 with weight 0; at or past len - 1 it
    // takes index len - 2 with weight 1, i.e. the last pixel. Example: len = 4, p = 3.2 gives i0 =
    // 2, f = 1. len must be at least 2.
    auto axis = [](double p, size_t len, long& i0, double& f) {
        if (p < 0) { i0 = 0; f = 0; }
        else if (p >= static_cast<double>(len) - 1) { i0 = static_cast<long>(len) - 2; f = 1; }
        else { i0 = static_cast<long>(std::floor(p)); f = p - static_cast<double>(i0); }
    };
    long y0, x0;
    double fy, fx;
    axis(y, H, y0, fy);
    axis(x, W, x0, fx);
    auto I = [&](long yy, long xx) { return static_cast<double>(in[(c * H + static_cast<size_t>(yy)) * W + static_cast<size_t>(xx)]); };
    return (1 - fx) * (1 - fy) * I(y0, x0) + fx * (1 - fy) * I(y0, x0 + 1) + (1 - fx) * fy * I(y0 + 1, x0) +
           fx * fy * I(y0 + 1, x0 + 1);
}

}  // namespace

// Deformable convolution checked against bilinear sampling at offset tap positions; offsets are
// shared by each group of C_in/G input channels.
TEST(FastDconv, MatchesBilinearReference) {
    struct Case {
        size_t C_in, M, W, H, k, s, pad, G;
        int flags;
    };
    // Fields: C_in, M, W, H, k, s, pad, G, flags.
    const Case cases[] = {{4, 5, 9, 7, 3, 1, 1, 2, 0},
                          {4, 5, 9, 7, 3, 1, 1, 1, kConvOffsetsRegrouped},
                          {16, 3, 8, 6, 3, 1, 1, 2, kConvInputBlocked | kConvOffsetsRegrouped},
                          {3, 4, 8, 8, 3, 2, 0, 1, 0},   // valid mode (no padding)
                          {2, 3, 6, 5, 1, 1, 0, 1, 0}};  // 1x1 without padding: same mode
    for (const auto& v : compute_test::runnableVariants())
    for (const Case& c : cases) {
        compute_test::ScopedKernels scope(v);
        SCOPED_TRACE(v.name + " C_in=" + std::to_string(c.C_in) + " flags=" + std::to_string(c.flags));
        // Here valid mode is inferred from the case: no padding with a kernel wider than 1.
        // Example: W = 8, k = 3, s = 2 gives (8 + 1 - 3)/2 = 3 columns.
        const bool valid = c.pad == 0 && c.k > 1;
        const size_t out_w = valid ? (c.W + 1 - c.k) / c.s : (c.W - 1) / c.s + 1;
        const size_t out_h = valid ? (c.H + 1 - c.k) / c.s : (c.H - 1) / c.s + 1;
        const size_t N = out_w * out_h, T = c.k * c.k, K = c.C_in * T;
        const std::vector<float> in = randomVector(c.C_in * c.H * c.W, 7), w = randomVector(c.M * K, 8);
        // Offsets up to 3 pixels push some samples outside the image.
        const std::vector<float> ofs = randomVector(c.G * 2 * T * N, 9, -3.0f, 3.0f);
        std::vector<float> ofsArg = ofs;
        if (c.flags & kConvOffsetsRegrouped) {
            // Regrouped offsets are stored with N rounded up to a multiple of 8 per group; the
            // rounded tail stays zero.
            ofsArg.assign(c.G * 2 * T * ((N + 7) / 8 * 8), 0.0f);
            for (size_t g = 0; g < c.G; ++g) _ofs_reorder(ofs.data() + g * 2 * T * N, ofsArg.data() + g * 2 * T * ((N + 7) / 8 * 8), T, N);
        }
        const std::vector<float> input = (c.flags & kConvInputBlocked) ? toBlocked(in, c.C_in, c.H, c.W) : in;
        std::vector<float> out(c.M * N);
        fast_dconv(out.data(), input.data(), ofsArg.data(), w.data(), c.W, c.H, c.C_in, c.M, c.k, c.k, c.pad, c.pad, 0,
                   c.s, c.s, c.G, nullptr, c.flags, nullptr, nullptr);
        for (size_t m = 0; m < c.M; ++m)
            for (size_t n = 0; n < N; ++n) {
                double v = 0;
                for (size_t ch = 0; ch < c.C_in; ++ch) {
                    // Example: C_in = 16, G = 2 puts channels 0..7 in offset group 0 and 8..15 in
                    // group 1.
                    const size_t g = ch / (c.C_in / c.G);
                    for (size_t t = 0; t < T; ++t) {
                        const double dy = ofs[g * 2 * T * N + 2 * t * N + n], dx = ofs[g * 2 * T * N + (2 * t + 1) * N + n];
                        const double y = static_cast<double>((n / out_w) * c.s + t / c.k) - static_cast<double>(c.pad) + dy;
                        const double x = static_cast<double>((n % out_w) * c.s + t % c.k) - static_cast<double>(c.pad) + dx;
                        v += w[m * K + ch * T + t] * bilinear(in, ch, c.H, c.W, y, x);
                    }
                }
                ASSERT_NEAR(out[m * N + n], v, 1e-4) << m << "," << n;
            }
    }
}

// With dx = -5 every sample falls left of column 0 and is clamped there, so each output equals its
// row's first pixel. Pixel 0 also gets dy = 0.5 and averages rows 0 and 1.
TEST(FastDconv, SampleLeftOfTheImageTakesColumnZero) {
    // 1 channel, 1x1 kernel, one output pixel per input pixel; every dx = -5.
    const size_t W = 4, H = 3, N = W * H;
    std::vector<float> in(N);
    for (size_t i = 0; i < N; ++i) in[i] = static_cast<float>(i);
    std::vector<float> ofs(2 * N, 0.0f);
    for (size_t n = 0; n < N; ++n) ofs[N + n] = -5.0f;
    ofs[0] = 0.5f;  // pixel 0 also moves half a row down: bilinear in y only
    const float w = 1.0f;
    std::vector<float> out(N);
    fast_dconv(out.data(), in.data(), ofs.data(), &w, W, H, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, nullptr, 0, nullptr, nullptr);
    EXPECT_FLOAT_EQ(out[0], 0.5f * in[0] + 0.5f * in[W]);
    for (size_t n = 1; n < N; ++n) EXPECT_FLOAT_EQ(out[n], in[(n / W) * W]) << n;
}

TEST(DepthwiseConv, GeneralAndThreeByThreePathsMatchReference) {
    struct Case {
        size_t C, W, H, k, s, pad;
        int layout;
        bool bias_only;  // no slopes/scales: the 3x3 kernel may take it
    };
    const Case cases[] = {{13, 10, 6, 3, 1, 1, 0, true},  {13, 10, 6, 3, 1, 1, 3, true},  {8, 12, 8, 3, 2, 1, 0, true},
                          {16, 12, 8, 3, 2, 0, 2, true},  {5, 9, 7, 5, 1, 2, 0, false}, {3, 9, 7, 3, 2, 1, 0, false},
                          {4, 11, 5, 3, 1, 1, 0, false},
                          // Large enough to be spread over the pool (row bands of channels or groups),
                          // in every layout pair; widths that leave vector runs and border columns.
                          {16, 131, 128, 3, 1, 1, 0, true},  {16, 131, 128, 3, 1, 1, 3, true},
                          {20, 262, 256, 3, 2, 1, 0, true},  {24, 262, 256, 3, 2, 0, 3, true},
                          {12, 131, 160, 3, 1, 1, 1, true},  {16, 262, 256, 3, 2, 1, 2, true}};
    for (const auto& v : compute_test::runnableVariants())
    for (const Case& c : cases) {
        compute_test::ScopedKernels scope(v);
        SCOPED_TRACE(v.name + " C=" + std::to_string(c.C) + " W=" + std::to_string(c.W) + " k=" +
                     std::to_string(c.k) + " s=" + std::to_string(c.s) + " pad=" + std::to_string(c.pad) +
                     " layout=" + std::to_string(c.layout));
        const size_t Cp = (c.C + 7) / 8 * 8, T = c.k * c.k;
        // The 3x3 kernel is chosen only for bias-only post-processing, reorder_input returning 1,
        // and either stride 1 with pad 1 or stride 2 on even sizes.
        const bool fastShape = c.bias_only && c.k == 3 && reorder_input(nullptr, nullptr, 0, 0) == 1 &&
                               ((c.s == 1 && c.pad == 1) || (c.s == 2 && c.W % 2 == 0 && c.H % 2 == 0));
        if (c.layout && !fastShape) continue;  // layouts are honoured by the 3x3 kernel only
        // The input spans Cp channels with the channels past C zeroed, so blocked layouts carry
        // zero padding channels.
        std::vector<float> in = randomVector(Cp * c.W * c.H, 11);
        for (size_t i = c.C * c.W * c.H; i < in.size(); ++i) in[i] = 0;
        const std::vector<float> w = randomVector(Cp * T, 12), bias = randomVector(Cp, 13),
                                 slopes = randomVector(Cp, 14, 0.1f, 0.2f);
        const postprocess_data pp{c.bias_only ? nullptr : slopes.data(), bias.data(), nullptr, 0};
        // Output sizes always follow the same-mode formula. Example: W = 262, s = 2 gives 131.
        const size_t out_w = (c.W - 1) / c.s + 1, out_h = (c.H - 1) / c.s + 1, Q = out_w * out_h;
        // Layout bit 1 selects blocked input and bit 2 blocked output.
        const std::vector<float> input = (c.layout & 1) ? toBlocked(in, Cp, c.H, c.W) : in;
        std::vector<float> out(Cp * Q, 1e30f);
        fast_depthwise_conv(out.data(), input.data(), w.data(), c.W, c.H, c.C, c.k, c.k, c.pad, c.pad, 0, c.s, c.s,
                            c.layout, &pp);
        // The 3x3 stride-2 kernel pads only right and bottom, whatever the stored padding.
        const long pad = (fastShape && c.s == 2) ? 0 : static_cast<long>(c.pad);
        for (size_t ch = 0; ch < c.C; ++ch)
            for (size_t q = 0; q < Q; ++q) {
                double v = 0;
                for (size_t t = 0; t < T; ++t) {
                    const long y = static_cast<long>((q / out_w) * c.s + t / c.k) - pad;
                    const long x = static_cast<long>((q % out_w) * c.s + t % c.k) - pad;
                    if (y < 0 || x < 0 || y >= static_cast<long>(c.H) || x >= static_cast<long>(c.W)) continue;
                    v += w[ch * T + t] * in[(ch * c.H + static_cast<size_t>(y)) * c.W + static_cast<size_t>(x)];
                }
                double u = v + bias[ch];
                // With no scales the reference is v + bias, followed by the leaky rule only when
                // slopes are given.
                if (!c.bias_only) u = u > 0 ? u : slopes[ch] * u;  // the general path's leaky rule
                const float got = (c.layout & 2) ? out[((ch / 8) * Q + q) * 8 + ch % 8] : out[ch * Q + q];
                ASSERT_NEAR(got, u, 1e-4) << "channel " << ch << " pixel " << q;
            }
    }
}
