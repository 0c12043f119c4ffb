// Synchronisation kit beside the task pool: events, a recursive mutex, a spin lock,
// a counting lock, a reader-writer lock and single-thread workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "compute/task_pool.h"

// Does nothing.
void change_num_threads(long);

class sync_event {
public:
    sync_event() = default;
    sync_event(bool initial, bool auto_reset) { init(initial, auto_reset); }
    void init(bool initial, bool auto_reset);
    void set();
    void reset();
    // forever: waits until signalled (clearing it when auto-reset) and returns true;
    // otherwise returns at once whether the event is signalled, without clearing it.
    bool wait(bool forever);

private:
    std::unique_ptr<event_state> state_;
};

// A mutex the same thread may lock again (and must unlock as often).
class sync_mutex {
public:
    sync_mutex() : m_(new std::recursive_mutex) {}
    void lock() { m_->lock(); }
    void unlock() { m_->unlock(); }

private:
    std::unique_ptr<std::recursive_mutex> m_;
};

class spin_lock {
public:
    spin_lock();
    void lock();
    void unlock();

private:
    std::unique_ptr<std::atomic<uint8_t>> byte_;
};

// Counter, mutex and condition variable behind smart_lock and srw_lock.
struct semaphore_state {
    int32_t count = 0;
    std::mutex mutex;
    std::condition_variable cond;
    // Takes one count, waiting while there is none.
    void take();
    // Adds n counts and wakes every waiter.
    void release(unsigned n);
};

// A counting lock: wait() takes one count, _release(n) adds n.
class smart_lock {
public:
    explicit smart_lock(bool no_init = false);
    void init();
    void wait();
    void _release(unsigned n);
    int32_t waiters() const { return waiters_.load(); }

private:
    std::unique_ptr<semaphore_state> sem_;
    std::atomic<int32_t> waiters_{0};
};

typedef uint32_t srw_state;

// Reader-writer lock over one state word: bits 0-7 readers holding, 8-15 readers
// waiting, 16-30 writers waiting, 31 a writer holds it.
class srw_lock {
public:
    explicit srw_lock(bool no_init = false);
    void init();
    void lock_shared();
    void unlock_shared();
    void lock_exclusive();
    void unlock_exclusive();
    void wait_read();
    // Wakes the waiters after a reader left; s is the state before it left.
    void release_shared(srw_state s);
    // The writer becomes a reader; every waiting reader is let in.
    void exclusive2shared();
    // A reader becomes the writer (waiting for the other readers to leave).
    void shared2exclusive();
    // A reader lets waiting writers go first, then reads again.
    void _writers_yield();
    srw_state state() const { return state_.load(); }

private:
    std::atomic<srw_state> state_{0};
    std::unique_ptr<semaphore_state> writers_;
    std::unique_ptr<semaphore_state> readers_;
};

class thread_worker {
public:
    virtual ~thread_worker() = default;
    virtual void execute(void* arg) = 0;
    virtual bool wait(bool forever) = 0;
    virtual int stop() = 0;
    virtual void lock() = 0;
    virtual void unlock() = 0;
};

// One thread that runs its task once per execute() (flags bit 1: over and over
// until stopped). flags bit 0: the task runs under the worker's own mutex. The
// thread runs with floating-point exceptions masked and flush-to-zero and
// denormals-are-zero on; an exception leaving the task is kept (rethrown by stop()
// or by the next wait(true)) instead of ending the process.
class thread_worker_impl : public thread_worker {
public:
    thread_worker_impl(void (*fn)(void*), void* arg, int flags, int priority, void (*notify)(void*, int));
    ~thread_worker_impl() override;
    // A non-null arg replaces the task argument; clears the done event and starts one run.
    void execute(void* arg) override;
    bool wait(bool forever) override;
    // Unless stopped: free-running workers are told to stop, others wait for their
    // current run; then the thread is joined. Returns flags bit 1.
    int stop() override;
    void lock() override { mutex_.lock(); }
    void unlock() override { mutex_.unlock(); }

    void _execute();
    // Takes over the started thread (create_worker).
    void adopt(std::thread t) { thread_ = std::move(t); }

private:
    void rethrow_pending();

    void (*fn_)(void*);
    void* arg_;
    std::atomic<int32_t> stop_state_{0};
    event_state start_;
    event_state done_;
    std::thread thread_;
    std::mutex mutex_;
    int32_t priority_;
    int32_t flags_;
    void (*notify_)(void*, int);
    std::mutex error_mutex_;
    std::exception_ptr error_;
};

// Builds a worker and starts its thread; arg == (void*)1 stands for the worker itself.
thread_worker_impl* create_worker(void (*fn)(void*), void* arg, int flags, int priority, void (*notify)(void*, int));

// The loop of a worker given as a plain pointer.
void worker_thread_func(void* worker);
