// vantor-cnn-drivers <driver> <folder> [<resources folder>]
//
// Runs one developer driver on the sample files of <folder>: converts the folder's
// layer dumps into a network file where the driver does so, runs its network runner
// and writes, shows or prints the result. The multi-box detector and the reenactor
// read their networks from "face_analysis" under <resources folder> (default:
// <folder>). Some drivers open windows and wait for a key. Exit code 0 on success, 1
// on a failure, 2 on a usage error.
#include <exception>
#include <iostream>
#include <string>
#include <utility>

#include "core/config.h"
#include "drivers.h"

namespace {

using Driver = void (*)(const DriverFolders&);

const std::pair<const char*, Driver> kDrivers[] = {
    {"mxnet_cl_test_full", mxnet_cl_test_full},
    {"mxnet_glass_test2", mxnet_glass_test2},
    {"mxnet_beard_test", mxnet_beard_test},
    {"mxnet_smile_test", mxnet_smile_test},
    {"mxnet_glass_class_err_test", mxnet_glass_class_err_test},
    {"mxnet_beard_class_test", mxnet_beard_class_test},
    {"mxnet_glass_class_test", mxnet_glass_class_test},
    {"mxnet_seg_test_full", mxnet_seg_test_full},
    {"mxnet_head_test", mxnet_head_test},
    {"mxnet_relight_portrait_test", mxnet_relight_portrait_test},
    {"mxnet_cart_test_cartoon", mxnet_cart_test_cartoon},
    {"mxnet_eyebrow_removal", mxnet_eyebrow_removal},
    {"mxnet_seg_test_cartoon", mxnet_seg_test_cartoon},
    {"mxnet_segment_cloth_test", mxnet_segment_cloth_test},
    {"mxnet_body_params_test", mxnet_body_params_test},
    {"mxnet_body_params_test2", mxnet_body_params_test2},
    {"mxnet_blazeface_test", mxnet_blazeface_test},
    {"mxnet_face_reenact_test", mxnet_face_reenact_test},
    {"mxnet_face_reenact_test2", mxnet_face_reenact_test2},
};

int usage() {
    std::cerr << "usage: vantor-cnn-drivers <driver> <folder> [<resources folder>]\ndrivers:\n";
    for (const auto& d : kDrivers) std::cerr << "  " << d.first << "\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) return usage();
    const std::string name = argv[1];
    Driver driver = nullptr;
    for (const auto& d : kDrivers)
        if (name == d.first) driver = d.second;
    if (!driver) return usage();
    const DriverFolders folders{argv[2], argc == 4 ? argv[3] : argv[2]};
    try {
        ensureVantorInitialized(argv[0], "", false);
        driver(folders);
        return 0;
    } catch (const std::exception& e) {
        // A failed check has already written its reason to standard error.
        std::cerr << "vantor-cnn-drivers: " << name << " failed: " << e.what() << "\n";
    }
    return 1;
}
