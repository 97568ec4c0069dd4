// The desktop's wideband I/Q loop against the simulated radio, on a clock
// that moves only when the loop waits: its plan and command lines, the shared
// capture file, a failing or missing tool in both modes, and the pass events.
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_pass_harness.h"
#include "radio/hackrf_command.h"
#include "scan/desktop_iq_pass.h"
#include "service/sweep_fixtures.h"

namespace orvane::scan {
namespace {

using test::arg_after;

// For a range wider than one capture, the expected step is 20 MHz less the trim on both sides, and
// the first centre lies half a step above the start. With 2420-2460 and trim 2 the step is 16,
// giving 2428, 2444 and 2460; with trim 0 it is 20, giving 2430 and 2450. The 100-110 range fits
// in one capture and gets its midpoint, 105.
TEST(DesktopIqPlanTest, CentresAndBandFollowScopeAndTrim) {
    struct Case {
        std::string scope;
        double start, stop, trim;
        std::vector<double> centres;  // empty: only the count and ends below
        std::size_t count;
        double first, last, band_min, band_max;
    };
    // The full band rows follow the same spacing: 9 + 374 * 16 = 5993 with trim 2, and 11 + 299 *
    // 20 = 5991 without. The target rows carry a start and stop too, but the expected band of
    // 1-6000 shows that they play no part there. With harmonics the centres are 19 and 39 times
    // one, two and three, merged in rising order.
    const std::vector<Case> cases = {
        // The service would visit 2430, 2446 and 2462 here.
        {"Custom Range (Start-Stop MHz)", 2420, 2460, 2.0, {2428, 2444, 2460}, 3, 2428, 2460,
         2420, 2460},
        {"Custom Range (Start-Stop MHz)", 2420, 2460, 0.0, {2430, 2450}, 2, 2430, 2450, 2420,
         2460},
        {"Custom Range (Start-Stop MHz)", 100, 110, 2.0, {105}, 1, 105, 105, 100, 110},
        {"Full Band (1-6000 MHz)", 1, 6000, 2.0, {}, 375, 9, 5993, 1, 6000},
        {"Full Band (1-6000 MHz)", 1, 6000, 0.0, {}, 300, 11, 5991, 1, 6000},
        // Targets: one 20 MHz capture spans each; detections anywhere.
        {"Targets Only", 2420, 2460, 2.0, {19, 39}, 2, 19, 39, 1, 6000},
        {"Targets + Harmonics", 2420, 2460, 2.0, {19, 38, 39, 57, 78, 117}, 6, 19, 117, 1, 6000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope + " " + std::to_string(c.start) + "-" + std::to_string(c.stop) +
                     " trim " + std::to_string(c.trim));
        ScanSettings s;
        s.scope = c.scope;
        s.start_mhz = c.start;
        s.stop_mhz = c.stop;
        s.trim_edge_mhz = c.trim;
        const DesktopIqPlan plan = desktop_iq_plan(s);
        if (!c.centres.empty()) {
            EXPECT_EQ(plan.centres_mhz, c.centres);
        }
        // This check must end the test when it fails, because front() and back() on an empty
        // vector are undefined.
        ASSERT_EQ(plan.centres_mhz.size(), c.count);
        EXPECT_DOUBLE_EQ(plan.centres_mhz.front(), c.first);
        EXPECT_DOUBLE_EQ(plan.centres_mhz.back(), c.last);
        EXPECT_DOUBLE_EQ(plan.band_min_mhz, c.band_min);
        EXPECT_DOUBLE_EQ(plan.band_max_mhz, c.band_max);
    }
}

// Drives the loop through the process runner and the simulated tools; only the clock and the event
// sink are test doubles. Members are destroyed in reverse order, so the loop and runner are gone
// before the working directory is put back.
class DesktopIqPassTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip raised in SetUp also keeps the test body from running, so no test goes on to
        // launch a tool that was not built.
        if (!test::simulator_built())
            GTEST_SKIP() << "hackrf_sim is not built";
        test::use_simulator(env);
        // The tests compare against numbers that follow from these values: trim 2 gives the three
        // centres 2428, 2444 and 2460, and an FFT size of 40000 goes with 320000 samples per
        // capture, eight times as many.
        auto& s = loop.settings;
        s.engine = ScanEngine::WidebandIq;
        s.start_mhz = 2420;
        s.stop_mhz = 2460;
        s.fft20_size = 40000;
        s.trim_edge_mhz = 2.0;
    }
    // The plan is computed here from the settings as they are at this moment, so a test has to
    // change loop.settings before it calls run().
    DesktopScanEnd run() {
        auto& ctx = loop.make(runner);
        return run_desktop_iq_scan(ctx, desktop_iq_plan(loop.settings));
    }
    // Reads the tuning frequency back from each recorded command line, in call order and in Hz as
    // the tool receives it. A command line without -f would show up as an empty string rather than
    // be dropped.
    std::vector<std::string> centres_tried() const {
        std::vector<std::string> out;
        for (const auto& argv : runner.calls)
            out.push_back(arg_after(argv, "-f"));
        return out;
    }
    // The loop names its file relative to the working directory, which cwd has moved to the
    // private folder, so the absolute path built here is the same file.
    bool capture_file_exists() const {
        return std::filesystem::exists(cwd.path() / radio::DESKTOP_STEP_FILE);
    }

    test::ScopedEnv env;
    test::InTempDir cwd;
    test::DesktopLoop loop;
    test::ObservingRunner runner;
};

TEST_F(DesktopIqPassTest, SinglePassCapturesTheDesktopPlanIntoTheStepFileAndRemovesIt) {
    loop.settings.continuous = false;
    loop.settings.amp_flag = true;
    EXPECT_EQ(run(), DesktopScanEnd::SinglePassDone);

    // The exact command line ties the settings to the tool's options: the amplifier flag becomes
    // -a 1, and the gains 16 and 20 come from the DesktopLoop constructor. The size check comes
    // first because calls[0] is read below.
    ASSERT_EQ(runner.calls.size(), 3u);
    EXPECT_EQ(centres_tried(), (std::vector<std::string>{"2428000000", "2444000000", "2460000000"}));
    EXPECT_EQ(runner.calls[0],
              (std::vector<std::string>{"hackrf_transfer", "-r", "hackrf_unified_step.bin", "-a",
                                        "1", "-p", "0", "-f", "2428000000", "-l", "16", "-g", "20",
                                        "-s", "20000000", "-n", "320000"}));
    // Every capture landed in the working directory's step file; it is gone
    // once the loop has returned.
    EXPECT_EQ(runner.file_after_capture, (std::vector<bool>{true, true, true}));
    EXPECT_FALSE(capture_file_exists());

    // The 16 MHz wide carrier at 2437 MHz is found, within the band.
    bool carrier = false;
    // The captures reach beyond the requested range: the first, centred on 2428, starts at 2418,
    // and the last, centred on 2460, ends at 2470. The two limits below therefore check that the
    // loop drops what lies outside 2420-2460. The carrier window is 2437 plus or minus 8 MHz.
    for (const auto& b : loop.events.batches()) {
        EXPECT_EQ(b.pass_num, 1);
        for (const auto& d : b.items) {
            EXPECT_GE(d.freq_mhz, 2420.0);
            EXPECT_LE(d.freq_mhz, 2460.0);
            EXPECT_TRUE(d.captured_epoch.has_value());
            carrier = carrier || (d.freq_mhz > 2429.0 && d.freq_mhz < 2445.0);
        }
    }
    EXPECT_TRUE(carrier);
    // One peak report for each of the three captures.
    EXPECT_EQ(loop.events.peaks(), 3);
    // A single pass ends with its label and is never aged.
    EXPECT_EQ(loop.events.pass_events(),
              (std::vector<std::string>{
                  "single 20 MHz -> 1 MHz single-pass scan completed (3 20 MHz dumps)"}));
    // The tool runs three times, but its sample rate line is passed on only once per scan.
    EXPECT_EQ(loop.events.starting("[HW] "),
              (std::vector<std::string>{"[HW] call hackrf_set_sample_rate(20000000 Hz/20.000 MHz)"}));
    EXPECT_TRUE(loop.events.starting("[!]").empty());

    // Progress names each step; first and last always, whatever the clock.
    const auto progress = loop.events.progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().second, "20MHz Dump @ 2428 MHz (1/3)");
    // A step's percentage counts that step as done, so the first of three already reports a third
    // and the last reaches exactly 100.
    EXPECT_NEAR(progress.front().first, 100.0 / 3.0, 1e-9);
    EXPECT_EQ(progress.back().second, "20MHz Dump @ 2460 MHz (3/3)");
    EXPECT_DOUBLE_EQ(progress.back().first, 100.0);
}

TEST_F(DesktopIqPassTest, ContinuousPassesAreAgedInOrderAndHardwareLinesShowOnce) {
    loop.settings.baseline_enabled = true;
    loop.settings.start_mhz = 100;  // one centre, 105 MHz
    loop.settings.stop_mhz = 110;
    // Three passes, then stop.
    auto& ctx = loop.make(runner);
    // The clock never stops this scan in time, so a second thread watches the recorded events in
    // real time and stops the run once three passes are aged. The events are copied under the
    // sink's lock, which makes reading them during the scan possible.
    std::thread stopper;
    std::atomic<bool> done{false};
    stopper = std::thread([&] {
        while (!done.load()) {
            int ages = 0;
            for (const auto& e : loop.events.events())
                ages += e.rfind("age ", 0) == 0 ? 1 : 0;
            // Calling stop() again on later rounds changes nothing. The thread leaves only through
            // the done flag, which also frees it if the loop ends before three passes.
            if (ages >= 3)
                loop.clock.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const DesktopScanEnd end = run_desktop_iq_scan(ctx, desktop_iq_plan(loop.settings));
    // The flag must be set before the join, or the join would wait forever.
    done = true;
    stopper.join();
    EXPECT_EQ(end, DesktopScanEnd::Stopped);

    const auto events = loop.events.pass_events();
    // The loop may finish further passes before the watcher wakes up, so there is a lower limit on
    // the count and only the first four events are compared. The baseline is reported before the
    // first pass is aged.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 4),
              (std::vector<std::string>{"baseline", "age 1", "age 2", "age 3"}));
    // Every batch of a pass is posted before that pass is aged.
    std::int64_t aged = 0;
    // Walks the events in order with the number of the last aged pass, starting at 0. After "age
    // 1" a "batch 1" would fail, since 1 is not greater than 1, while "batch 2" passes.
    for (const auto& e : loop.events.events()) {
        if (e.rfind("age ", 0) == 0) {
            aged = std::stoll(e.substr(4));
        } else if (e.rfind("batch ", 0) == 0) {
            EXPECT_GT(std::stoll(e.substr(6)), aged) << e;
        }
    }
    EXPECT_EQ(loop.events.starting("[HW] ").size(), 1u);
    const auto passes = loop.events.published_passes();
    ASSERT_GE(passes.size(), 3u);
    EXPECT_EQ(std::vector<std::int64_t>(passes.begin(), passes.begin() + 3),
              (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_FALSE(capture_file_exists());
}

// A failing board: the failure line names the tool's error; continuous mode
// waits 3 s and goes on with the next step (the failed one is not repeated),
// a single pass ends there.
TEST_F(DesktopIqPassTest, FailingBoardRetriesInContinuousModeAndEndsASinglePass) {
    // One row per way of failing: the fault is an environment variable read by the simulator, and
    // end and error are what the scan must return and log.
    struct Case {
        const char* fault;
        const char* value;
        bool continuous;
        DesktopScanEnd end;
        const char* error;
    };
    const Case cases[] = {
        {"HACKRF_SIM_NO_BOARD", "1", false, DesktopScanEnd::Halted,
         "hackrf_open() failed: HackRF not found (-5)"},
        {"HACKRF_SIM_NO_BOARD", "1", true, DesktopScanEnd::Stopped,
         "hackrf_open() failed: HackRF not found (-5)"},
        // Exit status 3 after the burst: no keyword, so the first line.
        {"HACKRF_SIM_EXIT_CODE", "3", true, DesktopScanEnd::Stopped,
         "call hackrf_set_sample_rate(20000000 Hz/20.000 MHz)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.continuous ? " continuous" : " single"));
        // The fault belongs to one case. If it outlived its round, the exit status case would meet
        // the absent board first and log the wrong error.
        test::ScopedEnv fault;
        fault.set(c.fault, c.value);
        test::DesktopLoop l;
        l.settings = loop.settings;
        l.settings.continuous = c.continuous;
        // The fourth wait itself marks the run as stopped, so a continuous scan ends after exactly
        // four failures instead of retrying without end.
        l.clock.stop_after_sleeps = 4;
        test::ObservingRunner r;
        auto& ctx = l.make(r);
        EXPECT_EQ(run_desktop_iq_scan(ctx, desktop_iq_plan(l.settings)), c.end);

        const auto failed = l.events.starting("[!] 20MHz Capture failed @ ");
        ASSERT_FALSE(failed.empty());
        EXPECT_EQ(failed.front(), std::string("[!] 20MHz Capture failed @ 2428 MHz: ") + c.error);
        EXPECT_TRUE(l.events.batches().empty());
        // The exit status case prints the sample rate line before it fails, and that text serves
        // as the error. It must still not appear as a hardware line, because the capture did not
        // succeed.
        EXPECT_TRUE(l.events.starting("[HW] ").empty());
        EXPECT_FALSE(capture_file_exists());
        if (!c.continuous) {
            EXPECT_EQ(r.calls.size(), 1u);
            EXPECT_TRUE(l.clock.sleeps().empty());
            EXPECT_TRUE(l.events.starting("[*] Auto-recovery").empty());
            EXPECT_TRUE(l.events.pass_events().empty());
            continue;
        }
        // Four failing steps: three of pass 1, the first of pass 2.
        EXPECT_EQ(l.clock.sleeps(), (std::vector<double>{3, 3, 3, 3}));
        EXPECT_EQ(l.events.starting("[*] Auto-recovery: retrying in 3s...").size(), 4u);
        std::vector<std::string> tried;
        for (const auto& argv : r.calls)
            tried.push_back(arg_after(argv, "-f"));
        EXPECT_EQ(tried, (std::vector<std::string>{"2428000000", "2444000000", "2460000000",
                                                   "2428000000"}));
        // Pass 1 is aged even though all three of its steps failed. Pass 2 is stopped after its
        // first step and is not.
        EXPECT_EQ(l.events.pass_events(), (std::vector<std::string>{"age 1"}));
    }
}

TEST_F(DesktopIqPassTest, MissingToolEndsTheScanInEitherMode) {
    test::ScopedEnv no_tools;
    // The private folder holds no tools, so a lookup through PATH finds nothing.
    no_tools.set("PATH", cwd.path().string());
    for (const bool continuous : {true, false}) {
        SCOPED_TRACE(continuous);
        test::DesktopLoop l;
        l.settings = loop.settings;
        l.settings.continuous = continuous;
        test::ObservingRunner r;
        auto& ctx = l.make(r);
        EXPECT_EQ(run_desktop_iq_scan(ctx, desktop_iq_plan(l.settings)),
                  DesktopScanEnd::ToolMissing);
        // Comparing the whole list also rules out a capture failure line or a retry notice beside
        // this one.
        EXPECT_EQ(l.events.lines(),
                  (std::vector<std::string>{"[!] 'hackrf_transfer' not found in PATH."}));
        // The runner notes a call even when the tool could not be started, so one entry means one
        // attempt and no retry, in continuous mode as well.
        EXPECT_EQ(r.calls.size(), 1u);
        EXPECT_TRUE(l.clock.sleeps().empty());
        EXPECT_TRUE(l.events.pass_events().empty());
    }
}

// A tool that ends well but writes no file: the step has no spectrum, even
// with an earlier burst still lying in the shared file.
TEST_F(DesktopIqPassTest, StepWithoutCaptureFileIsSkippedEvenOverAStaleFile) {
    {
        // The inner block closes the stream before the scan starts, so the whole burst is on disk
        // and not partly in a buffer.
        std::ofstream stale(cwd.path() / radio::DESKTOP_STEP_FILE, std::ios::binary);
        const auto burst = test::tone_iq(1.0, 320000);
        stale.write(reinterpret_cast<const char*>(burst.data()),
                    static_cast<std::streamsize>(burst.size()));
    }
    env.set("HACKRF_SIM_CAPTURE", "missing");
    loop.settings.continuous = false;
    EXPECT_EQ(run(), DesktopScanEnd::SinglePassDone);
    EXPECT_EQ(runner.calls.size(), 3u);
    // The first false is the one that matters: the old burst lay there before the scan and was
    // gone when the first tool had ended. Left in place, it would have been analysed as a fresh
    // capture.
    EXPECT_EQ(runner.file_after_capture, (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(loop.events.batches().empty());
    EXPECT_EQ(loop.events.peaks(), 0);
    // Unlike a failed capture, an empty step does not halt a single pass: all three steps run and
    // the closing label is still sent.
    EXPECT_EQ(loop.events.pass_events().size(), 1u);
}

TEST_F(DesktopIqPassTest, StopDuringAHangingCaptureEndsTheToolAndRemovesTheFile) {
    env.set("HACKRF_SIM_STALL_AFTER_SEC", "0");
    auto& ctx = loop.make(runner);
    // Waits for the file to appear so that the stop falls into a running capture and not before
    // it. The wait is limited to 2000 rounds of 5 ms, about 10 s, after which the stop comes
    // anyway and the test cannot hang here.
    std::thread stopper([&] {
        for (int i = 0; i < 2000 && !capture_file_exists(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        loop.clock.stop();
    });
    const DesktopScanEnd end = run_desktop_iq_scan(ctx, desktop_iq_plan(loop.settings));
    stopper.join();
    EXPECT_EQ(end, DesktopScanEnd::Stopped);
    EXPECT_EQ(runner.calls.size(), 1u);
    EXPECT_FALSE(capture_file_exists());
    // A stop asked for by the user is not a failure, so nothing is logged, and the unfinished pass
    // is not aged.
    EXPECT_TRUE(loop.events.lines().empty());
    EXPECT_TRUE(loop.events.pass_events().empty());
}

// Scripted outcomes for what the simulator cannot do quickly: a capture that
// hits the 30 s limit, and an analysis that fails.
TEST(DesktopIqPassScriptedTest, TimeOutPausesAndMovesOnAndAFailedBlockIsAWarning) {
    test::InTempDir cwd;
    test::DesktopLoop loop;
    loop.settings.engine = ScanEngine::WidebandIq;
    loop.settings.start_mhz = 2420;
    loop.settings.stop_mhz = 2460;
    loop.settings.fft20_size = 20000;
    loop.settings.continuous = false;
    // The sink now throws before it records anything, which stands for an analysis that fails
    // after a good capture.
    loop.events.throw_on_batch = true;
    radio::FakeHackrfRunner fake;
    radio::CaptureOutcome timed_out;
    // A time-out needs started as well, since a tool that never started is a different outcome.
    timed_out.started = true;
    timed_out.timed_out = true;
    fake.captures.push_back(timed_out);
    fake.captures.push_back(test::capture_ok(test::tone_iq(1.0, 262144)));
    fake.captures.push_back(test::capture_ok(test::tone_iq(-3.0, 262144)));
    auto& ctx = loop.make(fake);

    EXPECT_EQ(run_desktop_iq_scan(ctx, desktop_iq_plan(loop.settings)),
              DesktopScanEnd::SinglePassDone);
    EXPECT_EQ(fake.calls.size(), 3u);
    // With an FFT size of 20000, eight times the size would be only 160000, yet 262144 samples are
    // expected.
    EXPECT_EQ(arg_after(fake.calls[0], "-n"), "262144");
    // The only wait is the 2 s after the time-out. A time-out does not end a single pass as a
    // failing board does.
    EXPECT_EQ(loop.clock.sleeps(), (std::vector<double>{2.0}));
    EXPECT_EQ(loop.events.lines(),
              (std::vector<std::string>{
                  "[!] Watchdog: hackrf_transfer timed out @ 2428 MHz \u2014 recovering...",
                  "[!] DSP block warning: tracking refused the batch",
                  "[!] DSP block warning: tracking refused the batch"}));
    // Both good captures report their peak although their batches are refused; the timed-out step
    // has none.
    EXPECT_EQ(loop.events.peaks(), 2);
    EXPECT_EQ(loop.events.pass_events().size(), 1u);
}

}  // namespace
}  // namespace orvane::scan
