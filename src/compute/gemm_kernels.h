// Matrix-product micro-kernels: one packed 8-row strip of A times a run of packed
// B panels, added into (or stored to) an 8-row tile of C.
//
// Packed inputs: the A strip holds, for k = 0 .. k_count-1, the 8 values of rows
// r0..r0+7 of column k; a B panel holds, per k, the NR values of its NR rows. B
// panels start b_stride bytes apart. The kernel produces ceil(cols / NR) full
// panels (at least one): callers send partial tiles to a scratch tile.
// Flags: bit 0 negate the products (single precision only), bit 1 store instead of
// add, bit 2 channel-blocked output (single precision only: each panel writes 64
// consecutive values, pixel c's 8 channel values at C + 8c; c_stride unused).
// Sums are formed from zero over increasing k and combined with C at the end.
//
// Tiles: single precision 8 x 8 for every instruction set; double precision 8 x 4
// (AVX, AVX with FMA) and 8 x 2 (SSE2). Each instruction set lives in its own source
// file compiled for it; nothing here requires more than baseline x86-64 to include.
#pragma once

typedef void (*gemm_kernel_t)(unsigned char* A, unsigned char* B, unsigned long b_stride, unsigned long cols,
                              int flags, unsigned long k_count, unsigned char* C, unsigned long c_stride);

void _gemm_kernelf_sse(unsigned char* A, unsigned char* B, unsigned long b_stride, unsigned long cols, int flags,
                       unsigned long k_count, unsigned char* C, unsigned long c_stride);
void _gemm_kerneld_sse(unsigned char* A, unsigned char* B, unsigned long b_stride, unsigned long cols, int flags,
                       unsigned long k_count, unsigned char* C, unsigned long c_stride);
void _gemm_kernelf_avx(unsigned char* A, unsigned char* B, unsigned long b_stride, unsigned long cols, int flags,
                       unsigned long k_count, unsigned char* C, unsigned long c_stride);
void _gemm_kerneld_avx(unsigned char* A, unsigned char* B, unsigned long b_stride, unsigned long cols, int flags,
                       unsigned long k_count, unsigned char* C, unsigned long c_stride);
void _gemm_kernelf_fma(unsigned char* A, unsigned char* B, unsigned long b_stride, unsigned long cols, int flags,
                       unsigned long k_count, unsigned char* C, unsigned long c_stride);
void _gemm_kerneld_fma(unsigned char* A, unsigned char* B, unsigned long b_stride, unsigned long cols, int flags,
                       unsigned long k_count, unsigned char* C, unsigned long c_stride);

// The selected kernels (set at program start by select_gemm_kernels).
extern gemm_kernel_t GEMM_KERNEL;   // double precision
extern gemm_kernel_t GEMM_KERNELF;  // single precision

// The selected instruction-set level: 0 no usable AVX, 1 AVX, 2 AVX with FMA. The
// double-precision engine takes its panel width from it (4 with AVX, else 2), so it
// must always match GEMM_KERNEL.
extern int AVX;

// Chooses the kernel pair for the processor: stores the double kernel into its
// argument, sets AVX and returns the single-precision kernel.
gemm_kernel_t select_gemm_kernels(gemm_kernel_t& double_kernel);
// The same choice for a given feature word (see cpu_features.h).
gemm_kernel_t select_gemm_kernels_for(int features, gemm_kernel_t& double_kernel);
