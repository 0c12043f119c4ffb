// Dense operands over plain arrays, their packers, the bias/activation processor of
// output tiles, the public products on plain arrays and matrix printers.
#pragma once

#include <cstddef>
#include <cstdio>

#include "compute/gemm.h"

// The packer: rows [row0, row1) and columns [col0, col0+ncols) of src into panels of
// `panel` rows (see MatrixBase). Natural storage: element (r, c) = src[r*ld + c];
// flags bit 0: transposed storage, element (r, c) = src[c*ld + r]; flags bit 1:
// upper triangular, row1 is cut to col0+ncols. Values are multiplied by scale unless
// it is exactly 1; char values are signed. The rows of a last partial panel that lie
// past the operand are written as zeros. offset (transposed storage only): that many
// leading output rows are zero and copying starts offset rows into the source.
template <typename Dst, typename Src>
void gemm_copy(Dst* dst, const Src* src, long row0, long row1, long col0, long ncols, unsigned long ld, long panel,
               int flags, Dst scale, unsigned long offset);

// A row-major array as an operand (T = char for signed 8-bit values, float, double).
// Not owning.
template <typename T>
class MatrixTyped : public MatrixBase {
public:
    MatrixTyped(size_t rows, size_t cols, const T* data, size_t ld) : MatrixBase(rows, cols), data(data), ld(ld) {}
    void gemm_copy(bool to_single, void*& dst, long row0, long row1, long col0, long ncols, long panel, int flags,
                   double scale, unsigned long offset) const override;

    const T* data;
    size_t ld;  // elements between two rows (two columns with transposed storage)
};

// Bias, scale and activation of output rows (channels): u = scale*x + bias, then
// mode 0 or 1 leaky linear (u, or slope*u when u <= 0), 2 ELU (slope*(e^u - 1) when
// u <= 0), 3 tanh (exactly -1 below -50 and 1 above 50), other modes leave the row as
// it is. Null arrays mean slope 1, bias 0, scale 1. On a channel-blocked tile only the
// leaky rule is applied, whatever the mode; with slopes given and mode > 1 a
// channel-blocked tile is left unchanged. The arrays hold one value per real channel:
// on a channel-blocked tile only the first `rows` lanes of the group read them, the
// padding lanes of a last partial group get slope 1, bias 0, scale 1. Not owned.
class ResultProcessorReluBias : public ResultProcessorBase {
public:
    ResultProcessorReluBias(const float* slopes, const float* bias, const float* scales, int mode)
        : slopes(slopes), bias(bias), scales(scales), mode(mode) {}
    void transform(float* tile, unsigned long ldc, unsigned long row0, unsigned long rows, unsigned long col0,
                   unsigned long cols, int blocked) const override;

    const float* slopes;
    const float* bias;
    const float* scales;
    int mode;
};

// Products on plain arrays: C (m x n, row stride ldc) = A·Bᵀ (alpha 0) or
// C += alpha·A·Bᵀ; A is m x K (row stride lda), B is n x K (row stride ldb); a stride
// of 0 means n for ldc and K for lda and ldb. flags as for _fast_gemm.
void fast_gemmf(float* C, const float* A, const float* B, size_t m, size_t n, size_t K, size_t ldc, size_t lda,
                size_t ldb, int flags, float alpha);
// B holds signed 8-bit values; element k of every row of A is first multiplied, in
// place, by scales[k] (the caller's A changes).
void fast_gemmfc(float* C, float* A, const char* B, const float* scales, size_t m, size_t n, size_t K, size_t ldc,
                 size_t lda, size_t ldb, int flags, float alpha);
// Float operands, double result (values widened while packing).
void fast_gemmfd(double* C, const float* A, const float* B, size_t m, size_t n, size_t K, size_t ldc, size_t lda,
                 size_t ldb, int flags, double alpha);
void fast_gemm(double* C, const double* A, const double* B, size_t m, size_t n, size_t K, size_t ldc, size_t lda,
               size_t ldb, int flags, double alpha);
// fast_gemm for large or flagged products, a direct loop for small ones (m < 15,
// n < 15 or K < 8) and for the flags 0x80000000, 0x20 (C = A·Bᵀ + B·Aᵀ, symmetric)
// and 0x8.
void gemm(double* C, const double* A, const double* B, size_t m, size_t n, size_t K, size_t ldc, size_t lda,
          size_t ldb, int flags, double alpha);

// Printers for developers: rows/cols sampled by row_step/col_step (0: 1 up to 30,
// else a sixteenth), then the remaining tail rows; f null prints to standard output.
template <typename T>
void _dump_mat(const T* M, size_t rows, size_t cols, FILE* f, size_t ld, size_t row_step, size_t col_step);
void dump_mat(const double* M, size_t rows, size_t cols, FILE* f, size_t ld, size_t row_step, size_t col_step);
void dump_matf(const float* M, size_t rows, size_t cols, FILE* f, size_t ld, size_t row_step, size_t col_step);
void dump_matc(const double* M, size_t rows, size_t cols, size_t ld);
// Writes the matrix to path; false when the file cannot be written.
bool dump_mat_file(const char* path, const double* M, size_t rows, size_t cols, size_t ld);
