/*
 * Tells real signals from receiver artefacts by capturing one frequency at two gain settings and
 * comparing how far the peak falls with how far the gain fell. verify_harmonic_gain_step drives
 * the sequence: it plans the two settings, picks a shared tuning, runs the high and then the low
 * capture through the runner, and classifies the difference. Each capture is reduced to a peak and
 * an SNR before the next one starts, so both can use the same temporary file. A failing step ends
 * the check with its error text and no verdict.
 */
#include "diag/harmonic_check.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/numeric.h"
#include "dsp/engine.h"
#include "radio/hackrf_capture_file.h"
#include "radio/hackrf_error.h"

namespace orvane::diag {

namespace {

constexpr double CAPTURE_RATE_HZ = 20'000'000.0;
// 20 MHz over 20000 points gives bins 1 kHz wide.
constexpr int CAPTURE_FFT_SIZE = 20000;
constexpr double WINDOW_HALF_MHZ = 0.5;
// Two bytes per I/Q pair: 400000 pairs, or 20 ms at 20 MS/s.
constexpr std::size_t CAPTURE_BYTES = 2 * 400000;

}  // namespace

// Lowers one stage only, by the largest step it can lose without going below zero. LNA 24 and VGA
// 20 give a low setting of 8 and 20 with a delta of 16; LNA 0 and VGA 10 give 0 and 4 with a delta
// of 6.
Result<GainStepPlan> plan_gain_step(double lna_db, double vga_db) {
    GainStepPlan plan;
    plan.hi = radio::floor_align_hackrf_gains(lna_db, vga_db);
    plan.lo = plan.hi;
    if (plan.hi.lna_db >= 16) {
        plan.lo.lna_db -= 16;
    } else if (plan.hi.lna_db >= 8) {
        plan.lo.lna_db -= 8;
    } else if (plan.hi.vga_db >= 12) {
        plan.lo.vga_db -= 12;
    } else if (plan.hi.vga_db >= 6) {
        plan.lo.vga_db -= 6;
    } else {
        // With neither stage able to give up its smallest step there is nothing to compare, so the
        // check ends before the radio is used.
        return Result<GainStepPlan>::fail(
            "Gain is too low (LNA=0, VGA<6) to perform a gain-step harmonic check.");
    }
    plan.gain_delta_db =
        (plan.hi.lna_db - plan.lo.lna_db) + static_cast<double>(plan.hi.vga_db - plan.lo.vga_db);
    return Result<GainStepPlan>::ok(plan);
}

double harmonic_check_centre_mhz(double target_mhz) {
    const double up = target_mhz + 2.0;
    // A target of 5988 is tuned at 5990; 5989 would need 5991, so it is tuned at 5987.
    return up > 5990.0 ? target_mhz - 2.0 : up;
}

GainStepVerdict classify_gain_step(double snr_hi_db, double snr_lo_db, double power_delta_db,
                                   double gain_delta_db) {
    GainStepVerdict v;
    // The floor of 1 dB keeps a zero or tiny gain step from blowing up the ratio. A 16.5 dB drop
    // over 16 dB gives 1.03, a 31 dB drop gives 1.94.
    v.ratio = power_delta_db / std::max(1.0, gain_delta_db);
    const auto tail = fmt::format("(dP {:.1f}/{:.0f}dB)", power_delta_db, gain_delta_db);
    // Tested first, because without a signal at high gain the ratio only compares noise.
    if (snr_hi_db < 4.0) {
        v.verdict = "NO_SIGNAL";
        v.summary = fmt::format("NO_SIGNAL (Hi SNR {:.1f} dB)", snr_hi_db);
    } else if (snr_lo_db < 3.0 || v.ratio >= 1.55) {
        // A peak that sinks below 3 dB SNR at low gain lands here whatever its ratio.
        v.verdict = "LIKELY_2ND_HARM";
        v.summary = "LIKELY_2ND_HARM " + tail;
    } else if (v.ratio >= 0.65 && v.ratio <= 1.35) {
        v.verdict = "REAL_RF";
        v.summary = "REAL_RF " + tail;
    } else if (v.ratio < 0.65) {
        v.verdict = "INTERNAL_SPUR_OR_SAT";
        v.summary = "SPUR/SAT " + tail;
    } else {
        // Ratios between 1.35 and 1.55 fall between the two patterns and end here.
        v.verdict = "INCONCLUSIVE";
        v.summary = "CHECK " + tail;
    }
    return v;
}

Result<CapturePeak> measure_capture_peak(std::span<const std::int8_t> raw_iq, double centre_mhz,
                                         double target_mhz) {
    const auto iq = dsp::Orvane20MHzEngine::int8_to_iq(raw_iq, true);
    const dsp::WelchSpectrum spec_db = dsp::Orvane20MHzEngine::compute_welch_psd_db(
        iq, CAPTURE_RATE_HZ, CAPTURE_FFT_SIZE, "Blackman", 8, true);
    const auto& psd = spec_db.psd_db;
    const std::size_t n = psd.size();
    bool any = false;
    double peak = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        // Bin 0 is the lower edge of the 20 MHz span. With the centre at 102, a target of 100 and
        // 20000 bins, the window covers bins 7500 to 8500.
        const double f_mhz =
            centre_mhz - 10.0 + static_cast<double>(k) * 20.0 / static_cast<double>(n);
        if (std::fabs(f_mhz - target_mhz) > WINDOW_HALF_MHZ)
            continue;
        const double v = static_cast<double>(psd[k]);
        // The flag lets the first bin set the peak; levels in dB can all be negative, and the
        // initial 0.0 would then win.
        if (!any || v > peak)
            peak = v;
        any = true;
    }
    if (!any)
        return Result<CapturePeak>::fail("Target frequency outside capture window.");
    // The median is hardly moved by a few strong narrow carriers, so the target's own peak does
    // not raise the noise estimate.
    const double noise = median(std::span<const float>(psd));
    return Result<CapturePeak>::ok({peak, peak - noise});
}

namespace {

Result<CapturePeak> capture_and_measure(radio::HackrfRunner& runner, const std::string& file,
                                        double centre_mhz, double target_mhz,
                                        radio::HackrfGains gains, bool amp, bool bias,
                                        const std::function<bool()>& stop_check) {
    radio::CaptureRequest req;
    req.inv = radio::harmonic_check_cmd(centre_mhz, gains, amp, bias);
    // The builder names the default file; the caller may choose another.
    for (std::size_t i = 0; i + 1 < req.inv.argv.size(); ++i) {
        if (req.inv.argv[i] == "-r")
            req.inv.argv[i + 1] = file;
    }
    // Must name the same path as the command line, since the samples are taken from this file.
    req.file = file;
    req.max_read_bytes = CAPTURE_BYTES;
    // A file left by an earlier run must not pass for this capture.
    req.remove_before = true;
    req.stop_check = stop_check;
    const radio::CaptureOutcome c = runner.capture(req);
    // Start failure and timeout are reported before the general test, so each gets its own message
    // instead of a text built from the exit code.
    if (!c.started) {
        return Result<CapturePeak>::fail(
            "hackrf_transfer failed: " +
            (c.spawn_error.empty() ? std::string("not found in PATH") : c.spawn_error));
    }
    if (c.timed_out)
        return Result<CapturePeak>::fail("hackrf_transfer failed: no result within 20 s");
    if (!c.ok(radio::HARMONIC_MIN_CAPTURE_BYTES)) {
        return Result<CapturePeak>::fail(
            radio::tool_failure_text("hackrf_transfer", c.output, c.status.returncode()));
    }
    return measure_capture_peak(c.iq, centre_mhz, target_mhz);
}

}  // namespace

Result<HarmonicCheckResult> verify_harmonic_gain_step(double freq_mhz, double lna_db, double vga_db,
                                                      bool amp, bool bias,
                                                      radio::HackrfRunner& runner,
                                                      const std::string& temp_file,
                                                      const std::function<bool()>& stop_check) {
    using R = Result<HarmonicCheckResult>;
    auto plan = plan_gain_step(lna_db, vga_db);
    if (!plan)
        return R::fail(plan.error());
    const double centre = harmonic_check_centre_mhz(freq_mhz);

    // Lives until the function returns, so the early returns below clean up as well.
    radio::TempCaptureFile temp(temp_file);
    auto hi =
        capture_and_measure(runner, temp.path(), centre, freq_mhz, plan->hi, amp, bias, stop_check);
    if (!hi)
        return R::fail(hi.error());
    // Same centre, amplifier and bias as the first capture, so gain is the only setting that
    // differs.
    auto lo =
        capture_and_measure(runner, temp.path(), centre, freq_mhz, plan->lo, amp, bias, stop_check);
    if (!lo)
        return R::fail(lo.error());

    HarmonicCheckResult r;
    r.freq_mhz = freq_mhz;
    r.lna_hi = plan->hi.lna_db;
    r.vga_hi = plan->hi.vga_db;
    r.lna_lo = plan->lo.lna_db;
    r.vga_lo = plan->lo.vga_db;
    r.gain_delta_db = plan->gain_delta_db;
    r.peak_hi_db = hi->peak_db;
    r.snr_hi_db = hi->snr_db;
    r.peak_lo_db = lo->peak_db;
    r.snr_lo_db = lo->snr_db;
    // Positive when the peak falls along with the gain.
    r.power_delta_db = r.peak_hi_db - r.peak_lo_db;
    GainStepVerdict v =
        classify_gain_step(r.snr_hi_db, r.snr_lo_db, r.power_delta_db, r.gain_delta_db);
    r.ratio = v.ratio;
    r.verdict = std::move(v.verdict);
    r.summary = std::move(v.summary);
    return R::ok(std::move(r));
}

}  // namespace orvane::diag
