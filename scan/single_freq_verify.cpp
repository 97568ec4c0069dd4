/*
 * Turns one capture at a single frequency into a peak level, an optional template match or an
 * error text. The capture function builds and runs the command, returns early on failure and hands
 * the bytes to the processing function, which also works on bytes obtained elsewhere. Processing
 * tries the 1 MHz slices first when such templates are loaded, then the whole capture if that gave
 * nothing.
 */
#include "scan/single_freq_verify.h"

#include <algorithm>
#include <cmath>

#include "base/numeric.h"
#include "dsp/engine.h"
#include "radio/hackrf_capture_file.h"
#include "radio/hackrf_error.h"
#include "scan/legacy_scan_inputs.h"
#include "scan/sweep_common.h"

namespace orvane::scan {

namespace {

// Counted in I/Q pairs of two bytes, so at least 8192 bytes are needed.
constexpr std::size_t MIN_VERIFY_SAMPLES = 4096;
// The 1 MHz path keeps every slice: the verification was asked for, so the
// best slice is wanted whatever its level.
constexpr double VERIFY_POWER_THRESH_DB = -140.0;
constexpr double VERIFY_SLICE_STEP_MHZ = 0.5;

// 1 becomes 2 and 25 becomes 20. A NaN comes out as 2, because std::max returns its first argument
// when the comparison is false.
double clamped_bw_mhz(double bw_mhz) {
    return std::min(20.0, std::max(2.0, bw_mhz));
}

// The detection of the 1 MHz path with the best similarity (-1 without a
// match result), ties to the higher power; absent without detections.
std::optional<VerifyOutcome> match_1mhz(std::span<const std::int8_t> raw,
                                        const VerifyMatchParams& p) {
    using E = dsp::Orvane20MHzEngine;
    // An entry of 4 MHz gives a 4000-point FFT; the floor of 2000 matches the lowest clamped
    // bandwidth.
    const double bw = clamped_bw_mhz(p.bw_mhz);
    const double sr_hz = static_cast<double>(radio::legacy_step_rate_hz(p.bw_mhz));
    // 1 kHz bins.
    const int fft_size =
        static_cast<int>(std::max<std::int64_t>(2000, round_half_even_int(bw * 1000.0)));
    // Straight from the bytes: the spectrum of the converted samples to the
    // bit, without converting the whole capture first.
    dsp::WelchSpectrum welch;
    welch.hz_per_bin = E::compute_welch_psd_db_from_int8(raw, true, sr_hz, fft_size, "Blackman", 8,
                                                         true, welch.psd_db, p.parallel);
    if (welch.psd_db.empty())
        return std::nullopt;
    const double f_start_hz = (p.freq_mhz - bw / 2.0) * 1e6;
    const double f_stop_hz = (p.freq_mhz + bw / 2.0) * 1e6;
    // Must live until the analysis returns, since sp only borrows its pointer. A 4 MHz span over
    // 4000 values is 1000 Hz per bin, which asks for templates of 1000 bins per MHz.
    const PreparedTemplates prepared =
        p.templates_1mhz->prepared(bins_per_mhz_of(f_stop_hz - f_start_hz, welch.psd_db.size()));
    dsp::SliceAnalysisParams sp;
    sp.raw_sources = &p.templates_1mhz->raw();
    sp.prepared_sources = prepared.get();
    sp.power_thresh_db = VERIFY_POWER_THRESH_DB;
    sp.min_snr_db = 0.0;
    sp.slice_step_mhz = VERIFY_SLICE_STEP_MHZ;
    sp.trim_edge_mhz = 0.0;
    sp.peak_center = p.peak_center;
    sp.match_thresh_pct = p.match_thresh_pct;
    sp.band_min_mhz = 1.0;
    sp.band_max_mhz = 6000.0;
    sp.parallel = p.parallel;
    const dsp::SliceAnalysis a =
        E::analyze_20mhz_dump_per_1mhz(welch.psd_db, f_start_hz, f_stop_hz, sp);
    const dsp::SliceDetection* best = nullptr;
    auto sim_of = [](const dsp::SliceDetection& d) {
        return d.match_info ? d.match_info->sim : -1.0;
    };
    // With similarity and power of 60 at -50 dB, 72 at -70 dB and 72 at -65 dB the third wins; a
    // full tie keeps the earlier one. If no slice has a match, all tie at -1 and power alone
    // decides.
    for (const auto& d : a.detections) {
        if (best == nullptr || sim_of(d) > sim_of(*best) ||
            (sim_of(d) == sim_of(*best) && d.power_db > best->power_db))
            best = &d;
    }
    if (best == nullptr)
        return std::nullopt;
    return VerifyOutcome{best->power_db, best->match_info, std::nullopt};
}

}  // namespace

VerifyOutcome _process_verify_raw_iq(std::span<const std::int8_t> raw, const VerifyMatchParams& p) {
    if (raw.size() / 2 < MIN_VERIFY_SAMPLES)
        return {std::nullopt, std::nullopt, "Insufficient IQ samples"};
    // No detection here is not an error: the whole-capture comparison below still yields a peak.
    if (p.templates_1mhz != nullptr && !p.templates_1mhz->raw().empty()) {
        if (auto found = match_1mhz(raw, p))
            return *found;
    }
    const std::vector<dsp::cfloat> iq = dsp::Orvane20MHzEngine::int8_to_iq(raw, true);
    std::vector<float> spectrum_db;
    dsp::legacy_fft_spectrum_db(iq, dsp::LEGACY_VERIFY_FFT_SIZE, spectrum_db);
    const double peak = static_cast<double>(*std::max_element(spectrum_db.begin(), spectrum_db.end()));
    std::optional<dsp::MatchInfo> match;
    if (p.legacy_templates != nullptr) {
        match = dsp::_evaluate_iq_against_templates(iq, p.freq_mhz, p.bw_mhz, *p.legacy_templates,
                                                    p.match_thresh_pct);
    }
    return {peak, std::move(match), std::nullopt};
}

VerifyOutcome _capture_and_match_single_freq(radio::HackrfRunner& radio,
                                             const VerifyCaptureParams& p) {
    const radio::HackrfGains gains = radio::_sanitize_hackrf_gains(p.lna_db, p.vga_db);
    radio::CaptureRequest req;
    // The command has to write to the same path that req.file names, or the runner would read back
    // a different file.
    req.inv = with_capture_file(
        radio::verification_step_cmd(p.match.freq_mhz, gains, p.amp, p.bias, p.match.bw_mhz),
        p.file);
    req.file = p.file;
    req.max_read_bytes = radio::MAX_IQ_READ_BYTES;
    // A file left by an earlier capture must never pass for this one's.
    req.remove_before = true;
    req.stop_check = p.stop_check;
    radio::CaptureOutcome c = radio.capture(req);
    // The checks follow the capture's progress: an exit status means something only once the tool
    // has started, and a successful exit does not prove that the file exists.
    if (!c.started) {
        const std::string why = c.not_found ? "'hackrf_transfer' not found in PATH." : c.spawn_error;
        return {std::nullopt, std::nullopt, why + " | CMD: " + joined_args(req.inv.argv)};
    }
    if (!c.status.ok()) {
        const std::string err = radio::_extract_hackrf_error(c.output, c.status.returncode());
        return {std::nullopt, std::nullopt, err + " | CMD: " + joined_args(req.inv.argv)};
    }
    if (!c.file_present)
        return {std::nullopt, std::nullopt, "Temp IQ file missing"};
    return _process_verify_raw_iq(c.iq, p.match);
}

}  // namespace orvane::scan
