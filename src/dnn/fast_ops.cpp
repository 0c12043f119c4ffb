/*
 * Holds the process-wide kernel slots and mode flags that the network layers read.
 */
#include "dnn/fast_ops.h"

#include <opencv2/core.hpp>

int32_t OLD_MODE = 1;
fast_conv_fn g_pfnconv = nullptr;
gemva_fn g_pfngemva = nullptr;
bool g_pack_flag = false;

void set_fast_ops(fast_conv_fn conv, gemva_fn gemva) {
    // A refused call changes nothing, OLD_MODE included.
    if (!cv::checkHardwareSupport(CV_CPU_AVX) || conv == nullptr) {
        return;
    }
    g_pfnconv = conv;
    OLD_MODE = 0;
    g_pfngemva = gemva;
}

void set_pack_mode(bool pack) { g_pack_flag = pack; }
