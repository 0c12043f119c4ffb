#include "dnn/dnn_init.h"

#include <opencv2/core.hpp>

#include "compute/conv.h"
#include "compute/gemva.h"
#include "core/check.h"
#include "dnn/fast_ops.h"

DnnInit::DnnInit(bool flag) {
    if (cv::checkHardwareSupport(CV_CPU_AVX)) {
        init_.init(flag);
        set_fast_ops(fast_conv, gemva);
        LOG(INFO) << "AVX support enabled, set_fast_ops enabled";
    } else {
        LOG(INFO) << "AVX support disabled, set_fast_ops disabled";
    }
}

DnnInit::~DnnInit() {
    set_fast_ops(nullptr, nullptr);
    // deinit does nothing when this object did not start the pool.
    init_.deinit();
}
