// Sets NUM_THREADS, the task count a caller splits its work into, for the object's
// lifetime: a test runs code as it would run on that many processors (the pool keeps
// its workers). Needs vantor_compute.
#pragma once

#include <cstddef>

#include "compute/task_pool.h"

class ScopedTaskCount {
public:
    explicit ScopedTaskCount(size_t n) : saved_(NUM_THREADS) { NUM_THREADS = n; }
    ~ScopedTaskCount() { NUM_THREADS = saved_; }
    ScopedTaskCount(const ScopedTaskCount&) = delete;
    ScopedTaskCount& operator=(const ScopedTaskCount&) = delete;

private:
    size_t saved_;
};
