// AVX micro-kernels with fused multiply-add (one rounding per step). Built with
// -mavx -mfma.
#include "compute/gemm_kernels.h"

// The shared AVX kernel code multiplies and adds through these macros; fused here, so each step
// rounds once, as the AVX-512 kernels also do.
#define MADD_PS(a, b, c) _mm256_fmadd_ps(a, b, c)
#define MADD_PD(a, b, c) _mm256_fmadd_pd(a, b, c)
#include "compute/gemm_kernels_avx_common.inc"

void _gemm_kernelf_fma(unsigned char* A, unsigned char* B, unsigned long b_stride, unsigned long cols, int flags,
                       unsigned long k_count, unsigned char* C, unsigned long c_stride) {
    kernel_body<VF, 1, true>(A, B, b_stride, cols, flags, k_count, C, c_stride);
}

void _gemm_kerneld_fma(unsigned char* A, unsigned char* B, unsigned long b_stride, unsigned long cols, int flags,
                       unsigned long k_count, unsigned char* C, unsigned long c_stride) {
    // Bit 2 is cleared because channel-blocked output is single precision only.
    kernel_body<VD, 1, true>(A, B, b_stride, cols, flags & ~4, k_count, C, c_stride);
}
