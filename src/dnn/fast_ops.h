// The slots through which the network module reaches the compute backend's kernels.
//
// At start-up DnnInit hands the module the convolution kernel `fast_conv` and the
// 8-bit matrix-vector kernel `gemva`. From then on OLD_MODE is 0, and every network
// read afterwards keeps its convolution weights in the kernel's own forms (panel-packed
// floats, 8- or 16-bit quantised) and runs its convolutions and quantised fully
// connected layers on those kernels. A network read before that keeps OpenCV's own
// layer arithmetic for its whole life.
#pragma once

#include <cstddef>
#include <cstdint>

struct postprocess_data;
struct gemm_params;

// The signature of fast_conv (compute/conv.h).
using fast_conv_fn = void (*)(float* out, const float* in, const float* weights, size_t W, size_t H, size_t C_in,
                              size_t M, size_t kw, size_t kh, size_t padx, size_t pady, int valid, size_t sx,
                              size_t sy, const postprocess_data* pp, int flags, const float* range,
                              gemm_params* params);
// The signature of gemva (compute/gemva.h).
using gemva_fn = void (*)(float* out, const unsigned char* weights, const float* x, size_t M, size_t K);

// 1: the fast kernels are not installed; 0: they are. Goes from 1 to 0 at most once.
extern int32_t OLD_MODE;
// The installed kernels; null until set_fast_ops installs them.
extern fast_conv_fn g_pfnconv;
extern gemva_fn g_pfngemva;
// Asks the convolution kernel for channel-blocked tensors. Nothing sets it but
// set_pack_mode; false by default.
extern bool g_pack_flag;

// Installs the kernels and sets OLD_MODE to 0. Does nothing when OpenCV reports no
// AVX (cv::checkHardwareSupport(CV_CPU_AVX)) or when `conv` is null: there is no way
// back, so the shut-down call with two nulls leaves the installed kernels in place.
// Call it on the main thread before any network is read; no lock guards the slots.
void set_fast_ops(fast_conv_fn conv, gemva_fn gemva);
void set_pack_mode(bool pack);
