// The scanner tab's values checked and frozen into scan settings; no display.
#include "desktop/scanner_settings.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan/legacy_sweep_engine.h"

namespace orvane::desktop {
namespace {

// Every expected value here comes from a default-constructed ScanTabValues, so changing a default
// on the tab or its conversion fails this test. The other tests start from the same defaults and
// alter only a few values, so they rely on this set being accepted.
TEST(ScannerSettings, DefaultsFreezeIntoTheFullBandWidebandScan) {
    auto r = desktop_scan_settings(ScanTabValues{});
    ASSERT_TRUE(r) << r.error();
    const scan::ScanSettings& s = r.value();
    EXPECT_EQ(s.engine, scan::ScanEngine::WidebandIq);
    EXPECT_EQ(s.start_mhz, 1.0);
    EXPECT_EQ(s.stop_mhz, 6000.0);
    EXPECT_EQ(s.power_thresh_db, -55.0);
    EXPECT_EQ(s.res_mhz, 0.01);
    // The match threshold is filled in even though matching is off by default, as the last check
    // shows.
    EXPECT_EQ(s.match_thresh_pct, 55.0);
    EXPECT_EQ(s.lna_db, 40);
    EXPECT_EQ(s.vga_db, 20);
    EXPECT_EQ(s.fft20_size, 40000);
    EXPECT_EQ(s.slice_step_mhz, 0.5);
    EXPECT_EQ(s.min_snr_db, 6.0);
    EXPECT_EQ(s.trim_edge_mhz, 2.0);
    EXPECT_EQ(s.fade_passes, 2);
    EXPECT_TRUE(s.continuous);
    EXPECT_TRUE(s.peak_center);
    EXPECT_FALSE(s.do_sig_match);
}

// The choice lists are indexed by position, so reordering them breaks this test: entry 3 of the
// FFT choices must give 4000 points and entry 2 of the slice steps 0.25 MHz.
TEST(ScannerSettings, CustomRangeAndTheOtherControlsAreTakenAsGiven) {
    ScanTabValues v;
    v.scope = SCOPE_CUSTOM;
    // Spaces around a number are ignored: " 2420 " becomes 2420.0.
    v.start = " 2420 ";
    v.stop = "2460";
    v.engine = SCAN_ENGINES[1];
    v.fft_res = FFT_RES_CHOICES[3];
    v.slice_step = SLICE_STEP_CHOICES[2];
    // Trimming has no flag of its own in the checks below: unticked, it shows as an edge of 0.0
    // MHz instead of the default 2.0.
    v.trim_edges = false;
    v.continuous = false;
    // Unlike the values in the next test, unreadable fade passes don't stop the scan. They fall
    // back to 3, which differs from the default of 2, so the check can tell the fallback from an
    // untouched setting.
    v.fade_passes = "abc";
    v.lna = "16";
    auto r = desktop_scan_settings(v);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->engine, scan::ScanEngine::Sweep20MHz);
    EXPECT_EQ(r->start_mhz, 2420.0);
    EXPECT_EQ(r->stop_mhz, 2460.0);
    EXPECT_EQ(r->fft20_size, 4000);
    EXPECT_EQ(r->slice_step_mhz, 0.25);
    EXPECT_EQ(r->trim_edge_mhz, 0.0);
    EXPECT_FALSE(r->continuous);
    EXPECT_EQ(r->fade_passes, 3);  // not a number
    EXPECT_EQ(r->lna_db, 16);
}

// Each case spoils one setting of an otherwise valid tab, so a refusal can only come from that
// change.
TEST(ScannerSettings, EveryInvalidValueStopsTheStartWithTheOneMessage) {
    struct Case {
        const char* what;
        std::function<void(ScanTabValues&)> change;
    };
    // The first two cases keep the default full-band scope, where start and stop don't set the
    // range, yet both must still be readable numbers.
    const std::vector<Case> cases = {
        {"start not a number", [](ScanTabValues& v) { v.start = "abc"; }},
        {"stop not a number, full band", [](ScanTabValues& v) { v.stop = ""; }},
        {"custom start at stop",
         [](ScanTabValues& v) {
             // The start must lie strictly below the stop: 100 to 100 is an empty range and is
             // refused.
             v.scope = SCOPE_CUSTOM;
             v.start = "100";
             v.stop = "100";
         }},
        {"custom start below 1",
         [](ScanTabValues& v) {
             v.scope = SCOPE_CUSTOM;
             v.start = "0.5";
         }},
        {"custom stop above 6000",
         [](ScanTabValues& v) {
             v.scope = SCOPE_CUSTOM;
             v.stop = "6000.1";
         }},
        {"merge resolution 0", [](ScanTabValues& v) { v.merge_res = "0"; }},
        {"merge resolution nan", [](ScanTabValues& v) { v.merge_res = "nan"; }},
        {"bandwidth negative", [](ScanTabValues& v) { v.input_bw = "-4"; }},
        {"match threshold 0", [](ScanTabValues& v) { v.match_thresh = "0"; }},
        {"match threshold above 100", [](ScanTabValues& v) { v.match_thresh = "100.5"; }},
        {"min SNR negative", [](ScanTabValues& v) { v.min_snr = "-0.1"; }},
        {"LNA above 40", [](ScanTabValues& v) { v.lna = "48"; }},
        {"LNA not an integer", [](ScanTabValues& v) { v.lna = "16.5"; }},
        {"VGA above 62", [](ScanTabValues& v) { v.vga = "63"; }},
        {"power threshold inf", [](ScanTabValues& v) { v.power_thresh = "inf"; }},
    };
    for (const auto& c : cases) {
        ScanTabValues v;
        c.change(v);
        auto r = desktop_scan_settings(v);
        ASSERT_FALSE(r) << c.what;
        // The message is the same whichever value is wrong, so the case's label is what identifies
        // a failure.
        EXPECT_EQ(r.error(), INVALID_PARAMETERS_TEXT) << c.what;
    }
    // The edges themselves are valid.
    ScanTabValues v;
    // The custom scope makes start and stop count as the range. These limits are inclusive, each
    // just inside a refused value above: 1 against 0.5, 6000 against 6000.1, 100 against 100.5, 0
    // against -0.1 and 62 against 63.
    v.scope = SCOPE_CUSTOM;
    v.start = "1";
    v.stop = "6000";
    v.match_thresh = "100";
    v.min_snr = "0";
    v.lna = "0";
    v.vga = "62";
    EXPECT_TRUE(desktop_scan_settings(v));
}

// An entry without a desktop engine gives nullopt, just as unknown text does, so callers must
// check the result before using it.
TEST(ScannerSettings, EnginesAreRecognisedByTheStartOfTheirText) {
    EXPECT_EQ(desktop_engine_of(SCAN_ENGINES[0]), scan::ScanEngine::WidebandIq);
    EXPECT_EQ(desktop_engine_of(SCAN_ENGINES[1]), scan::ScanEngine::Sweep20MHz);
    // The hybrid entry runs the 20 MHz sweep on the desktop.
    EXPECT_EQ(desktop_engine_of(SCAN_ENGINES[2]), scan::ScanEngine::Sweep20MHz);
    EXPECT_EQ(desktop_engine_of(SCAN_ENGINES[3]), std::nullopt);
    EXPECT_EQ(desktop_engine_of(SCAN_ENGINES[4]), scan::ScanEngine::LegacySweep);
    EXPECT_EQ(desktop_engine_of("anything else"), std::nullopt);
    EXPECT_TRUE(is_target_scope(SCAN_SCOPES[1]));
    EXPECT_TRUE(is_target_scope(SCAN_SCOPES[2]));
    EXPECT_FALSE(is_target_scope(SCAN_SCOPES[0]));
    EXPECT_FALSE(is_target_scope(SCAN_SCOPES[3]));
}

// The verify tick reaches the legacy sweep, and templates only count while
// matching is on: together they decide whether a pass ends with I/Q captures.
TEST(ScannerSettings, LegacyInputsCarryTheVerifyTickAndTemplatesOnlyWithMatching) {
    struct Case {
        bool sig_match;
        bool legacy_verify;
        bool with_templates;
        bool verifies;
    };
    const std::vector<dsp::LegacyTemplate> one = {{"ref", 433.92, std::vector<float>(64, -40.0f)}};
    // The first case has all three inputs on, and each of the others turns off exactly one, which
    // shows that verification needs them all.
    for (const Case c : {Case{true, true, true, true}, Case{true, false, true, false},
                         Case{false, true, true, false}, Case{true, true, false, false}}) {
        SCOPED_TRACE(testing::Message() << "match " << c.sig_match << " verify "
                                        << c.legacy_verify << " templates " << c.with_templates);
        ScanTabValues v;
        v.engine = SCAN_ENGINES[4];
        v.sig_match = c.sig_match;
        v.legacy_verify = c.legacy_verify;
        auto r = desktop_scan_settings(v);
        ASSERT_TRUE(r) << r.error();
        const scan::LegacyScanInputs in = desktop_legacy_inputs(
            v, r.value(), c.with_templates ? one : std::vector<dsp::LegacyTemplate>{});
        // The tick is passed on unchanged even with matching off: in the third case it stays true
        // while the templates are dropped, and that alone prevents verification.
        EXPECT_EQ(in.auto_verify_pass, c.legacy_verify);
        EXPECT_EQ(in.legacy_templates.size(), c.sig_match && c.with_templates ? 1u : 0u);
        EXPECT_EQ(scan::legacy_sweep_verifies(r.value(), in), c.verifies);
    }
}

// Whole lines are compared, so wording, spacing and number format all count: -55.0 prints as -55
// and 6.0 as 6, while 0.5 keeps its decimal. The final argument, 0, appears as "Sources: 0".
TEST(ScannerSettings, StartLinesAndInfoLabel) {
    ScanTabValues v;
    v.sig_match = true;
    v.baseline = true;
    auto r = desktop_scan_settings(v);
    ASSERT_TRUE(r);
    const auto lines = scan_start_lines(v, r.value(), 0);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "--- Starting Scan | Engine: 20MHz IQ -> 1MHz FFT Match (TEST) | Scope: Full Band "
              "(1-6000 MHz) | Mode: Continuous Loop | Power >= -55 dB | Min SNR >= 6 dB | Match: "
              "ON (>= 55%) ---");
    EXPECT_EQ(lines[1],
              "[TEST-ENGINE] 20 MHz Dump -> 1 MHz Sub-Band Analysis | FFT: 40000 pts | Slice "
              "Step: 0.5 MHz | Peak-Center: ON | Edge Trim: 2 MHz | Sources: 0");
    EXPECT_EQ(lines[2],
              "[i] Baseline mode ON: Pass 1 learns ambient signals; Pass 2+ alerts on NEW "
              "signals.");
    EXPECT_EQ(scan_step_label_text(" 8 "),
              "Input Source BW: 8 MHz -> Resampled to 1 MHz Scanner Slices");
    // A blank bandwidth shows as "?" in the label instead of failing.
    EXPECT_EQ(scan_step_label_text("  "),
              "Input Source BW: ? MHz -> Resampled to 1 MHz Scanner Slices");
}

}  // namespace
}  // namespace orvane::desktop
