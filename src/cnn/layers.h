// Layer operations of the engine. Each takes one layer record (or the first of a run
// of consecutive records), sizes its output and hands the arithmetic to the compute
// kernels; nothing here keeps state between calls.
//
// Tensors are fvec<float> arrays of channels x rows x columns, planar or
// channel-blocked (compute/tensor_kernels.h). Layout flags, as handed to the
// operations (the kernels get them shifted left by 2):
//   1  the input is channel-blocked;
//   2  the offset convolution writes for ofs_reorder, and the deformable convolution
//      reads its offsets regrouped;
//   4  the deformable convolution writes its output channel-blocked.
// Without flag 4 every convolution writes planar output.
//
// Activation modes: 0 bias only; 1 leaky rectifier (x > 0 ? x : slope*x); 2
// slope*(e^x - 1) below 0; 3 tanh (exactly -1 / 1 beyond -50 / 50).
//
// Convolutions are valid when pad_x = pad_y = 0 and same-size otherwise; the output
// extents of the record must be the ones the kernels derive (valid: (W - kw + 1)/sx,
// same: (W - 1)/sx + 1), and its input must hold in_c x in_h x in_w values in use (its
// size: the storage of a reused work buffer goes on with stale values) and storage for
// up8(in_c) channels when blocked; a record that disagrees fails a check instead of
// letting a kernel read stale values or write past its output. Every operation checks
// the tensors it reads the same way (check_tensor_holds).
#pragma once

#include <cstddef>

#include "cnn/fvec.h"
#include "cnn/network.h"

namespace vantor {

// Convolution of layer L into out_c x out_h x out_w values; bias, then with
// `activation` the leaky rectifier with `slope`.
void conv(const net_layer* L, fvec<float>& input, fvec<float>& output, int flags, bool activation, float slope = 0.0f);

// Deformable convolution: every tap samples the input bilinearly at its position
// shifted by the offsets (2*kernel_h*kernel_w planes per offset group, or regrouped
// with flag 2), clamped inside the image (a NaN position counts as below it); the
// input must be at least 2 x 2. Grouped layers (groups >= 2) run one kernel call per
// group.
void dconv(const net_layer* L, fvec<float>& input, fvec<float>& offsets, fvec<float>& output, int activation,
           int flags, float slope);

// Offset convolution L then deformable convolution L+1 (leaky slope 0.2) into
// `output`; the input is left unchanged. Returns the layout flag used: 2 (offsets
// regrouped) for square kernels above 1x1 with at least 32 input channels, else 0.
int conv_pair(const net_layer* L, fvec<float>& x, fvec<float>& offsets, fvec<float>& output, int activation);

// Offset convolution L, deformable convolution L+1 and convolution L+2 (both leaky
// with `slope`). The result ends in `tmp`; `x` holds the deformable convolution's
// output. flags: bit 0 run the middle of the block channel-blocked, bit 1 x is
// channel-blocked already. The form without flags uses 0; callers with flags pass 0.2.
void head_pipeline_block(const net_layer* L, fvec<float>& x, fvec<float>& offsets, fvec<float>& tmp, int flags,
                         float slope);
inline void head_pipeline_block(const net_layer* L, fvec<float>& x, fvec<float>& offsets, fvec<float>& tmp,
                                float slope) {
    head_pipeline_block(L, x, offsets, tmp, 0, slope);
}

// Converts x (L's input, planar) to channel-blocked, through tmp; the arrays swap, so
// x holds the blocked tensor afterwards, with size in_c*in_w*in_h (the planes in use;
// its storage holds up8(in_c) planes, the added ones zero).
void swap_input(const net_layer* L, fvec<float>& x, fvec<float>& tmp);

// One-pixel border round every plane of `source` ((in_w-2) x (in_h-2), in_c planes);
// pad mode 0 wraps horizontally, 1 replicates. Planar in and out.
void pad1(const net_layer* L, const fvec<float>& source, fvec<float>& output, int padMode);

// 2x nearest upsampling of the source (the first in_c - c_s channels of the
// in_w x in_h output), followed by the skip's c_s channels (c_s from the skip's size).
void upsample_merge(const net_layer* L, const fvec<float>& source, fvec<float>& output, const fvec<float>& skip,
                    int flags);

// 2x upsampling with a one-pixel border of the source (w x h, w = (in_w-2)/2), then
// the bordered skip channels (2w x 2h). blocked: the output is channel-blocked; when
// in_c is not a multiple of 8 the skip is extended by zero channels to up8(in_c).
void upsample_merge_pad1(const net_layer* L, const fvec<float>& source, fvec<float>& output, fvec<float>& skip,
                         int blocked, int padMode);

// Depthwise convolution: one kernel_h x kernel_w filter per input channel, in_c
// output channels. Pads the input (when planar), weights and bias with zeros up to a
// multiple of 8 channels in storage.
void depth_conv(net_layer* L, fvec<float>& input, fvec<float>& output, int activation, int flags, float slope);

// Dense layer on the planar input flattened to K = in_c*in_h*in_w values: out_c
// outputs. Float weights sum in single precision in four interleaved partial sums;
// 8- and 16-bit weights are dequantised as min*sum(x) + step*sum(q*x) + bias.
void fully_connected(const net_layer* L, const fvec<float>& input, fvec<float>& output);

// The most working memory in bytes the operation that runs layer L (conv, dconv when
// `deformable`, depth_conv, fully_connected) allocates beyond its tensors, over every
// layout a runner may hand it: the compute kernels' packing buffers and tables
// (compute/conv.h), a dense layer's copy of its input. The record must have passed
// check_network_cost's record checks.
uint64_t layer_working_bytes(const net_layer& L, bool deformable);

// 2x2 pooling with stride 2 on planar tensors of `channels` planes W x H (outputs
// W/2 x H/2): the mean ((a + b) + c + d)*0.25, or the maximum (added to the
// destination when `add` is set).
void avg_pooling(const float* source, float* destination, size_t channels, size_t W, size_t H);
void max_pooling(const float* source, float* destination, size_t channels, size_t W, size_t H, bool add);
// One mean per channel (single-precision sum times 1/(W*H)).
void global_avg_pooling(const float* source, float* destination, size_t channels, size_t W, size_t H);

// x > 0 ? x : slope*x in place.
void vector_relu(float* data, size_t count, float slope);
// The same leaky rectifier (not an exponential unit) over a whole tensor, split over
// the task pool in ranges that start at multiples of 8.
void elu(fvec<float>& tensor, float alpha);
// x becomes max(lo, min(hi, x)).
void clip(float* data, size_t count, float lo, float hi);
// Sum of the values in double precision.
double csum(const float* data, size_t count);

}  // namespace vantor
