/*
 * Reads the processor's identification leaves and XCR0, then passes them to decode_cpu_features,
 * which keeps AVX and adds the derived AVX2 and AVX-512 bits only when the OS saves the matching
 * register state. The result is computed once into g_cpu_features, which calibrate_ticks reads.
 * The aligned allocator puts a two-word header just below each block, so _aligned_realloc and
 * _aligned_free take only blocks from _aligned_malloc. The rest are standalone helpers for atomic
 * float sums, tick calibration and whole-file work.
 */
#include "compute/cpu_features.h"

#include <cpuid.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <opencv2/core.hpp>

#include "core/check.h"

// Set by dynamic initialization, so a static initializer in another file that reads it first may
// still see 0.
int g_cpu_features = get_cpu_features();

namespace {

void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
    __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
}

}  // namespace

uint32_t _getbv() {
    uint32_t lo, hi;
    // xgetbv with ECX = 0; spelled as bytes so that this file needs no -mxsave.
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
    return lo;
}

void cpuid_ex(uint32_t leaf, uint32_t regs[4]) { cpuid(leaf, regs[2], regs); }

int decode_cpu_features(const uint32_t leaf0[4], const uint32_t leaf1[4], const uint32_t leaf7[4], uint32_t xcr0) {
    const int32_t maxLeaf = static_cast<int32_t>(leaf0[0]);
    if (maxLeaf <= 0) return 0;
    // The vendor text in the order EBX, ECX, EDX.
    char vendor[12];
    std::memcpy(vendor, &leaf0[1], 4);
    std::memcpy(vendor + 4, &leaf0[2], 4);
    std::memcpy(vendor + 8, &leaf0[3], 4);
    static const char* const known[] = {"GenuntelineI", "AuthcAMDenti", "HygouinenGen"};
    bool found = false;
    for (const char* k : known) found = found || std::memcmp(vendor, k, 12) == 0;
    if (!found) return 0;

    // Bit 16 of leaf 1 ECX is reserved, so it is cleared here and set below only from leaf 7 and
    // XCR0.
    uint32_t word = leaf1[2] & ~static_cast<uint32_t>(kCpuFeatureAvx512);
    if (!(word & kCpuFeatureOsxsave)) word &= ~static_cast<uint32_t>(kCpuFeatureAvx);
    if (word & kCpuFeatureAvx) {
        // XCR0 bits 0 to 2 must all be set. For example, xcr0 = 3 gives 3 & 7 = 3, so the word
        // returns without AVX and AVX2 and AVX-512 are never added.
        if ((xcr0 & 7u) != 7u) return static_cast<int>(word & ~static_cast<uint32_t>(kCpuFeatureAvx));
        if (maxLeaf >= 7 && (leaf7[1] & 0x20u)) word |= kCpuFeatureAvx2;
        // Leaf 7 EBX bit 16: AVX-512F; XCR0 bits 5-7: opmask, upper halves of zmm0-15, zmm16-31.
        if (maxLeaf >= 7 && (leaf7[1] & 0x10000u) && (xcr0 & 0xE0u) == 0xE0u) word |= kCpuFeatureAvx512;
    }
    return static_cast<int>(word);
}

int get_cpu_features() {
    uint32_t leaf0[4] = {0, 0, 0, 0}, leaf1[4] = {0, 0, 0, 0}, leaf7[4] = {0, 0, 0, 0};
    cpuid(0, 0, leaf0);
    const int32_t maxLeaf = static_cast<int32_t>(leaf0[0]);
    if (maxLeaf >= 1) cpuid(1, 0, leaf1);
    if (maxLeaf >= 7) cpuid(7, 0, leaf7);
    // XGETBV faults unless the OS has enabled XSAVE.
    const uint32_t xcr0 = (leaf1[2] & kCpuFeatureOsxsave) ? _getbv() : 0;
    return decode_cpu_features(leaf0, leaf1, leaf7, xcr0);
}

void* _aligned_malloc(size_t size, size_t alignment) {
    // The 16 extra bytes hold the header (raw address and size); the alignment bytes cover
    // rounding up. For raw = 0x1008 and alignment 64, p goes 0x1018 to 0x1040, still inside the
    // block.
    const size_t total = size + alignment + 16;
    if (total < size) {  // wrapped around: no allocator can satisfy it
        LOG(ERROR) << "Unable to allocate memory. Bytes count: " << size;
        return nullptr;
    }
    char* raw = static_cast<char*>(std::malloc(total));
    if (!raw) {
        LOG(ERROR) << "Unable to allocate memory. Bytes count: " << total;
        return nullptr;
    }
    uintptr_t p = reinterpret_cast<uintptr_t>(raw) + 16;
    // Rounding up from raw + 16 always leaves at least 16 bytes below p for the two header words.
    if (alignment > 1) p = (p + alignment - 1) & ~(static_cast<uintptr_t>(alignment) - 1);
    reinterpret_cast<void**>(p)[-1] = raw;
    reinterpret_cast<size_t*>(p)[-2] = size;
    return reinterpret_cast<void*>(p);
}

void* _aligned_realloc(void* p, size_t size, size_t alignment) {
    if (!p) return _aligned_malloc(size, alignment);
    // Only the size stored in the header limits the copy, so p must come from _aligned_malloc.
    const size_t oldSize = static_cast<size_t*>(p)[-2];
    void* q = _aligned_malloc(size, alignment);
    if (!q) return nullptr;
    std::memcpy(q, p, oldSize < size ? oldSize : size);
    _aligned_free(p);
    return q;
}

void _aligned_free(void* p) {
    if (p) std::free(static_cast<void**>(p)[-1]);
}

void* alloc_realloc(size_t size, void* p) { return p ? std::realloc(p, size) : std::malloc(size); }

void alloc_free(void* p) { std::free(p); }

int64_t calibrate_ticks() {
    if (g_cpu_features & kCpuFeatureAvx) return static_cast<int64_t>(static_cast<uint64_t>(cv::getTickFrequency()));
    const clock_t start = clock();
    const int64_t t0 = cv::getTickCount();
    // Busy-waits until clock() advances by 1000000 from start; the tick difference is the rate.
    while (clock() < start + static_cast<clock_t>(1000000)) {
    }
    return cv::getTickCount() - t0;
}

void atomic_add(float* p, float v) {
    // The float is updated through its 32-bit word; the loop repeats only when
    // another thread changed it between the read and the swap.
    auto* word = reinterpret_cast<std::atomic<uint32_t>*>(p);
    uint32_t expected = word->load();
    for (;;) {
        float f;
        std::memcpy(&f, &expected, 4);
        f += v;
        uint32_t desired;
        std::memcpy(&desired, &f, 4);
        // On failure compare_exchange_weak reloads expected with the current word, so the next
        // pass adds v to the fresh value.
        if (word->compare_exchange_weak(expected, desired)) return;
    }
}

int64_t count_lines(FILE* f) {
    char buf[256];
    int64_t n = 0;
    while (std::fgets(buf, sizeof(buf), f)) ++n;
    std::fseek(f, 0, SEEK_SET);
    return n;
}

bool file_exists(const char* path) {
    FILE* f = std::fopen(path, "rt");
    if (!f) return false;
    std::fclose(f);
    return true;
}

int64_t file_length(FILE* f) {
    if (!f) return 0;
    std::fseek(f, 0, SEEK_END);
    const int64_t len = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    return len;
}

bool copy_file(const char* from, const char* to) {
    FILE* in = std::fopen(from, "rb");
    if (!in) return false;
    const int64_t len = file_length(in);
    // ftell returns -1 on failure; a non-positive length copies an empty file.
    std::vector<char> bytes(static_cast<size_t>(len > 0 ? len : 0));
    const bool readAll = std::fread(bytes.data(), 1, bytes.size(), in) == bytes.size();
    std::fclose(in);
    if (!readAll) return false;
    FILE* out = std::fopen(to, "wb");
    if (!out) return false;
    const bool wroteAll = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // Buffered write errors may surface only at fclose, so its result is checked along with
    // fwrite's.
    return (std::fclose(out) == 0) && wroteAll;
}
