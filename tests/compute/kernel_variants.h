// Runs a test body once per micro-kernel pair this processor can execute.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "compute/cpu_features.h"
#include "compute/gemm_kernels.h"

namespace compute_test {

struct KernelVariant {
    std::string name;
    int features;  // feature word handed to select_gemm_kernels_for
};

// Every variant with the features it needs; a processor lacking them cannot run it.
inline std::vector<KernelVariant> allVariants() {
    return {{"sse", 0},
            {"avx", kCpuFeatureAvx},
            {"fma", kCpuFeatureAvx | kCpuFeatureFma},
            {"avx512", kCpuFeatureAvx | kCpuFeatureFma | kCpuFeatureAvx512}};
}

// The variants this processor runs. The first call names on standard output each one
// that is left out, and why.
inline std::vector<KernelVariant> runnableVariants() {
    static const std::vector<KernelVariant> runnable = [] {
        std::vector<KernelVariant> v;
        for (const KernelVariant& k : allVariants()) {
            if ((g_cpu_features & k.features) == k.features) v.push_back(k);
            else std::printf("note: the %s micro-kernels are not tested: this processor lacks them (run the suite on one that has them)\n", k.name.c_str());
        }
        return v;
    }();
    return runnable;
}

// The variant named `name` (one of allVariants).
inline KernelVariant variant(const std::string& name) {
    for (const KernelVariant& k : allVariants())
        if (k.name == name) return k;
    return {name, -1};
}

// Whether this processor runs the variant named `name`.
inline bool runs(const std::string& name) {
    for (const KernelVariant& k : runnableVariants())
        if (k.name == name) return true;
    return false;
}

// Selects a variant for the object's lifetime and restores the processor's own choice.
class ScopedKernels {
public:
    explicit ScopedKernels(const KernelVariant& v) { GEMM_KERNELF = select_gemm_kernels_for(v.features, GEMM_KERNEL); }
    ~ScopedKernels() { GEMM_KERNELF = select_gemm_kernels(GEMM_KERNEL); }
};

}  // namespace compute_test
