// SSE2 micro-kernels (baseline x86-64).
#include <emmintrin.h>

#include "compute/gemm_kernels.h"

namespace {

// Four-lane float operations for the shared kernel code in gemm_kernels_x86.inc; load and loadu
// both read unaligned.
struct VF {
    using t = float;
    using v = __m128;
    static constexpr int lanes = 4;
    static v zero() { return _mm_setzero_ps(); }
    static v load(const float* p) { return _mm_loadu_ps(p); }
    static v loadu(const float* p) { return _mm_loadu_ps(p); }
    static v bcast(const float* p) { return _mm_load1_ps(p); }
    // SSE2 has no fused multiply-add, so each step rounds the product and then the sum, and
    // results can differ in the last bit from the FMA and AVX-512 kernels.
    static v madd(v a, v b, v c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
    static v add(v a, v b) { return _mm_add_ps(a, b); }
    // Flips only the sign bit: zero becomes -0 and NaN stays NaN.
    static v neg(v a) { return _mm_xor_ps(a, _mm_set1_ps(-0.0f)); }
    static void storeu(float* p, v x) { _mm_storeu_ps(p, x); }
};

// The two-lane double-precision form of the same operations, with the same two roundings per step.
struct VD {
    using t = double;
    using v = __m128d;
    static constexpr int lanes = 2;
    static v zero() { return _mm_setzero_pd(); }
    static v load(const double* p) { return _mm_loadu_pd(p); }
    static v loadu(const double* p) { return _mm_loadu_pd(p); }
    static v bcast(const double* p) { return _mm_load1_pd(p); }
    static v madd(v a, v b, v c) { return _mm_add_pd(_mm_mul_pd(a, b), c); }
    static v add(v a, v b) { return _mm_add_pd(a, b); }
    static v neg(v a) { return _mm_xor_pd(a, _mm_set1_pd(-0.0)); }
    static void storeu(double* p, v x) { _mm_storeu_pd(p, x); }
};

#include "compute/gemm_kernels_x86.inc"

}  // namespace

void _gemm_kernelf_sse(unsigned char* A, unsigned char* B, unsigned long b_stride, unsigned long cols, int flags,
                       unsigned long k_count, unsigned char* C, unsigned long c_stride) {
    kernel_body<VF, 2, false>(A, B, b_stride, cols, flags, k_count, C, c_stride);
}

void _gemm_kerneld_sse(unsigned char* A, unsigned char* B, unsigned long b_stride, unsigned long cols, int flags,
                       unsigned long k_count, unsigned char* C, unsigned long c_stride) {
    // Bit 2 is cleared because channel-blocked output is single precision only.
    kernel_body<VD, 1, true>(A, B, b_stride, cols, flags & ~4, k_count, C, c_stride);
}
