/*
 * Drives BlockScheduler through real DesktopDspPool pools and checks what its sink receives, in
 * what order and on which thread. Each test takes an executor from a pool, submits small lambdas
 * and gathers the results, mostly through Collected, as values, error texts and thread ids. The
 * cases cover pools with several workers, with one worker and after shutdown, and a scheduler
 * destroyed with blocks still in flight. Results reach the sink inside submit() or drain(), so the
 * tests read them without a lock.
 */
#include "compute/block_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvane::compute {
namespace {

using namespace std::chrono_literals;

struct Collected {
    std::vector<int> values;
    std::vector<std::string> errors;
    std::vector<std::thread::id> threads;

    // The sink captures `this`, so a Collected has to outlive its scheduler and stay at one
    // address. The tests declare it before the scheduler, which is then destroyed first.
    BlockScheduler<int>::Sink sink() {
        return [this](Result<int> r) {
            threads.push_back(std::this_thread::get_id());
            if (r)
                values.push_back(r.value());
            else
                errors.push_back(r.error());
        };
    }
};

TEST(BlockSchedulerConcurrency, ResultsComeBackInSubmissionOrder) {
    DesktopDspPool pools(4, 4);
    Collected got;
    BlockScheduler<int> sched(pools.executor(), got.sink());
    // Early blocks take longest, so they finish last.
    for (int i = 0; i < 20; ++i) {
        sched.submit([i] {
            // The delay is (20 - i) % 7 ms: block 0 sleeps 6 ms, block 6 not at all and block 7
            // again 6 ms, so later blocks can overtake earlier ones.
            std::this_thread::sleep_for(std::chrono::milliseconds((20 - i) % 7));
            return i * i;
        });
    }
    sched.drain();
    ASSERT_EQ(got.values.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(got.values[static_cast<std::size_t>(i)], i * i);
    for (auto id : got.threads)
        EXPECT_EQ(id, std::this_thread::get_id()) << "results arrive on the caller's thread";
    EXPECT_EQ(sched.in_flight(), 0u);
}

TEST(BlockSchedulerConcurrency, AtMostTwicePoolSizeInFlightOldestDeliveredFirst) {
    DesktopDspPool pools(8, 2);
    Collected got;
    BlockScheduler<int> sched(pools.executor(), got.sink());
    // Two workers give a bound of 2 * 2 = 4, the figure the loop below counts against.
    ASSERT_EQ(sched.max_in_flight(), 4u);
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    for (int i = 0; i < 10; ++i) {
        sched.submit([&, i] {
            const int now = ++running;
            int seen = peak.load();
            // A failed exchange reloads `seen`, so the loop ends once this count is stored or
            // another thread has stored one at least as high.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(1ms);
            --running;
            return i;
        });
        EXPECT_LE(sched.in_flight(), 4u);
        // Nothing is delivered until the bound is reached; then exactly the
        // oldest ones, one per further submit.
        const std::size_t expected = i < 4 ? 0u : static_cast<std::size_t>(i - 3);
        // Blocks 0 to 3 deliver nothing, block 4 brings the first result and block 9 the sixth;
        // drain() hands over the last four.
        ASSERT_EQ(got.values.size(), expected) << "after block " << i;
    }
    sched.drain();
    EXPECT_EQ(got.values, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_LE(peak.load(), 2) << "a 2-thread pool never runs more than two blocks";
}

TEST(BlockSchedulerConcurrency, PoolOfOneRunsEachBlockAtOnceOnTheCaller) {
    DesktopDspPool pools(8, 1);
    Collected got;
    BlockScheduler<int> sched(pools.executor(), got.sink());
    EXPECT_EQ(sched.max_in_flight(), 0u);
    std::vector<std::thread::id> ran_on;
    for (int i = 0; i < 3; ++i) {
        // The vector needs no lock because the block runs inside submit(), on this thread.
        sched.submit([&, i] {
            ran_on.push_back(std::this_thread::get_id());
            return i;
        });
        EXPECT_EQ(got.values.size(), static_cast<std::size_t>(i + 1)) << "delivered at once";
    }
    for (auto id : ran_on)
        EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_EQ(pools.executor().pool->started_threads(), 0);
}

TEST(BlockSchedulerConcurrency, AFailingBlockBecomesAnErrorInItsPlace) {
    // With one worker the exception is thrown inside submit(), with three on a pool thread; both
    // paths must give the same outcome.
    for (int workers : {1, 3}) {
        DesktopDspPool pools(4, workers);
        Collected got;
        std::vector<bool> ok_order;
        BlockScheduler<int> sched(pools.executor(), [&](Result<int> r) {
            // Values and errors land in separate vectors, which loses their relative order, so it
            // is noted here first.
            ok_order.push_back(r.has_value());
            got.sink()(std::move(r));
        });
        sched.submit([] { return 1; });
        sched.submit([]() -> int { throw std::runtime_error("slice out of range"); });
        sched.submit([] { return 3; });
        sched.drain();
        EXPECT_EQ(got.values, (std::vector<int>{1, 3})) << workers;
        EXPECT_EQ(got.errors, (std::vector<std::string>{"slice out of range"})) << workers;
        EXPECT_EQ(ok_order, (std::vector<bool>{true, false, true})) << workers;
    }
}

TEST(BlockSchedulerConcurrency, BlocksStillInFlightFinishBeforeTheSchedulerGoes) {
    DesktopDspPool pools(4, 4);
    std::atomic<int> finished{0};
    int delivered = 0;
    {
        BlockScheduler<int> sched(pools.executor(), [&](Result<int>) { ++delivered; });
        // Six blocks stay below the bound of 2 * 4 = 8, so no submit() has to deliver. The blocks
        // write to `finished`, which is why the scheduler must wait for them when its scope ends.
        for (int i = 0; i < 6; ++i) {
            sched.submit([&] {
                std::this_thread::sleep_for(2ms);
                return ++finished;
            });
        }
    }
    EXPECT_EQ(finished.load(), 6);
    EXPECT_EQ(delivered, 0) << "only drain() delivers";
}

TEST(BlockSchedulerConcurrency, AfterPoolShutdownBlocksRunOnTheCaller) {
    DesktopDspPool pools(4, 3);
    DspExecutor exec = pools.executor();
    // The executor was taken before the shutdown and still refers to the old pool, whereas
    // executor() called afterwards has no pool to give.
    pools.shutdown(1.0);
    Collected got;
    BlockScheduler<int> sched(exec, got.sink());
    sched.submit([] { return 7; });
    sched.drain();
    EXPECT_EQ(got.values, (std::vector<int>{7}));
    // And with no pool at all.
    BlockScheduler<int> none(pools.executor(), got.sink());
    none.submit([] { return 8; });
    EXPECT_EQ(got.values, (std::vector<int>{7, 8}));
}

}  // namespace
}  // namespace orvane::compute
