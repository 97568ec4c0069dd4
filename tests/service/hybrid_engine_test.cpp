/*
 * Runs hybrid passes against scripted tools: a wide sweep proposes frequencies, and 20 MHz IQ
 * captures of the strongest then decide what is tracked. Each test queues sweep output and capture
 * results on a fake runner, builds the context, runs the pass and reads back the tool calls,
 * console lines, entries and counters. Captures are used up in order, so they must be queued in
 * the order of the zooms. Settings have to be final before make(), which copies some of them into
 * the tracker. The pass returns true when scanning should go on, and false after a single pass or
 * once stopped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "base/utc_time.h"
#include "engine_harness.h"
#include "radio/hackrf_command.h"
#include "scan/tracking_rules.h"
#include "sweep_fixtures.h"
#include "temp_dir.h"

namespace orvane::service {
namespace {

using scan::run_hybrid_pass;

using test::bins_with;
using test::capture_failed;
using test::capture_ok;
using test::EngineHarness;
using test::scripted;
using test::sweep_line;
using test::tone_iq;

// The resolution must equal the fixture's res_mhz, or the key would not match the one the engine
// stores for its cooldown.
std::int64_t key_of(double f_mhz) {
    return scan::key_id(scan::q_key(f_mhz, 0.01));
}

// ---- one pass against scripted tools ----

// The -f value of a recorded hackrf_transfer call.
std::string freq_arg(const std::vector<std::string>& argv) {
    const auto it = std::find(argv.begin(), argv.end(), "-f");
    // A missing or trailing -f gives an empty text, so the comparison fails cleanly instead of
    // reading past the end.
    return it == argv.end() || it + 1 == argv.end() ? "" : *(it + 1);
}

// Must agree with bin_width_hz in the fixture: 5 MHz / 100 = 50000 Hz.
constexpr std::size_t kHybridBins = 100;  // 50 kHz bins per 5 MHz line

class HybridEngineTest : public ::testing::Test {
  protected:
    HybridEngineTest() {
        auto& sc = h.settings.scan;
        sc.engine = scan::ScanEngine::HybridTrigger;
        sc.start_mhz = 420;
        sc.stop_mhz = 440;
        sc.res_mhz = 0.01;
        sc.bin_width_hz = 50000;
        sc.fft20_size = 20000;
        sc.hybrid_max_zooms = 2;
        sc.hybrid_cooldown_sec = 30;
        sc.stall_timeout = 12;
    }
    scan::EngineContext& make() {
        auto& rt = h.make(fake);
        // The harness does not set a capture directory, so it is filled in on the finished
        // context, before a pass can write there.
        rt.temp_dir = tmp.path().string();
        return rt;
    }
    // One line for 430-435 MHz with a floor of -90. A carrier lands on the centre of its bin:
    // 433.92 is 78.4 bins up, so bin 78, centred at 433.925.
    std::string stage1(const std::vector<std::pair<double, float>>& carriers) {
        return sweep_line(430, 435, bins_with(430, 435, kHybridBins, -90.0f, carriers));
    }
    EngineHarness h;
    radio::FakeHackrfRunner fake;
    test::TempDir tmp;
};

TEST_F(HybridEngineTest, ZoomsOnTheStrongestAndTracksOnlyConfirmedSignals) {
    // Bin centres: 433.925, 431.025, 432.025.
    const std::string line = stage1({{433.92, -30.0f}, {431.0, -40.0f}, {432.0, -50.0f}});
    fake.streams.push_back(scripted({"sweep banner", line}, 0));
    fake.captures.push_back(capture_ok(tone_iq(-2.5)));  // around 433.925
    fake.captures.push_back(capture_failed(1));          // 431.025: silent, stays eligible
    auto& rt = make();

    EXPECT_TRUE(run_hybrid_pass(rt));

    ASSERT_EQ(fake.calls.size(), 3u);
    EXPECT_TRUE(test::has_arg(fake.calls[0], "-1"));
    // Zooms are tuned 2.5 MHz above the candidate (433.925 + 2.5 = 436.425), which keeps it off
    // the DC spike at the capture centre. That is why the scripted tone sits at -2.5.
    EXPECT_EQ(freq_arg(fake.calls[1]), radio::hackrf_freq_hz_text(436.425));
    EXPECT_EQ(freq_arg(fake.calls[2]), radio::hackrf_freq_hz_text(433.525));
    const auto e = h.entries();
    // 431.025 was zoomed but its capture failed, and 432.025 came third with two zooms allowed, so
    // neither becomes an entry.
    ASSERT_EQ(e.size(), 1u);
    EXPECT_NEAR(e[0].freq_mhz, 433.925, 0.01);
    EXPECT_EQ(e[0].first_pass, 1);
    EXPECT_EQ(rt.counters.total_blocks, 1);
    EXPECT_EQ(rt.counters.pass_num, 2);
    EXPECT_EQ(h.housekeeping_calls, 3);  // one data line, two zooms
    // The failed zoom leaves no time stamp, so 431.025 may be tried again in the next pass.
    EXPECT_EQ(rt.hybrid.last_zoom_mono_sec.size(), 1u);
    EXPECT_EQ(rt.hybrid.last_zoom_mono_sec.count(key_of(433.925)), 1u);
    EXPECT_FALSE(std::filesystem::exists(radio::hybrid_iq_file(rt.temp_dir, ::getpid())));
    EXPECT_TRUE(h.console.matching("Hybrid IQ zoom warning").empty());

    const auto started = h.console.matching("[+] RF Engine started: hybrid-trigger (Stage 1: ");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_NE(started[0].find(" | Stage 2: max 2 x 20MHz IQ zooms/pass)"), std::string::npos);
    EXPECT_EQ(h.console
                  .matching("[+] HackRF hybrid sweep active: first RF data received (430.0-435.0 "
                            "MHz, 100 bins)")
                  .size(),
              1u);

    // Next pass at once: 433.925 is cooling down, the other two are zoomed.
    fake.streams.push_back(scripted({line}, 0));
    fake.captures.push_back(capture_failed(1));
    fake.captures.push_back(capture_failed(1));
    EXPECT_TRUE(run_hybrid_pass(rt));
    ASSERT_EQ(fake.calls.size(), 6u);
    // The clock moves just when the engine sleeps, so the 30 s cooldown still holds. The skipped
    // candidate does not use up a zoom, which lets 432.025 in as the second one.
    EXPECT_EQ(freq_arg(fake.calls[4]), radio::hackrf_freq_hz_text(433.525));
    EXPECT_EQ(freq_arg(fake.calls[5]), radio::hackrf_freq_hz_text(434.525));
    EXPECT_EQ(rt.counters.pass_num, 3);
    // The start line is not repeated once RF data came.
    EXPECT_EQ(h.console.matching("RF Engine started").size(), 1u);
}

TEST_F(HybridEngineTest, BaselinePassLearnsWithoutZoomsThenZoomsOnlyOnNewKeys) {
    h.settings.scan.baseline_enabled = true;
    std::vector<float> v = bins_with(430, 435, kHybridBins, -90.0f, {{433.92, -30.0f}});
    // 60 bins at -52 (hot, SNR 0 against the median) and one at -50 (SNR 2):
    // above the power threshold but below the minimum SNR.
    for (std::size_t k = 0; k < 60; ++k)
        v[k] = -52.0f;
    v[5] = -50.0f;
    fake.streams.push_back(scripted({sweep_line(430, 435, v)}, 0));
    auto& rt = make();

    EXPECT_TRUE(run_hybrid_pass(rt));
    EXPECT_EQ(fake.calls.size(), 1u);  // no zoom in the baseline pass
    // With 60 of 100 bins at -52 the median is -52 too, so the carrier at -30 has an SNR of 22 and
    // is the one key learned. The bin at -50 reaches 2, below the required 6.
    EXPECT_EQ(h.tracker->baseline_size(), 1u);
    EXPECT_EQ(rt.hybrid.baseline_keys.size(), 1u);
    EXPECT_TRUE(h.entries().empty());
    EXPECT_EQ(rt.counters.pass_num, 2);

    fake.streams.push_back(scripted({stage1({{433.92, -30.0f}, {432.0, -35.0f}})}, 0));
    fake.captures.push_back(capture_failed(1));
    EXPECT_TRUE(run_hybrid_pass(rt));
    ASSERT_EQ(fake.calls.size(), 3u);
    // 433.925 is stronger but already in the baseline, so the new 432.025 gets the zoom, tuned to
    // 434.525.
    EXPECT_EQ(freq_arg(fake.calls[2]), radio::hackrf_freq_hz_text(434.525));
}

// The zooms' transform length is planned before the sweep starts, not between
// the sweep and the first zoom.
TEST_F(HybridEngineTest, TheZoomTransformLengthIsPlannedBeforeTheSweep) {
    h.settings.scan.continuous = false;
    h.settings.scan.fft20_size = 12288;  // a length nothing else in this program plans
    fake.streams.push_back(scripted({stage1({{433.92, -30.0f}})}, 0));
    fake.captures.push_back(capture_ok(tone_iq(-2.5)));
    auto& rt = make();
    // Created after make() and just before the pass, so it records what the pass itself plans.
    test::PlanningRecorder rec(fake);
    EXPECT_FALSE(run_hybrid_pass(rt));
    EXPECT_EQ(fake.calls.size(), 2u);
    EXPECT_EQ(rt.counters.total_blocks, 1);
    // A single planning, with zero tool calls made by then, puts it ahead of the sweep.
    EXPECT_EQ(rec.planned, (std::vector<std::pair<std::size_t, std::size_t>>{{12288, 0}}));
}

TEST_F(HybridEngineTest, BaselineInSinglePassRecordsStageOneDirectly) {
    h.settings.scan.baseline_enabled = true;
    h.settings.scan.continuous = false;
    fake.streams.push_back(scripted({stage1({{433.92, -30.0f}, {431.0, -40.0f}})}, 0));
    auto& rt = make();
    EXPECT_FALSE(run_hybrid_pass(rt));
    EXPECT_EQ(fake.calls.size(), 1u);
    const auto e = h.entries();
    ASSERT_EQ(e.size(), 2u);
    // Entries come back by frequency here, not by strength. Their SNR is the level above the -90
    // floor: -40 gives 50 and -30 gives 60.
    EXPECT_NEAR(e[0].freq_mhz, 431.025, 1e-9);
    EXPECT_NEAR(e[0].snr_db, 50.0, 1e-4);
    EXPECT_NEAR(e[1].freq_mhz, 433.925, 1e-9);
    EXPECT_NEAR(e[1].snr_db, 60.0, 1e-4);
    EXPECT_EQ(h.tracker->baseline_size(), 0u);
    // A single pass does not advance the pass number.
    EXPECT_EQ(rt.counters.pass_num, 1);
}

TEST_F(HybridEngineTest, FailedSweepWithoutDataRetriesWithoutAging) {
    fake.streams.push_back(scripted({"hackrf_open() failed: HackRF not found (-5)", "exit"}, 1));
    // Stopping on the retry line ends the pass during its back-off; otherwise it would start
    // another sweep, for which nothing is queued.
    h.stop_on("retrying in");
    auto& rt = make();
    // Any value other than the initial 1 will do: it shows that a failed sweep leaves the number
    // alone and does not reset it.
    rt.counters.pass_num = 4;
    EXPECT_FALSE(run_hybrid_pass(rt));
    const auto msg = h.console.matching("hybrid hackrf_sweep failed");
    ASSERT_EQ(msg.size(), 1u);
    EXPECT_NE(msg[0].find("] [!] hybrid hackrf_sweep failed (rc=1) | hackrf_open() failed: HackRF "
                          "not found (-5) ; exit; retrying in 2s..."),
              std::string::npos)
        << msg[0];
    EXPECT_EQ(rt.counters.pass_num, 4);
    // The message announced 2 s, and the delay for the next failure has already doubled.
    EXPECT_DOUBLE_EQ(rt.sweep_restart.delay_sec(), 4.0);
    EXPECT_EQ(fake.calls.size(), 1u);
}

TEST_F(HybridEngineTest, MissingToolMessageAndBackOff) {
    // No stream is queued, which the fake runner reports as a missing tool.
    h.stop_on("not found");
    auto& rt = make();
    rt.sweep_restart.set_delay_sec(4.0);
    EXPECT_FALSE(run_hybrid_pass(rt));
    const auto msg = h.console.matching("hackrf_sweep binary not found in PATH=");
    ASSERT_EQ(msg.size(), 1u);
    EXPECT_NE(msg[0].find("; retrying in 4s..."), std::string::npos) << msg[0];
    EXPECT_DOUBLE_EQ(rt.sweep_restart.delay_sec(), 8.0);
    EXPECT_EQ(rt.counters.pass_num, 1);
}

TEST_F(HybridEngineTest, StalledSweepWithDataStillZooms) {
    h.settings.scan.continuous = false;
    fake.streams.push_back(scripted({stage1({{433.92, -30.0f}})}, -1, 15, /*stalled=*/true));
    fake.captures.push_back(capture_ok(tone_iq(-2.5)));
    auto& rt = make();
    EXPECT_FALSE(run_hybrid_pass(rt));  // single pass: done
    EXPECT_EQ(
        h.console.matching("] Watchdog: hybrid sweep stalled (12s) \u2014 restarting...").size(),
        1u);
    // One sweep and one zoom: data received before the stall is still used, and in a single pass
    // no second sweep follows.
    ASSERT_EQ(fake.calls.size(), 2u);
    EXPECT_EQ(h.entries().size(), 1u);
}

TEST_F(HybridEngineTest, ZoomErrorsAreWarningsAndThePassCompletes) {
    fake.streams.push_back(scripted({stage1({{433.92, -30.0f}, {431.0, -40.0f}})}, 0));
    radio::CaptureOutcome timed_out = capture_failed(0);
    // The exit code is 0, so the timeout flag alone has to make this capture count as failed.
    timed_out.timed_out = true;
    fake.captures.push_back(timed_out);
    // The second capture finds no hackrf_transfer (the script is empty).
    auto& rt = make();
    EXPECT_TRUE(run_hybrid_pass(rt));
    const auto w = h.console.matching("[!] Hybrid IQ zoom warning (");
    ASSERT_EQ(w.size(), 2u);
    EXPECT_NE(w[0].find("(436.425 MHz): "), std::string::npos) << w[0];
    EXPECT_NE(w[1].find("(433.525 MHz): "), std::string::npos) << w[1];
    // Neither zoom succeeded, so no cooldown starts and both candidates stay eligible, while the
    // pass itself still counts as completed.
    EXPECT_TRUE(rt.hybrid.last_zoom_mono_sec.empty());
    EXPECT_EQ(rt.counters.pass_num, 2);
}

}  // namespace
}  // namespace orvane::service
