/*
 * Runs the matching chain on synthetic signals whose right answers are known and decides whether
 * it found them. Two reference recordings give the templates, and a 20 MSPS capture then carries
 * both signals at other offsets, together with a decoy, noise and a DC offset. The capture is
 * sliced once from its own spectrum and once from a coarser spectrum that is cut into segments and
 * reassembled as sweep frames. Five checks on the two sets of detections give the result, and an
 * optional stream receives a report.
 */
#include "dsp/self_test.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <random>

#include "dsp/engine.h"
#include "dsp/sweep_frames.h"

namespace orvane::dsp {

namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;
constexpr double IQ_SR_HZ = 20e6;
constexpr double REF_SR_HZ = 4e6;
constexpr int REF_SAMPLES = 200000;
// The edges must stay 100 MHz plus and minus half of IQ_SR_HZ, since a component at offset f in
// the capture is expected at 100 MHz + f.
constexpr double CAPTURE_START_HZ = 90e6;
constexpr double CAPTURE_STOP_HZ = 110e6;
// Far below the -45 dB default of SliceAnalysisParams, so weak slices of the synthetic capture are
// not dropped for their level alone.
constexpr double SELF_TEST_POWER_THRESH_DB = -80.0;
constexpr int SWEEP_FFT = 4096;
constexpr int SWEEP_FRAMES = 16;
// Bins in one 5 MHz segment of the 20 MHz sweep spectrum: 4096 / 4 = 1024.
constexpr int SWEEP_QUARTER = SWEEP_FFT / 4;

const std::string RULE(78, '=');

// Adds scale * (x + jy) with x, y standard normal: all real parts first, then
// all imaginary parts, so the numbers drawn do not depend on the interleaving.
void add_noise(std::vector<cfloat>& v, double scale, std::mt19937_64& rng,
               std::normal_distribution<double>& normal) {
    std::vector<double> re(v.size());
    for (double& x : re)
        x = normal(rng);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double y = normal(rng);
        v[i] += cfloat(static_cast<float>(scale * re[i]), static_cast<float>(scale * y));
    }
}

// Covers the shorter of the two lengths; samples of dst beyond src keep their values.
void add_scaled(std::vector<cfloat>& dst, const std::vector<cfloat>& src, float scale) {
    for (std::size_t i = 0; i < dst.size() && i < src.size(); ++i)
        dst[i] += src[i] * scale;
}

bool near(double a, double b, double tol) {
    return std::fabs(a - b) <= tol;
}

// A detection can carry a best reference that stayed under the threshold, so matched is tested as
// well. The name is searched as a substring, which lets "Source A" find the longer source name.
bool matched_to(const SliceDetection& d, const char* ref_part) {
    return d.match_info && d.match_info->matched &&
           d.match_info->ref.find(ref_part) != std::string::npos;
}

// Frequency and reference must both hold for the same detection; the right frequency on one and
// the right name on another do not count.
bool found_matched(const std::vector<SliceDetection>& dets, double freq, double tol,
                   const char* ref_part) {
    return std::any_of(dets.begin(), dets.end(), [&](const SliceDetection& d) {
        return near(d.freq_mhz, freq, tol) && matched_to(d, ref_part);
    });
}

// Sorts its own copy, so the detections stored in the result keep the order the analysis gave
// them.
std::vector<SliceDetection> by_frequency(std::vector<SliceDetection> dets) {
    std::stable_sort(
        dets.begin(), dets.end(),
        [](const SliceDetection& a, const SliceDetection& b) { return a.freq_mhz < b.freq_mhz; });
    return dets;
}

const char* pass_fail(bool ok) {
    return ok ? "PASS" : "FAIL";
}

}  // namespace

// Sums tones around center_offset_hz in double precision and applies amp_scale while narrowing to
// float. Spacings are in Hz, not in fractions of the rate, so a kind keeps its spectral shape at 4
// and at 20 MSPS, which is what lets a template from one match a capture at the other. Any kind
// other than the two targets gives the decoy comb, the only one that uses seed. A negative sample
// count gives an empty vector.
std::vector<cfloat> _synth_signature_iq(int n_samples, double sr_hz, double center_offset_hz,
                                        const std::string& kind, double amp_scale, unsigned seed) {
    const std::size_t n = static_cast<std::size_t>(std::max(0, n_samples));
    std::vector<std::complex<double>> acc(n);
    const double f0 = center_offset_hz;
    auto add_tone = [&](double amp, double freq) {
        for (std::size_t k = 0; k < n; ++k) {
            // Time comes from the sample index rather than a running phase, so rounding errors do
            // not build up along the signal.
            const double t = static_cast<double>(k) / sr_hz;
            acc[k] += amp * std::polar(1.0, TWO_PI * freq * t);
        }
    };
    if (kind == "target_a") {
        // One frequency-modulated carrier plus three asymmetric side tones.
        for (std::size_t k = 0; k < n; ++k) {
            const double t = static_cast<double>(k) / sr_hz;
            // Divided by 4500 this is the phase swing, 25000 / 4500 = 5.56 radians; the
            // instantaneous frequency therefore moves 25 kHz either side of f0, 4500 times a
            // second.
            const double m = 25000.0 * std::sin(TWO_PI * 4500.0 * t);
            acc[k] += std::polar(1.0, TWO_PI * f0 * t + m / 4500.0);
        }
        add_tone(0.62, f0 + 85000.0);
        add_tone(0.45, f0 - 120000.0);
        add_tone(0.30, f0 + 175000.0);
    } else if (kind == "target_b") {
        // Two equal tones 140 kHz apart. The weaker one sits off the middle, so the shape differs
        // from its mirror image.
        add_tone(0.90, f0 - 70000.0);
        add_tone(0.90, f0 + 70000.0);
        add_tone(0.40, f0 - 20000.0);
    } else {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> phase(0.0, TWO_PI);
        // 37 equal tones 12 kHz apart reach 216 kHz either side of f0. Random phases keep them
        // from all peaking together at the first sample, where they would add up to 37 * 0.22 =
        // 8.14.
        for (int c = -18; c <= 18; ++c) {
            const double phi = phase(rng);
            const double freq = f0 + 12000.0 * c;
            for (std::size_t k = 0; k < n; ++k) {
                const double t = static_cast<double>(k) / sr_hz;
                acc[k] += 0.22 * std::polar(1.0, TWO_PI * freq * t + phi);
            }
        }
    }
    std::vector<cfloat> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        out[k] = cfloat(static_cast<float>(acc[k].real() * amp_scale),
                        static_cast<float>(acc[k].imag() * amp_scale));
    }
    return out;
}

SelfTestResult run_synthetic_20mhz_benchmark(const SelfTestParams& params, std::ostream* report) {
    using E = Orvane20MHzEngine;
    SelfTestResult res;
    // A fixed seed repeats the same noise on each run with the same library. Both recordings and
    // the capture draw from this generator in turn, so adding, resizing or moving one draw changes
    // all the noise after it.
    std::mt19937_64 rng(2026);
    // Shared by the add_noise calls, because a normal distribution may keep a spare value between
    // draws.
    std::normal_distribution<double> normal(0.0, 1.0);

    // Reference recordings at 4 MSPS, peaks deliberately off centre.
    std::vector<cfloat> rec_a(REF_SAMPLES, cfloat(0.0f, 0.0f));
    add_scaled(rec_a, _synth_signature_iq(REF_SAMPLES, REF_SR_HZ, 0.62e6, "target_a"), 0.35f);
    add_noise(rec_a, 0.08, rng, normal);
    std::vector<cfloat> rec_b(REF_SAMPLES, cfloat(0.0f, 0.0f));
    add_scaled(rec_b, _synth_signature_iq(REF_SAMPLES, REF_SR_HZ, -0.85e6, "target_b"), 0.35f);
    add_noise(rec_b, 0.08, rng, normal);

    std::vector<ReferenceSource> sources(2);
    sources[0].name = "Input Source A (39 MHz @ 4 MSPS)";
    // 39 and 79 MHz lie outside the 90 to 110 MHz capture, so a match cannot rest on equal
    // frequencies. The checks search for the "Source A" and "Source B" parts of these names.
    sources[0].freq_mhz = 39.0;
    sources[0].template_1mhz_db =
        E::extract_1mhz_template_from_iq(rec_a, 4.0, 1000).template_1mhz_db;
    sources[1].name = "Input Source B (79 MHz @ 4 MSPS)";
    sources[1].freq_mhz = 79.0;
    sources[1].template_1mhz_db =
        E::extract_1mhz_template_from_iq(rec_b, 4.0, 1000).template_1mhz_db;

    // The 20 MSPS capture around 100 MHz.
    const int n_cap = std::max(160000, params.fft20_size * 8);
    std::vector<cfloat> cap(static_cast<std::size_t>(n_cap), cfloat(0.0f, 0.0f));
    add_noise(cap, 0.05, rng, normal);
    // Offsets count from 100 MHz: -3.68 lands on 96.32 MHz, 1.98 on 101.98 and 5.40 on 105.40, the
    // frequencies the checks look at. Changing one means changing its check.
    add_scaled(cap, _synth_signature_iq(n_cap, IQ_SR_HZ, -3.68e6, "target_a"), 0.20f);
    add_scaled(cap, _synth_signature_iq(n_cap, IQ_SR_HZ, 1.98e6, "target_b"), 0.18f);
    add_scaled(cap, _synth_signature_iq(n_cap, IQ_SR_HZ, 5.40e6, "decoy", 1.0, 42), 0.22f);
    // A constant sits at zero frequency, here 100 MHz. Its magnitude, about 0.23, exceeds the 0.20
    // of target A's carrier, so without suppression it would stand out as a signal.
    const cfloat dc_offset(0.18f, -0.14f);
    for (cfloat& s : cap)
        s += dc_offset;

    SliceAnalysisParams ap;
    // Borrowed, not copied: sources must stay alive and unchanged until the sweep frames have been
    // analysed too.
    ap.raw_sources = &sources;
    ap.power_thresh_db = SELF_TEST_POWER_THRESH_DB;
    ap.min_snr_db = params.min_snr_db;
    ap.slice_step_mhz = params.slice_step_mhz;
    ap.trim_edge_mhz = params.trim_edge_mhz;
    ap.peak_center = params.peak_center;
    ap.match_thresh_pct = params.match_thresh_pct;

    // The timed span covers the spectrum and slicing of the IQ path, without the synthesis before
    // it or the sweep after it.
    const auto t0 = std::chrono::steady_clock::now();
    const WelchSpectrum iq_spec =
        E::compute_welch_psd_db(cap, IQ_SR_HZ, params.fft20_size, "Blackman", 8, true);
    const SliceAnalysis iq =
        E::analyze_20mhz_dump_per_1mhz(iq_spec.psd_db, CAPTURE_START_HZ, CAPTURE_STOP_HZ, ap);
    const auto t1 = std::chrono::steady_clock::now();
    res.iq_elapsed_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    res.iq_detections = iq.detections;
    res.iq_bins_per_mhz = iq.diagnostics.bins_per_mhz;

    // The sweep path: four interleaved 5 MHz quarters of a coarser spectrum.
    const WelchSpectrum sw_spec =
        E::compute_welch_psd_db(cap, IQ_SR_HZ, SWEEP_FFT, "Blackman", SWEEP_FRAMES, true);
    Sweep20MHzAssembler assembler(CAPTURE_START_HZ, 20e6);
    std::vector<SweepFrame> frames;
    // A spectrum of another length cannot be cut into these quarters. No frames are made then, and
    // check 5 fails for want of detections.
    if (sw_spec.psd_db.size() == static_cast<std::size_t>(SWEEP_FFT)) {
        const std::span<const float> all(sw_spec.psd_db);
        // Segments arrive starting at 90, 100, 95 and 105 MHz, so the assembler has to place them
        // by frequency and not by arrival. Each takes its own bins: quarter 2 covers 100 to 105
        // MHz with bins 2048 to 3071.
        for (int quarter : {0, 2, 1, 3}) {
            const double low = CAPTURE_START_HZ + 5e6 * quarter;
            auto done = assembler.add_segment(
                low, low + 5e6,
                all.subspan(static_cast<std::size_t>(quarter * SWEEP_QUARTER), SWEEP_QUARTER));
            for (auto& f : done)
                frames.push_back(std::move(f));
        }
    }
    // Changed only after the IQ analysis has used ap; the sweep frames are sliced with no edge
    // trim, and the other options carry over.
    ap.trim_edge_mhz = 0.0;
    for (const SweepFrame& f : frames) {
        const SliceAnalysis sa =
            E::analyze_20mhz_dump_per_1mhz(f.values, f.f_start_hz, f.f_stop_hz, ap);
        res.sweep_detections.insert(res.sweep_detections.end(), sa.detections.begin(),
                                    sa.detections.end());
        // Detections add up over the frames, while this keeps the last frame's value.
        res.sweep_bins_per_mhz = sa.diagnostics.bins_per_mhz;
    }

    const auto& dets = res.iq_detections;
    const bool check1 = found_matched(dets, 96.32, 0.25, "Source A");
    const bool check2 = found_matched(dets, 101.98, 0.25, "Source B");
    // Only a matched detection between 105.05 and 105.75 MHz fails this; a decoy reported without
    // a match, or not reported at all, passes.
    const bool check3 = std::none_of(dets.begin(), dets.end(), [](const SliceDetection& d) {
        return near(d.freq_mhz, 105.40, 0.35) && d.match_info && d.match_info->matched;
    });
    // Fails on any detection from 99.92 to 100.08 MHz, matched or not. Checks 3 and 4 both hold
    // for an empty list, but checks 1 and 2 do not, so finding nothing cannot pass the whole test.
    const bool check4 = std::none_of(dets.begin(), dets.end(), [](const SliceDetection& d) {
        return near(d.freq_mhz, 100.00, 0.08);
    });
    const bool check5 = found_matched(res.sweep_detections, 96.32, 0.25, "Source A");
    res.passed = check1 && check2 && check3 && check4 && check5;
    res.summary_lines = {
        std::string("Check 1 (Source A @ 96.32 MHz, 4MHz->20MHz BW mismatch + freq offset): ") +
            pass_fail(check1),
        std::string("Check 2 (Source B @ 101.98 MHz, straddling 102 MHz integer boundary): ") +
            pass_fail(check2),
        std::string("Check 3 (Wideband Decoy @ 105.40 MHz correctly rejected as No Match): ") +
            pass_fail(check3),
        std::string("Check 4 (Strong HackRF DC LO spike @ 100.00 MHz cleanly nulled):      ") +
            pass_fail(check4),
        std::string("Check 5 (hackrf_sweep 4x5MHz interleaved assembler -> 1MHz Match):    ") +
            pass_fail(check5),
    };

    // The result is complete by now, so a null report skips the output without affecting the
    // outcome.
    if (report != nullptr) {
        std::ostream& os = *report;
        // Printed for detections without match_info, which then show "--" as tag and reference and
        // zeros as scores.
        MatchInfo none;
        none.ref = "--";
        none.tag = "--";
        os << RULE << '\n' << "Orvane-Client V3" << '\n' << RULE << '\n';
        os << fmt::format(
            "20 MHz IQ Dump: FFT={} pts | {} bins/MHz ({:.1f} Hz/bin) | Slices={} | Time={:.1f} "
            "ms\n",
            params.fft20_size, iq.diagnostics.bins_per_mhz, iq.diagnostics.hz_per_bin.value_or(0.0),
            iq.diagnostics.slices_total, res.iq_elapsed_ms);
        for (const SliceDetection& d : by_frequency(res.iq_detections)) {
            const MatchInfo& mi = d.match_info ? *d.match_info : none;
            os << fmt::format(
                "  [IQ 1MHz] {:7.3f} MHz | Slice {:.1f}-{:.1f} MHz | Peak {:6.1f} dB (SNR {:4.1f} "
                "dB) | {:18} | {:32} | Score {:5.1f}% (Cos {:4.1f}% Corr {:4.1f}% JS {:4.1f}% KL "
                "{:.3f})\n",
                d.freq_mhz, d.slice_start_mhz, d.slice_end_mhz, d.power_db, d.snr_db, mi.tag,
                mi.ref, mi.sim, mi.cos_pct, mi.corr_pct, mi.js_pct, mi.kl_div);
        }
        os << '\n'
           << fmt::format("20 MHz Sweep Assembler: {} frame(s) | {} bins/MHz\n", frames.size(),
                          res.sweep_bins_per_mhz);
        for (const SliceDetection& d : by_frequency(res.sweep_detections)) {
            const MatchInfo& mi = d.match_info ? *d.match_info : none;
            os << fmt::format(
                "  [SWP 1MHz] {:7.3f} MHz | Peak {:6.1f} dB (SNR {:4.1f} dB) | {:18} | {:32} | "
                "Score {:5.1f}%\n",
                d.freq_mhz, d.power_db, d.snr_db, mi.tag, mi.ref, mi.sim);
        }
        os << '\n' << "Validation Checks:" << '\n';
        for (const std::string& line : res.summary_lines)
            os << "  " << line << '\n';
        os << '\n'
           << "OVERALL RESULT: " << (res.passed ? "ALL CHECKS PASSED" : "SOME CHECKS FAILED")
           << '\n'
           << RULE << '\n';
        os.flush();
    }
    return res;
}

// Uses the default parameters and returns only the verdict; the measurements reach the caller as
// report text.
bool run_self_test(std::ostream& out) {
    return run_synthetic_20mhz_benchmark({}, &out).passed;
}

}  // namespace orvane::dsp
