// Runs a test body once per micro-kernel pair this processor can execute.
#pragma once

#include <string>
#include <vector>

#include "compute/cpu_features.h"
#include "compute/gemm_kernels.h"

namespace compute_test {

struct KernelVariant {
    std::string name;
    int features;  // feature word handed to select_gemm_kernels_for
};

inline std::vector<KernelVariant> runnableVariants() {
    std::vector<KernelVariant> v{{"sse", 0}};
    if (g_cpu_features & kCpuFeatureAvx) v.push_back({"avx", kCpuFeatureAvx});
    if ((g_cpu_features & kCpuFeatureAvx) && (g_cpu_features & kCpuFeatureFma))
        v.push_back({"fma", kCpuFeatureAvx | kCpuFeatureFma});
    return v;
}

// Selects a variant for the object's lifetime and restores the processor's own choice.
class ScopedKernels {
public:
    explicit ScopedKernels(const KernelVariant& v) { GEMM_KERNELF = select_gemm_kernels_for(v.features, GEMM_KERNEL); }
    ~ScopedKernels() { GEMM_KERNELF = select_gemm_kernels(GEMM_KERNEL); }
};

}  // namespace compute_test
