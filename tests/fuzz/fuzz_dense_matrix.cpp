// Fuzz target: dense matrices of blendshape models (sizes, then column-major doubles).
#include <Eigen/Core>

#include <sstream>
#include <string>

#include "fuzz_support.h"

#include "meshtools/deformation_transfer_solver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    vantor_fuzz::runReader([&] {
        std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
        Eigen::MatrixXd matrix;
        vantor::readEigenDenseBin(in, matrix);
    });
    return 0;
}
