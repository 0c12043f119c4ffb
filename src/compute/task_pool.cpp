#include "compute/task_pool.h"

#include <sched.h>
#include <xmmintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "compute/cpu_features.h"
#include "core/check.h"

size_t GetSystemProcessorsNumber() {
    // note: the processors this process may run on, not every processor online: a run
    // pinned to two of eight (taskset, a container's cpuset) would otherwise start eight
    // workers that spin and wait for one another on two processors.
    size_t n = 0;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) n = static_cast<size_t>(CPU_COUNT(&allowed));
    if (n == 0) n = std::thread::hardware_concurrency();  // more processors than the set holds
    if (n == 0) return 1;  // the platform does not know: one worker still has to exist
    return n < 64 ? n : 64;
}

size_t NUM_PHYSICAL_PROC = GetSystemProcessorsNumber();
size_t NUM_THREADS = GetSystemProcessorsNumber();

namespace {

// The thread key; created on first use, deleted by UninitTaskmgr.
pthread_key_t g_tls;
std::atomic<bool> g_tls_created{false};
std::mutex g_tls_mutex;

void create_key() {
    std::lock_guard<std::mutex> lock(g_tls_mutex);
    if (!g_tls_created.load()) {
        if (pthread_key_create(&g_tls, tls_free) == 0) g_tls_created.store(true);
    }
}

thread_data* find_ptd() {
    if (!g_tls_created.load()) return nullptr;
    return static_cast<thread_data*>(pthread_getspecific(g_tls));
}

// Adds delta to a thread's priority under its current policy; failures (a negative
// priority under the time-sharing policy, for one) leave it as it was.
void change_priority(pthread_t thread, int delta) {
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(thread, &policy, &param) != 0) return;
    param.sched_priority += delta;
    pthread_setschedparam(thread, policy, &param);
}

}  // namespace

CTaskManager g_task_manager(false);
CTaskManager g_task_manager_lo(false);

void event_state::set() {
    std::lock_guard<std::mutex> lock(mutex);
    signalled = true;
    cond.notify_all();
}

void event_state::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    signalled = false;
}

void event_state::wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [this] { return signalled; });
    if (auto_reset) signalled = false;
}

void CTask::Execute(task_group_info* group) {
    Run(group);
    CountOff(group);
}

void CTask::Run(task_group_info* group) {
    try {
        fn(arg);
    } catch (...) {
        std::lock_guard<std::mutex> lock(group->error_mutex);
        if (!group->error) group->error = std::current_exception();
    }
}

void CTask::CountOff(task_group_info* group) {
    if (group->remaining.load() == ~size_t(0)) return;
    if (group->remaining.fetch_sub(1) == 1) group->done->set();
}

thread_data* alloc_ptd() {
    create_key();
    if (!g_tls_created.load()) return nullptr;
    auto* p = static_cast<thread_data*>(pthread_getspecific(g_tls));
    if (p) return p;
    p = static_cast<thread_data*>(std::calloc(1, sizeof(thread_data)));
    if (!p) return nullptr;
    p->task_id = -1;
    if (pthread_setspecific(g_tls, p) != 0) {
        std::free(p);
        return nullptr;
    }
    return p;
}

void _free_ptd(thread_data* p) {
    if (!p) return;
    if (p->mul_buf) _aligned_free(p->mul_buf);
    std::free(p);
}

void tls_free(void* p) { _free_ptd(static_cast<thread_data*>(p)); }

void free_ptd() {
    thread_data* p = find_ptd();
    if (!p) return;
    pthread_setspecific(g_tls, nullptr);
    _free_ptd(p);
}

int get_task_id() {
    thread_data* p = find_ptd();
    return p ? p->task_id : -1;
}

int get_num_tasks() {
    thread_data* p = find_ptd();
    return p ? p->task_count : -1;
}

void* get_mul_buf(size_t n) {
    thread_data* p = alloc_ptd();
    if (!p) return nullptr;
    if (n > p->mul_buf_size || !p->mul_buf) {
        if (n > (~size_t(0) - 128) / 8) return nullptr;
        // note: the products pack the buffer anew: the old one is freed first, so that
        // growing never holds both
        _aligned_free(p->mul_buf);
        p->mul_buf = nullptr;
        p->mul_buf_size = 0;
        void* q = _aligned_malloc(n * 8, 64);
        if (!q) return nullptr;
        p->mul_buf = q;
        p->mul_buf_size = n;
    }
    return p->mul_buf;
}

void set_priority(int delta) {
    change_priority(pthread_self(), delta);
    if (delta < 0) {
        thread_data* p = alloc_ptd();
        if (p) p->task_id = -2;
    }
}

int set_sse_flags() {
    const unsigned csr = _mm_getcsr();
    const int old = static_cast<int>(csr & 0x1F80u);
    // Every exception masked, flush-to-zero (0x8000) and denormals-are-zero (0x40).
    _mm_setcsr(csr | 0x1F80u | 0x8000u | 0x40u);
    return old;
}

void restore_sse_flags(int old) {
    _mm_setcsr((_mm_getcsr() & ~0x1F80u) | (static_cast<unsigned>(old) & 0x1F80u));
}

void empty_func(void*) {}

CTaskManager::CTaskManager(bool start) {
    if (start) Init(false);
}

CTaskManager::~CTaskManager() {
    try {
        SetNumberOfThreads(0, 0);
    } catch (...) {
        // A failing mutex at process exit leaves nothing better to do; the workers
        // were joined or never started.
    }
}

void CTaskManager::Init(bool low) {
    create_key();
    SetNumberOfThreads(~size_t(0), low ? -1 : 0);
}

void CTaskManager::SetNumberOfThreads(size_t n, int priority_delta) {
    if ((n != 0 && !workers_.empty()) || n == workers_.size()) return;
    if (n == ~size_t(0)) n = NUM_PHYSICAL_PROC;
    if (n > NUM_PHYSICAL_PROC) n = NUM_PHYSICAL_PROC;
    set_num_threads(n, priority_delta);
}

void CTaskManager::set_num_threads(size_t n, int priority_delta) {
    if (!workers_.empty()) {
        {
            std::lock_guard<std::mutex> lock(list_lock_);
            stopping_.store(true);
        }
        work_cond_.notify_all();
        for (std::thread& t : workers_) {
            if (t.joinable()) t.join();
        }
        workers_.clear();
        {
            std::lock_guard<std::mutex> lock(list_lock_);
            wakes_pending_ = 0;  // notifications the stopped workers did not take
        }
        stopping_.store(false);
    }
    workers_.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        try {
            workers_.emplace_back(WorkThreadFunction, this);
        } catch (const std::system_error& e) {
            LOG(WARNING) << "Could not start a worker thread: " << e.what();
            break;
        }
        change_priority(workers_.back().native_handle(), priority_delta);
    }
}

bool CTaskManager::take_task(CTask*& task, task_group_info*& group) {
    while (!batches_.empty()) {
        task_group_info* g = batches_.front();
        const size_t i = g->next.fetch_add(1, std::memory_order_relaxed);
        if (i + 1 >= g->total) {
            // Its last task (or none: the caller took them all): nothing left to list.
            batches_.pop_front();
            listed_.store(batches_.size(), std::memory_order_relaxed);
        }
        if (i < g->total) {
            task = g->first + i;
            group = g;
            return true;
        }
    }
    return false;
}

size_t CTaskManager::wakes_for(const task_group_info* group, size_t reserved) {
    const size_t taken = std::min(group->next.load(std::memory_order_relaxed) + reserved, group->total);
    const size_t unclaimed = group->total - taken;
    const size_t spinning = spinning_.load(std::memory_order_relaxed);
    if (unclaimed <= spinning || sleeping_ <= wakes_pending_) return 0;
    const size_t wake = std::min<size_t>({unclaimed - spinning, sleeping_ - wakes_pending_, 2});
    wakes_pending_ += wake;
    return wake;
}

namespace {

// How long an idle thread spins before it sleeps, in microseconds.
constexpr double kSpinMicros = 100;
// Pause instructions between two readings of the clock while spinning.
constexpr int kPausesPerCheck = 16;

inline void cpu_relax() { _mm_pause(); }

// Pause instructions a thread tries the list's lock for before it blocks on it.
constexpr int kLockSpins = 256;

// Takes the list's lock, trying it a while before blocking: its holders keep it for a
// fraction of a microsecond, while a thread that blocks on a held mutex gives up its
// processor and, on a busy machine, may wait far longer to get one back.
inline void lock_soon(std::unique_lock<std::mutex>& lock) {
    for (int i = 0; i < kLockSpins; ++i) {
        if (lock.try_lock()) return;
        cpu_relax();
    }
    lock.lock();
}

inline double micros_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// One round of a spin: a few pauses between readings of `done`.
// note: the spinning thread keeps its processor (no sched_yield): on a machine busy with
// background jobs a yielding worker lost its processor to them for milliseconds and
// missed the next batch; the spin is short and the spinning threads are few instead.
template <typename Done>
inline bool spin_round(Done done) {
    for (int i = 0; i < kPausesPerCheck; ++i) {
        if (done()) return true;
        cpu_relax();
    }
    return done();
}

// Runs a task on a thread with a record: the task's id and batch size while it runs,
// the caller's afterwards.
void run_with_id(thread_data* ptd, CTask* task, task_group_info* group) {
    if (!ptd) {
        task->Execute(group);
        return;
    }
    const int32_t saved_id = ptd->task_id, saved_count = ptd->task_count;
    ptd->task_count = static_cast<int32_t>(group->total);
    ptd->task_id = static_cast<int32_t>(task - group->first);
    task->Execute(group);
    ptd->task_id = saved_id;
    ptd->task_count = saved_count;
}

}  // namespace

bool CTaskManager::spin_for_work() {
    // note: a spinning thread takes a processor from the threads running tasks; once as
    // many threads run or spin as the latest batch had tasks, the rest sleep at once.
    const size_t cap = spin_cap_.load(std::memory_order_relaxed);
    if (busy_.load(std::memory_order_relaxed) + spinning_.fetch_add(1, std::memory_order_relaxed) >= cap) {
        spinning_.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        if (spin_round([this] {
                return listed_.load(std::memory_order_relaxed) != 0 || stopping_.load(std::memory_order_relaxed);
            }))
            return true;  // still counted as spinning: the caller takes it off
        if (micros_since(t0) > kSpinMicros) break;
        if (busy_.load(std::memory_order_relaxed) + spinning_.load(std::memory_order_relaxed) > cap) break;
    }
    spinning_.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

void CTaskManager::RunTasks(CTask* tasks, task_group_info* group, size_t n) {
    if (n == 0) return;
    event_state done;
    group->done = &done;
    group->first = tasks;
    group->total = n;
    group->next.store(0, std::memory_order_relaxed);
    group->remaining.store(n);
    group->owner = this;
    thread_data* ptd = alloc_ptd();
    if (workers_.empty()) {
        // No worker could be started: the batch runs on the caller, each task under
        // its own id, and the caller's id and count are put back afterwards.
        for (size_t i = 0; i < n; ++i) run_with_id(ptd, tasks + i, group);
    } else {
        busy_.fetch_add(1, std::memory_order_relaxed);
        size_t wake = 0;
        {
            std::unique_lock<std::mutex> lock(list_lock_, std::defer_lock);
            lock_soon(lock);
            batches_.push_back(group);
            listed_.store(batches_.size(), std::memory_order_relaxed);
            spin_cap_.store(std::min(n, workers_.size() + 1), std::memory_order_relaxed);
            wake = wakes_for(group, 1);  // the caller takes one task itself
        }
        for (size_t i = 0; i < wake; ++i) work_cond_.notify_one();
        // The caller works on its own batch too, in the workers' floating-point mode.
        const unsigned saved_csr = _mm_getcsr();
        set_sse_flags();
        for (;;) {
            const size_t i = group->next.fetch_add(1, std::memory_order_relaxed);
            if (i >= n) break;
            run_with_id(ptd, tasks + i, group);
        }
        _mm_setcsr(saved_csr);
        {
            // Unlisted before it goes out of scope: no worker looks at it afterwards.
            std::unique_lock<std::mutex> lock(list_lock_, std::defer_lock);
            lock_soon(lock);
            auto it = std::find(batches_.begin(), batches_.end(), group);
            if (it != batches_.end()) {
                batches_.erase(it);
                listed_.store(batches_.size(), std::memory_order_relaxed);
            }
        }
        // Wait for the tasks still running: spin a while, then sleep. The event is
        // always waited on, so that the last task has left done.set() before `done`
        // goes out of scope.
        const auto t0 = std::chrono::steady_clock::now();
        const auto finished = [group] { return group->remaining.load(std::memory_order_acquire) == 0; };
        while (!spin_round(finished) && micros_since(t0) <= kSpinMicros) {
        }
        busy_.fetch_sub(1, std::memory_order_relaxed);
        done.wait();
    }
    group->done = nullptr;
    if (group->error) std::rethrow_exception(group->error);
}

bool CTaskManager::has_unclaimed() {
    while (!batches_.empty()) {
        const task_group_info* g = batches_.front();
        if (g->next.load(std::memory_order_relaxed) < g->total) return true;
        batches_.pop_front();  // the caller took the rest
        listed_.store(batches_.size(), std::memory_order_relaxed);
    }
    return false;
}

void WorkThreadFunction(void* manager) {
    auto* self = static_cast<CTaskManager*>(manager);
    const int saved = set_sse_flags();
    thread_data* ptd = alloc_ptd();
    // note: a thread on its way to the list (back from a task, or having seen a batch
    // while spinning) counts in spinning_ until it holds the lock, so that the threads
    // ahead of it do not wake a sleeper for the task it is about to take: a batch that
    // follows closely on another used to find its threads just back from their tasks and
    // uncounted, and every one of them woke sleepers that then found nothing to do.
    bool counted = false;
    for (;;) {
        size_t wake = 0;
        CTask* task = nullptr;
        task_group_info* group = nullptr;
        {
            std::unique_lock<std::mutex> lock(self->list_lock_, std::defer_lock);
            lock_soon(lock);
            if (counted) self->spinning_.fetch_sub(1, std::memory_order_relaxed);
            counted = false;
            if (!self->has_unclaimed() && !self->stopping_.load()) {
                // Nothing listed: spin a while outside the lock, then sleep.
                lock.unlock();
                const bool arriving = self->spin_for_work();
                lock_soon(lock);
                if (arriving) self->spinning_.fetch_sub(1, std::memory_order_relaxed);
                if (!self->has_unclaimed() && !self->stopping_.load()) {
                    // One wake-up at a time, so that a notification always comes off
                    // wakes_pending_ even when its batch was gone before this thread ran.
                    ++self->sleeping_;
                    self->work_cond_.wait(lock);
                    --self->sleeping_;
                    if (self->wakes_pending_ > 0) --self->wakes_pending_;
                }
            }
            if (!self->has_unclaimed()) {
                if (self->stopping_.load()) break;
                continue;
            }
            wake = self->wakes_for(self->batches_.front(), 1);
            // With nobody to wake, the task is claimed under the same lock.
            if (wake == 0 && self->take_task(task, group)) self->busy_.fetch_add(1, std::memory_order_relaxed);
        }
        if (!task) {
            // note: sleepers are woken before this thread claims a task. A thread that claims
            // one must run it before the batch can end, and a woken thread may take this one's
            // processor: once that happened after the claim, the caller waited milliseconds for
            // a task that had nothing left to do.
            for (size_t i = 0; i < wake; ++i) self->work_cond_.notify_one();
            std::unique_lock<std::mutex> lock(self->list_lock_, std::defer_lock);
            lock_soon(lock);
            if (!self->take_task(task, group)) continue;
            self->busy_.fetch_add(1, std::memory_order_relaxed);
        }
        if (ptd) {
            ptd->task_count = static_cast<int32_t>(group->total);
            ptd->task_id = static_cast<int32_t>(task - group->first);
        }
        task->Run(group);
        self->busy_.fetch_sub(1, std::memory_order_relaxed);
        // Counted before the batch can end, so that the caller's next batch finds it.
        self->spinning_.fetch_add(1, std::memory_order_relaxed);
        counted = true;
        task->CountOff(group);
    }
    free_ptd();
    restore_sse_flags(saved);
}

namespace {

// Starting and stopping the pools is serialised; the flags let do_parallel skip the lock.
std::mutex g_start_mutex;
std::atomic<bool> g_main_started{false};
std::atomic<bool> g_lo_started{false};

void init_low_pool() {
    if (g_lo_started.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(g_start_mutex);
    if (!g_lo_started.load()) {
        g_task_manager_lo.Init(true);
        g_lo_started.store(true, std::memory_order_release);
    }
}

}  // namespace

void InitTaskmgr() {
    // Note: the pool is started on first use even when the thread key already exists
    // (a thread may have asked for its multiply buffer before any batch ran).
    if (g_main_started.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(g_start_mutex);
    if (!g_main_started.load()) {
        g_task_manager.Init(false);
        g_main_started.store(true, std::memory_order_release);
    }
}

void UninitTaskmgr() {
    {
        std::lock_guard<std::mutex> lock(g_start_mutex);
        g_task_manager.SetNumberOfThreads(0, 0);
        g_task_manager_lo.SetNumberOfThreads(0, 0);
        g_main_started.store(false);
        g_lo_started.store(false);
    }
    free_ptd();
    std::lock_guard<std::mutex> lock(g_tls_mutex);
    if (g_tls_created.load()) {
        pthread_key_delete(g_tls);
        g_tls_created.store(false);
    }
}

void do_parallel(void (*fn)(void*), void* arg, size_t n, int) {
    thread_data* ptd = find_ptd();
    CTaskManager* pool = &g_task_manager;
    InitTaskmgr();
    if (ptd && ptd->task_id == -2) {
        init_low_pool();
        pool = &g_task_manager_lo;
    }
    if (n == 0) return;
    if (n == 1) {
        fn(arg);
        return;
    }
    std::vector<CTask> tasks(n, CTask(fn, arg));
    task_group_info group;
    pool->RunTasks(tasks.data(), &group, n);
}

void rgbd_utils_init::init(bool trap) {
    if (trap) saved_masks_ = static_cast<uint32_t>(set_sse_flags());
    trap_ = trap;
    InitTaskmgr();
    do_parallel(empty_func, nullptr, get_num_tasks() > 0 ? 1 : NUM_THREADS, 0);
    initialised_ = true;
}

void rgbd_utils_init::deinit() {
    if (!initialised_) return;
    if (trap_) {
        restore_sse_flags(static_cast<int>(saved_masks_));
        trap_ = false;
    }
    free_ptd();
    UninitTaskmgr();
}
