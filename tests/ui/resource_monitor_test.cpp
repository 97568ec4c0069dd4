/*
 * Drives a ResourceMonitor over a fake host and checks when it relieves RAM, rewrites the summary
 * and cleans up. Fixture supplies the memory figures, the clock and hooks that count or record
 * what the monitor asks for. A test moves the clock by hand, calls tick() or free_unused_memory()
 * and reads the counters, so nothing waits in real time. The last test checks the trimming of
 * histories on plain deques, without a monitor.
 */
#include "ui/resource_monitor.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "compute/fake_host_env.h"

namespace orvane::ui {
namespace {

using compute::testing::FakeHostEnv;

// Built backwards from the used share: 86 gives 16000000 * 14 / 100 = 2240000 kB available. One
// percent is a whole 160000 kB, so the integer division loses nothing and a threshold can be hit
// exactly.
std::string meminfo_used_pct(int used_pct) {
    const long long total_kb = 16000000;
    const long long avail_kb = total_kb * (100 - used_pct) / 100;
    return "MemTotal: " + std::to_string(total_kb) + " kB\nMemAvailable: " +
           std::to_string(avail_kb) + " kB\n";
}

// A monitor over a fake host: RAM use, resident set and clock are the test's.
struct Fixture {
    std::shared_ptr<FakeHostEnv> env = std::make_shared<FakeHostEnv>();
    std::unique_ptr<compute::AutoHardwareResources> hw;
    std::vector<std::string> reliefs;
    std::vector<std::string> log;
    int bar_updates = 0;
    bool dirty = false;
    double last_write_sec = 0.0;
    int rewrites = 0;
    int cache_releases = 0;
    int trims = 0;

    explicit Fixture(int used_pct) {
        env->files["/proc/meminfo"] = meminfo_used_pct(used_pct);
        // 205005 kB / 1024 is 200.2 MB, the figure the relief log line must show.
        env->files["/proc/self/status"] = "Name: x\nVmRSS:\t  205005 kB\n";
        hw = std::make_unique<compute::AutoHardwareResources>(env, "cpu", 0);
    }

    // The lambdas hold this, so the Fixture must stay in place and outlive the monitor. They read
    // the fields when called, which lets a test change dirty or last_write_sec after the monitor
    // exists.
    ResourceMonitorHooks hooks() {
        ResourceMonitorHooks h;
        h.apply_ram_relief = [this](const std::string& level) { reliefs.push_back(level); };
        h.log_scan = [this](const std::string& line) { log.push_back(line); };
        h.update_resource_bar = [this] { ++bar_updates; };
        h.summary_dirty = [this] { return dirty; };
        h.summary_last_write_sec = [this] { return last_write_sec; };
        h.start_summary_rewrite = [this] { ++rewrites; };
        h.release_caches = [this] { ++cache_releases; };
        h.malloc_trim = [this] {
            ++trims;
            return true;
        };
        return h;
    }

    std::function<double()> clock() {
        // Copies the shared pointer, not the time, so a later change of now_sec is seen.
        return [e = env] { return e->now_sec; };
    }
};

TEST(ResourceMonitor, ReliefAt86PercentOnceThenThrottledForTenSeconds) {
    Fixture f(86);
    ResourceMonitor mon(*f.hw, f.hooks(), f.clock());
    const double start = f.env->now_sec;
    struct Tick {
        double at_sec;
        bool relieves;
    };
    // The limit is inclusive: 9.9 s after the first relief is held back, 10.0 s is not. The tick
    // at 12.0 counts from the relief at 10.0, so it is held back again.
    const Tick ticks[] = {{0.0, true}, {2.0, false}, {9.9, false}, {10.0, true}, {12.0, false}};
    for (const Tick& t : ticks) {
        f.env->now_sec = start + t.at_sec;
        const std::size_t before = f.reliefs.size();
        mon.tick();
        EXPECT_EQ(f.reliefs.size() - before, t.relieves ? 1u : 0u) << t.at_sec;
    }
    EXPECT_EQ(f.reliefs, (std::vector<std::string>{"SOFT", "SOFT"}));
    ASSERT_EQ(f.log.size(), 2u);
    EXPECT_EQ(f.log[0], "[RAM] Auto host-pressure relief (SOFT, Sys 86%) -> 200.2 MB");
    EXPECT_EQ(f.bar_updates, 5) << "the bar is refreshed on every tick";
}

TEST(ResourceMonitor, LevelsDecideWhetherAndHowToRelieve) {
    struct Case {
        int used_pct;
        std::vector<std::string> reliefs;
    };
    // Each threshold belongs to the higher level: 84 does nothing, 85 is SOFT, 91 is still SOFT
    // and 92 is HIGH.
    const Case cases[] = {{40, {}}, {84, {}}, {85, {"SOFT"}}, {91, {"SOFT"}}, {92, {"HIGH"}},
                          {99, {"HIGH"}}};
    for (const Case& c : cases) {
        // A new monitor per case, or the throttle left by the previous relief would hide this one.
        Fixture f(c.used_pct);
        ResourceMonitor mon(*f.hw, f.hooks(), f.clock());
        mon.tick();
        EXPECT_EQ(f.reliefs, c.reliefs) << c.used_pct;
        EXPECT_EQ(f.log.size(), c.reliefs.size()) << c.used_pct;
    }
}

TEST(ResourceMonitor, SummaryRewriteDueRule) {
    struct Case {
        bool dirty;
        double now_sec;
        double last_write_sec;
        bool due;
    };
    // Due means dirty and at least 60 s since the last write: 1060.0 - 1000.0 passes, 59.9 s does
    // not, and a clean summary is not due even after 4000 s.
    const Case cases[] = {{true, 1060.0, 1000.0, true},   {true, 1059.9, 1000.0, false},
                          {false, 5000.0, 1000.0, false}, {true, 100.0, 0.0, true},
                          {true, 1000.0, 1000.0, false}};
    for (const Case& c : cases)
        EXPECT_EQ(summary_rewrite_due(c.dirty, c.now_sec, c.last_write_sec), c.due)
            << c.dirty << " " << c.now_sec << " " << c.last_write_sec;

    Fixture f(10);
    ResourceMonitor mon(*f.hw, f.hooks(), f.clock());
    f.dirty = true;
    f.last_write_sec = f.env->now_sec - 30.0;
    mon.tick();
    EXPECT_EQ(f.rewrites, 0);
    f.env->now_sec += 30.0;
    mon.tick();
    EXPECT_EQ(f.rewrites, 1);
}

TEST(ResourceMonitor, PeriodicCleanUpEveryFiveMinutesFromCreation) {
    Fixture f(10);
    const double created = f.env->now_sec;
    ResourceMonitor mon(*f.hw, f.hooks(), f.clock());
    struct Tick {
        double at_sec;
        int trims_after;
    };
    // The second interval counts from the clean-up at 300, so 599 is 299 s later and does nothing,
    // while 600 cleans up again.
    const Tick ticks[] = {{0.0, 0}, {299.0, 0}, {300.0, 1}, {302.0, 1}, {599.0, 1}, {600.0, 2}};
    for (const Tick& t : ticks) {
        f.env->now_sec = created + t.at_sec;
        mon.tick();
        EXPECT_EQ(f.trims, t.trims_after) << t.at_sec;
        EXPECT_EQ(f.cache_releases, t.trims_after) << t.at_sec;
    }
    EXPECT_DOUBLE_EQ(mon.last_cleanup_sec(), created + 600.0);
}

TEST(ResourceMonitor, FailingStepsDoNotStopTheOthers) {
    Fixture f(95);
    ResourceMonitorHooks h = f.hooks();
    h.apply_ram_relief = [](const std::string&) { throw std::runtime_error("cache gone"); };
    h.update_resource_bar = [] { throw std::runtime_error("widget destroyed"); };
    h.release_caches = [] { throw std::runtime_error("busy"); };
    ResourceMonitor mon(*f.hw, h, f.clock());
    f.dirty = true;
    f.last_write_sec = f.env->now_sec - 120.0;
    // Makes everything due in one tick: 95% calls for relief, the clean-up is 300 s after creation
    // and the summary is 420 s old.
    f.env->now_sec += 300.0;
    EXPECT_NO_THROW(mon.tick());
    EXPECT_EQ(f.log.size(), 1u) << "relief still counts when its callback fails";
    EXPECT_EQ(f.rewrites, 1);
    EXPECT_EQ(f.trims, 1);
    EXPECT_NO_THROW(mon.free_unused_memory());
    EXPECT_EQ(f.trims, 2);
}

TEST(ResourceMonitor, FreeRamReliesAtSoftWithoutTheThrottle) {
    Fixture f(20);  // no pressure at all
    ResourceMonitor mon(*f.hw, f.hooks(), f.clock());
    mon.free_unused_memory();
    // The clock has not moved since the first call, so a throttled path would skip this one.
    mon.free_unused_memory();
    EXPECT_EQ(f.reliefs, (std::vector<std::string>{"SOFT", "SOFT"}));
    EXPECT_EQ(f.cache_releases, 2);
    EXPECT_EQ(f.trims, 2);
    EXPECT_EQ(f.bar_updates, 2);
    EXPECT_TRUE(f.log.empty()) << "the [RAM] line belongs to automatic relief";
}

TEST(ResourceMonitor, DefaultTrimIsTheLibraryOne) {
    Fixture f(20);
    ResourceMonitorHooks h = f.hooks();
    h.malloc_trim = nullptr;
    ResourceMonitor mon(*f.hw, h, f.clock());
    EXPECT_NO_THROW(mon.free_unused_memory());
    EXPECT_EQ(f.reliefs.size(), 1u);
}

TEST(HighReliefTrim, KeepsTheNewestUpToEachCap) {
    std::deque<int> feed, peaks, dups, history;
    for (int i = 0; i < 1500; ++i)
        feed.push_back(i);
    for (int i = 0; i < 3000; ++i)
        peaks.push_back(i);
    for (int i = 0; i < 1200; ++i)  // already below its cap
        dups.push_back(i);
    for (int i = 0; i < 10000; ++i)
        history.push_back(i);
    // Entries go from the front, the oldest end: 1500 - 500 leaves feed starting at 1000, 3000 -
    // 1000 leaves peaks at 2000 and 10000 - 4000 leaves history at 6000.
    trim_histories_for_high_relief(feed, peaks, dups, history);
    EXPECT_EQ(feed.size(), 500u);
    EXPECT_EQ(feed.front(), 1000);
    EXPECT_EQ(peaks.size(), 1000u);
    EXPECT_EQ(peaks.front(), 2000);
    EXPECT_EQ(dups.size(), 1200u);
    EXPECT_EQ(dups.front(), 0);
    EXPECT_EQ(history.size(), 4000u);
    EXPECT_EQ(history.front(), 6000);
    EXPECT_EQ(history.back(), 9999);
}

}  // namespace
}  // namespace orvane::ui
