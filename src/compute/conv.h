// Float convolutions as one blocked matrix product each:
//   C (M x N) = W (M x K) · Bᵀ, M output channels, N output pixels, K = C_in*kh*kw,
// where neither W nor the image matrix B is ever built: both are operands that pack
// the panels the product asks for. Bias, scale and activation are applied to each
// output tile inside the product (ResultProcessorReluBias). Convolutions of few output
// channels skip the product and are summed directly, with the same bits
// (fast_conv_is_direct).
//
// Tensors are float32 in planar or channel-blocked layout (tensor_kernels.h). Output
// pixel n is (n / out_w, n % out_w). Image-matrix column k = c*kh*kw + ky*kw + kx
// holds input channel c at (oy*sy - pady + ky, ox*sx - padx + kx), 0 outside.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compute/gemm.h"

// Post-processing request: u = scales[m]*v + bias[m]; mode 0/1 leaky (slopes[m]*u for
// u <= 0), 2 ELU (slopes[m]*(e^u - 1)), 3 tanh (exactly ±1 beyond ±50), larger modes
// nothing. Null arrays: slope 1, bias 0, scale 1. A channel-blocked output gets only
// the leaky rule (and nothing at all when slopes are given with a mode of 2 or more).
struct postprocess_data {
    const float* slopes;
    const float* bias;
    const float* scales;
    uint32_t mode;
};

// Flags of fast_conv and fast_dconv.
enum : int {
    kConvWeightsPlain = 0,      // row-major floats, row stride K
    kConvWeightsPacked = 1,     // pre-packed floats (copy_pack_bl) with the product's K block
    kConvWeights8 = 2,          // pre-packed bytes q: q*(max - min)/256 + min
    kConvWeights16 = 3,         // pre-packed 16-bit q: q*(max - min)/65536 + min
    kConvInputBlocked = 4,      // input channel-blocked (1x1 and 3x3 kernels)
    kConvOffsetsRegrouped = 8,  // fast_dconv: offsets in the ofs_reorder form
    kConvOutputBlocked = 16,    // output written channel-blocked
};

// The weight operand (rows M, columns K), the product's A: it packs panels of 8 rows
// whatever `panel` asks. Weight modes 1 to 3 read the pre-packed layout whose column
// blocks must equal the product's K block (pass it as gemm_params::K_block); mode 1
// hands out panels in place instead of copying.
class conv_weights_mat : public MatrixBase {
public:
    conv_weights_mat(const void* weights, const float* range, int mode, size_t C_in, size_t M, size_t kh, size_t kw)
        : MatrixBase(M, C_in * kh * kw), weights(weights), range(range), mode(mode), C_in(C_in), M(M), kh(kh), kw(kw) {}
    void gemm_copy(bool to_single, void*& dst, long row0, long row1, long col0, long ncols, long panel, int flags,
                   double scale, unsigned long offset) const override;

    const void* weights;
    const float* range;  // {min, max} of modes 2 and 3
    int32_t mode;
    size_t C_in, M, kh, kw;
};

// The image operand (rows N output pixels, columns K), the product's B: panels of
// `panel` pixels, a multiple of 8. The gather table, when built, holds per (pixel,
// tap) the input offset y*W + x or -1 outside; owned.
class conv_image_mat : public MatrixBase {
public:
    conv_image_mat(const float* input, size_t C_in, size_t out_w, size_t out_h, size_t H, size_t W, size_t kh,
                   size_t kw, size_t sy, size_t sx, size_t pady, size_t padx, bool valid, int layout_bits);
    ~conv_image_mat() override;
    conv_image_mat(const conv_image_mat&) = delete;
    conv_image_mat& operator=(const conv_image_mat&) = delete;
    void gemm_copy(bool to_single, void*& dst, long row0, long row1, long col0, long ncols, long panel, int flags,
                   double scale, unsigned long offset) const override;
    // Builds the gather table; false when it cannot be allocated (the packer then
    // works without it).
    bool build_gather_table();
    // Bytes of the largest gather table built on this thread since a caller last set it
    // to 0: what tests hold the working memory fast_conv_working_bytes counts to.
    static thread_local size_t largest_gather_table;

    const float* input;
    int32_t* gather = nullptr;
    size_t C_in, out_w, out_h, H, W, kh, kw, sy, sx, pady, padx;
    bool valid;
    int32_t layout_bits;  // the caller's flags >> 2; bit 0 channel-blocked input
};

// The deformable image operand: every tap samples the input bilinearly at its
// position shifted by the offsets of its channel's group (clamped to the image: a
// position outside takes the nearest edge value).
class dconv_image_mat : public conv_image_mat {
public:
    dconv_image_mat(const float* input, const float* offsets, size_t C_in, size_t out_w, size_t out_h, size_t H,
                    size_t W, size_t kh, size_t kw, size_t sy, size_t sx, size_t pady, size_t padx, int layout_bits,
                    size_t G)
        : conv_image_mat(input, C_in, out_w, out_h, H, W, kh, kw, sy, sx, pady, padx, false, 0), offsets(offsets),
          dlayout_bits(layout_bits), G(G) {}
    void gemm_copy(bool to_single, void*& dst, long row0, long row1, long col0, long ncols, long panel, int flags,
                   double scale, unsigned long offset) const override;

    const float* offsets;
    int32_t dlayout_bits;  // bit 0 channel-blocked input, bit 1 regrouped offsets
    size_t G;              // offset groups
};

// Ordinary convolution. valid == 1: out_w = (W - kw + 1)/sx, out_h = (H - kh + 1)/sy
// (no padding); otherwise same mode: out_w = (W - 1)/sx + 1, out_h = (H - 1)/sy + 1
// with the caller's top/left padding. out receives M x N values, planar (row stride
// N) or channel-blocked. pp may be null (no post-processing); params null means
// {8*kw*kh, 0}. range: {min, max} for weight modes 2 and 3.
void fast_conv(float* out, const float* in, const float* weights, size_t W, size_t H, size_t C_in, size_t M, size_t kw,
               size_t kh, size_t padx, size_t pady, int valid, size_t sx, size_t sy, const postprocess_data* pp,
               int flags, const float* range, gemm_params* params);

// Whether fast_conv computes this convolution directly, without an image matrix: with
// the FMA kernels selected, planar input and output, 1 to 8 output channels, a kernel of
// more than one tap, and K = C_in*kh*kw within one K block of the product (so that both
// paths give the same bits): every kernel on up to 8 input channels, otherwise K <= 256
// or the K block params give. There the image matrix costs more to build than to
// multiply: the product pads the channels to 8 and copies each input value once per
// tap. params as for fast_conv.
bool fast_conv_is_direct(size_t C_in, size_t M, size_t kw, size_t kh, int flags, const gemm_params* params);

// Bytes of working memory fast_conv and fast_dconv (with its G offset groups) allocate
// for one call beyond their operands: the product's packing buffer (gemm.h; kept by the
// calling thread), the gather table, the direct path's weight panels, the deformable
// operand's sample tables of every thread. Arguments as for the calls.
size_t fast_conv_working_bytes(size_t W, size_t H, size_t C_in, size_t M, size_t kw, size_t kh, size_t padx,
                               size_t pady, int valid, size_t sx, size_t sy, int flags, const gemm_params* params);
size_t fast_dconv_working_bytes(size_t W, size_t H, size_t C_in, size_t M, size_t kw, size_t kh, size_t padx,
                                size_t pady, size_t sx, size_t sy, size_t G, int flags, const gemm_params* params);

// Deformable convolution; valid mode when padx = pady = 0 and the kernel is larger
// than 1x1. offsets: G groups of 2*kh*kw planes of N floats (plane 2t dy, 2t+1 dx of
// tap t), or the regrouped form with kConvOffsetsRegrouped. W and H must be at least 2.
void fast_dconv(float* out, const float* in, const float* offsets, const float* weights, size_t W, size_t H,
                size_t C_in, size_t M, size_t kw, size_t kh, size_t padx, size_t pady, int mode_hint, size_t sx,
                size_t sy, size_t G, const postprocess_data* pp, int flags, float* range, gemm_params* params);

// One kh x kw filter per channel (weights: C planes of kh*kw). layout bit 0 input,
// bit 1 output channel-blocked: honoured by the 3x3 kernel only, which is used with
// the AVX kernels selected, no slopes and scales, same mode, square 3x3 filters and
// either stride 1 with padding 1 or stride 2 with padding 0 or 1 on even W and H
// (it applies the bias only). Otherwise planar, one product per channel. pp must not
// be null.
void fast_depthwise_conv(float* out, const float* in, const float* weights, size_t W, size_t H, size_t C, size_t kw,
                         size_t kh, size_t padx, size_t pady, int valid, size_t sx, size_t sy, int layout,
                         const postprocess_data* pp);

// Bytes of working memory of one fast_depthwise_conv call (one channel's product and
// gather table, or the 3x3 kernel's blocked copies of every thread). Arguments as for
// the call; `processed`: slopes or scales are given.
size_t fast_depthwise_working_bytes(size_t W, size_t H, size_t C, size_t kw, size_t kh, size_t padx, size_t pady,
                                    int valid, size_t sx, size_t sy, int layout, bool processed);

// 3x3 depthwise kernel on groups of 8 channels (C rounded up to 8 for in, weights,
// bias and out). Stride 1: one-pixel zero border all round; stride 2: out(i, j) sums
// in(2i+ky, 2j+kx), zero past the right and bottom edges. out_w = W/stride,
// out_h = H/stride. No activation. A null bias counts as zeros.
void fast_dconv3_same(float* out, const float* in, const float* weights, const float* bias, size_t W, size_t H,
                      size_t C, size_t stride, int layout);
