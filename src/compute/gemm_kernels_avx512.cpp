// AVX-512 micro-kernels with fused multiply-add. Built with -mavx512f -mfma; the
// engine selects them only when the processor reports AVX-512F and the OS saves the
// 512-bit state.
//
// A packed B panel is one register wide (16 floats or 8 doubles per step), so a step
// loads each panel once and multiplies it by the broadcast values of the 8 rows of A.
// Each result is still summed from zero over increasing k with one rounding per step
// and then combined with C, which makes the results those of the AVX-with-FMA kernels
// bit for bit.
#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "compute/gemm_kernels.h"

namespace {

struct ZF {
    using t = float;
    using v = __m512;
    static constexpr int NR = 16;
    static v zero() { return _mm512_setzero_ps(); }
    static v bcast(const float* p) { return _mm512_set1_ps(*p); }
    static v madd(v a, v b, v c) { return _mm512_fmadd_ps(a, b, c); }
    static v add(v a, v b) { return _mm512_add_ps(a, b); }
    static v neg(v a) {
        return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(a), _mm512_set1_epi32(INT32_MIN)));
    }
    static v loadu(const float* p) { return _mm512_loadu_ps(p); }
    static void storeu(float* p, v x) { _mm512_storeu_ps(p, x); }
};

struct ZD {
    using t = double;
    using v = __m512d;
    static constexpr int NR = 8;
    static v zero() { return _mm512_setzero_pd(); }
    static v bcast(const double* p) { return _mm512_set1_pd(*p); }
    static v madd(v a, v b, v c) { return _mm512_fmadd_pd(a, b, c); }
    static v add(v a, v b) { return _mm512_add_pd(a, b); }
    static v neg(v a) {
        return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(a), _mm512_set1_epi64(INT64_MIN)));
    }
    static v loadu(const double* p) { return _mm512_loadu_pd(p); }
    static void storeu(double* p, v x) { _mm512_storeu_pd(p, x); }
};

// Q adjacent panels, all 8 rows, in one pass over K: 8*Q independent sums. Q is at
// most 3, so that the 24 sums, the Q panel values of a step and the broadcast value of
// A fit the 32 registers.
template <typename V, int Q>
inline void panel_group(const typename V::t* A, const typename V::t* const* b, unsigned long k_count, int flags,
                        unsigned char* C, unsigned long c_stride) {
    using T = typename V::t;
    constexpr int NR = V::NR;
    typename V::v acc[8][Q];
    for (int r = 0; r < 8; ++r)
        for (int q = 0; q < Q; ++q) acc[r][q] = V::zero();
    // The tile's rows of C lie far apart: their lines are fetched while the sums run.
    if (!(flags & 4))
        for (int r = 0; r < 8; ++r)
            for (int q = 0; q < Q; ++q)
                _mm_prefetch(reinterpret_cast<const char*>(C + r * c_stride + q * NR * sizeof(T)), _MM_HINT_T0);
#pragma GCC unroll 2
    for (unsigned long k = 0; k < k_count; ++k) {
        typename V::v bv[Q];
        for (int q = 0; q < Q; ++q) bv[q] = V::loadu(b[q] + NR * k);
        for (int r = 0; r < 8; ++r) {
            const typename V::v av = V::bcast(A + 8 * k + r);
            for (int q = 0; q < Q; ++q) acc[r][q] = V::madd(av, bv[q], acc[r][q]);
        }
    }
    if (flags & 1)
        for (int r = 0; r < 8; ++r)
            for (int q = 0; q < Q; ++q) acc[r][q] = V::neg(acc[r][q]);
    if (flags & 4) {
        // Channel-blocked: pixel c's 8 channel values at C + 8c.
        constexpr int W = Q * NR;
        alignas(64) T tile[8 * W];
        for (int r = 0; r < 8; ++r)
            for (int q = 0; q < Q; ++q) V::storeu(tile + r * W + q * NR, acc[r][q]);
        T* c = reinterpret_cast<T*>(C);
        for (int col = 0; col < W; ++col)
            for (int r = 0; r < 8; ++r)
                c[8 * col + r] = (flags & 2) ? tile[r * W + col] : c[8 * col + r] + tile[r * W + col];
        return;
    }
    for (int r = 0; r < 8; ++r) {
        T* c = reinterpret_cast<T*>(C + r * c_stride);
        for (int q = 0; q < Q; ++q) {
            T* dst = c + q * NR;
            V::storeu(dst, (flags & 2) ? acc[r][q] : V::add(V::loadu(dst), acc[r][q]));
        }
    }
}

template <typename V>
inline void kernel_body(unsigned char* Ab, unsigned char* Bb, unsigned long b_stride, unsigned long cols, int flags,
                        unsigned long k_count, unsigned char* C, unsigned long c_stride) {
    using T = typename V::t;
    constexpr unsigned long NR = V::NR;
    const T* A = reinterpret_cast<const T*>(Ab);
    unsigned long panels = (cols + NR - 1) / NR;
    if (panels == 0) panels = 1;
    // Bytes C moves per panel.
    const unsigned long c_step = (flags & 4) ? 8 * NR * sizeof(T) : NR * sizeof(T);
    unsigned long p = 0;
    auto group = [&](auto q_count) {
        constexpr int Q = decltype(q_count)::value;
        const T* b[Q];
        for (int i = 0; i < Q; ++i) b[i] = reinterpret_cast<const T*>(Bb + (p + i) * b_stride);
        panel_group<V, Q>(A, b, k_count, flags, C + p * c_step, c_stride);
        p += Q;
    };
    // Groups of 3 panels where possible, else 2: a single panel (8 sums, too few to keep
    // both multiply-add units busy) only when the tile has no more.
    while (panels - p >= 3 && panels - p != 4) group(std::integral_constant<int, 3>());
    while (panels - p >= 2) group(std::integral_constant<int, 2>());
    if (p < panels) group(std::integral_constant<int, 1>());
}

}  // namespace

void _gemm_kernelf_avx512(unsigned char* A, unsigned char* B, unsigned long b_stride, unsigned long cols, int flags,
                          unsigned long k_count, unsigned char* C, unsigned long c_stride) {
    kernel_body<ZF>(A, B, b_stride, cols, flags, k_count, C, c_stride);
}

void _gemm_kerneld_avx512(unsigned char* A, unsigned char* B, unsigned long b_stride, unsigned long cols, int flags,
                          unsigned long k_count, unsigned char* C, unsigned long c_stride) {
    kernel_body<ZD>(A, B, b_stride, cols, flags & ~4, k_count, C, c_stride);
}
