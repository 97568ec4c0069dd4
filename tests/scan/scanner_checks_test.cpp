/*
 * Pins the parsing and wording behind the scanner's manual checks. Text fields are turned into
 * numbers or refused as a set, and results are turned into feed lines, labels, file names and
 * detection items. Most tests pass literal values to free functions and compare whole strings, so
 * a change in rounding or wording shows up here. The last test instead takes a DesktopTracker
 * through registering a batch, applying a verdict and clearing, where the order of calls decides
 * which rows are reported as changed.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "scan/desktop_tracker.h"
#include "scan/scanner_checks.h"
#include "scan/tracking_rules.h"

namespace orvane::scan {
namespace scanner_checks_test {

TEST(ScannerChecks, VerifyNumbersWantWholeGainsAndFiniteNumbers) {
    struct Case {
        const char* bw;
        const char* match;
        const char* lna;
        const char* vga;
        bool ok;
    };
    // Outer spaces and a leading plus are accepted. Empty text, words, nan and inf are refused,
    // and one bad field refuses the whole set.
    const Case cases[] = {
        {"4", "55", "40", "20", true},
        {" 30.5 ", "70.0", "+16", "0", true},
        {"4", "55", "40.0", "20", false},  // a gain is a whole number
        {"4", "55", "40", "", false},
        {"abc", "55", "40", "20", false},
        {"4", "nan", "40", "20", false},
        {"inf", "55", "40", "20", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bw) + "|" + c.match + "|" + c.lna + "|" + c.vga);
        const auto n = parse_verify_numbers(c.bw, c.match, c.lna, c.vga);
        ASSERT_EQ(n.has_value(), c.ok);
    }
    // Parses the second row again, because the loop checks success but not the values.
    const auto n = parse_verify_numbers(" 30.5 ", "70.0", "+16", "0");
    ASSERT_TRUE(n);
    EXPECT_DOUBLE_EQ(n->bw_mhz, 30.5);
    EXPECT_DOUBLE_EQ(n->match_thresh_pct, 70.0);
    EXPECT_EQ(n->lna_db, 16);
    EXPECT_EQ(n->vga_db, 0);

    // The harmonic check takes any finite gains: the check aligns them.
    const auto g = parse_gain_numbers("13", "21.5");
    ASSERT_TRUE(g);
    EXPECT_DOUBLE_EQ(g->lna_db, 13.0);
    EXPECT_DOUBLE_EQ(g->vga_db, 21.5);
    EXPECT_FALSE(parse_gain_numbers("x", "20"));
    EXPECT_FALSE(parse_gain_numbers("16", "nan"));
}

TEST(ScannerChecks, VerificationAndHarmonicLines) {
    dsp::MatchInfo m;
    m.tag = "PRIMARY";
    m.ref = "ism-433";
    m.sim = 91.26;
    m.matched = true;
    // 91.26 rounds to 91.3. The peak of -41.25 is exact in binary, so one decimal is a true tie
    // and goes to the even digit, -41.2.
    EXPECT_EQ(verified_line(433.92, m, -41.25),
              "[✓] Verified 433.92 MHz -> PRIMARY (ism-433, 91.3% | Peak -41.2 dBFS)");
    // The bracket with the single metrics appears once this flag is set; the line before shows the
    // result without it.
    m.has_metrics = true;
    m.cos_pct = 95.4;
    m.corr_pct = 88.6;
    m.js_pct = 90.0;
    m.kl_div = 0.123;
    m.snr_db = 22.25;
    EXPECT_EQ(verified_line(100.0, m, -50.0),
              "[✓] Verified 100 MHz -> PRIMARY (ism-433, 91.3% | Peak -50.0 dBFS) [Cos:95% "
              "Corr:89% JS:90% KL:0.12 SNR:22.2dB]");
    // 2437.125 is another exact tie and prints as 2437.12, while whole frequencies lose their
    // decimals: 915.0 prints as 915.
    EXPECT_EQ(verify_failed_line(2437.125, "Temp IQ file missing"),
              "[!] Verify failed @ 2437.12 MHz: Temp IQ file missing");
    EXPECT_EQ(verify_activity_text(915.0), "Verifying 915 MHz...");

    diag::HarmonicCheckResult r;
    r.verdict = "REAL_RF";
    r.lna_hi = 16;
    r.vga_hi = 20;
    r.lna_lo = 0;
    r.vga_lo = 20;
    r.peak_hi_db = -20.04;
    r.snr_hi_db = 60.55;
    r.peak_lo_db = -36.5;
    r.snr_lo_db = 45.0;
    // The values set by hand agree with each other: -20.04 minus -36.5 is 16.46 dB, the gains fall
    // from 36 to 20 dB, which is 16, and 16.46 / 16 = 1.02875.
    r.power_delta_db = 16.46;
    r.gain_delta_db = 16.0;
    r.ratio = 1.02875;
    EXPECT_EQ(rf_check_line(915.0, r),
              "[RF CHECK] 915 MHz -> REAL_RF | Hi(LNA=16/VGA=20): -20.0 dB (SNR 60.5) -> "
              "Lo(LNA=0/VGA=20): -36.5 dB (SNR 45.0) | ΔP=16.5 dB vs ΔG=16 dB (ratio 1.03x)");
    EXPECT_EQ(harmonic_failed_line(1830.0, "Gain is too low"),
              "[!] Harmonic check failed @ 1830 MHz: Gain is too low");
    EXPECT_EQ(harmonic_activity_text(1830.0), "Gain-Step Harmonic Check @ 1830 MHz...");
}

TEST(ScannerChecks, SpurCaptureValuesAreCheckedBeforeTheRadioIsTouched) {
    // Start and stop are equal here, and the parser accepts that.
    const SpurCaptureTexts good{"0.5", "0.5", "16", "20", "-55", "6.0", "0.01", true, false};
    auto p = parse_spur_capture(good);
    ASSERT_TRUE(p) << p.error();
    EXPECT_DOUBLE_EQ(p->start_mhz, 0.5);
    EXPECT_DOUBLE_EQ(p->stop_mhz, 0.5);
    EXPECT_DOUBLE_EQ(p->power_thresh_db, -55.0);
    EXPECT_DOUBLE_EQ(p->min_snr_db, 6.0);
    EXPECT_DOUBLE_EQ(p->merge_res_mhz, 0.01);
    EXPECT_TRUE(p->amp);
    EXPECT_FALSE(p->bias);

    struct Case {
        const char* what;
        SpurCaptureTexts texts;
    };
    // Copies the good texts and spoils one field, so a refusal can come from that field alone.
    auto with = [&](auto change) {
        SpurCaptureTexts t = good;
        change(t);
        return t;
    };
    // The whole text must be a number: the vga row ends in the letter O instead of a zero, and the
    // threshold row carries a unit behind its digits.
    const Case bad[] = {
        {"start", with([](SpurCaptureTexts& t) { t.start = "one"; })},
        {"stop", with([](SpurCaptureTexts& t) { t.stop = ""; })},
        {"lna", with([](SpurCaptureTexts& t) { t.lna = "inf"; })},
        {"vga", with([](SpurCaptureTexts& t) { t.vga = "2O"; })},
        {"threshold", with([](SpurCaptureTexts& t) { t.power_thresh = "-55dB"; })},
        {"snr", with([](SpurCaptureTexts& t) { t.min_snr = "nan"; })},
        {"merge text", with([](SpurCaptureTexts& t) { t.merge_res = "fine"; })},
        // The bins are keyed to multiples of the resolution.
        {"merge zero", with([](SpurCaptureTexts& t) { t.merge_res = "0"; })},
        {"merge negative", with([](SpurCaptureTexts& t) { t.merge_res = "-0.5"; })},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        auto r = parse_spur_capture(c.texts);
        ASSERT_FALSE(r);
        // One message covers the fields together, so the caller does not learn from it which one
        // was wrong.
        EXPECT_EQ(r.error(), "Check Start/Stop MHz, LNA, VGA, Threshold, SNR, and Merge Res.");
    }
    EXPECT_EQ(spur_capture_activity_text(88.5, 108.0),
              "Capturing 50Ω Spur Mask (88.5-108 MHz)...");
}

TEST(ScannerChecks, SpurMaskLabelModeAndFileName) {
    struct Case {
        std::size_t count;
        const char* mode;
        const char* path;
        const char* text;
        const char* colour;
    };
    // A count of 0 gives None in grey, whatever the mode and path. Otherwise "filter" reads
    // Suppress and other modes read Tag; the path is cut to its last part, and an empty path reads
    // memory.
    const Case cases[] = {
        {0, "filter", "/tmp/m.json", "Spur Mask: None", "#333333"},
        {3, "tag", "/var/log/scan_logs/spur_mask_20260101_120000.json",
         "Spur Mask: 3 spurs (Tag) [spur_mask_20260101_120000.json]", "#005a9e"},
        {1, "filter", "", "Spur Mask: 1 spurs (Suppress) [memory]", "#005a9e"},
        {12, "anything", "rel/m.json", "Spur Mask: 12 spurs (Tag) [m.json]", "#005a9e"},
    };
    for (const auto& c : cases) {
        const SpurMaskLabel l = spur_mask_label(c.count, c.mode, c.path);
        EXPECT_EQ(l.text, c.text);
        EXPECT_EQ(l.colour, c.colour) << c.text;
    }
    EXPECT_EQ(spur_mode_of_choice("Suppress Spurs"), "filter");
    EXPECT_EQ(spur_mode_of_choice("Tag INTERNAL_SPUR"), "tag");
    // A choice that is not recognised falls back to tagging, which keeps the detections instead of
    // suppressing them.
    EXPECT_EQ(spur_mode_of_choice(""), "tag");

    std::tm t{};
    // std::tm counts years from 1900 and months from 0, so these two values stand for January 2026
    // and the file name starts its date with 202601.
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 5;
    EXPECT_EQ(spur_mask_file_name(t), "spur_mask_20260102_030405.json");
    EXPECT_EQ(spur_loaded_line(2, "/a/b.json"), "[+] Loaded Spur Mask (2 internal spurs) from /a/b.json");
    EXPECT_EQ(spur_captured_line(3, "scan_logs/x.json"),
              "[✓] Captured 50Ω Spur Mask: 3 internal spurs saved to scan_logs/x.json");
}

TEST(ScannerChecks, SelfTestTakesTheTabsSettings) {
    SelfTestTexts t{"20000 (1kHz/bin, 1000/MHz)", "0.25 MHz (75% overlap)", false, false, "60",
                    "3.5"};
    dsp::SelfTestParams p = self_test_params(t);
    EXPECT_EQ(p.fft20_size, 20000);
    EXPECT_DOUBLE_EQ(p.slice_step_mhz, 0.25);
    EXPECT_FALSE(p.peak_center);
    // The trim checkbox is off, so the width is 0; switching it on below gives 2 MHz.
    EXPECT_DOUBLE_EQ(p.trim_edge_mhz, 0.0);
    EXPECT_DOUBLE_EQ(p.match_thresh_pct, 60.0);
    EXPECT_DOUBLE_EQ(p.min_snr_db, 3.5);

    t.trim_edges = true;
    EXPECT_DOUBLE_EQ(self_test_params(t).trim_edge_mhz, 2.0);
    // One unreadable value sends both back to the benchmark's own defaults.
    for (auto [match, snr] : {std::pair{"60", "x"}, std::pair{"", "3.5"}}) {
        t.match_thresh = match;
        t.min_snr = snr;
        // The readable half is given up too: the first pair loses its 60 to the default 70, the
        // second its 3.5 to the default 6.
        p = self_test_params(t);
        EXPECT_DOUBLE_EQ(p.match_thresh_pct, 70.0) << match << "|" << snr;
        EXPECT_DOUBLE_EQ(p.min_snr_db, 6.0) << match << "|" << snr;
    }
}

TEST(ScannerChecks, SelfTestFeedLinesAndDetections) {
    dsp::SelfTestResult r;
    r.passed = false;
    r.iq_bins_per_mhz = 1000;
    r.sweep_bins_per_mhz = 205;
    r.iq_elapsed_ms = 12.345;
    dsp::SliceDetection a;
    a.freq_mhz = 96.32;
    a.power_db = -40.0;
    a.snr_db = 30.0;
    a.match_info = dsp::MatchInfo{};
    a.match_info->tag = "PRIMARY";
    dsp::SliceDetection b;
    b.freq_mhz = 105.4;
    b.power_db = -45.0;
    // The two lists differ in length on purpose, so a mix-up of the counts in the headline would
    // show.
    r.iq_detections = {a, b};
    r.sweep_detections = {a};
    r.summary_lines = {"Check 1: PASS", "Check 2: FAIL"};
    const auto lines = self_test_feed_lines(r);
    // One headline plus the two summary lines, which are indented by two spaces.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "[SELF-TEST] 20 MHz IQ Dump (1000 bins/MHz, 12.3 ms) -> 2 active 1 MHz signal(s) | "
              "Sweep Assembler (205 bins/MHz) -> 1 active 1 MHz signal(s) | Verdict: FAIL");
    EXPECT_EQ(lines[1], "  Check 1: PASS");
    EXPECT_EQ(lines[2], "  Check 2: FAIL");
    r.passed = true;
    // The verdict comes from the passed flag alone; the summary still contains a FAIL line at this
    // point.
    EXPECT_NE(self_test_feed_lines(r)[0].find("| Verdict: PASS"), std::string::npos);

    const auto items = self_test_items(r, 1234.5);
    // Two items show that the list is built from the IQ detections, since the sweep list has one
    // entry.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_DOUBLE_EQ(items[0].freq_mhz, 96.32);
    EXPECT_DOUBLE_EQ(items[0].power_db, -40.0);
    ASSERT_TRUE(items[0].match_info);
    EXPECT_EQ(items[0].match_info->tag, "PRIMARY");
    // A detection without match data stays without it; no placeholder is made up.
    EXPECT_FALSE(items[1].match_info);
    // The time passed in is stamped on the items as their capture time.
    EXPECT_EQ(items[1].captured_epoch, 1234.5);
}

TEST(ScannerChecks, HarmonicVerdictLandsOnTheLiveEntryOnly) {
    // Declared before the tracker that is built from it, so it is destroyed after it.
    diag::RFDiagnosticAnalyzer diagnostics{false, "tag", 0.5};
    DesktopTracker tracker{diagnostics};
    DetectionBatch batch;
    batch.pass_num = 1;
    batch.items = {DetectionItem{915.0, -30.0, 20.0, std::nullopt, 1000.0},
                   DetectionItem{433.92, -40.0, 20.0, std::nullopt, 1000.0}};
    // Registering marks both rows as changed. The take that follows empties that list, so the
    // later check sees the verdict's row alone.
    tracker._register_unified_batch_ui(batch, FixSnapshot{}, UpstreamFilters{});
    (void)tracker.take_dirty_rows();

    TrackerDelta d = tracker.apply_rf_check_verdict(915.0, "REAL_RF (dP 16.2/16dB)");
    // The delta names the one row whose verdict changed; the entry for 433.92 keeps its empty
    // text.
    EXPECT_EQ(d.rows_dirty, std::vector<std::int64_t>{key_id(915.0)});
    EXPECT_EQ(tracker.find(key_id(915.0))->rf_diag, "REAL_RF (dP 16.2/16dB)");
    EXPECT_EQ(tracker.find(key_id(433.92))->rf_diag, "");
    // The throttled row refresh picks the row up.
    EXPECT_EQ(tracker.take_dirty_rows(), std::vector<std::int64_t>{key_id(915.0)});
    // The history holds the same record, so the summary CSV shows it too.
    bool in_history = false;
    // The history may hold several records, so one that carries the verdict is enough.
    for (const auto& e : tracker.history_snapshot())
        in_history = in_history || e.rf_diag == "REAL_RF (dP 16.2/16dB)";
    EXPECT_TRUE(in_history);

    // Cleared meanwhile: nothing to change, nothing to redraw.
    tracker.clear();
    // A check can finish after the list was cleared. The late verdict must then return an empty
    // delta and must not create the entry again.
    d = tracker.apply_rf_check_verdict(915.0, "LIKELY_2ND_HARM (dP 30.0/16dB)");
    EXPECT_TRUE(d.rows_dirty.empty());
    EXPECT_EQ(tracker.find(key_id(915.0)), nullptr);
}

}  // namespace scanner_checks_test
}  // namespace orvane::scan
