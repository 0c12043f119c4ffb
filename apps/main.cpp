// vantor-avatar: one portrait photo in, one textured 3D head model out.
#include <iostream>

#include "front_end.h"

namespace {

// The processor feature word as the front end reads it: AVX usable (the processor has
// it and the operating system saves its state).
unsigned cpuFeatureWord() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") ? kCpuFeatureAvx : 0u;
}

}  // namespace

int main(int argc, char** argv) {
    return runVantorAvatar(argc, argv, cpuFeatureWord(), std::cout);
}
