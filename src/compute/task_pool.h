// The task pool: runs one function as n tasks on long-lived worker threads and
// blocks the caller until all n have returned.
//
// Batches: the tasks of a batch are taken one at a time, in index order, by whichever
// worker is free, and the caller of do_parallel takes them too (with the workers'
// floating-point mode and the task's id, both put back afterwards) until none is
// left, then waits for the ones still running. Idle workers spin for about 100
// microseconds before they sleep, so that a batch following closely on another starts
// without a wake-up; no more threads spin or run tasks than the latest batch had. The
// caller wakes at most two sleeping workers and every woken worker wakes at most two
// more while tasks are left unclaimed, so that the caller starts on its own tasks at
// once. Callers may therefore ask for more tasks than workers to even out their lengths.
//
// Splitting rule for callers: ask for NUM_THREADS tasks, or for 1 when
// get_num_tasks() > 0 (the caller already runs as a pool task; a single task runs
// inline, so workers never wait on nested batches). Record the count you asked for
// in the task argument and take each task's share from get_task_id() (negative
// counts as 0) and that count; with a count of 1 take the whole range.
//
// Differences from a bare pthread pool that callers may rely on:
// - an exception thrown by a task is carried to the caller of do_parallel (the
//   first one, after every task of the batch has finished);
// - the caller runs tasks of its own batch (never another caller's), so a task may
//   run on the calling thread: it must not grow (get_mul_buf) a multiply buffer that
//   the caller is using across the batch;
// - workers run with floating-point exceptions masked and with flush-to-zero and
//   denormals-are-zero on, so a NaN or an overflow inside a task never ends the process;
// - every worker thread is joined when its pool stops or is destroyed.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

// The number of processors the calling thread may run on (its affinity mask; the
// hardware concurrency where the mask cannot be read), capped at 64, at least 1.
size_t GetSystemProcessorsNumber();

// Cap of a pool's size, and the number of tasks a caller asks for when it splits
// work over the whole pool. Both GetSystemProcessorsNumber(), set at program start.
extern size_t NUM_PHYSICAL_PROC;
extern size_t NUM_THREADS;

// A manual- or auto-reset event.
struct event_state {
    std::mutex mutex;
    std::condition_variable cond;
    bool signalled = false;
    bool auto_reset = false;

    void set();
    void reset();
    // Waits until signalled; clears the event when auto-reset.
    void wait();
};

class CTaskManager;

struct task_group_info;

struct CTask {
    CTask(void (*fn)(void*), void* arg) : fn(fn), arg(arg) {}
    // Runs the task; counts it off its group (unless the group is not counted, all
    // ones) and signals the group's completion when it was the last one. An
    // exception from the task is stored in the group instead of escaping.
    void Execute(task_group_info* group);
    // Execute in two steps: the task itself, then the count off its group.
    void Run(task_group_info* group);
    void CountOff(task_group_info* group);

    void (*fn)(void*);
    void* arg;
};

// One batch of do_parallel.
struct task_group_info {
    event_state* done = nullptr;
    CTask* first = nullptr;
    size_t total = 0;
    std::atomic<size_t> remaining{0};  // all ones: not counted
    // Index of the next task to hand out. Workers take from it only under the pool's lock
    // while the batch is listed; the caller takes from it without the lock.
    std::atomic<size_t> next{0};
    CTaskManager* owner = nullptr;
    std::mutex error_mutex;
    std::exception_ptr error;  // first exception thrown by a task of the batch
};

// Per-thread record stored under g_tls.
struct thread_data {
    int32_t task_id;    // -1 when created; on a worker the index of its (last) task; -2 after set_priority(<0)
    int32_t task_count; // 0 when created; on a worker the size of its (last) batch
    void* mul_buf;      // 64-byte aligned multiply buffer, null at first
    size_t mul_buf_size;  // in 8-byte elements
};

class CTaskManager {
public:
    explicit CTaskManager(bool start);
    ~CTaskManager();
    CTaskManager(const CTaskManager&) = delete;
    CTaskManager& operator=(const CTaskManager&) = delete;

    // Creates the thread key when needed, then starts NUM_PHYSICAL_PROC workers
    // (priority delta -1 when low) unless workers run already.
    void Init(bool low);
    // n = all ones means NUM_PHYSICAL_PROC; other values are capped at it. Returns at
    // once when n is not 0 and workers exist, or when n equals the worker count: a
    // running pool is never resized, only stopped (n = 0).
    void SetNumberOfThreads(size_t n, int priority_delta);
    // Queues n tasks as one batch and blocks until all have run; rethrows the first
    // exception a task threw. With no worker running the tasks run on the caller.
    void RunTasks(CTask* tasks, task_group_info* group, size_t n);

    size_t worker_count() const { return workers_.size(); }

    friend void WorkThreadFunction(void* manager);

private:
    // Stops every current worker (each first runs what is left to take), then starts n
    // new ones.
    void set_num_threads(size_t n, int priority_delta);
    // Under list_lock_: hands out the next task of the first listed batch and unlists a
    // batch once its last task is handed out. False when none is left.
    bool take_task(CTask*& task, task_group_info*& group);
    // Under list_lock_: unlists the batches at the front whose tasks are all handed out;
    // true when a listed batch still has tasks to hand out.
    bool has_unclaimed();
    // Under list_lock_: how many sleeping workers to wake for group's unclaimed tasks
    // (at most two), reserved of them being about to be taken by the calling thread;
    // counts them as woken.
    size_t wakes_for(const task_group_info* group, size_t reserved);
    // Spins until a batch is listed, the pool stops, the spin time is up or the
    // processors are all taken. True when a batch is listed or the pool stops: the
    // thread then still counts in spinning_, and takes itself off once it holds list_lock_.
    bool spin_for_work();

    std::vector<std::thread> workers_;
    std::mutex list_lock_;
    std::condition_variable work_cond_;       // signalled when a batch is listed or workers stop
    std::list<task_group_info*> batches_;     // batches with tasks not yet handed out
    std::atomic<size_t> listed_{0};           // batches_.size(), read by spinning workers
    size_t sleeping_ = 0;                     // workers waiting on work_cond_ (under list_lock_)
    size_t wakes_pending_ = 0;                // of those, already notified (under list_lock_)
    std::atomic<size_t> spinning_{0};         // workers spinning for a batch or on their way to
                                              // the list (back from a task, or having seen one)
    std::atomic<size_t> busy_{0};             // threads running a batch: callers and workers
    std::atomic<size_t> spin_cap_{1};         // most threads running or spinning: the latest batch's
                                              // task count, at most the workers and the caller
    std::atomic<bool> stopping_{false};
};

// The pools: ordinary callers, and threads that lowered their priority.
extern CTaskManager g_task_manager;
extern CTaskManager g_task_manager_lo;

// Runs fn(arg) as n tasks and returns when all have returned (n = 1 runs inline on
// the caller, n = 0 returns at once). The int is ignored.
void do_parallel(void (*fn)(void*), void* arg, size_t n, int = 0);
// The calling thread's task id and batch size; -1 on a thread without a record.
int get_task_id();
int get_num_tasks();
// The calling thread's multiply buffer with room for at least n 8-byte elements
// (64-byte aligned; null when memory runs out). Its contents are not kept when it
// grows: the old buffer is freed before the new one is allocated.
void* get_mul_buf(size_t n);
// Changes the calling thread's priority by delta (failures ignored); a negative
// delta also sends this thread's later batches to g_task_manager_lo.
void set_priority(int delta);

thread_data* alloc_ptd();
void free_ptd();
void _free_ptd(thread_data* p);
void tls_free(void* p);

void InitTaskmgr();
void UninitTaskmgr();

void WorkThreadFunction(void* manager);

// The workers' floating-point mode: masks every exception and sets flush-to-zero
// and denormals-are-zero; returns the previous exception-mask bits (MXCSR & 0x1F80).
int set_sse_flags();
// Puts the exception-mask bits back; flush-to-zero and denormals-are-zero stay on.
void restore_sse_flags(int old);

void empty_func(void*);

// Start and stop object of the compute backend, held for the life of the process.
class rgbd_utils_init {
public:
    rgbd_utils_init() = default;
    // With trap, the calling thread takes the workers' floating-point mode. Starts the
    // pool and runs one empty task per worker, so that every worker has started.
    void init(bool trap);
    // Restores the calling thread's mode (when init changed it) and stops both pools.
    void deinit();

private:
    uint32_t saved_masks_ = 0;
    bool trap_ = false;
    bool initialised_ = false;
};
