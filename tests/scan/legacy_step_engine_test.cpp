/*
 * Checks the step scan at two levels. The first tests hand synthetic IQ straight to the detection
 * function and look at merging, range, threshold and template matching; the later ones run the
 * whole engine on scripted captures and look at tool calls, logs, progress and pass numbers. The
 * runner hands out one scripted capture per step, so the script has to cover steps times passes; a
 * run that finds it empty ends as if the tool were missing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsp/reference_sources.h"
#include "legacy_harness.h"
#include "scan/engine_context.h"
#include "scan/legacy_step_engine.h"
#include "scan/tracking_rules.h"
#include "temp_dir.h"

namespace orvane::scan {
namespace {

using test::capture_failed;
using test::capture_ok;
using test::tone_bytes;

// 100000 samples at 4 MS/s: a strong tone 1 MHz above the centre and a weak
// one 0.5 MHz below it, over a little noise.
std::vector<dsp::cfloat> two_tones(unsigned seed = 5) {
    // A fixed seed makes the capture repeatable; another one, as in two_tones(9), gives the same
    // tones under different noise, like a second recording.
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 0.002f);
    std::vector<dsp::cfloat> v(100000);
    for (std::size_t k = 0; k < v.size(); ++k) {
        const double t = static_cast<double>(k) / 4e6;
        // Amplitude 0.5 is 20 log10(0.5) = -6.0 dB and 0.05 is -26.0 dB, the levels the thresholds
        // in these tests are placed around. With the centre at 100 MHz the tones fall at 101.0 and
        // 99.5.
        const auto s = 0.5 * std::polar(1.0, 2.0 * std::numbers::pi * 1.0e6 * t) +
                       0.05 * std::polar(1.0, -2.0 * std::numbers::pi * 0.5e6 * t);
        v[k] = dsp::cfloat(static_cast<float>(s.real()), static_cast<float>(s.imag())) +
               dsp::cfloat(g(rng), g(rng));
    }
    return v;
}

// The range of 90 to 110 MHz holds both tones, the 0.5 MHz resolution gives them separate keys,
// and -40 dB lies below both. Tests change single fields from here.
ScanSettings step_settings() {
    ScanSettings sc;
    sc.engine = ScanEngine::LegacyStep;
    sc.scope = "Custom Range (Start-Stop MHz)";
    sc.start_mhz = 90.0;
    sc.stop_mhz = 110.0;
    sc.bw_mhz = 4.0;
    sc.res_mhz = 0.5;
    sc.power_thresh_db = -40.0;
    sc.match_thresh_pct = 55.0;
    sc.lna_db = 16;
    sc.vga_db = 20;
    sc.continuous = false;
    return sc;
}

// A tone can lift several neighbouring bins over -40 dB, and without the merge each would be an
// item of its own. Items come in ascending frequency, so the weak tone at 99.5 is first.
TEST(LegacyStepDetections, HotBinsMergedByKeyWithTheStrongestKept) {
    const auto iq = two_tones();
    const auto r = legacy_step_detections(iq, 100.0, 3, step_settings(), {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->batch.pass_num, 3);
    EXPECT_NEAR(r->max_db, 20.0 * std::log10(0.5), 1.5);
    // One item per key (101.0 and 99.5), each the strongest bin of its key.
    ASSERT_EQ(r->batch.items.size(), 2u);
    const auto& weak = r->batch.items[0];
    const auto& strong = r->batch.items[1];
    EXPECT_NEAR(weak.freq_mhz, 99.5, 0.004);
    EXPECT_NEAR(strong.freq_mhz, 101.0, 0.004);
    EXPECT_DOUBLE_EQ(strong.power_db, r->max_db);
    EXPECT_NEAR(weak.power_db, 20.0 * std::log10(0.05), 1.5);
    for (const auto& it : r->batch.items) {
        EXPECT_FALSE(it.match_info);
        EXPECT_FALSE(it.captured_epoch);
    }
}

TEST(LegacyStepDetections, RangeScopeAndThresholdDecideWhichBinsCount) {
    const auto iq = two_tones();
    struct Case {
        const char* what;
        const char* scope;
        double stop_mhz;
        double thresh_db;
        std::vector<double> keys;
    };
    const std::vector<Case> cases = {
        {"only the strong tone reaches -20 dB", "Custom Range (Start-Stop MHz)", 110, -20,
         {101.0}},
        {"a bin above stop is skipped", "Custom Range (Start-Stop MHz)", 100.5, -40, {99.5}},
        {"target scopes keep bins outside start..stop", "Targets Only", 100.5, -40,
         {99.5, 101.0}},
        {"nothing hot", "Custom Range (Start-Stop MHz)", 110, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScanSettings sc = step_settings();
        sc.scope = c.scope;
        sc.stop_mhz = c.stop_mhz;
        sc.power_thresh_db = c.thresh_db;
        const auto r = legacy_step_detections(iq, 100.0, 1, sc, {});
        ASSERT_TRUE(r);
        std::vector<double> keys;
        for (const auto& it : r->batch.items) {
            EXPECT_GE(it.power_db, c.thresh_db);
            keys.push_back(q_key(it.freq_mhz, sc.res_mhz));
        }
        EXPECT_EQ(keys, c.keys);
    }
}

// All items of a step carry the same match, because the comparison is made on the whole capture
// and not per detection. With no hot bin, a custom scope reports nothing, while a target scope
// reports one item if a template matches.
TEST(LegacyStepDetections, OneComparisonSharedByTheStepsDetections) {
    const auto iq = two_tones();
    const auto other = two_tones(9);
    // A template of the same signal recorded again, and one of a lone tone.
    std::vector<dsp::cfloat> lone(100000);
    // 0.3 radians per sample at 4 MS/s is about 0.19 MHz above the centre: a single line where the
    // test signal has two, so the signatures differ.
    for (std::size_t k = 0; k < lone.size(); ++k)
        lone[k] = std::polar(0.5f, static_cast<float>(0.3 * static_cast<double>(k)));
    const dsp::LegacyTemplate same{"same", 100.5, dsp::_compute_normalized_signature(other)};
    const dsp::LegacyTemplate far{"far", 300.0, dsp::_compute_normalized_signature(lone)};
    struct Case {
        const char* what;
        bool sig_match;
        std::vector<dsp::LegacyTemplate> templates;
        const char* scope;
        double thresh_db;
        std::size_t items;
        const char* tag;  // of every item; null: no match result
    };
    const std::vector<Case> cases = {
        {"matching off", false, {same}, "Custom Range (Start-Stop MHz)", -40, 2, nullptr},
        {"no templates", true, {}, "Custom Range (Start-Stop MHz)", -40, 2, nullptr},
        {"matched near its centre", true, {far, same}, "Custom Range (Start-Stop MHz)", -40, 2,
         "PRIMARY"},
        {"nothing hot, custom scope: no comparison", true, {same},
         "Custom Range (Start-Stop MHz)", 0, 0, nullptr},
        {"nothing hot, target scope, matched: one item at the centre", true, {same},
         "Targets + Harmonics", 0, 1, "PRIMARY"},
        {"nothing hot, target scope, no match: nothing", true, {far}, "Targets Only", 0, 0,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScanSettings sc = step_settings();
        sc.do_sig_match = c.sig_match;
        sc.scope = c.scope;
        sc.power_thresh_db = c.thresh_db;
        LegacyScanInputs in;
        in.legacy_templates = c.templates;
        const auto r = legacy_step_detections(iq, 100.0, 1, sc, in);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->batch.items.size(), c.items);
        for (const auto& it : r->batch.items) {
            ASSERT_EQ(it.match_info.has_value(), c.tag != nullptr);
            if (c.tag) {
                EXPECT_EQ(it.match_info->tag, c.tag);
                EXPECT_EQ(it.match_info->ref, "same");
            }
        }
        // Only the matched target-scope row has one item at a 0 dB threshold; with no hot bin to
        // name, the item takes the step centre and the step's maximum level.
        if (c.items == 1 && c.thresh_db == 0) {
            EXPECT_DOUBLE_EQ(r->batch.items[0].freq_mhz, 100.0);
            EXPECT_DOUBLE_EQ(r->batch.items[0].power_db, r->max_db);
        }
    }
}

// No result at all is different from a result with an empty batch, which is what a full capture
// with nothing hot returns.
TEST(LegacyStepDetections, ShortCaptureGivesNothing) {
    const auto iq = two_tones();
    EXPECT_FALSE(legacy_step_detections(std::span(iq).first(2047), 100.0, 1, step_settings(), {}));
}

// Centres begin half a bandwidth above the start, 100 + 0.5, and go on 1 MHz apart. The capture
// bandwidth is separate and held within 2 to 20 MHz, so 1 becomes 2 and neighbouring captures
// overlap.
TEST(LegacyStepPlan, StepsOfTheEnteredBandwidth) {
    ScanSettings sc = step_settings();
    sc.start_mhz = 100;
    sc.stop_mhz = 103;
    sc.bw_mhz = 1.0;
    EXPECT_EQ(legacy_step_plan(sc, {}), (std::vector<double>{100.5, 101.5, 102.5}));
    EXPECT_DOUBLE_EQ(legacy_step_bandwidth_mhz(1.0), 2.0);
    EXPECT_DOUBLE_EQ(legacy_step_bandwidth_mhz(30.0), 20.0);
}

// The engine against scripted captures: three steps 102, 106 and 110 MHz.
struct StepRun {
    test::TempDir tmp;
    ScanSettings sc = step_settings();
    radio::FakeHackrfRunner radio;
    TemplateCache templates{std::vector<dsp::ReferenceSource>{}};
    test::LegacyRecordingEvents events;
    test::ManualControl control;
    InlineBlockScheduler blocks;
    LegacyScanInputs in;

    // 100 to 112 MHz in 4 MHz steps gives three centres, so a complete pass uses three captures.
    StepRun() {
        sc.start_mhz = 100;
        sc.stop_mhz = 112;
        in.step_file = (tmp.path() / "hackrf_unified_step.bin").string();
    }
    void run() {
        EngineContext ctx{.settings = sc,
                          .radio = radio,
                          .templates = templates,
                          .events = events,
                          .control = control,
                          .blocks = blocks};
        run_legacy_step_scan(ctx, in);
    }
};

// A quarter cycle per sample is 1 MHz above the centre at 4 MS/s, and amplitude 64 of 128 is about
// -6 dB, well over the -40 dB threshold.
std::vector<std::int8_t> good_burst() {
    return tone_bytes(100000, 0.25, 64.0);
}

// calls counts captures asked for and peaks counts steps that were analysed. A halt at the second
// step leaves the third capture unused (2 calls, 1 peak); a skipped step still lets the third run
// (3 calls, 2 peaks). The label appears only if the scan got to its end.
TEST(LegacyStepEngine, CaptureFailuresAndTheirTexts) {
    // This outcome keeps a full burst, so only the timed_out flag can make the engine skip the
    // step.
    radio::CaptureOutcome timed_out = capture_ok(good_burst());
    timed_out.timed_out = true;
    radio::CaptureOutcome missing = capture_ok({});
    missing.file_present = false;
    struct Case {
        const char* what;
        std::vector<radio::CaptureOutcome> captures;
        std::size_t calls;
        std::size_t peaks;
        std::vector<std::string> logs;
        bool completed;
    };
    // Only the first line of the tool's output reaches the log; the usage text after it is
    // dropped.
    const std::vector<Case> cases = {
        {"a failing board halts the scan",
         {capture_ok(good_burst()),
          capture_failed(1, "hackrf_open() failed: HackRF not found (-5)\nUsage:\n\t[-d serial]"),
          capture_ok(good_burst())},
         2,
         1,
         {"[!] Halted at 106 MHz: hackrf_open() failed: HackRF not found (-5)"},
         false},
        {"a time-out skips the step",
         {capture_ok(good_burst()), timed_out, capture_ok(good_burst())},
         3,
         2,
         {"[!] Watchdog: hackrf_transfer timed out @ 106 MHz \u2014 skipping step..."},
         true},
        {"a missing file skips the step quietly",
         {capture_ok(good_burst()), missing, capture_ok(good_burst())},
         3,
         2,
         {},
         true},
        {"a missing tool ends the scan", {}, 1, 0, {"[!] 'hackrf_transfer' not found in PATH."},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StepRun r;
        r.radio.captures.assign(c.captures.begin(), c.captures.end());
        r.run();
        EXPECT_EQ(r.radio.calls.size(), c.calls);
        EXPECT_EQ(r.events.peaks.size(), c.peaks);
        EXPECT_EQ(r.events.logs, c.logs);
        EXPECT_EQ(r.events.single_pass_labels,
                  c.completed ? std::vector<std::string>{"Legacy single-pass scan completed (3 "
                                                         "channels)"}
                              : std::vector<std::string>{});
        EXPECT_TRUE(r.events.passes_completed.empty());
    }
}

// The centres are 100.5 and 101.5. Sampling runs at 2 MS/s although the steps are 1 MHz, and the
// reported peak spans the capture, 100.5 - 1 to 100.5 + 1, not the step.
TEST(LegacyStepEngine, CommandLineProgressAndPeaks) {
    StepRun r;
    r.sc.bw_mhz = 1.0;  // 1 MHz steps, 2 MHz captures
    r.sc.stop_mhz = 102;
    for (int i = 0; i < 2; ++i)
        r.radio.captures.push_back(capture_ok(good_burst()));
    r.run();
    ASSERT_EQ(r.radio.calls.size(), 2u);
    EXPECT_EQ(r.radio.calls[0],
              (std::vector<std::string>{"hackrf_transfer", "-r", r.in.step_file, "-a", "0", "-p",
                                        "0", "-f", "100500000", "-l", "16", "-g", "20", "-s",
                                        "2000000", "-n", "65536"}));
    ASSERT_EQ(r.events.progress.size(), 2u);
    EXPECT_EQ(r.events.progress[0].second, "Legacy Step 100.5 MHz (1/2)");
    EXPECT_DOUBLE_EQ(r.events.progress[0].first, 50.0);
    EXPECT_EQ(r.events.progress[1].second, "Legacy Step 101.5 MHz (2/2)");
    ASSERT_EQ(r.events.peaks.size(), 2u);
    EXPECT_DOUBLE_EQ(r.events.peaks[0].lo_mhz, 99.5);
    EXPECT_DOUBLE_EQ(r.events.peaks[0].hi_mhz, 101.5);
    // The tone a quarter of the sample rate above the centre: 100.5 + 0.5 MHz.
    const auto items = r.events.items();
    ASSERT_FALSE(items.empty());
    EXPECT_NEAR(items[0].freq_mhz, 101.0, 0.002);
    EXPECT_FALSE(std::filesystem::exists(r.in.step_file));
}

// The hook throws after the batch has been stored, and the exception must come out as a log line
// instead of leaving run(). Six captures are queued, so a single call shows that the scan stopped
// because of the error and not for lack of input.
TEST(LegacyStepEngine, FailedStepJobEndsTheScan) {
    StepRun r;
    r.sc.continuous = true;
    for (int i = 0; i < 6; ++i)
        r.radio.captures.push_back(capture_ok(good_burst()));
    r.events.on_batch_hook = [](const DetectionBatch&) { throw std::runtime_error("boom"); };
    r.run();
    EXPECT_EQ(r.radio.calls.size(), 1u);
    EXPECT_EQ(r.events.logs, std::vector<std::string>{"[!] Scanner Error: boom"});
}

// Six captures are exactly two passes of three steps. on_stop fires while pass 2 is being
// reported, so the scan ends before it asks for a seventh capture.
TEST(LegacyStepEngine, ContinuousPassesAreNumberedAndAged) {
    StepRun r;
    r.sc.continuous = true;
    for (int i = 0; i < 6; ++i)
        r.radio.captures.push_back(capture_ok(good_burst()));
    r.events.stop_after_passes = 2;
    r.events.on_stop = [&r] { r.control.stop(); };
    r.run();
    EXPECT_EQ(r.events.passes_completed, (std::vector<std::int64_t>{1, 2}));
    ASSERT_EQ(r.events.batches.size(), 6u);
    // Indices 2 and 3 are the last batch of pass 1 and the first of pass 2, which ties the change
    // of number to the pass boundary.
    EXPECT_EQ(r.events.batches[2].pass_num, 1);
    EXPECT_EQ(r.events.batches[3].pass_num, 2);
    EXPECT_TRUE(r.events.single_pass_labels.empty());
}

}  // namespace
}  // namespace orvane::scan
