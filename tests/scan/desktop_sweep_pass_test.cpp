// The desktop's 20 MHz sweep loop: against the simulated radio for its
// command line, passes, failures and a missing tool; against scripted runs
// for the restart delays, a stall, frames left at the end of a run and an
// analysis that fails at a pass boundary.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_pass_harness.h"
#include "scan/desktop_sweep_pass.h"
#include "service/sweep_fixtures.h"

namespace orvane::scan {
namespace {

// Drives the sweep loop through the process runner and the simulated tools, with a recorded clock
// and event sink. The range 2400-2440 makes two 20 MHz frames, and the loop's own thread is the
// one that calls the sink, while run() may watch it from another.
class DesktopSweepPassTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping here keeps the test body from running without the simulator.
        if (!test::simulator_built())
            GTEST_SKIP() << "hackrf_sim is not built";
        test::use_simulator(env);
        auto& s = loop.settings;
        s.engine = ScanEngine::Sweep20MHz;
        s.start_mhz = 2400;
        s.stop_mhz = 2440;
        s.fft20_size = 40000;
        s.trim_edge_mhz = 0.0;
    }
    // Runs until `stop_when` holds for the recorded events (checked from a
    // second thread), or until the loop ends by itself.
    DesktopScanEnd run(const std::function<bool()>& stop_when = {}) {
        // The context is built from the settings of this fixture, so a test changes them before it
        // calls run().
        auto& ctx = loop.make(runner);
        std::atomic<bool> done{false};
        // Without a condition the thread ends at once and the loop has to finish by itself. The
        // condition runs on this second thread while the scan is working, so it should read only
        // what locks itself, such as the accessors of loop.events, and not runner.calls.
        std::thread stopper([&] {
            while (stop_when && !done.load()) {
                if (stop_when())
                    loop.clock.stop();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const DesktopScanEnd end = run_desktop_sweep_scan(ctx);
        // Set before the join, so the watcher also ends when the loop returned without the
        // condition ever holding.
        done = true;
        stopper.join();
        return end;
    }
    // Works on a copy of the events taken under the sink's lock, which is why a stop condition may
    // call it during the scan. A match at position 0 means the event starts with the prefix.
    int count_events(const std::string& prefix) const {
        int n = 0;
        for (const auto& e : loop.events.events())
            n += e.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    test::ScopedEnv env;
    test::InTempDir cwd;
    test::DesktopLoop loop;
    test::ObservingRunner runner;
};

TEST_F(DesktopSweepPassTest, SinglePassRunsOneSweepAndReportsTheCarrier) {
    loop.settings.continuous = false;
    loop.settings.amp_flag = true;
    EXPECT_EQ(run(), DesktopScanEnd::SinglePassDone);
    ASSERT_EQ(runner.calls.size(), 1u);
    // Here -f takes a range in MHz, unlike the I/Q loop's single frequency in Hz. The closing -1
    // makes the tool stop after one sweep, which is how a single pass ends.
    EXPECT_EQ(runner.calls[0],
              (std::vector<std::string>{"hackrf_sweep", "-f", "2400:2440", "-w", "5000", "-l",
                                        "16", "-g", "20", "-a", "1", "-1"}));
    bool carrier = false;
    for (const auto& b : loop.events.batches()) {
        EXPECT_EQ(b.pass_num, 1);
        for (const auto& d : b.items)
            carrier = carrier || (d.freq_mhz > 2429.0 && d.freq_mhz < 2445.0);
    }
    EXPECT_TRUE(carrier);
    EXPECT_EQ(loop.events.pass_events(),
              (std::vector<std::string>{"single 20 MHz Sweep -> 1 MHz FFT single-pass completed"}));
    // Nothing of the service's own lines, and no failure.
    EXPECT_TRUE(loop.events.lines().empty());
    const auto progress = loop.events.progress();
    ASSERT_FALSE(progress.empty());
    // The first report comes at 0 percent and names the bin width, before any line has given a
    // frequency.
    EXPECT_EQ(progress.front(), (std::pair<double, std::string>{0.0, "20MHz Sweep (-w 5000 Hz)"}));
}

TEST_F(DesktopSweepPassTest, ContinuousSweepAgesEachPassAfterItsFramesAndLearnsTheBaseline) {
    loop.settings.baseline_enabled = true;
    loop.settings.fft20_size = 10000;  // -w 10000
    // Stops once three passes are aged. More may follow before the watcher looks again, so the
    // checks below compare only the first events.
    const DesktopScanEnd end = run([&] { return count_events("age ") >= 3; });
    EXPECT_EQ(end, DesktopScanEnd::Stopped);
    // One tool run spans every pass.
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(test::arg_after(runner.calls[0], "-w"), "10000");
    // With -1 the tool would end after one sweep, and the passes could not share a single run.
    EXPECT_FALSE(test::has_arg(runner.calls[0], "-1"));

    const auto events = loop.events.pass_events();
    ASSERT_GE(events.size(), 4u);
    // The baseline follows the ageing of pass 1 here, whereas the I/Q loop reports it before.
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 4),
              (std::vector<std::string>{"age 1", "baseline", "age 2", "age 3"}));
    std::int64_t aged = 0;
    // Keeps the number of the last aged pass, from 0, and demands that every later batch has a
    // higher one: after "age 2" only batches of pass 3 or later may come.
    for (const auto& e : loop.events.events()) {
        if (e.rfind("age ", 0) == 0) {
            aged = std::stoll(e.substr(4));
        } else if (e.rfind("batch ", 0) == 0) {
            EXPECT_GT(std::stoll(e.substr(6)), aged) << e;
        }
    }
    const auto passes = loop.events.published_passes();
    ASSERT_GE(passes.size(), 3u);
    EXPECT_EQ(std::vector<std::int64_t>(passes.begin(), passes.begin() + 3),
              (std::vector<std::int64_t>{1, 2, 3}));
    bool line_activity = false;
    for (const auto& [pct, text] : loop.events.progress()) {
        EXPECT_GE(pct, 0.0);
        EXPECT_LE(pct, 100.0);
        // Matches only activity texts that go on with a frequency of the 2400-2440 range; the
        // opening text continues with "(-w" and does not count.
        line_activity = line_activity || text.rfind("20MHz Sweep 24", 0) == 0;
    }
    EXPECT_TRUE(line_activity);
}

TEST_F(DesktopSweepPassTest, FailingBoardRestartsWithGrowingDelayOrEndsASinglePass) {
    env.set("HACKRF_SIM_NO_BOARD", "1");
    const std::string exited =
        "[!] 20MHz hackrf_sweep exited (code 1): hackrf_open() failed: HackRF not found (-5)";
    for (const bool continuous : {false, true}) {
        SCOPED_TRACE(continuous);
        test::DesktopLoop l;
        l.settings = loop.settings;
        l.settings.continuous = continuous;
        // The sixth wait stops the run, which leaves six runs and six waits and lets the delay
        // reach its limit twice.
        l.clock.stop_after_sleeps = 6;
        test::ObservingRunner r;
        auto& ctx = l.make(r);
        const DesktopScanEnd end = run_desktop_sweep_scan(ctx);
        EXPECT_TRUE(l.events.batches().empty());
        // No pass is aged in continuous mode either, since a run without any sweep line never
        // completes one. The I/Q loop differs: it ages a pass whose steps all failed.
        EXPECT_TRUE(l.events.pass_events().empty());
        if (!continuous) {
            EXPECT_EQ(end, DesktopScanEnd::Halted);
            EXPECT_EQ(l.events.lines(), (std::vector<std::string>{exited}));
            EXPECT_EQ(r.calls.size(), 1u);
            continue;
        }
        EXPECT_EQ(end, DesktopScanEnd::Stopped);
        EXPECT_EQ(r.calls.size(), 6u);
        // The delay doubles after each failure up to 30 s: after 16 it would be 32, so it stays at
        // 30.
        EXPECT_EQ(l.clock.sleeps(), (std::vector<double>{2, 4, 8, 16, 30, 30}));
        const auto lines = l.events.lines();
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
                  (std::vector<std::string>{exited,
                                            "[*] Watchdog: restarting hackrf_sweep in 2s...",
                                            exited,
                                            "[*] Watchdog: restarting hackrf_sweep in 4s..."}));
    }
}

TEST_F(DesktopSweepPassTest, MissingToolEndsTheScanInEitherMode) {
    // The private folder has no tools in it, so the search through PATH fails in both rounds.
    env.set("PATH", cwd.path().string());
    for (const bool continuous : {true, false}) {
        SCOPED_TRACE(continuous);
        test::DesktopLoop l;
        l.settings = loop.settings;
        l.settings.continuous = continuous;
        test::ObservingRunner r;
        auto& ctx = l.make(r);
        EXPECT_EQ(run_desktop_sweep_scan(ctx), DesktopScanEnd::ToolMissing);
        // The full comparison shows that no restart notice follows. A missing tool will not appear
        // by waiting, so continuous mode gives up as well.
        EXPECT_EQ(l.events.lines(),
                  (std::vector<std::string>{"[!] 'hackrf_sweep' not found in PATH. Switch Engine "
                                            "to '20MHz IQ -> 1MHz FFT Match (TEST)'."}));
        EXPECT_TRUE(l.clock.sleeps().empty());
        EXPECT_EQ(r.calls.size(), 1u);
    }
}

// Lines of one 10 MHz stretch (two 5 MHz segments) with a strong bin at
// 2402.5 MHz: half of the 2400-2420 frame, which only the end of the run
// completes.
std::vector<std::string> half_frame_lines() {
    // The strong bin stands 60 dB above the flat -90 floor and the second segment has none, so a
    // detection near 2402.5 can come only from this one.
    return {test::sweep_line(2400, 2405, test::bins_with(2400, 2405, 1001, -90.0f, {{2402.5, -30.0f}})),
            test::sweep_line(2405, 2410, test::bins_with(2405, 2410, 1001, -90.0f))};
}

TEST(DesktopSweepPassScriptedTest, RestartDelayDoublesUntilACleanExitAndAStallCountsAsAFailure) {
    test::DesktopLoop loop;
    loop.settings.engine = ScanEngine::Sweep20MHz;
    loop.settings.start_mhz = 2400;
    loop.settings.stop_mhz = 2440;
    // The fourth wait ends the scan. Five runs are scripted and expected, so one of them is
    // followed by the next without a wait of its own.
    loop.clock.stop_after_sleeps = 4;
    radio::FakeHackrfRunner fake;
    fake.streams.push_back(test::scripted({"hackrf_open() failed: busy"}, 1));
    fake.streams.push_back(test::scripted(half_frame_lines(), 1));
    fake.streams.push_back(test::scripted({}, 0));  // a clean end: back to 2 s
    fake.streams.push_back(test::scripted(half_frame_lines(), 0, 0, /*stalled=*/true));
    fake.streams.push_back(test::scripted({}, 1));
    auto& ctx = loop.make(fake);

    EXPECT_EQ(run_desktop_sweep_scan(ctx), DesktopScanEnd::Stopped);
    EXPECT_EQ(fake.calls.size(), 5u);
    // Data before a failure does not shorten the delay; a clean exit does.
    EXPECT_EQ(loop.clock.sleeps(), (std::vector<double>{2, 4, 2, 4}));
    const auto lines = loop.events.lines();
    EXPECT_EQ(lines[0], "[!] 20MHz hackrf_sweep exited (code 1): hackrf_open() failed: busy");
    // This run printed only sweep data, so there is no error text to quote and the exit code takes
    // its place. Entry 1 between the two is the restart notice.
    EXPECT_EQ(lines[2], "[!] 20MHz hackrf_sweep exited (code 1): Exit code 1");
    EXPECT_EQ(loop.events.starting("[!] Watchdog: hackrf_sweep stalled ").size(), 1u);
    EXPECT_EQ(loop.events.starting("[!] Watchdog: hackrf_sweep stalled ")[0],
              "[!] Watchdog: hackrf_sweep stalled (45s without data) \u2014 restarting...");
    EXPECT_EQ(loop.events.starting("[!] 20MHz hackrf_sweep exited (code 0): ").size(), 1u);
    // Each run's half frame was flushed at its end and analysed.
    ASSERT_EQ(loop.events.batches().size(), 2u);
    for (const auto& b : loop.events.batches()) {
        ASSERT_FALSE(b.items.empty());
        EXPECT_NEAR(b.items[0].freq_mhz, 2402.5, 0.1);
    }
    // Flushing a frame at the end of a run does not complete a pass. No scripted run returns to
    // 2400, so nothing is aged.
    EXPECT_TRUE(loop.events.pass_events().empty());
}

TEST(DesktopSweepPassScriptedTest, AnalysisFailingAtAPassBoundaryEndsTheScan) {
    test::DesktopLoop loop;
    loop.settings.engine = ScanEngine::Sweep20MHz;
    loop.settings.start_mhz = 2400;
    loop.settings.stop_mhz = 2440;
    // Every batch handed to the sink now throws, so the first analysed frame with a detection
    // raises the error.
    loop.events.throw_on_batch = true;
    radio::FakeHackrfRunner fake;
    // Half of each frame, then the wrap back to the start: the frames are
    // analysed at the boundary.
    std::vector<std::string> lines = half_frame_lines();
    lines.push_back(test::sweep_line(2420, 2425, test::bins_with(2420, 2425, 1001, -90.0f)));
    lines.push_back(test::sweep_line(2425, 2430, test::bins_with(2425, 2430, 1001, -90.0f)));
    // Going from 2430 back to 2400 is what marks the start of a new pass and sends the two half
    // frames to analysis.
    lines.push_back(lines[0]);
    fake.streams.push_back(test::scripted(lines, 0));
    auto& ctx = loop.make(fake);

    // The tool's exit code is 0, so the result comes from the exception alone. The I/Q loop logs
    // the same exception as a warning and carries on; here it ends the scan.
    EXPECT_EQ(run_desktop_sweep_scan(ctx), DesktopScanEnd::Failed);
    EXPECT_EQ(loop.events.lines(),
              (std::vector<std::string>{"[!] 20MHz Sweep Error: tracking refused the batch"}));
    // The analysis fails before the pass is aged, and the single call below shows that no restart
    // is tried.
    EXPECT_TRUE(loop.events.pass_events().empty());
    EXPECT_EQ(fake.calls.size(), 1u);
}

}  // namespace
}  // namespace orvane::scan
