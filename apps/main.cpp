// vantor-avatar: one portrait photo in, one textured 3D head model out.
#include <iostream>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "compute/cpu_features.h"
#include "driver/photo_intake.h"
#include "front_end.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // note: glibc raises its mmap threshold up to 32 MB each time a mapped block is freed,
    // after which image-sized buffers come from the per-thread arenas and stay resident
    // once freed; with large template textures that kept about 300 MB beyond the live
    // heap at the run's peak. A fixed 1 MB threshold maps every image buffer and gives
    // it back on release.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    vantor::restartWithDecoderPixelLimit(argv, argc > 1 ? argv[1] : "");
    return runVantorAvatar(argc, argv, get_cpu_features(), std::cout);
}
