/*
 * Tests the CPU feature decoder on hand-built CPUID leaf words and XCR0 values, then the GEMM
 * kernel choice and panel widths that follow from a feature word. It also checks how
 * _aligned_malloc and _aligned_realloc lay out their blocks, that an impossible size returns null
 * and logs a line, and that atomic_add loses no updates under contention. Kernel selection writes
 * globals (AVX and GEMM_KERNELF), and the selection test restores GEMM_KERNELF before it ends.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "compute/cpu_features.h"
#include "compute/gemm_kernels.h"

namespace {

// Leaf 0 result for a vendor text given in the order EBX, EDX, ECX as processors
// spell it ("GenuineIntel").
void leaf0For(const char* vendor, uint32_t maxLeaf, uint32_t out[4]) {
    // Register words are stored in the order EAX, EBX, ECX, EDX. Vendor bytes 0-3 go to EBX, 4-7
    // to EDX and 8-11 to ECX.
    out[0] = maxLeaf;
    std::memcpy(&out[1], vendor, 4);
    std::memcpy(&out[3], vendor + 4, 4);
    std::memcpy(&out[2], vendor + 8, 4);
}

}  // namespace

TEST(CpuFeatures, DecodesVendorOsSupportAvx2AndAvx512) {
    const uint32_t avxFmaOs = kCpuFeatureAvx | kCpuFeatureFma | kCpuFeatureOsxsave | 0x1;
    struct Case {
        const char* vendor;
        uint32_t maxLeaf, ecx, xcr0, leaf7ebx;
        int expected;
    };
    // Unknown vendors and a max leaf of 0 decode to 0 outright. Leaf 7 EBX bit 5 (0x20) yields
    // AVX2 only with AVX usable. XCR0 0xE7 sets bits 0-2 and 5-7; 0x67 lacks bit 7, so AVX-512 is
    // dropped.
    const Case cases[] = {
        {"GenuineIntel", 13, avxFmaOs, 7, 0x20, static_cast<int>(avxFmaOs | kCpuFeatureAvx2)},
        {"AuthenticAMD", 13, avxFmaOs, 7, 0, static_cast<int>(avxFmaOs)},
        {"HygonGenuine", 13, avxFmaOs, 0xE7, 0, static_cast<int>(avxFmaOs)},
        {"GenuineIotel", 13, avxFmaOs, 7, 0x20, 0},                   // unknown vendor
        {"GenuineIntel", 0, avxFmaOs, 7, 0, 0},                       // no basic leaves
        {"GenuineIntel", 13, avxFmaOs & ~kCpuFeatureOsxsave, 7, 0x20,  // OS without XSAVE
         static_cast<int>(avxFmaOs & ~kCpuFeatureOsxsave & ~kCpuFeatureAvx)},
        {"GenuineIntel", 13, avxFmaOs, 3, 0x20,  // AVX state not enabled: no AVX, no AVX2 bit
         static_cast<int>(avxFmaOs & ~kCpuFeatureAvx)},
        {"GenuineIntel", 6, avxFmaOs, 7, 0x20, static_cast<int>(avxFmaOs)},  // leaf 7 not reported
        // AVX-512F (leaf 7 EBX bit 16) counts only when the OS saves the opmask and all
        // 512-bit registers (XCR0 bits 5-7).
        {"GenuineIntel", 13, avxFmaOs, 0xE7, 0x10020, static_cast<int>(avxFmaOs | kCpuFeatureAvx2 | kCpuFeatureAvx512)},
        {"AuthenticAMD", 13, avxFmaOs, 0xE7, 0x10000, static_cast<int>(avxFmaOs | kCpuFeatureAvx512)},
        {"GenuineIntel", 13, avxFmaOs, 7, 0x10020, static_cast<int>(avxFmaOs | kCpuFeatureAvx2)},
        {"GenuineIntel", 13, avxFmaOs, 0x67, 0x10020, static_cast<int>(avxFmaOs | kCpuFeatureAvx2)},
        {"GenuineIntel", 13, avxFmaOs & ~kCpuFeatureOsxsave, 0xE7, 0x10020,
         static_cast<int>(avxFmaOs & ~kCpuFeatureOsxsave & ~kCpuFeatureAvx)},
        {"GenuineIntel", 6, avxFmaOs, 0xE7, 0x10020, static_cast<int>(avxFmaOs)},
        // Leaf 1's own bit 16 is reserved: it never reads as AVX-512.
        {"GenuineIntel", 13, avxFmaOs | kCpuFeatureAvx512, 0xE7, 0x20, static_cast<int>(avxFmaOs | kCpuFeatureAvx2)},
    };
    for (const Case& c : cases) {
        // Only leaf 1 ECX and leaf 7 EBX vary; every other register word is zero.
        uint32_t l0[4], l1[4] = {0, 0, c.ecx, 0}, l7[4] = {0, c.leaf7ebx, 0, 0};
        leaf0For(c.vendor, c.maxLeaf, l0);
        EXPECT_EQ(decode_cpu_features(l0, l1, l7, c.xcr0), c.expected) << c.vendor << " ecx=" << c.ecx;
    }
}

// Each call returns the float kernel, sets d to the matching double kernel and sets the global AVX
// level. That level runs 0, 1, 2 and 3 for SSE, AVX, FMA and AVX-512.
TEST(CpuFeatures, KernelSelectionFollowsTheFeatureWord) {
    gemm_kernel_t d = nullptr;
    EXPECT_EQ(select_gemm_kernels_for(0, d), &_gemm_kernelf_sse);
    EXPECT_EQ(d, &_gemm_kerneld_sse);
    EXPECT_EQ(AVX, 0);
    EXPECT_EQ(select_gemm_kernels_for(kCpuFeatureFma, d), &_gemm_kernelf_sse);  // FMA without AVX is unusable
    EXPECT_EQ(AVX, 0);
    EXPECT_EQ(select_gemm_kernels_for(kCpuFeatureAvx, d), &_gemm_kernelf_avx);
    EXPECT_EQ(d, &_gemm_kerneld_avx);
    EXPECT_EQ(AVX, 1);
    EXPECT_EQ(select_gemm_kernels_for(kCpuFeatureAvx | kCpuFeatureFma, d), &_gemm_kernelf_fma);
    EXPECT_EQ(d, &_gemm_kerneld_fma);
    EXPECT_EQ(AVX, 2);
    EXPECT_EQ(gemm_panel_single(), 8u);
    EXPECT_EQ(gemm_panel_double(), 4u);
    EXPECT_EQ(select_gemm_kernels_for(kCpuFeatureAvx | kCpuFeatureFma | kCpuFeatureAvx512, d), &_gemm_kernelf_avx512);
    EXPECT_EQ(d, &_gemm_kerneld_avx512);
    EXPECT_EQ(AVX, 3);
    EXPECT_EQ(gemm_panel_single(), 16u);
    EXPECT_EQ(gemm_panel_double(), 8u);
    // AVX-512 is used with FMA and AVX only.
    EXPECT_EQ(select_gemm_kernels_for(kCpuFeatureAvx | kCpuFeatureAvx512, d), &_gemm_kernelf_avx);
    EXPECT_EQ(AVX, 1);
    EXPECT_EQ(select_gemm_kernels_for(kCpuFeatureFma | kCpuFeatureAvx512, d), &_gemm_kernelf_sse);
    EXPECT_EQ(AVX, 0);
    // Restores the kernel selection changed by the calls above.
    GEMM_KERNELF = select_gemm_kernels(GEMM_KERNEL);
    EXPECT_EQ(g_cpu_features, get_cpu_features());
}

TEST(AlignedAlloc, BlocksRecordTheirSizeAndAlignment) {
    void* p = _aligned_malloc(100, 64);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    // The requested size sits two size_t words below the returned pointer.
    EXPECT_EQ(static_cast<size_t*>(p)[-2], 100u);
    std::memset(p, 0xAB, 100);
    _aligned_free(p);

    // With alignment 0 the word just below the pointer holds the raw block's start, 16 bytes
    // before it.
    void* q = _aligned_malloc(100, 0);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(static_cast<char*>(static_cast<void**>(q)[-1]) + 16, q);
    _aligned_free(q);
    _aligned_free(nullptr);
}

TEST(AlignedAlloc, ReallocKeepsContentsAndHandlesNull) {
    // A null block makes realloc allocate; the new block records the size 40.
    auto* p = static_cast<unsigned char*>(_aligned_realloc(nullptr, 40, 64));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<size_t*>(static_cast<void*>(p))[-2], 40u);
    for (int i = 0; i < 40; ++i) p[i] = static_cast<unsigned char>(i);
    auto* q = static_cast<unsigned char*>(_aligned_realloc(p, 5000, 64));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 64, 0u);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(q[i], i);
    auto* s = static_cast<unsigned char*>(_aligned_realloc(q, 10, 32));  // shrinking copies what fits
    for (int i = 0; i < 10; ++i) ASSERT_EQ(s[i], i);
    _aligned_free(s);
}

TEST(AlignedAlloc, ImpossibleSizeYieldsNullAndAnErrorLine) {
    testing::internal::CaptureStderr();
    // A size near the top of size_t cannot be met: the result is null, and the failure is written
    // to stderr.
    void* p = _aligned_malloc(~size_t(0) - 8, 64);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p, nullptr);
    EXPECT_NE(log.find("Unable to allocate memory. Bytes count: "), std::string::npos);
}

TEST(AtomicAdd, ConcurrentAddsAreNotLost) {
    float total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) atomic_add(&total, 1.0f);
        });
    for (auto& t : threads) t.join();
    // 40000 is below 2^24, so every +1.0 is exact in float and any lost update shows in the total.
    EXPECT_EQ(total, 40000.0f);
}
