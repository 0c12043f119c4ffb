// Matrix-vector product with unsigned 8-bit weights, and the table-driven ELU.
#pragma once

#include <cstddef>

// out[r] = sum over k < K of weights[r*K + k] * x[k] for r < M: raw sums of byte
// values (0..255) times inputs; dequantisation is the caller's. Split by rows over
// the task pool (row boundaries multiples of 8) from one million multiply-adds on.
void gemva(float* out, const unsigned char* weights, const float* x, size_t M, size_t K);
// The task body of gemva.
void gemva_func(void* args);
// The splitting rule of gemva: NUM_THREADS tasks from M*K = 1,000,000 on (1 below it,
// or when the caller already runs as a pool task), and the rows [start, end) of task
// t of `tasks`: bounds t*M/tasks rounded up to a multiple of 8, capped at M (a task
// may get no rows).
size_t gemva_task_count(size_t M, size_t K);
void gemva_task_rows(size_t t, size_t tasks, size_t M, size_t& start, size_t& end);
// The single-threaded kernel over `rows` consecutive rows (pointers at the first row).
void _gemva(float* out, const unsigned char* weights, const float* x, size_t rows, size_t K);

// The process-wide table of 4096 pairs {i/64, exp(i/64)} for i = -2048..2047, pair
// index i mod 4096 (8200 floats; the last four pairs are unused).
extern float g_fexp_table[8200];
// Fills g_fexp_table once. Not thread-safe: call it before any parallel use.
void init_exp_table();
// In place: x if x > 0, else alpha*(exp(x) - 1). On a processor with AVX, runs of 8
// values that all lie in [-32, 0) use the table with a second-order correction
// (relative error about 1e-6); other runs use the library exponential.
void vector_elu(float* data, size_t n, float alpha);
// The same rule on data[0..7] with the library exponential.
void slow_elu8(float* p, float alpha);

// The AVX half of vector_elu, in its own file built for AVX: the whole runs of 8.
void vector_elu_avx(float* data, size_t runs, float alpha);
