#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "compute/task_pool.h"
#include "sanitizer_build.h"
#include "test_support.h"

#ifdef VANTOR_TEST_UNDER_ASAN
// The growth test below limits the address space: a block freed before a larger one is
// allocated must give its memory back at once, not wait in the quarantine of freed
// memory, and an allocation that cannot be mapped fails as with the plain allocator.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:quarantine_size_mb=16"; }
#endif

#ifdef VANTOR_TEST_UNDER_TSAN
// ThreadSanitizer's allocator aborts on an allocation it cannot map unless told to
// return null, as above.
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

struct Seen {
    std::mutex mutex;
    std::multiset<int> ids;
    std::set<int> counts;
    std::set<std::thread::id> threads;
    std::atomic<int> finished{0};
};

void recordTask(void* p) {
    auto* s = static_cast<Seen*>(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->ids.insert(get_task_id());
        s->counts.insert(get_num_tasks());
        s->threads.insert(std::this_thread::get_id());
    }
    ++s->finished;
}

}  // namespace

TEST(TaskPool, SingleTaskRunsInlineWithTheCallersId) {
    Seen s;
    do_parallel(recordTask, &s, 1, 0);
    ASSERT_EQ(s.finished.load(), 1);
    EXPECT_EQ(*s.ids.begin(), -1);  // a thread outside the pool
    EXPECT_EQ(*s.threads.begin(), std::this_thread::get_id());
}

TEST(TaskPool, BatchGivesDistinctIdsAndReturnsAfterAllTasks) {
    const size_t n = std::max<size_t>(NUM_THREADS, 3);
    Seen s;
    do_parallel(recordTask, &s, n, 0);
    EXPECT_EQ(s.finished.load(), static_cast<int>(n));  // every task returned before do_parallel
    std::multiset<int> expected;
    for (size_t i = 0; i < n; ++i) expected.insert(static_cast<int>(i));
    EXPECT_EQ(s.ids, expected);
    EXPECT_EQ(s.counts, std::set<int>{static_cast<int>(n)});
    // The caller may have run some of the tasks; its own id and count are back.
    EXPECT_EQ(get_task_id(), -1);
    EXPECT_LE(get_num_tasks(), 0);
    EXPECT_LE(g_task_manager.worker_count(), 64u);
    EXPECT_EQ(g_task_manager.worker_count(), NUM_PHYSICAL_PROC);
}

// A batch of one task per processor must find every worker: each task waits until all
// of them have started, which only happens when the caller and the workers it woke (and
// they in turn woke) run them side by side. Once with the workers still spinning after
// the previous batch, once after they have gone to sleep.
TEST(TaskPool, BatchOfOneTaskPerProcessorRunsAllTasksAtOnce) {
    struct Meeting {
        size_t n;
        std::atomic<size_t> started{0};
        std::atomic<size_t> met{0};
    };
    auto fn = [](void* p) {
        auto* m = static_cast<Meeting*>(p);
        m->started.fetch_add(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (m->started.load() < m->n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (m->started.load() >= m->n) m->met.fetch_add(1);
    };
    const size_t n = std::max<size_t>(NUM_PHYSICAL_PROC, 2);
    for (int pause_ms : {0, 0, 20, 20}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        Meeting m;
        m.n = n;
        do_parallel(fn, &m, n, 0);
        EXPECT_EQ(m.met.load(), n) << "after a pause of " << pause_ms << " ms";
    }
}

// Several threads issuing batches at once, some right after another and some after the
// workers went to sleep: every task of every batch runs exactly once, under its own id.
TEST(TaskPool, ConcurrentCallersGetEveryTaskOnce) {
    struct Batch {
        std::vector<std::atomic<int>> runs;
        explicit Batch(size_t n) : runs(n) {}
    };
    auto fn = [](void* p) {
        auto* b = static_cast<Batch*>(p);
        const int id = get_task_id();
        if (id >= 0 && static_cast<size_t>(id) < b->runs.size()) b->runs[static_cast<size_t>(id)].fetch_add(1);
    };
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c)
        callers.emplace_back([&, c] {
            for (int i = 0; i < 150; ++i) {
                const size_t n = 2 + static_cast<size_t>(i * 7 + c) % (2 * NUM_THREADS + 1);
                Batch b(n);
                do_parallel(fn, &b, n, 0);
                for (auto& r : b.runs)
                    if (r.load() != 1) wrong.fetch_add(1);
                if (i % 25 == 24) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            free_ptd();
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(TaskPool, TaskExceptionReachesTheCaller) {
    std::atomic<int> ran{0};
    auto fn = [](void* p) {
        auto* r = static_cast<std::atomic<int>*>(p);
        ++*r;
        if (get_task_id() == 1) throw std::runtime_error("task one failed");
    };
    try {
        do_parallel(fn, &ran, 4, 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task one failed");
    }
    EXPECT_EQ(ran.load(), 4);  // the other tasks still ran, and the pool still works
    Seen s;
    do_parallel(recordTask, &s, 3, 0);
    EXPECT_EQ(s.finished.load(), 3);
}

TEST(TaskPool, WorkersMaskFloatingPointExceptionsAndFlushDenormals) {
    struct Result {
        std::atomic<unsigned> csrAnd{~0u};
        std::atomic<int> nanSeen{0};
    } r;
    auto fn = [](void* p) {
        auto* res = static_cast<Result*>(p);
        volatile float zero = 0.0f;
        volatile float q = zero / zero;  // invalid operation: must not trap
        if (std::isnan(q)) ++res->nanSeen;
        res->csrAnd.fetch_and(_mm_getcsr());
    };
    // Many short tasks, so that the caller runs some of them itself: it must run them
    // in the workers' mode and get its own mode back afterwards.
    const unsigned callerCsr = _mm_getcsr();
    _mm_setcsr((callerCsr | 0x1F80u) & ~0x8040u);  // exceptions masked, no flushing
    const unsigned before = _mm_getcsr();
    do_parallel(fn, &r, 64, 0);
    const unsigned after = _mm_getcsr() & ~0x3Fu;  // without the sticky exception flags
    _mm_setcsr(callerCsr);
    EXPECT_EQ(r.nanSeen.load(), 64);
    EXPECT_EQ(r.csrAnd.load() & 0x1F80u, 0x1F80u);  // all masked in every task
    EXPECT_EQ(r.csrAnd.load() & 0x8040u, 0x8040u);  // flush-to-zero, denormals-are-zero in every task
    EXPECT_EQ(after, before & ~0x3Fu);
}

TEST(TaskPool, StoppingJoinsWorkersAndALaterBatchRestartsThem) {
    InitTaskmgr();
    g_task_manager.SetNumberOfThreads(4, 0);  // running pool: never resized
    EXPECT_EQ(g_task_manager.worker_count(), NUM_PHYSICAL_PROC);
    UninitTaskmgr();
    EXPECT_EQ(g_task_manager.worker_count(), 0u);
    g_task_manager.SetNumberOfThreads(0, 0);  // again: nothing to do
    EXPECT_EQ(g_task_manager.worker_count(), 0u);
    Seen s;
    do_parallel(recordTask, &s, 2, 0);
    EXPECT_EQ(s.finished.load(), 2);
    EXPECT_EQ(g_task_manager.worker_count(), NUM_PHYSICAL_PROC);
}

TEST(TaskPool, LoweredPriorityThreadsUseTheLowPool) {
    std::thread t([] {
        set_priority(-1);
        EXPECT_EQ(get_task_id(), -2);
        Seen s;
        do_parallel(recordTask, &s, 2, 0);
        EXPECT_EQ(s.finished.load(), 2);
        EXPECT_EQ(g_task_manager_lo.worker_count(), NUM_PHYSICAL_PROC);
        free_ptd();
    });
    t.join();
}

// The body of the death test below: the calling thread's multiply buffer of 64 MiB grows
// to 96 MiB with 80 MiB of address space to spare. The products pack the buffer anew,
// so the old one is freed before the new one is allocated: the two are never held at
// once, as a copy of the contents would hold them.
void growMultiplyBufferWithLittleMemory() {
    if (!get_mul_buf(size_t{8} << 20)) _exit(2);
    vantor_test::limitAddressSpace(size_t{80} << 20);
    void* grown = get_mul_buf(size_t{12} << 20);
    _exit(grown && reinterpret_cast<uintptr_t>(grown) % 64 == 0 && get_mul_buf(10) == grown ? 0 : 1);
}

TEST(TaskPool, MultiplyBufferGrowsWithoutHoldingTheOldOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(growMultiplyBufferWithLittleMemory(), ::testing::ExitedWithCode(0), "");
}

TEST(TaskPool, StartObjectWarmsUpAndStops) {
    rgbd_utils_init init;
    const unsigned before = _mm_getcsr();
    init.init(true);
    EXPECT_EQ(g_task_manager.worker_count(), NUM_PHYSICAL_PROC);
    EXPECT_EQ(_mm_getcsr() & 0x8040u, 0x8040u);
    init.deinit();
    EXPECT_EQ(_mm_getcsr() & 0x1F80u, before & 0x1F80u);
    EXPECT_EQ(g_task_manager.worker_count(), 0u);
    init.deinit();  // nothing left to stop
    _mm_setcsr(before);
}

TEST(TaskPool, PoolWithoutWorkersStillRunsEveryTaskUnderItsOwnId) {
    // What a batch meets when no worker thread could be started.
    std::thread t([] {
        CTaskManager pool(false);
        Seen s;
        std::vector<CTask> tasks(3, CTask(recordTask, &s));
        task_group_info group;
        pool.RunTasks(tasks.data(), &group, 3);
        EXPECT_EQ(s.finished.load(), 3);
        EXPECT_EQ(s.ids, (std::multiset<int>{0, 1, 2}));
        EXPECT_EQ(get_task_id(), -1);  // the caller's own id is back
        free_ptd();
    });
    t.join();
}

// The pool is sized from the processors the process may use: a thread pinned to one or
// two of them sees one or two, however many the machine has.
TEST(TaskPool, ProcessorCountFollowsTheAffinityMask) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    const size_t available = static_cast<size_t>(CPU_COUNT(&all));
    EXPECT_EQ(GetSystemProcessorsNumber(), std::min<size_t>(available, 64));
    for (size_t want : {size_t{1}, size_t{2}}) {
        if (want > available) continue;
        size_t seen = 0;
        std::thread t([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            size_t taken = 0;
            for (int cpu = 0; cpu < CPU_SETSIZE && taken < want; ++cpu)
                if (CPU_ISSET(cpu, &all)) {
                    CPU_SET(cpu, &some);
                    ++taken;
                }
            if (sched_setaffinity(0, sizeof(some), &some) == 0) seen = GetSystemProcessorsNumber();
        });
        t.join();
        EXPECT_EQ(seen, want);
    }
}
