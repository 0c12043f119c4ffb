// Direct convolution of a few output channels, AVX with FMA: fast_conv's path where the
// image matrix would cost more to build than to multiply (fast_conv_is_direct). No image
// matrix is built: each call keeps the input rows its output rows need as zero-padded
// copies split by column phase, so that every tap reads consecutive output pixels as one
// contiguous run.
//
// Geometry as conv_image_mat: output (oy, ox) of tap (c, ky, kx) reads input channel c
// at (oy*sy - pady + ky, ox*sx - padx + kx), zero outside the image.
//
// Sums: every output value is formed from zero over the taps in the order of the image
// matrix's columns, k = c*kh*kw + ky*kw + kx, with one fused multiply-add per tap (taps
// outside the image multiply a zero), and then stored. These are the operations of the
// matrix product's FMA micro-kernel over a single K block, so both paths give the same
// bits.
#pragma once

#include <cstddef>

struct direct_conv_args {
    float* out;            // M planes of out_w x out_h, plane stride out_w*out_h
    const float* in;       // C_in planar planes of W x H
    const float* weights;  // one panel of 8 output channels: (m, k) at 8*k + m
    size_t C_in, W, H;
    size_t M;  // 1 to 8
    size_t kw, kh, sx, sy, padx, pady, out_w, out_h;
};

// Output rows [oy0, oy1) of every channel, without post-processing. Runs on the calling
// thread; its scratch memory is (C_in*kh + 1) rows of sx*(out_w + (kw - 1)/sx + 8) floats.
void direct_conv_rows_fma(const direct_conv_args& a, size_t oy0, size_t oy1);
