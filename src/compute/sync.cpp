/*
 * Implements the locks, events and worker threads declared in the header on top of the
 * mutex-and-condition-variable records event_state and semaphore_state. sync_event and each
 * worker's start and done events use event_state, while smart_lock and srw_lock sleep on
 * semaphore_state counts. srw_lock keeps its holders and waiters in one atomic word changed by
 * compare-exchange, and blocks only on its two semaphores, one for writers and one for readers. A
 * worker's thread loops in _execute: it waits on start_ for each execute(), sets done_ after each
 * run, and keeps the first exception for wait(true) or stop() to rethrow.
 */
#include "compute/sync.h"

#include <emmintrin.h>

void change_num_threads(long) {}

void sync_event::init(bool initial, bool auto_reset) {
    state_.reset(new event_state);
    state_->signalled = initial;
    state_->auto_reset = auto_reset;
}

void sync_event::set() { state_->set(); }

void sync_event::reset() { state_->reset(); }

// Only the forever path goes through event_state::wait, so only it clears an auto-reset event; the
// other path reads the flag under the same mutex and leaves it as it is.
bool sync_event::wait(bool forever) {
    if (forever) {
        state_->wait();
        return true;
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->signalled;
}

spin_lock::spin_lock() : byte_(new std::atomic<uint8_t>(0)) { std::atomic_thread_fence(std::memory_order_seq_cst); }

void spin_lock::lock() {
    // The exchange returns the old byte, so 1 means another thread holds the lock and this one
    // pauses 40 times before trying again.
    while (byte_->exchange(1, std::memory_order_acquire) == 1)
        for (int i = 0; i < 40; ++i) _mm_pause();
}

void spin_lock::unlock() { byte_->store(0, std::memory_order_release); }

void semaphore_state::take() {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [this] { return count > 0; });
    --count;
}

void semaphore_state::release(unsigned n) {
    std::lock_guard<std::mutex> lock(mutex);
    count += static_cast<int32_t>(n);
    // notify_all because n may exceed one; each woken thread rechecks count, so only n of them get
    // through.
    cond.notify_all();
}

smart_lock::smart_lock(bool no_init) {
    if (!no_init) init();
}

void smart_lock::init() {
    sem_.reset(new semaphore_state);
    waiters_ = 0;
}

void smart_lock::wait() {
    ++waiters_;
    sem_->take();
    --waiters_;
}

void smart_lock::_release(unsigned n) { sem_->release(n); }

namespace {

constexpr srw_state kReader = 1u;
constexpr srw_state kReadersMask = 0xFFu;
constexpr srw_state kWaitingReader = 1u << 8;
constexpr srw_state kWaitingReadersMask = 0xFF00u;
constexpr srw_state kWaitingWriter = 1u << 16;
constexpr srw_state kWaitingWritersMask = 0x7FFF0000u;
constexpr srw_state kWriter = 0x80000000u;

}  // namespace

srw_lock::srw_lock(bool no_init) {
    if (!no_init) init();
}

void srw_lock::init() {
    writers_.reset(new semaphore_state);
    readers_.reset(new semaphore_state);
    state_ = 0;
}

void srw_lock::lock_shared() {
    for (;;) {
        srw_state s = state_.load();
        // Readers give way to a waiting writer as well as a holding one. A reader that registers
        // as waiting sleeps in wait_read and then retries from a fresh load.
        if (s & (kWriter | kWaitingWritersMask)) {
            if (state_.compare_exchange_weak(s, s + kWaitingReader)) wait_read();
            continue;
        }
        if (state_.compare_exchange_weak(s, s + kReader)) return;
    }
}

void srw_lock::unlock_shared() {
    const srw_state before = state_.fetch_sub(kReader);
    // before is the word prior to the subtraction, so 1 means this was the last reader and only it
    // wakes anyone.
    if ((before & kReadersMask) == 1) release_shared(before);
}

void srw_lock::lock_exclusive() {
    for (;;) {
        srw_state s = state_.load();
        if (s & (kWriter | kReadersMask)) {
            if (state_.compare_exchange_weak(s, s + kWaitingWriter)) {
                writers_->take();
                state_.fetch_sub(kWaitingWriter);
            }
            continue;
        }
        if (state_.compare_exchange_weak(s, s | kWriter)) return;
    }
}

void srw_lock::unlock_exclusive() {
    const srw_state before = state_.fetch_and(~kWriter);
    // One waiting writer is woken before any reader; otherwise each waiting reader gets a count,
    // e.g. before = 0x80000300 releases 3.
    if (before & kWaitingWritersMask) writers_->release(1);
    else if (before & kWaitingReadersMask) readers_->release((before & kWaitingReadersMask) >> 8);
}

void srw_lock::wait_read() {
    readers_->take();
    state_.fetch_sub(kWaitingReader);
}

void srw_lock::release_shared(srw_state s) {
    if (s & kWaitingWritersMask) writers_->release(1);
    else if (s & kWaitingReadersMask) readers_->release((s & kWaitingReadersMask) >> 8);
}

void srw_lock::exclusive2shared() {
    srw_state s = state_.load();
    // A failed compare-exchange reloads s, so the writer bit is cleared and one reader added
    // against the current word in one step.
    while (!state_.compare_exchange_weak(s, (s & ~kWriter) + kReader)) {
    }
    if (s & kWaitingReadersMask) readers_->release((s & kWaitingReadersMask) >> 8);
}

void srw_lock::shared2exclusive() {
    // These are two separate steps, so another writer may take the lock between them.
    unlock_shared();
    lock_exclusive();
}

void srw_lock::_writers_yield() {
    const srw_state before = state_.fetch_sub(kReader);
    // Waiters are woken from the earlier word even while other readers remain; lock_shared then
    // blocks while any writer holds or waits.
    release_shared(before);
    lock_shared();
}

namespace {

// Waits for a worker's done event with an already expired deadline: just a test.
bool test_event(event_state& e) {
    std::lock_guard<std::mutex> lock(e.mutex);
    return e.signalled;
}

}  // namespace

thread_worker_impl::thread_worker_impl(void (*fn)(void*), void* arg, int flags, int priority,
                                       void (*notify)(void*, int))
    : fn_(fn), arg_(arg == reinterpret_cast<void*>(1) ? this : arg), priority_(priority), flags_(flags),
      notify_(notify) {
    start_.auto_reset = true;
    // done_ starts signalled, so wait(true) or stop() before any execute() returns at once.
    done_.signalled = true;
    done_.auto_reset = (flags & 2) != 0;
}

thread_worker_impl::~thread_worker_impl() {
    try {
        stop();
    } catch (...) {
        // A task's exception that nobody collected dies with the worker.
    }
}

void thread_worker_impl::execute(void* arg) {
    if (arg) arg_ = arg;
    // done_ is cleared before start_ is set, so a wait right after execute() cannot see the
    // previous run's signal.
    done_.reset();
    start_.set();
}

void thread_worker_impl::rethrow_pending() {
    std::exception_ptr e;
    {
        std::lock_guard<std::mutex> lock(error_mutex_);
        std::swap(e, error_);
    }
    if (e) std::rethrow_exception(e);
}

bool thread_worker_impl::wait(bool forever) {
    if (!forever) return test_event(done_);
    done_.wait();
    rethrow_pending();
    return true;
}

int thread_worker_impl::stop() {
    if (stop_state_.load() != 2) {
        if (flags_ & 2) {
            stop_state_ = 2;
        } else {
            // After the current run ends, the stop mark is set and start_ wakes the loop, which
            // sees the mark and exits without another run.
            done_.wait();
            stop_state_ = 2;
            start_.set();
        }
        if (thread_.joinable()) thread_.join();
    } else if (thread_.joinable()) {
        thread_.join();
    }
    rethrow_pending();
    return flags_ & 2;
}

void thread_worker_impl::_execute() {
    const int saved = set_sse_flags();
    if (priority_ != 0) set_priority(priority_);
    if (notify_) notify_(arg_, 1);
    while (stop_state_.load() == 0) {
        if (!(flags_ & 2)) {
            start_.wait();
            if (stop_state_.load() != 0) break;
        }
        try {
            if (flags_ & 1) {
                std::lock_guard<std::mutex> lock(mutex_);
                fn_(arg_);
            } else {
                fn_(arg_);
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex_);
            // Only the first exception is kept until collected.
            if (!error_) error_ = std::current_exception();
        }
        done_.set();
    }
    if (notify_) notify_(arg_, 0);
    free_ptd();
    restore_sse_flags(saved);
}

void worker_thread_func(void* worker) { static_cast<thread_worker_impl*>(worker)->_execute(); }

thread_worker_impl* create_worker(void (*fn)(void*), void* arg, int flags, int priority, void (*notify)(void*, int)) {
    auto* w = new thread_worker_impl(fn, arg, flags, priority, notify);
    // The thread object is assigned through a helper so that a failed start leaves no
    // half-built worker behind.
    try {
        std::thread t(worker_thread_func, w);
        w->adopt(std::move(t));
    } catch (...) {
        // stop() in the destructor finds done_ still signalled and no joinable thread, so it
        // returns at once.
        delete w;
        throw;
    }
    return w;
}
