/*
 * Computes products of a byte weight matrix with a float vector and applies ELU in place. gemva
 * sizes the task count from M*K, stores its inputs in one gemva_args record and passes it to
 * do_parallel; each task runs gemva_func, which maps its task id to a row range with
 * gemva_task_rows and runs the SSE2 kernel _gemva on those rows. The exponential table is filled
 * once by init_exp_table.
 */
#include "compute/gemva.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>

#include "compute/cpu_features.h"
#include "compute/task_pool.h"

namespace {

// Read by every task; tasks must match the count passed to do_parallel for the row ranges to cover
// [0, M).
struct gemva_args {
    float* out;
    const unsigned char* weights;
    const float* x;
    size_t M;
    size_t K;
    size_t tasks;
};

inline size_t ceil8(size_t v) { return (v + 7) / 8 * 8; }

// Four bytes widened to floats.
inline __m128 widen4(const unsigned char* p) {
    int word;
    __builtin_memcpy(&word, p, 4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i b = _mm_cvtsi32_si128(word);
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(b, zero), zero));
}

inline float lane(__m128 v, int i) {
    alignas(16) float f[4];
    _mm_store_ps(f, v);
    return f[i];
}

}  // namespace

void _gemva(float* out, const unsigned char* weights, const float* x, size_t rows, size_t K) {
    const size_t K4 = K / 4 * 4;
    size_t r = 0;
    // Four rows share each load of x. K4 rounds K down to a multiple of 4: K = 10 gives K4 = 8,
    // and columns 8 and 9 go through the scalar tail below.
    for (; r + 4 <= rows; r += 4) {
        const unsigned char* w = weights + r * K;
        __m128 acc[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
        for (size_t k = 0; k < K4; k += 4) {
            const __m128 xv = _mm_loadu_ps(x + k);
            for (int i = 0; i < 4; ++i) acc[i] = _mm_add_ps(acc[i], _mm_mul_ps(widen4(w + i * K + k), xv));
        }
        for (int i = 0; i < 4; ++i) {
            float s = (lane(acc[i], 0) + lane(acc[i], 1)) + (lane(acc[i], 2) + lane(acc[i], 3));
            for (size_t k = K4; k < K; ++k) s += static_cast<float>(w[i * K + k]) * x[k];
            out[r + i] = s;
        }
    }
    const size_t K8 = K / 8 * 8;
    // The leftover rows (rows mod 4) use two accumulators over groups of 8 columns; K = 13 gives
    // K8 = 8 and a scalar tail of 5.
    for (; r < rows; ++r) {
        const unsigned char* w = weights + r * K;
        __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps();
        for (size_t k = 0; k < K8; k += 8) {
            a0 = _mm_add_ps(a0, _mm_mul_ps(widen4(w + k), _mm_loadu_ps(x + k)));
            a1 = _mm_add_ps(a1, _mm_mul_ps(widen4(w + k + 4), _mm_loadu_ps(x + k + 4)));
        }
        const __m128 a = _mm_add_ps(a0, a1);
        float s = 0;
        for (int i = 0; i < 4; ++i) s += lane(a, i);
        for (size_t k = K8; k < K; ++k) s += static_cast<float>(w[k]) * x[k];
        out[r] = s;
    }
}

size_t gemva_task_count(size_t M, size_t K) {
    // M = 1000, K = 1000 gives exactly 1e6 and so NUM_THREADS tasks, unless get_num_tasks() > 0,
    // which keeps a call from inside a pool task to one task.
    return static_cast<double>(M) * K >= 1000000.0 && get_num_tasks() <= 0 ? NUM_THREADS : 1;
}

void gemva_task_rows(size_t t, size_t tasks, size_t M, size_t& start, size_t& end) {
    start = 0;
    end = M;
    if (tasks <= 1) return;
    // M = 100, tasks = 4: bounds 25, 50, 75, 100 round up to 32, 56, 80, 104, capped at 100,
    // giving rows [0,32), [32,56), [56,80), [80,100).
    start = std::min(ceil8(t * M / tasks), M);
    end = std::min(ceil8((t + 1) * M / tasks), M);
}

void gemva_func(void* p) {
    const auto* a = static_cast<const gemva_args*>(p);
    const int id = get_task_id();
    size_t start, end;
    gemva_task_rows(id < 0 ? 0 : static_cast<size_t>(id), a->tasks, a->M, start, end);
    if (start >= end) return;
    _gemva(a->out + start, a->weights + start * a->K, a->x, end - start, a->K);
}

void gemva(float* out, const unsigned char* weights, const float* x, size_t M, size_t K) {
    if (M == 0) return;
    const size_t tasks = gemva_task_count(M, K);
    gemva_args args{out, weights, x, M, K, tasks};
    do_parallel(gemva_func, &args, tasks, 0);
}

float g_fexp_table[8200];

void init_exp_table() {
    static bool init = false;
    if (init) return;
    init = true;
    // i & 4095 sends negative i to the upper half: i = -1 lands in pair 4095 (floats 8190 and
    // 8191), and i = 64 in pair 64, which holds {1, e}.
    for (int i = -2048; i <= 2047; ++i) {
        const int p = i & 4095;
        g_fexp_table[2 * p] = static_cast<float>(i * 0.015625);
        g_fexp_table[2 * p + 1] = static_cast<float>(std::exp(i * 0.015625));
    }
}

void slow_elu8(float* p, float alpha) {
    for (int i = 0; i < 8; ++i)
        if (!(p[i] > 0)) p[i] = alpha * (std::exp(p[i]) - 1.0f);
}

void vector_elu(float* data, size_t n, float alpha) {
    size_t done = 0;
    // n = 20: the AVX routine takes 2 runs (16 values) and the loop below does the last 4.
    if (g_cpu_features & kCpuFeatureAvx) {
        done = n / 8 * 8;
        vector_elu_avx(data, n / 8, alpha);
    }
    for (size_t i = done; i < n; ++i)
        if (!(data[i] > 0)) data[i] = alpha * (std::exp(data[i]) - 1.0f);
}
