// Row kernels of the 3x3 depthwise convolution (fast_dconv3_same), AVX with FMA.
// Each computes output rows [row0, row1) of one unit and nothing else, so that the
// caller can spread rows and channels over the task pool. Geometry as fast_dconv3_same:
// out_w = W/stride, out_h = H/stride; stride 1 reads in(i+ky-1, j+kx-1), stride 2
// reads in(2i+ky, 2j+kx); taps outside the image count as zero. Sums start from the
// bias and add the taps in row-major tap order.
#pragma once

#include <cstddef>

// One group of 8 channels, channel-blocked in and out: src and dst point at the
// group's first pixel (8 values per pixel); w holds 9 taps of 8 channel weights
// (tap-major), b the 8 biases.
void dconv3_rows_blocked_fma(float* dst, const float* src, const float* w, const float* b, size_t W, size_t H,
                             size_t stride, size_t row0, size_t row1);
// One planar channel: src is its W x H plane, dst its out_w x out_h plane, w its 9
// taps.
void dconv3_rows_planar_fma(float* dst, const float* src, const float* w, float b, size_t W, size_t H,
                            size_t stride, size_t row0, size_t row1);
