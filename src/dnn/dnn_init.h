// The object whose lifetime brackets every use of the fast kernels by the network
// module. The program builds exactly one, right after its AVX check and before the
// resource manager, and destroys it last, after every network object.
#pragma once

#include "compute/task_pool.h"

class DnnInit {
public:
    // When OpenCV reports AVX: starts the task pool (rgbd_utils_init::init(flag)),
    // installs fast_conv and gemva with set_fast_ops and logs "AVX support enabled,
    // set_fast_ops enabled". Otherwise starts and installs nothing and logs "AVX
    // support disabled, set_fast_ops disabled".
    explicit DnnInit(bool flag);
    // Offers set_fast_ops two nulls (the installed kernels stay) and stops the task
    // pool when this object started it.
    ~DnnInit();
    DnnInit(const DnnInit&) = delete;
    DnnInit& operator=(const DnnInit&) = delete;

private:
    rgbd_utils_init init_;
};
