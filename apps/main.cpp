// vantor-avatar: one portrait photo in, one textured 3D head model out.
#include <iostream>

#include "compute/cpu_features.h"
#include "driver/photo_intake.h"
#include "front_end.h"

int main(int argc, char** argv) {
    vantor::restartWithDecoderPixelLimit(argv, argc > 1 ? argv[1] : "");
    return runVantorAvatar(argc, argv, get_cpu_features(), std::cout);
}
