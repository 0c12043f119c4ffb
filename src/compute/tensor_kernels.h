// Data movement on planar and channel-blocked float tensors.
//
// Planar: C planes of H rows of W floats; element (c, y, x) at (c*H + y)*W + x.
// Channel-blocked: channels cut into ceil(C/8) blocks of 8; block b holds channels
// 8b..8b+7 for every pixel in row-major order, the 8 values of one pixel consecutive:
// element (c, y, x) at ((c/8)*H*W + y*W + x)*8 + c%8. A channel-blocked output's
// last block takes its unused lanes from source planes C..ceil(C/8)*8-1, which the
// caller provides (zero-filled); the exceptions are _ofs_reorder and
// maxpool_pad_add_relu8, which clear them themselves.
//
// Border rules of the padding kernels, on a (possibly upsampled) source row u of
// length Wu: wrap (horizontal mode 0, and always for two-pixel borders) puts the row's
// last values left of it and its first values right of it; replicate (mode 1) repeats
// u[0] on the left and u[Wu-1] on the right. The top and bottom border rows copy the
// first and last row of the padded image, border columns included.
//
// No kernel allocates memory, checks its arguments or uses threads.
#pragma once

#include <cstddef>

// Planar (C planes of P pixels) to channel-blocked; src and dst hold ceil(C/8)*8
// planes. With a null src: returns 1 when the AVX kernels are selected (the matrix
// engine's AVX level is set and the processor has AVX), else 0, and does nothing.
int reorder_input(const float* src, float* dst, size_t C, size_t P);
// Channel-blocked to planar; the null-src query as for reorder_input.
int reorder_output(const float* src, float* dst, size_t C, size_t P);

// Two-pixel wrap border; output (W+4) x (H+4), planar (blocked = 0) or channel-blocked.
void pad_channels(const float* src, float* dst, size_t C, size_t W, size_t H, int blocked);
// One-pixel border, horizontal mode 0 wrap, 1 replicate (other modes leave the side
// columns as they were); output (W+2) x (H+2).
void pad_channels1(const float* src, float* dst, size_t C, size_t W, size_t H, int blocked, int mode);
// 2x nearest-neighbour upsampling; output 2W x 2H.
void upsample_ch(const float* src, float* dst, size_t C, size_t W, size_t H, int blocked);
// 2x upsampling, then a two-pixel wrap border; output (2W+4) x (2H+4).
void upsample_pad_ch(const float* src, float* dst, size_t C, size_t W, size_t H, int blocked);
// 2x upsampling, then a one-pixel border (mode 0 wrap, 1 replicate; other modes:
// zeros in a channel-blocked output, untouched planar); output (2W+2) x (2H+2).
void upsample_pad_ch1(const float* src, float* dst, size_t C, size_t W, size_t H, int blocked, int mode);

// Regroups the deformable-convolution offsets of one group: src is 2T rows of N floats
// (row 2t dy, row 2t+1 dx of tap t); dst gets, per group of 8 pixels and per tap, the
// 8 dy then the 8 dx (pixels past N are 0).
void _ofs_reorder(const float* src, float* dst, size_t T, size_t N);
// G groups, src and dst advancing by 2*T*N floats per group (N a multiple of 8 when G > 1).
void ofs_reorder(const float* src, float* dst, size_t T, size_t N, size_t G);

// Puts n rows of K floats (output channels r0..r0+n-1, r0 a multiple of 8) into the
// pre-packed weight layout: column blocks of Bk columns; block j at j*Bk*Mp; inside it
// the group of rows starting at r0 at r0*len, column by column, n values per column.
void copy_pack_bl(const float* src, float* dst, size_t r0, size_t Mp, size_t K, size_t Bk, size_t n);

// dst = max(dst + pool(src), 0) on channel-blocked tensors, pool = identity (d = 1) or
// a 2 x 2 maximum with stride 2 (any other d). Clears the unused lanes of both
// tensors' last blocks, and zero-fills the source's blocks from ceil(Cs/8) to
// ceil(Cd/8) (the source must hold ceil(Cd/8)*8 channels).
void maxpool_pad_add_relu8(float* dst, float* src, size_t Cs, size_t Cd, size_t W, size_t H, size_t d);
