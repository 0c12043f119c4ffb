// Processor features, aligned allocation and a few developer file utilities.
//
// Everything in this header is built for baseline x86-64, so a program can ask
// whether the processor has AVX before any AVX code runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Feature word bits that the backend tests.
constexpr int kCpuFeatureFma = 0x1000;       // leaf 1 ECX bit 12
constexpr int kCpuFeatureOsxsave = 0x8000000;  // leaf 1 ECX bit 27
constexpr int kCpuFeatureAvx = 0x10000000;   // leaf 1 ECX bit 28, cleared when the OS does not save AVX state
constexpr int kCpuFeatureAvx2 = 0x20000000;  // set when leaf 7 reports AVX2 (leaf 1's own bit 29 is F16C)
// Set when leaf 7 reports AVX-512F and the OS saves the opmask and 512-bit register
// state (XCR0 bits 5-7); leaf 1's own bit 16 is reserved.
constexpr int kCpuFeatureAvx512 = 0x10000;

// The feature word of get_cpu_features(), stored at program start.
extern int g_cpu_features;

// The processor's feature word: 0 for a vendor other than Intel, AMD or Hygon or
// when leaf 0 reports no basic leaves; otherwise leaf 1's ECX with bit 28 (AVX)
// cleared unless the OS saves the x87, SSE and AVX state (OSXSAVE and XCR0 bits
// 0-2), bit 29 set when leaf 7 reports AVX2 and bit 16 (kCpuFeatureAvx512) as
// described there. Queries the processor on every call.
int get_cpu_features();

// The decision of get_cpu_features over given identification results: leaf0, leaf1
// and leaf7 hold EAX, EBX, ECX, EDX of those leaves; xcr0 is the low word of XCR0
// (read only when leaf 1 reports OSXSAVE). Lets the rules be checked for any processor.
int decode_cpu_features(const uint32_t leaf0[4], const uint32_t leaf1[4], const uint32_t leaf7[4], uint32_t xcr0);

// Low 32 bits of extended control register 0 (XGETBV 0). Only valid when the
// processor reports OSXSAVE.
uint32_t _getbv();

// Processor identification for `leaf` with regs[2] as the sub-leaf; stores EAX,
// EBX, ECX, EDX into regs.
void cpuid_ex(uint32_t leaf, uint32_t regs[4]);

// Aligned blocks that remember their size: the word at p - 8 holds the address the
// system allocator returned, the word at p - 16 the size asked for. `alignment`
// must be a power of two; 0 and 1 mean no alignment beyond the 16-byte header.
// Exhaustion logs "Unable to allocate memory. Bytes count: <n>" at ERROR and
// returns null; nothing throws.
void* _aligned_malloc(size_t size, size_t alignment);
// A new block of `size` bytes holding the first min(old size, size) bytes of p;
// null p behaves as _aligned_malloc. On failure returns null and leaves p intact.
void* _aligned_realloc(void* p, size_t size, size_t alignment);
// Frees a block of _aligned_malloc; null is ignored.
void _aligned_free(void* p);

// The plain allocator kind: realloc(p, size), or malloc(size) when p is null.
// Note the argument order: size first.
void* alloc_realloc(size_t size, void* p);
void alloc_free(void* p);

// Developer utilities.
// Ticks per second of cv::getTickCount (measured over one second of processor time
// on a processor without AVX).
int64_t calibrate_ticks();
// *p += v, atomically.
void atomic_add(float* p, float v);
// Number of successful 256-byte fgets reads up to end of file; rewinds the file.
int64_t count_lines(FILE* f);
// Whether the path can be opened for reading.
bool file_exists(const char* path);
// Length of the file in bytes (0 for null); leaves the position at the start.
int64_t file_length(FILE* f);
// Copies the file `from` to `to`. Returns false when either cannot be opened or the
// copy is incomplete.
bool copy_file(const char* from, const char* to);
