/*
 * Captures of a single frequency are checked against known templates. The failure test goes
 * through _capture_and_match_single_freq with a fake radio that returns prepared captures; the
 * other tests hand raw bytes straight to _process_verify_raw_iq. Which template pointer is set in
 * the parameters decides the path: the 1 MHz analysis, the legacy comparison, or just a peak level
 * when there is neither. The templates are made from synthetic signals with the engine's own
 * functions, and must outlive the calls because the parameters merely point to them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "compute/dsp_pool.h"
#include "dsp/engine.h"
#include "dsp/reference_sources.h"
#include "legacy_harness.h"
#include "scan/single_freq_verify.h"
#include "temp_dir.h"

namespace orvane::scan {
namespace {

using test::capture_failed;
using test::capture_ok;
using test::tone_bytes;

TEST(SingleFreqVerify, CaptureFailuresComeBackAsText) {
    test::TempDir tmp;
    VerifyCaptureParams p;
    p.match.freq_mhz = 433.92;
    p.match.bw_mhz = 30.0;  // captured at 20 MS/s
    p.lna_db = 20;          // aligned to 16
    p.vga_db = 21;          // aligned to 20
    p.file = (tmp.path() / "hackrf_unified_step.bin").string();
    // The expected command holds the adjusted values, not the entered ones: gains 16 and 20, a
    // rate of 20 MS/s, and 433.92 MHz written in hertz. At that rate 500,000 samples last 25 ms.
    const std::string cmd = "hackrf_transfer -r " + p.file +
                            " -a 0 -p 0 -f 433920000 -l 16 -g 20 -s 20000000 -n 500000";
    // Starts as a successful capture and loses just its file, so the tool's exit status cannot be
    // what reveals the failure.
    radio::CaptureOutcome missing = capture_ok({});
    missing.file_present = false;
    struct Case {
        const char* what;
        radio::CaptureOutcome capture;
        std::string error;
    };
    // Each case fails at a later stage than the one before: the tool, its file, then the content.
    // For a failed tool the error keeps the line naming the cause, drops the progress line before
    // it and appends the command.
    const std::vector<Case> cases = {
        {"non-zero exit",
         capture_failed(1, "call hackrf_set_sample_rate(20000000 Hz)\nhackrf_open() failed: "
                           "HackRF not found (-5)"),
         "hackrf_open() failed: HackRF not found (-5) | CMD: " + cmd},
        {"no file", missing, "Temp IQ file missing"},
        {"too short", capture_ok(tone_bytes(4095, 0.1, 50)), "Insufficient IQ samples"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fake for each case means its queue holds exactly the capture under test.
        radio::FakeHackrfRunner radio;
        radio.captures.push_back(c.capture);
        const VerifyOutcome v = _capture_and_match_single_freq(radio, p);
        ASSERT_TRUE(v.error);
        EXPECT_EQ(*v.error, c.error);
        // A failure must leave both results empty, so that a caller cannot take a default value
        // for a measurement.
        EXPECT_FALSE(v.peak_db);
        EXPECT_FALSE(v.match_info);
    }
}

TEST(SingleFreqVerify, LegacyPathPeakAndComparison) {
    // A tone of amplitude 0.5 a tenth of the sample rate above the centre.
    const auto raw = tone_bytes(100000, 0.1, 64.0);
    const auto iq = dsp::Orvane20MHzEngine::int8_to_iq(raw, true);
    // The template is the signature of the capture itself, so the match is certain and the test
    // can concentrate on the tag. It is filed at 460 MHz, 26.08 MHz above the tuned frequency.
    const std::vector<dsp::LegacyTemplate> templates = {
        {"beacon", 460.0, dsp::_compute_normalized_signature(iq)}};
    VerifyMatchParams p;
    p.freq_mhz = 433.92;
    p.match_thresh_pct = 55.0;

    // Without templates: the peak alone.
    VerifyOutcome v = _process_verify_raw_iq(raw, p);
    ASSERT_TRUE(v.peak_db);
    // Half of full scale is about -6.02 dB.
    EXPECT_NEAR(*v.peak_db, 20.0 * std::log10(0.5), 1.5);
    EXPECT_FALSE(v.match_info);
    EXPECT_FALSE(v.error);

    // The PRIMARY test uses the bandwidth as entered, not the clamped one.
    p.legacy_templates = &templates;
    struct Case {
        double bw_mhz;
        const char* tag;
    };
    // The distance of 26.08 MHz lies within 30 but outside 20. Were the bandwidth clamped to 20
    // MHz first, both cases would be tagged as duplicates.
    for (const Case c : {Case{30.0, "PRIMARY"}, Case{20.0, "DUPLICATE/HARMONIC"}}) {
        SCOPED_TRACE(c.bw_mhz);
        p.bw_mhz = c.bw_mhz;
        v = _process_verify_raw_iq(raw, p);
        ASSERT_TRUE(v.match_info);
        EXPECT_EQ(v.match_info->tag, c.tag);
        EXPECT_EQ(v.match_info->ref, "beacon");
        // This path yields a similarity without the finer metrics, and the flag tells a reader of
        // the result not to use them.
        EXPECT_FALSE(v.match_info->has_metrics);
    }
}

TEST(SingleFreqVerify, OneMegahertzPathWhenTemplatesAreLoaded) {
    // The template: the same tone recorded on its own, 1 kHz per bin.
    const auto raw = tone_bytes(100000, 0.1, 64.0);
    const auto rec_iq = dsp::Orvane20MHzEngine::int8_to_iq(tone_bytes(400000, 0.0, 64.0), true);
    dsp::TemplateExtraction t =
        dsp::Orvane20MHzEngine::extract_1mhz_template_from_iq(rec_iq, 2.0, 1000);
    // The capture's tone is a tenth of the 4 MS/s rate, or 0.4 MHz, above 433.92 MHz, which is
    // where the 434.32 MHz of this entry comes from.
    TemplateCache cache({{"beacon", 434.32, t.template_1mhz_db}});
    VerifyMatchParams p;
    p.freq_mhz = 433.92;
    p.bw_mhz = 4.0;
    p.templates_1mhz = &cache;
    p.match_thresh_pct = 10.0;
    const VerifyOutcome v = _process_verify_raw_iq(raw, p);
    ASSERT_FALSE(v.error);
    ASSERT_TRUE(v.match_info);
    // Only the 1 MHz analysis carries the metrics.
    EXPECT_TRUE(v.match_info->has_metrics);
    EXPECT_EQ(v.match_info->ref, "beacon");
    ASSERT_TRUE(v.peak_db);
    EXPECT_GT(*v.peak_db, -40.0);
}

// Twenty tones 5 kHz apart at `offset_hz` (a narrow multi-carrier signal) of
// amplitude `amp` each, plus a lone tone of amplitude `tone_amp` at `tone_hz`,
// at 4 MS/s.
std::vector<std::int8_t> comb_and_tone(std::size_t n, double offset_hz, double amp,
                                       double tone_hz, double tone_amp) {
    std::vector<std::int8_t> out(2 * n);
    for (std::size_t k = 0; k < n; ++k) {
        const double t = static_cast<double>(k) / 4e6;
        std::complex<double> s = tone_amp * std::polar(1.0, 2.0 * std::numbers::pi * tone_hz * t);
        // The carriers span 19 · 5 kHz = 95 kHz, well inside one 1 MHz slice. The phase growing
        // with i² keeps them from all peaking together at t = 0, where equal phases would add up
        // to one tall spike.
        for (int i = 0; i < 20; ++i)
            s += amp * std::polar(1.0, 2.0 * std::numbers::pi * (offset_hz + 5e3 * i) * t + 0.7 * i * i);
        // Clamping before scaling keeps the result within ±127, so the cast to a signed byte
        // cannot overflow.
        out[2 * k] = static_cast<std::int8_t>(std::lround(127.0 * std::clamp(s.real(), -1.0, 1.0)));
        out[2 * k + 1] =
            static_cast<std::int8_t>(std::lround(127.0 * std::clamp(s.imag(), -1.0, 1.0)));
    }
    return out;
}

TEST(SingleFreqVerify, BestDetectionIsTheMostSimilarNotTheStrongest) {
    // The template: the comb recorded alone.
    const auto rec = dsp::Orvane20MHzEngine::int8_to_iq(comb_and_tone(400000, 0.0, 0.03, 0.0, 0.0), true);
    const auto t = dsp::Orvane20MHzEngine::extract_1mhz_template_from_iq(rec, 2.0, 1000);
    TemplateCache cache({{"comb", 100.0, t.template_1mhz_db}});
    VerifyMatchParams p;
    p.freq_mhz = 100.0;
    p.bw_mhz = 4.0;
    p.templates_1mhz = &cache;
    p.match_thresh_pct = 50.0;
    // The comb 1.2 MHz below the centre; a tone 12 dB stronger than each of
    // its carriers 1.2 MHz above it.
    const VerifyOutcome v =
        _process_verify_raw_iq(comb_and_tone(100000, -1.2e6, 0.03, 1.2e6, 0.12), p);
    ASSERT_FALSE(v.error);
    ASSERT_TRUE(v.match_info);
    EXPECT_TRUE(v.match_info->matched);
    EXPECT_EQ(v.match_info->ref, "comb");
    ASSERT_TRUE(v.peak_db);
    // The tone is at about -18.4 dB and one comb carrier at about -30.5 dB. The limit of about
    // -24.4 dB falls between them, so the reported level shows which slice won.
    EXPECT_LT(*v.peak_db, 20.0 * std::log10(0.12) - 6.0) << "the tone's slice was chosen";
}

// The 1 MHz path's spectrum spread over a pool: the same slice, power and
// scores as on the caller's thread alone, for each capture.
TEST(SingleFreqVerify, SpreadOverAPoolTheOutcomeIsTheSame) {
    const auto rec =
        dsp::Orvane20MHzEngine::int8_to_iq(comb_and_tone(400000, 0.0, 0.03, 0.0, 0.0), true);
    const auto t = dsp::Orvane20MHzEngine::extract_1mhz_template_from_iq(rec, 2.0, 1000);
    TemplateCache cache({{"comb", 100.0, t.template_1mhz_db}});
    auto pool = std::make_shared<compute::DspPool>(2, "verify_test");
    compute::DspPoolParallelFor two(compute::DspExecutor{pool, 2});
    // The captures vary in comb position, relative strength and length; in the last one a strong
    // tone at the centre stands over a weak comb.
    for (const auto& raw : {comb_and_tone(100000, -1.2e6, 0.03, 1.2e6, 0.12),
                            comb_and_tone(100000, 0.4e6, 0.05, -2.5e6, 0.02),
                            comb_and_tone(60000, 1.7e6, 0.01, 0.0, 0.3)}) {
        VerifyMatchParams p;
        p.freq_mhz = 100.0;
        p.bw_mhz = 4.0;
        p.templates_1mhz = &cache;
        p.match_thresh_pct = 50.0;
        // The parameters are rebuilt for each capture, so this run has no parallel helper left
        // over from the previous round.
        const VerifyOutcome alone = _process_verify_raw_iq(raw, p);
        p.parallel = &two;
        const VerifyOutcome spread = _process_verify_raw_iq(raw, p);
        ASSERT_TRUE(alone.peak_db);
        ASSERT_TRUE(alone.match_info);
        // Exact equality is intended here and below: spreading the work must not change even the
        // last bit, as adding partial sums in another order could.
        EXPECT_EQ(spread.peak_db, alone.peak_db);
        ASSERT_TRUE(spread.match_info);
        EXPECT_EQ(spread.match_info->ref, alone.match_info->ref);
        EXPECT_EQ(spread.match_info->sim, alone.match_info->sim);
        EXPECT_EQ(spread.match_info->snr_db, alone.match_info->snr_db);
        EXPECT_EQ(spread.match_info->kl_div, alone.match_info->kl_div);
        EXPECT_EQ(spread.match_info->matched, alone.match_info->matched);
    }
    // Without this check the test would also pass if the helper were ignored and both runs stayed
    // on the calling thread.
    EXPECT_GE(pool->started_threads(), 1) << "the pool was never asked to help";
}

}  // namespace
}  // namespace orvane::scan
