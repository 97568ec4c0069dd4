/*
 * Runs run_legacy_sweep_scan from start to end against a fake HackRF runner, a hand-moved clock
 * and a recording event sink. A test queues scripted tool output in radio.streams and, for
 * verification, IQ bytes in radio.captures, calls run(), then reads back the recorded batches,
 * logs, pass numbers and command lines. Everything a run shares sits in one SweepRun, so settings,
 * queues and hooks have to be filled in before run(). The scenarios cover peak folding with timed
 * flushes, pass splitting, a failing tool, and the IQ check that follows a sweep.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dsp/engine.h"
#include "dsp/reference_sources.h"
#include "legacy_harness.h"
#include "scan/engine_context.h"
#include "scan/legacy_sweep_engine.h"
#include "temp_dir.h"

namespace orvane::scan {
namespace {

using test::capture_failed;
using test::capture_ok;
using test::stream_of;
using test::sweep_line;
using test::tone_bytes;

struct SweepRun {
    test::TempDir tmp;
    ScanSettings sc;
    radio::FakeHackrfRunner radio;
    // Built from an empty source list, so a match in these tests has to come from
    // LegacyScanInputs::legacy_templates.
    TemplateCache templates{std::vector<dsp::ReferenceSource>{}};
    test::LegacyRecordingEvents events;
    test::ManualControl control;
    InlineBlockScheduler blocks;
    LegacyScanInputs in;

    SweepRun() {
        sc.engine = ScanEngine::LegacySweep;
        sc.scope = "Custom Range (Start-Stop MHz)";
        sc.start_mhz = 420;
        sc.stop_mhz = 440;
        // Serves both as the width of a peak key and as the bin width asked of the tool: 0.1 MHz
        // becomes 100000 Hz after -w.
        sc.res_mhz = 0.1;
        sc.power_thresh_db = -50;
        sc.lna_db = 16;
        sc.vga_db = 20;
        sc.continuous = false;
        in.step_file = (tmp.path() / "hackrf_unified_step.bin").string();
    }
    // The context is put together at call time, so whatever a test changes after construction
    // still reaches the engine.
    void run() {
        EngineContext ctx{.settings = sc,
                          .radio = radio,
                          .templates = templates,
                          .events = events,
                          .control = control,
                          .blocks = blocks};
        run_legacy_sweep_scan(ctx, in);
    }
};

TEST(LegacySweepEngine, StrongestBinPerKeyFlushedEveryEightyMilliseconds) {
    SweepRun r;
    // Each data line moves the clock by 50 ms: lines 1-2 go out together,
    // then line 3 at the end of the run.
    r.events.on_peak_hook = [&r] { r.control.advance(0.05); };
    // 420.475 and 420.525 MHz share the key 420.5 at 0.1 MHz resolution.
    r.radio.streams.push_back(stream_of({
        "Sweeping from 420 MHz to 440 MHz",
        sweep_line(420, {{9, -40}, {10, -30}}),
        sweep_line(420, {{9, -20}, {10, -20}}),
        sweep_line(425, {{0, -35}, {50, -60}}),
    }));
    // Bins of sweep_line are 0.05 MHz wide and reported at their middle: bin 9 is 420 + 9.5 * 0.05
    // = 420.475, bin 10 is 420.525.
    r.run();
    ASSERT_EQ(r.events.batches.size(), 2u);
    // One key leaves one item: -40 in bin 9 loses to -30 in bin 10, then -20 in bin 9 wins and the
    // later -20 in bin 10 merely ties.
    ASSERT_EQ(r.events.batches[0].items.size(), 1u);
    // Stronger replaces; equal keeps the earlier bin.
    EXPECT_DOUBLE_EQ(r.events.batches[0].items[0].freq_mhz, 420.475);
    EXPECT_DOUBLE_EQ(r.events.batches[0].items[0].power_db, -20.0);
    ASSERT_EQ(r.events.batches[1].items.size(), 1u);
    EXPECT_DOUBLE_EQ(r.events.batches[1].items[0].freq_mhz, 425.025);
    for (const auto& b : r.events.batches) {
        EXPECT_EQ(b.pass_num, 1);
        EXPECT_FALSE(b.items[0].match_info);
        EXPECT_FALSE(b.items[0].captured_epoch);
    }
    EXPECT_EQ(r.events.single_pass_labels,
              std::vector<std::string>{"Legacy single-pass sweep completed"});
    ASSERT_EQ(r.radio.calls.size(), 1u);
    EXPECT_EQ(r.radio.calls[0], (std::vector<std::string>{"hackrf_sweep", "-f", "420:440", "-w",
                                                          "100000", "-l", "16", "-g", "20",
                                                          "-1"}));
    // Peak events come once per data line, so the leading status text adds none.
    ASSERT_EQ(r.events.peaks.size(), 3u);
    EXPECT_DOUBLE_EQ(r.events.peaks[2].lo_mhz, 425.0);
    EXPECT_DOUBLE_EQ(r.events.peaks[2].max_db, -35.0);
    EXPECT_EQ(r.events.progress.front().second, "Legacy Sweep 420-440 MHz");
}

TEST(LegacySweepEngine, WrapEndsAPassInOneContinuousRun) {
    SweepRun r;
    r.sc.continuous = true;
    r.radio.streams.push_back(stream_of({
        sweep_line(420, {{1, -30}}),
        sweep_line(430),
        sweep_line(425),  // the tool's interleaving: no boundary
        sweep_line(435),
        sweep_line(420, {{2, -30}}),  // back to the start: pass 2
    }));
    // The run ends with exit 0: pass 2 ends there and the tool is started
    // again, which is missing this time.
    r.run();
    EXPECT_EQ(r.events.passes_completed, (std::vector<std::int64_t>{1, 2}));
    // Both detections round to the key 420.1 (420.075 and 420.125 MHz), so two batches prove that
    // pending peaks are flushed at the boundary and not merged across passes.
    ASSERT_EQ(r.events.batches.size(), 2u);
    EXPECT_EQ(r.events.batches[0].pass_num, 1);
    EXPECT_EQ(r.events.batches[1].pass_num, 2);
    // A single stream was queued; the second start finds no tool, and that ends the continuous
    // loop.
    ASSERT_EQ(r.radio.calls.size(), 2u);
    // Without -1 the tool keeps sweeping inside one process, which is why the wrap in its output
    // has to separate the passes.
    EXPECT_EQ(std::count(r.radio.calls[0].begin(), r.radio.calls[0].end(), "-1"), 0);
    EXPECT_EQ(r.events.logs, std::vector<std::string>{"[!] 'hackrf_sweep' not found in PATH."});
}

TEST(LegacySweepEngine, FailingToolEndsTheScanInEveryMode) {
    for (const bool continuous : {false, true}) {
        SCOPED_TRACE(continuous);
        SweepRun r;
        r.sc.continuous = continuous;
        r.radio.streams.push_back(stream_of({"hackrf_open() failed: HackRF not found (-5)",
                                             "Usage:", "\t[-d serial_number] # Serial number"},
                                            1));
        // A healthy stream waits behind the failing one, so a retry would succeed and show up as a
        // second call.
        r.radio.streams.push_back(stream_of({sweep_line(420)}));
        r.run();
        EXPECT_EQ(r.radio.calls.size(), 1u);
        // Of the three output lines the log keeps the first, which holds the error, and leaves out
        // the usage text.
        EXPECT_EQ(r.events.logs,
                  std::vector<std::string>{
                      "[!] hackrf_sweep failed (code 1): hackrf_open() failed: HackRF not found "
                      "(-5)"});
        EXPECT_TRUE(r.events.passes_completed.empty());
        EXPECT_TRUE(r.events.single_pass_labels.empty());
    }
}

// 100000 samples of a tone 0.25 MHz above the centre at 4 MS/s.
std::vector<std::int8_t> burst() {
    // 0.0625 is the tone frequency as a fraction of the sample rate: 0.25 MHz / 4 MS/s.
    return tone_bytes(100000, 0.0625, 60.0);
}

TEST(LegacySweepEngine, VerificationTurnsPendingIntoResults) {
    SweepRun r;
    r.sc.do_sig_match = true;
    r.sc.continuous = true;
    // The template is computed from the same burst that the fake radio returns for the first
    // capture, so the similarity must come out close to 100.
    const auto iq = dsp::Orvane20MHzEngine::int8_to_iq(burst(), true);
    r.in.legacy_templates = {{"beacon", 433.9, dsp::_compute_normalized_signature(iq)}};
    int asked = 0;
    r.in.unverified_keys = [&asked]() -> std::optional<std::vector<double>> {
        ++asked;
        // What the GUI thread would answer: the keys not yet verified.
        return std::vector<double>{433.9, 438.0};
    };
    // Bin 77 lies at 430 + 77.5 * 0.05 = 433.875 MHz and bin 60 at 438.025, which round to the
    // keys 433.9 and 438.0 that the callback returns.
    r.radio.streams.push_back(stream_of({sweep_line(430, {{77, -30}}), sweep_line(435, {{60, -30}})}));
    r.radio.captures.push_back(capture_ok(burst()));
    r.radio.captures.push_back(capture_failed(1, "hackrf_open() failed: HackRF not found (-5)"));
    // Stopping after one completed pass keeps continuous mode from starting a sweep with no queued
    // stream, which would log a missing tool and break the empty-log check.
    r.events.stop_after_passes = 1;
    r.events.on_stop = [&r] { r.control.stop(); };
    r.run();

    // Verifying sweeps once per pass (-1) even in continuous mode.
    ASSERT_GE(r.radio.calls.size(), 3u);
    EXPECT_EQ(r.radio.calls[0].back(), "-1");
    EXPECT_EQ(r.radio.calls[1][0], "hackrf_transfer");
    // The capture is tuned to the key, 433.9 MHz, and not to the bin middle at 433.875.
    EXPECT_EQ(r.radio.calls[1][8], "433900000");
    // The keys are fetched once for the whole pass, although two captures follow.
    EXPECT_EQ(asked, 1);

    ASSERT_EQ(r.events.batches.size(), 2u);
    const auto& swept = r.events.batches[0];
    ASSERT_EQ(swept.items.size(), 2u);
    // With verification on, swept items go out at once with a placeholder verdict; the batch after
    // the captures carries the real one.
    for (const auto& it : swept.items) {
        ASSERT_TRUE(it.match_info);
        EXPECT_EQ(it.match_info->tag, "Pending IQ");
        EXPECT_EQ(it.match_info->ref, "--");
        EXPECT_FALSE(it.match_info->matched);
    }
    // The failed capture of 438.0 is skipped without a word.
    const auto& verified = r.events.batches[1];
    ASSERT_EQ(verified.items.size(), 1u);
    EXPECT_DOUBLE_EQ(verified.items[0].freq_mhz, 433.9);
    ASSERT_TRUE(verified.items[0].match_info);
    EXPECT_EQ(verified.items[0].match_info->tag, "PRIMARY");
    EXPECT_EQ(verified.items[0].match_info->ref, "beacon");
    EXPECT_GT(verified.items[0].match_info->sim, 99.0);
    EXPECT_EQ(verified.pass_num, 1);
    EXPECT_TRUE(r.events.logs.empty());
    // One failed capture does not keep the pass from being reported as completed.
    EXPECT_EQ(r.events.passes_completed, std::vector<std::int64_t>{1});
}

// Starts from a state where each condition holds and switches off one at a time, restoring it
// before the next, so each refusal has a single cause. The first expectation also relies on
// auto_verify_pass being true by default.
TEST(LegacySweepEngine, VerificationNeedsMatchingTheOptionAndTemplates) {
    ScanSettings sc;
    LegacyScanInputs in;
    in.legacy_templates = {{"a", 100, std::vector<float>(4096, 0.0f)}};
    sc.do_sig_match = true;
    EXPECT_TRUE(legacy_sweep_verifies(sc, in));
    in.auto_verify_pass = false;
    EXPECT_FALSE(legacy_sweep_verifies(sc, in));
    in.auto_verify_pass = true;
    sc.do_sig_match = false;
    EXPECT_FALSE(legacy_sweep_verifies(sc, in));
    sc.do_sig_match = true;
    in.legacy_templates.clear();
    EXPECT_FALSE(legacy_sweep_verifies(sc, in));
}

}  // namespace
}  // namespace orvane::scan
