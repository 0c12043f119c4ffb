// The AVX table path of vector_elu. Built with -mavx.
#include <immintrin.h>

#include "compute/gemva.h"

// Applies ELU in place to runs consecutive groups of 8 floats at data: each value becomes alpha *
// (exp(v) - 1) when negative and stays unchanged otherwise.
void vector_elu_avx(float* data, size_t runs, float alpha) {
    const __m256 zero = _mm256_setzero_ps();
    const __m256 lowest = _mm256_set1_ps(-32.0f);
    const __m256 shifter = _mm256_set1_ps(196608.0f);  // 1.5 * 2^17: its last place is 1/64
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 a = _mm256_set1_ps(alpha);
    for (size_t r = 0; r < runs; ++r) {
        float* p = data + 8 * r;
        const __m256 v = _mm256_loadu_ps(p);
        const int negative = _mm256_movemask_ps(_mm256_cmp_ps(v, zero, _CMP_LT_OQ));
        // A group with no negative lane is left as it is; NaN lanes compare false here, so an
        // all-NaN group is also skipped.
        if (negative == 0) continue;
        const int below = _mm256_movemask_ps(_mm256_cmp_ps(v, lowest, _CMP_LT_OQ));
        // Only groups whose 8 lanes all lie in [-32, 0) take the table path; mixed groups and
        // groups with any lane below -32 go to slow_elu8.
        if (negative != 0xFF || below != 0) {
            slow_elu8(p, alpha);
            continue;
        }
        // round(64 v) mod 4096 from the bit pattern of v + 1.5 * 2^17.
        alignas(32) int idx[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(idx), _mm256_castps_si256(_mm256_add_ps(v, shifter)));
        alignas(32) float xs[8], es[8];
        for (int i = 0; i < 8; ++i) {
            // Example: v = -1 gives 196607, whose low 12 mantissa bits are 4032, which is -64 mod
            // 4096.
            const int q = idx[i] & 0xFFF;
            xs[i] = g_fexp_table[2 * q];
            es[i] = g_fexp_table[2 * q + 1];
        }
        const __m256 e = _mm256_load_ps(es);
        const __m256 d = _mm256_sub_ps(v, _mm256_load_ps(xs));
        // exp(v) = e * (1 + d + d^2/2), written as e + e*(d + 0.5*d*d).
        const __m256 corr = _mm256_add_ps(d, _mm256_mul_ps(half, _mm256_mul_ps(d, d)));
        const __m256 ex = _mm256_add_ps(e, _mm256_mul_ps(e, corr));
        _mm256_storeu_ps(p, _mm256_mul_ps(_mm256_sub_ps(ex, one), a));
    }
}
