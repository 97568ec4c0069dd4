/*
 * Runs real child processes under the stall watchdog and checks when it reports, when it ends the
 * child and when it leaves it alone. Each case starts a child, passes it with an ActivityCell to
 * _start_proc_stall_watchdog and polls finished(), because the watch runs beside the test. The
 * time since the cell's last stamp is what counts as silence. The report callbacks write to
 * atomics, as they may run on another thread, and wait_for then tells which signal ended the
 * child.
 */
#include "radio/stall_watchdog.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/utc_time.h"

namespace orvane::radio {
namespace {

using platform::ChildProcess;

// Short ticks so that each case takes a fraction of a second.
constexpr StallWatchdogTiming kFast{0.05, 0.3};

// The child is moved out of its holder, since returning *c as it stands would ask for a copy.
ChildProcess start(const std::vector<std::string>& argv) {
    platform::SpawnFault fault;
    std::string err;
    auto c = ChildProcess::start(argv, {}, fault, err);
    EXPECT_TRUE(c.has_value()) << err;
    return std::move(*c);
}

// The condition is tested before the deadline, so one that already holds succeeds at once. The
// monotonic clock keeps changes of the system time out of the limit.
bool wait_until(const std::function<bool()>& cond, double limit_sec = 10.0) {
    const double end = monotonic_sec() + limit_sec;
    while (!cond()) {
        if (monotonic_sec() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(StallWatchdogTest, SilentProcessIsReportedOnceAndTerminated) {
    ChildProcess proc = start({"sleep", "30"});
    ActivityCell cell;
    std::atomic<int> calls{0};
    std::atomic<double> idle_seen{0.0};
    // The callback refers to calls and idle_seen, so wd is declared after them and is destroyed
    // first.
    auto wd = _start_proc_stall_watchdog(
        proc, cell, [] { return false; }, 0.3,
        [&](double idle) {
            ++calls;
            idle_seen = idle;
        },
        kFast);
    ASSERT_TRUE(wait_until([&] { return wd->finished(); }));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_GE(idle_seen.load(), 0.3);
    EXPECT_TRUE(wd->stalled());
    const auto s = proc.wait_for(5.0);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->term_signal, SIGTERM);
}

TEST(StallWatchdogTest, ProcessIgnoringSigtermIsKilled) {
    // The empty trap makes the shell ignore SIGTERM, so only SIGKILL, which no process can ignore,
    // ends the loop.
    ChildProcess proc = start({"sh", "-c", "trap '' TERM; while :; do sleep 1; done"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the trap be set
    ActivityCell cell;
    auto wd = _start_proc_stall_watchdog(proc, cell, {}, 0.2, {}, kFast);
    ASSERT_TRUE(wait_until([&] { return wd->finished(); }));
    const auto s = proc.wait_for(5.0);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->term_signal, SIGKILL);
}

TEST(StallWatchdogTest, LinesKeepTheProcessAliveAndAThrowingReportStillEndsIt) {
    ChildProcess proc = start({"sleep", "30"});
    ActivityCell cell;
    std::atomic<int> calls{0};
    auto wd = _start_proc_stall_watchdog(
        proc, cell, {}, 0.3,
        [&](double) {
            ++calls;
            // An exception leaving a thread's function would end the whole program, so the
            // watchdog has to contain it and still stop the child.
            throw std::runtime_error("report failed");
        },
        kFast);
    // A reader stamping a line every 50 ms for 0.8 s.
    for (int i = 0; i < 16; ++i) {
        cell.touch();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The 16 stamps span 0.8 s, well over the 0.3 s limit, so the silence must be measured from
    // the latest stamp and not from the start.
    EXPECT_EQ(calls.load(), 0);
    EXPECT_TRUE(proc.running());
    ASSERT_TRUE(wait_until([&] { return wd->finished(); }));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(proc.wait_for(5.0).has_value());
}

TEST(StallWatchdogTest, EndsQuietlyWhenTheProcessExitsOrTheOwnerStops) {
    {
        ChildProcess proc = start({"true"});
        ActivityCell cell;
        cell.store(0.0);  // silent "forever", but the process is gone
        std::atomic<int> calls{0};
        auto wd = _start_proc_stall_watchdog(
            proc, cell, {}, 1000.0, [&](double) { ++calls; }, kFast);
        // The pause lets the child exit before the second watch starts. With a limit of 0.0, a
        // living child would be reported straight away.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto wd2 = _start_proc_stall_watchdog(
            proc, cell, {}, 0.0, [&](double) { ++calls; }, kFast);
        ASSERT_TRUE(wait_until([&] { return wd->finished() && wd2->finished(); }));
        EXPECT_EQ(calls.load(), 0);
    }
    {
        ChildProcess proc = start({"sleep", "30"});
        ActivityCell cell;
        std::atomic<bool> stopping{false};
        std::atomic<int> calls{0};
        auto wd = _start_proc_stall_watchdog(
            proc, cell, [&] { return stopping.load(); }, 0.5, [&](double) { ++calls; }, kFast);
        // This comes well within the 0.5 s limit, so the watch ends because of the stop and not
        // because of a stall.
        stopping = true;
        ASSERT_TRUE(wait_until([&] { return wd->finished(); }));
        EXPECT_EQ(calls.load(), 0);
        EXPECT_TRUE(proc.running());  // the owner ends its own process
    }
    {
        // The done event ends the watch at once, even with a long tick.
        ChildProcess proc = start({"sleep", "30"});
        ActivityCell cell;
        auto wd = _start_proc_stall_watchdog(proc, cell, {}, 45.0, {}, StallWatchdogTiming{});
        wd->set();
        EXPECT_TRUE(wd->is_set());
        ASSERT_TRUE(wait_until([&] { return wd->finished(); }, 2.0));
        EXPECT_TRUE(proc.running());
    }
}

}  // namespace
}  // namespace orvane::radio
