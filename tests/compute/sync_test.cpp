/*
 * Exercises the primitives of compute/sync.h on real threads: events, a recursive mutex, a spin
 * lock, a counting smart_lock, a reader-writer lock with writer downgrade, and thread workers.
 * Where a test waits for other threads, it polls in a bounded sleep loop and then sleeps a little
 * longer, so the count it checks has settled and an extra wake-up would show.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "compute/sync.h"

using namespace std::chrono_literals;

TEST(SyncEvent, AutoResetLetsOneWaiterThroughPerSet) {
    sync_event e(false, true);
    std::atomic<int> passed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) waiters.emplace_back([&] {
        e.wait(true);
        ++passed;
    });
    for (int i = 1; i <= 3; ++i) {
        e.set();
        for (int spin = 0; spin < 200 && passed.load() < i; ++spin) std::this_thread::sleep_for(1ms);
        // The extra 5 ms gives a second, wrongly released waiter time to raise passed above i
        // before the check.
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(passed.load(), i);
    }
    for (auto& t : waiters) t.join();
    // Each of the three sets was consumed by one waiter, so the event is left unsignalled.
    EXPECT_FALSE(e.wait(false));
}

TEST(SyncEvent, ManualResetStaysSignalledUntilReset) {
    sync_event e(false, false);
    EXPECT_FALSE(e.wait(false));
    e.set();
    // With manual reset, a wait does not consume the signal, so repeated waits keep succeeding
    // until reset().
    EXPECT_TRUE(e.wait(true));
    EXPECT_TRUE(e.wait(true));
    EXPECT_TRUE(e.wait(false));
    e.reset();
    EXPECT_FALSE(e.wait(false));
}

TEST(SyncMutex, SameThreadMayLockTwice) {
    sync_mutex m;
    m.lock();
    m.lock();
    std::atomic<bool> got{false};
    std::thread other([&] {
        m.lock();
        got = true;
        m.unlock();
    });
    // The first unlock leaves one level of the double lock held, so the other thread must still be
    // blocked 10 ms later.
    m.unlock();
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(got.load());  // still held once
    m.unlock();
    other.join();
    EXPECT_TRUE(got.load());
}

TEST(SpinLock, ProtectsACounter) {
    spin_lock l;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] {
        for (int i = 0; i < 20000; ++i) {
            l.lock();
            ++counter;
            l.unlock();
        }
    });
    for (auto& t : threads) t.join();
    // 4 threads × 20000 increments; any increment made outside the lock could be lost and leave
    // the count short.
    EXPECT_EQ(counter, 80000);
}

TEST(SmartLock, WaitTakesOneReleasedCount) {
    smart_lock s;
    std::atomic<int> through{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] {
        s.wait();
        ++through;
    });
    // All three threads must be parked in wait() before counts are released, so each released
    // count meets a real waiter.
    for (int spin = 0; spin < 500 && s.waiters() < 3; ++spin) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(s.waiters(), 3);
    // Two counts let exactly two waiters through; the third stays blocked until _release(1).
    s._release(2);
    for (int spin = 0; spin < 500 && through.load() < 2; ++spin) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(through.load(), 2);
    s._release(1);
    for (auto& t : threads) t.join();
    EXPECT_EQ(through.load(), 3);
}

TEST(SrwLock, WriterDowngradeReleasesAllWaitingReaders) {
    srw_lock l;
    l.lock_exclusive();
    std::atomic<int> reading{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) readers.emplace_back([&] {
        l.lock_shared();
        ++reading;
        while (reading.load() < 4) std::this_thread::sleep_for(1ms);
        l.unlock_shared();
    });
    // While the writer holds the lock, bits 8..15 of state() count the readers waiting for it.
    for (int spin = 0; spin < 500 && ((l.state() >> 8) & 0xFF) < 3; ++spin) std::this_thread::sleep_for(1ms);
    EXPECT_EQ((l.state() >> 8) & 0xFF, 3u);
    EXPECT_EQ(reading.load(), 0);
    // The downgrade keeps the lock shared by this thread and lets the three readers in. They spin
    // until reading reaches 4, which only this thread's increment completes, so all four hold the
    // lock together.
    l.exclusive2shared();
    for (int spin = 0; spin < 500 && reading.load() < 3; ++spin) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(reading.load(), 3);  // the downgraded writer reads alongside them
    ++reading;
    l.unlock_shared();
    for (auto& t : readers) t.join();
    // A state of 0 means no holder and no waiter remain.
    EXPECT_EQ(l.state(), 0u);
}

TEST(SrwLock, ReadersAndWritersExclude) {
    srw_lock l;
    long value = 0;
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
            l.lock_exclusive();
            // A writer adds 2 in two steps, so a reader that saw an odd value would have read
            // between them. 2 writers × 2000 × 2 gives 8000.
            value += 1;
            value += 1;
            l.unlock_exclusive();
        }
    });
    for (int t = 0; t < 2; ++t) threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
            l.lock_shared();
            if (value % 2) torn = true;
            l.unlock_shared();
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(torn.load());
    EXPECT_EQ(value, 8000);
    EXPECT_EQ(l.state(), 0u);
}

TEST(ThreadWorker, RunsOncePerExecuteAndStops) {
    std::atomic<int> runs{0};
    thread_worker_impl* w = create_worker([](void* p) { ++*static_cast<std::atomic<int>*>(p); }, &runs, 0, 0, nullptr);
    // A new worker already reports done, so a wait before any execute returns at once.
    EXPECT_TRUE(w->wait(false));  // done at creation
    for (int i = 0; i < 3; ++i) {
        w->execute(nullptr);
        w->wait(true);
    }
    EXPECT_EQ(runs.load(), 3);
    // In these tests stop returns the number passed as create_worker's third argument: 0 here and
    // 2 for the free-running worker.
    EXPECT_EQ(w->stop(), 0);
    delete w;
    EXPECT_EQ(runs.load(), 3);
}

TEST(ThreadWorker, FreeRunningWorkerRepeatsUntilStopped) {
    std::atomic<int> runs{0};
    thread_worker_impl* w = create_worker([](void* p) { ++*static_cast<std::atomic<int>*>(p); }, &runs, 2, 0, nullptr);
    // No execute is issued: with 2 as the third argument the worker repeats the function on its
    // own, and up to 1 s is allowed for 10 runs.
    for (int spin = 0; spin < 1000 && runs.load() < 10; ++spin) std::this_thread::sleep_for(1ms);
    EXPECT_GE(runs.load(), 10);
    EXPECT_EQ(w->stop(), 2);
    const int after = runs.load();
    std::this_thread::sleep_for(5ms);
    // The count must not move after stop returns.
    EXPECT_EQ(runs.load(), after);
    delete w;
}

TEST(ThreadWorker, TaskExceptionIsRethrownToTheWaiter) {
    thread_worker_impl* w = create_worker([](void*) { throw std::runtime_error("worker failed"); }, nullptr, 0, 0,
                                          nullptr);
    w->execute(nullptr);
    // The exception thrown on the worker thread is rethrown from wait. The second execute shows
    // that the worker still accepts work afterwards.
    EXPECT_THROW(w->wait(true), std::runtime_error);
    w->execute(nullptr);
    EXPECT_THROW(w->wait(true), std::runtime_error);
    delete w;  // joins the thread; nothing ends the process
}
