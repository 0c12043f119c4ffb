// Matrix-product micro-kernels: one packed 8-row strip of A times a run of packed
// B panels, added into (or stored to) an 8-row tile of C.
//
// Packed inputs: the A strip holds, for k = 0 .. k_count-1, the 8 values of rows
// r0..r0+7 of column k; a B panel holds, per k, the NR values of its NR rows. B
// panels start b_stride bytes apart. The kernel produces ceil(cols / NR) full
// panels (at least one): callers send partial tiles to a scratch tile.
// Flags: bit 0 negate the products (single precision only), bit 1 store instead of
// add, bit 2 channel-blocked output (single precision only: each panel writes 8*NR
// consecutive values, pixel c's 8 channel values at C + 8c; c_stride unused).
// Sums are formed from zero over increasing k and combined with C at the end.
//
// Panel widths NR: single precision 16 (AVX-512) and 8 (AVX, AVX with FMA, SSE2);
// double precision 8 (AVX-512), 4 (AVX, AVX with FMA) and 2 (SSE2). Each instruction
// set lives in its own source file compiled for it; nothing here requires more than
// baseline x86-64 to include. The AVX-512 kernels form every sum as the AVX-with-FMA
// kernels do, so their results are bit for bit the same.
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
void _gemm_kernelf_avx512(unsigned char* A, unsigned char* B, unsigned long b_stride, unsigned long cols, int flags,
                          unsigned long k_count, unsigned char* C, unsigned long c_stride);
void _gemm_kerneld_avx512(unsigned char* A, unsigned char* B, unsigned long b_stride, unsigned long cols, int flags,
                          unsigned long k_count, unsigned char* C, unsigned long c_stride);

// The selected kernels (set at program start by select_gemm_kernels).
extern gemm_kernel_t GEMM_KERNEL;   // double precision
extern gemm_kernel_t GEMM_KERNELF;  // single precision

// The selected instruction-set level: 0 no usable AVX, 1 AVX, 2 AVX with FMA, 3
// AVX-512 (with FMA). The engine takes its panel widths from it (gemm_panel_single,
// gemm_panel_double), so it must always match GEMM_KERNELF and GEMM_KERNEL.
extern int AVX;

// Panel width NR of the selected kernels.
inline unsigned long gemm_panel_single() { return AVX >= 3 ? 16 : 8; }
inline unsigned long gemm_panel_double() { return AVX >= 3 ? 8 : (AVX ? 4 : 2); }

// Chooses the kernel pair for the processor: stores the double kernel into its
// argument, sets AVX and returns the single-precision kernel.
gemm_kernel_t select_gemm_kernels(gemm_kernel_t& double_kernel);
// The same choice for a given feature word (see cpu_features.h): AVX-512 when the word
// has AVX, FMA and AVX-512, then AVX with FMA, AVX, SSE2. A word without
// kCpuFeatureAvx512 forces the 256-bit kernels on any processor.
gemm_kernel_t select_gemm_kernels_for(int features, gemm_kernel_t& double_kernel);
