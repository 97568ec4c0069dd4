/*
 * Exercises DspPool, the worker count parser, DesktopDspPool and the parallel loop that spreads
 * one job over a pool. Many tests hold tasks at a Gate, so a pool is known to be busy while its
 * threads, queue and shutdown are checked. DesktopDspPool hands out executors that share its pool;
 * a resize or shutdown retires that pool, which finishes its queued work and is joined later. The
 * parallel tests record which thread ran each piece, to show when helpers take part and that a job
 * ends without them.
 */
#include "compute/dsp_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvane::compute {
namespace {

using namespace std::chrono_literals;

// Holds tasks until the test opens it; a test that forgets still ends.
class Gate {
  public:
    // The flag changes under the lock, so a waiter between its check and its sleep cannot miss the
    // change. The gate stays open, and a later wait() returns at once.
    void open() {
        {
            std::lock_guard lock(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        // A timeout after 10 s looks the same to the caller as an opened gate, so tests have to
        // check the outcome some other way.
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 10s, [&] { return open_; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

std::string current_thread_name() {
    // A Linux thread name has at most 15 characters and a terminator, so 32 bytes are enough. The
    // zeroed buffer yields an empty name if the call fails.
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    // One more check after the deadline counts a condition that came true during the last sleep.
    return pred();
}

// A zero timeout asks without blocking. The future must still be valid, so this has to come before
// any get() on it.
bool ready(std::future<void>& f) {
    return f.wait_for(0s) == std::future_status::ready;
}

TEST(DspPoolConcurrency, ThreadsAreNamedAndStartedOnlyAsWorkArrives) {
    DspPool pool(3);
    EXPECT_EQ(pool.started_threads(), 0);

    // One task at a time reuses the one idle thread.
    for (int i = 0; i < 3; ++i) {
        pool.submit([] {}).wait();
        // The future can be ready before its thread has gone back to idle. Without this wait the
        // next submit() might find no idle thread and start a second one.
        ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 1; }));
    }
    EXPECT_EQ(pool.started_threads(), 1);

    // Five blocked tasks need more threads, but never more than the size.
    Gate gate;
    // Guards `names`, which up to three workers fill at the same time.
    std::mutex mu;
    std::set<std::string> names;
    std::vector<std::future<void>> futures;
    for (int i = 0; i < 5; ++i) {
        futures.push_back(pool.submit([&] {
            {
                std::lock_guard lock(mu);
                names.insert(current_thread_name());
            }
            gate.wait();
        }));
    }
    // The count is exact as soon as the loop ends, so threads are started within submit(): five
    // blocked tasks on a pool of three give three. The names need polling, since a started thread
    // may not have reached its insert yet.
    EXPECT_EQ(pool.started_threads(), 3);
    // Three block at the gate; the other two wait in the queue.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return names.size() == 3;
    }));
    // Running tasks count as pending: three at the gate and two in the queue make five.
    EXPECT_EQ(pool.pending_tasks(), 5u);
    gate.open();
    for (auto& f : futures)
        f.get();
    // No lock is needed here, because get() has returned for the tasks that write the set.
    EXPECT_EQ(names, (std::set<std::string>{"hackrf_dsp_0", "hackrf_dsp_1", "hackrf_dsp_2"}));
}

TEST(DspPoolConcurrency, ShutdownReturnsAtOnceAndQueuedWorkStillRuns) {
    DspPool pool(1);
    Gate gate;
    std::atomic<int> ran{0};
    std::vector<std::future<void>> futures;
    futures.push_back(pool.submit([&] {
        gate.wait();
        ++ran;
    }));
    // The only worker stands at the gate, so these three stay queued and `ran` remains 0 until it
    // opens.
    for (int i = 0; i < 3; ++i)
        futures.push_back(pool.submit([&] { ++ran; }));

    pool.shutdown();
    EXPECT_TRUE(pool.is_shut_down());
    EXPECT_EQ(ran.load(), 0);
    // The bound of 0.05 s runs out with the gate closed; the same call succeeds below once the
    // gate is open.
    EXPECT_FALSE(pool.join_for(0.05)) << "a blocked task keeps its thread alive";

    gate.open();
    EXPECT_TRUE(pool.join_for(5.0));
    EXPECT_EQ(ran.load(), 4);
    for (auto& f : futures)
        EXPECT_TRUE(ready(f));
    EXPECT_TRUE(pool.join_for(0.0)) << "joining twice is harmless";
}

TEST(DspPoolConcurrency, AfterShutdownWorkRunsOnTheCallersThread) {
    DspPool pool(2);
    pool.shutdown();
    std::thread::id ran_on;
    auto f = pool.submit([&] { ran_on = std::this_thread::get_id(); });
    // The future is ready before anyone waits on it, so the task ran inside submit().
    EXPECT_TRUE(ready(f));
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(pool.started_threads(), 0);
}

TEST(DspPoolConcurrency, ATaskExceptionArrivesThroughItsFutureOnly) {
    DspPool pool(2);
    auto bad = pool.submit([] { throw std::runtime_error("bad block"); });
    auto good = pool.submit([] {});
    EXPECT_THROW(bad.get(), std::runtime_error);
    EXPECT_NO_THROW(good.get());
    // The thread that ran the failing task still serves.
    EXPECT_NO_THROW(pool.submit([] {}).get());
}

TEST(DspPool, SizeIsAtLeastOne) {
    EXPECT_EQ(DspPool(0).size(), 1);
    EXPECT_EQ(DspPool(-3).size(), 1);
    EXPECT_EQ(DspPool(5).size(), 5);
}

TEST(ParseWorkerCount, SpinBoxTextsClampToTheCores) {
    struct Case {
        const char* text;
        int expected;
    };
    // Surrounding whitespace and one leading sign are accepted; other leftovers, as in "3.5", "4x"
    // or "--1", make the whole text count as 1. Numbers far too long for an int still clamp by
    // their sign, to 8 or to 1.
    const Case cases[] = {
        {"abc", 1}, {"0", 1},      {"99", 8},  {"3", 3},   {" 4 ", 4},  {"-2", 1},
        {"+5", 5},  {"", 1},       {"3.5", 1}, {"4x", 1},  {"+", 1},    {"--1", 1},
        {"8", 8},   {"1", 1},      {"99999999999999999999999", 8},     {"-99999999999999999999", 1},
        {"+-3", 1}, {"\t2\n", 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_worker_count(c.text, 8), c.expected) << "'" << c.text << "'";
    EXPECT_EQ(parse_worker_count("5", 0), 1) << "an unknown core count counts as one";
}

TEST(DesktopDspPool, DesiredWorkersClampAndTheSamePoolIsKept) {
    // A request for 0 workers is raised to 1, just as -1 is further down, while 99 is cut to the 8
    // cores given here.
    DesktopDspPool pools(8, 0);
    EXPECT_EQ(pools.worker_count(), 1);
    EXPECT_EQ(pools.current_size(), 1);
    pools.set_desired_workers(99);
    EXPECT_EQ(pools._get_dsp_worker_count(), 8);
    pools.set_desired_workers(-1);
    EXPECT_EQ(pools.worker_count(), 1);
    pools.set_desired_workers(5);

    DspExecutor a = pools.executor();
    DspExecutor b = pools._get_dsp_executor();
    EXPECT_EQ(a.size, 5);
    EXPECT_EQ(a.pool->size(), 5);
    // Both getters must return the very same pool object, not merely one of equal size.
    EXPECT_EQ(a.pool, b.pool) << "an unchanged size must not churn pools";
    EXPECT_EQ(pools.retired_pools(), 0u);
}

TEST(DesktopDspPoolConcurrency, WorkersRunBelowTheMainThreadAfterAResizeToo) {
    const int main_nice = current_thread_nice();
    ASSERT_EQ(main_thread_nice(), main_nice) << "tests run on the main thread";
    // A higher nice value means lower priority and 19 is the highest on Linux, so the expected
    // value is capped there in case the tests themselves already run niced.
    const int background = std::min(19, main_nice + BACKGROUND_NICE_STEPS);
    const auto worker_nice = [](DesktopDspPool& pools) {
        // The nice range is -20 to 19, so -100 cannot pass for a real reading if the task never
        // ran. get() waits for the write before the local is returned.
        int nice = -100;
        pools.executor().pool->submit([&nice] { nice = current_thread_nice(); }).get();
        return nice;
    };
    DesktopDspPool pools(4, 1);
    EXPECT_EQ(worker_nice(pools), background);
    pools.set_desired_workers(3);
    EXPECT_EQ(worker_nice(pools), background);
    EXPECT_EQ(current_thread_nice(), main_nice) << "only the pool's own threads step aside";

    // With a step of 0 the workers stay level with the main thread.
    DesktopDspPool level(4, 2, "hackrf_dsp", 0);
    EXPECT_EQ(worker_nice(level), main_nice);

    // Threads a background thread starts inherit its value and go no lower.
    int from_background = -100;
    // Linux keeps a nice value for each thread, and lowering it again usually needs a privilege. A
    // thread of its own takes the change with it when it ends, and the main thread keeps its
    // value.
    std::thread scan([&] {
        ASSERT_TRUE(run_below_main_thread());
        DesktopDspPool inner(4, 2);
        from_background = worker_nice(inner);
    });
    scan.join();
    // The value is `background` and not one step further, because the steps count from the main
    // thread and not from the thread that starts the pool.
    EXPECT_EQ(from_background, background);
}

TEST(DesktopDspPoolConcurrency, ResizeWhileBlocksAreQueuedInTheOldPool) {
    DesktopDspPool pools(8, 7);
    // This executor shares ownership of the first pool, so that pool can still be used and
    // inspected after the resize.
    DspExecutor old_exec = pools.executor();
    ASSERT_EQ(old_exec.size, 7);

    Gate gate;
    std::atomic<int> old_done{0};
    std::vector<std::future<void>> old_blocks;
    for (int i = 0; i < 12; ++i) {  // 7 running, 5 queued behind them
        old_blocks.push_back(old_exec.pool->submit([&] {
            gate.wait();
            ++old_done;
        }));
    }

    pools.set_desired_workers(3);
    DspExecutor new_exec = pools.executor();
    EXPECT_EQ(new_exec.size, 3);
    EXPECT_NE(new_exec.pool, old_exec.pool);
    EXPECT_EQ(new_exec.pool->size(), 3);
    EXPECT_TRUE(old_exec.pool->is_shut_down());
    EXPECT_EQ(pools.retired_pools(), 1u);

    // The next block goes to the new pool while the old one is still busy.
    std::string name;
    // get() returns while the old pool is still held at the gate, so the new pool does not wait
    // for it. Thread numbers start again at 0 in each pool.
    new_exec.pool->submit([&] { name = current_thread_name(); }).get();
    EXPECT_EQ(name, "hackrf_dsp_0");
    EXPECT_EQ(old_done.load(), 0);

    gate.open();
    for (auto& f : old_blocks)
        f.get();
    EXPECT_EQ(old_done.load(), 12);
    // Twelve blocks needed only seven threads: the five queued ones were taken over by threads
    // whose first block had ended.
    EXPECT_EQ(old_exec.pool->started_threads(), 7);

    // Once its work has ended, a later executor() call joins the old pool.
    EXPECT_TRUE(eventually([&] {
        // Called for its side effect of joining retired pools that have finished. It is polled
        // because a thread may still be winding down after its last future became ready.
        pools.executor();
        return pools.retired_pools() == 0;
    }));
}

TEST(DesktopDspPoolConcurrency, ShutdownJoinsWithABoundAndLeavesNoPool) {
    Gate gate;
    // Declared outside the inner scope, because the block may write it as late as during the
    // destructor of `pools`.
    std::atomic<bool> finished{false};
    {
        DesktopDspPool pools(4, 2);
        DspExecutor exec = pools.executor();
        auto f = exec.pool->submit([&] {
            gate.wait();
            finished = true;
        });
        EXPECT_FALSE(pools.shutdown(0.05)) << "the running block outlives the bound";
        EXPECT_EQ(pools.current_size(), 0);
        // After a shutdown the executor carries a null pool, so callers have to test for it, as
        // the loop in the next test does.
        EXPECT_EQ(pools.executor().pool, nullptr);
        EXPECT_EQ(pools.retired_pools(), 1u) << "kept for joining later, not detached";

        // A caller still holding the old pool gets its block done.
        std::atomic<bool> late{false};
        // The old pool is shut down and runs this block on the calling thread, so get() returns
        // although the gate is still closed.
        exec.pool->submit([&] { late = true; }).get();
        EXPECT_TRUE(late.load());
        // The gate has to open before the scope ends, since the destructor waits for the block
        // that stands at it.
        gate.open();
    }  // the destructor joins what was left
    EXPECT_TRUE(finished.load());
}

TEST(DesktopDspPoolConcurrency, CallersSubmitWhileTheSizeChanges) {
    DesktopDspPool pools(4, 4);
    std::atomic<int> ran{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    std::atomic<int> submitted{0};
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&] {
            std::vector<std::future<void>> mine;
            while (!stop.load()) {
                DspExecutor exec = pools.executor();
                if (!exec.pool)
                    break;
                // A resize may shut this pool down between executor() and submit(). The block then
                // runs on this thread instead of being dropped, which is why `ran` must equal
                // `submitted` at the end.
                mine.push_back(exec.pool->submit([&] { ++ran; }));
                ++submitted;
                // Collecting the futures once more than 64 have gathered keeps the backlog of each
                // caller bounded.
                if (mine.size() > 64) {
                    for (auto& f : mine)
                        f.get();
                    mine.clear();
                }
            }
            for (auto& f : mine)
                f.get();
        });
    }
    for (int i = 0; i < 200; ++i) {
        // The sizes go 1, 2, 3, 4, 1 and so on from a start of 4, so each pass asks for a size
        // other than the one before.
        pools.set_desired_workers(1 + i % 4);
        pools.executor();
        std::this_thread::yield();
    }
    stop = true;
    for (auto& t : callers)
        t.join();
    EXPECT_GT(submitted.load(), 0);
    EXPECT_EQ(ran.load(), submitted.load());
    EXPECT_TRUE(pools.shutdown(5.0));
}

// ---- One job's pieces over a pool and its caller ----

// Records which thread ran each piece; piece 0 waits (with a limit) until a
// second thread has run a piece, so a run whose helpers never take part shows
// as one thread instead of passing by luck.
struct PieceLog {
    // Both vectors get their final size here, because atomics cannot be moved by a growing vector.
    // Each piece writes its own element of `threads`, so no lock is needed as long as no piece
    // runs twice at once.
    explicit PieceLog(std::size_t count) : runs(count), threads(count) {}
    void record(std::size_t i) {
        runs[i].fetch_add(1);
        threads[i] = std::this_thread::get_id();
    }
    std::vector<std::atomic<int>> runs;
    std::vector<std::thread::id> threads;
};

TEST(DspPoolParallelForConcurrency, EveryPieceRunsOnceAndThePoolHelps) {
    auto pool = std::make_shared<DspPool>(3);
    DspPoolParallelFor par(DspExecutor{pool, 3});
    EXPECT_EQ(par.lanes(), 3);
    for (const std::size_t count : {std::size_t{2}, std::size_t{3}, std::size_t{1000}}) {
        PieceLog log(count);
        Gate second_thread;
        std::mutex mu;
        std::set<std::thread::id> seen;
        EXPECT_TRUE(par.run(count, [&](std::size_t i) {
            {
                std::lock_guard lock(mu);
                seen.insert(std::this_thread::get_id());
                if (seen.size() > 1)
                    second_thread.open();
            }
            // With two pieces, a thread that takes piece 0 blocks until another thread takes piece
            // 1 and opens the gate. If no helper came, the wait would time out and `seen` would
            // hold a single thread.
            if (i == 0 || i == 1)
                second_thread.wait();
            log.record(i);
        }));
        for (std::size_t i = 0; i < count; ++i)
            EXPECT_EQ(log.runs[i].load(), 1) << "piece " << i << " of " << count;
        EXPECT_GE(seen.size(), 2u) << count << " pieces";
        // Three lanes include the caller, so at most two helpers join in.
        EXPECT_LE(seen.size(), 3u) << count << " pieces";
    }
    // An empty job succeeds without calling its task.
    EXPECT_TRUE(par.run(0, [](std::size_t) { ADD_FAILURE() << "no piece to run"; }));
}

TEST(DspPoolParallelForConcurrency, OneLaneRunsEverythingInOrderOnTheCaller) {
    auto pool = std::make_shared<DspPool>(1);
    for (DspPoolParallelFor par :
         {DspPoolParallelFor(DspExecutor{pool, 1}), DspPoolParallelFor(DspExecutor{}),
          DspPoolParallelFor(DspExecutor{nullptr, 4})}) {
        // A pool of size 1, no pool at all, and a claimed size of 4 without a pool all come down
        // to one lane. The containers below need no lock for that reason.
        EXPECT_EQ(par.lanes(), 1);
        std::vector<std::size_t> order;
        std::set<std::thread::id> threads;
        EXPECT_TRUE(par.run(5, [&](std::size_t i) {
            order.push_back(i);
            threads.insert(std::this_thread::get_id());
        }));
        EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
        EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
    EXPECT_EQ(pool->started_threads(), 0);
}

// A task of the pool that spreads a job over its own, fully busy pool: the
// helper it queues is never taken up before the job ends, and the job still
// ends, every piece run by the task itself. The late helper, once it runs,
// finds nothing left and must not touch the finished job's task.
TEST(DspPoolParallelForConcurrency, ATaskOnItsOwnBusyPoolNeverWaitsForItsQueue) {
    auto pool = std::make_shared<DspPool>(2);
    Gate hold;
    // This task takes one of the two workers and the job takes the other, so a helper queued by
    // the job finds no free thread.
    auto blocker = pool->submit([&] { hold.wait(); });
    std::vector<std::thread::id> ran_on(6);
    std::thread::id task_thread;
    bool ok = false;
    auto job = pool->submit([&] {
        task_thread = std::this_thread::get_id();
        DspPoolParallelFor par(DspExecutor{pool, 2});
        ok = par.run(ran_on.size(), [&](std::size_t i) { ran_on[i] = std::this_thread::get_id(); });
    });
    // The 5 s limit is shorter than the gate's 10 s, so a job stuck on its own queue is noticed
    // before the gate gives way by itself.
    const bool ended_while_busy = job.wait_for(5s) == std::future_status::ready;
    EXPECT_FALSE(ready(blocker));
    hold.open();
    EXPECT_TRUE(ended_while_busy) << "the job waited on its own queue";
    // Joining lets the late helper finish before the locals of this test go away.
    EXPECT_TRUE(pool->join_for(5.0));
    EXPECT_TRUE(ok);
    for (const auto& id : ran_on)
        EXPECT_EQ(id, task_thread);
}

TEST(DspPoolParallelForConcurrency, AThrowingPieceFailsTheRunAndTheOthersStillRun) {
    auto pool = std::make_shared<DspPool>(2);
    DspPoolParallelFor two(DspExecutor{pool, 2});
    SerialFor serial;
    for (ParallelFor* par : {static_cast<ParallelFor*>(&two), static_cast<ParallelFor*>(&serial)}) {
        PieceLog log(50);
        EXPECT_FALSE(par->run(50,
                              [&](std::size_t i) {
                                  // This picks pieces 3, 10, 17, 24, 31, 38 and 45, so failures
                                  // are spread over the job and the pieces after each of them must
                                  // still run.
                                  if (i % 7 == 3)
                                      throw std::runtime_error("bad piece");
                                  log.record(i);
                              }))
            << par->lanes() << " lanes";
        for (std::size_t i = 0; i < 50; ++i)
            EXPECT_EQ(log.runs[i].load(), i % 7 == 3 ? 0 : 1) << "piece " << i;
        EXPECT_TRUE(par->run(50, [&](std::size_t) {})) << "the next run is clean";
    }
}

// A pool replaced by a resize is shut down while its callers may still hold
// it: their helpers then run on the caller's thread at submission.
TEST(DspPoolParallelForConcurrency, AShutDownPoolStillGetsTheJobDone) {
    auto pool = std::make_shared<DspPool>(3);
    pool->shutdown();
    DspPoolParallelFor par(DspExecutor{pool, 3});
    PieceLog log(9);
    EXPECT_TRUE(par.run(9, [&](std::size_t i) { log.record(i); }));
    for (std::size_t i = 0; i < 9; ++i) {
        // Helpers that run inside submit() draw on the same pieces as the caller, so the count
        // must still be exactly one for each.
        EXPECT_EQ(log.runs[i].load(), 1);
        EXPECT_EQ(log.threads[i], std::this_thread::get_id());
    }
    EXPECT_EQ(pool->started_threads(), 0);
}

}  // namespace
}  // namespace orvane::compute
