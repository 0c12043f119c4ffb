// vantor-avatar: one portrait photo in, one textured 3D head model out.
#include <iostream>

#include "compute/cpu_features.h"
#include "front_end.h"

int main(int argc, char** argv) {
    return runVantorAvatar(argc, argv, get_cpu_features(), std::cout);
}
