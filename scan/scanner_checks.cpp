/*
 * Turns the texts of the scanner tab into checked numbers and turns check results into feed lines,
 * labels and file names. The parsers for verify, harmonic and spur capture are all-or-nothing: one
 * unreadable text rejects the whole set, so a check does not start with half its settings. The
 * self-test settings are the exception, since they fall back to fixed thresholds and always give a
 * usable result. No state is kept between calls, and even the clock values are passed in by the
 * caller.
 */
#include "scan/scanner_checks.h"

#include <climits>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "base/numeric.h"
#include "scan/scan_plan.h"
#include "scan/tracking_rules.h"

namespace orvane::scan {

namespace {

// "nan" and "inf" read as numbers but would pass every later check.
std::optional<double> finite_number(std::string_view text) {
    double v = 0.0;
    if (!parse_number_text(text, v) || !std::isfinite(v))
        return std::nullopt;
    return v;
}

std::optional<int> int_number(std::string_view text) {
    const auto v = parse_signed_integer(text);
    // The range test has to come before the cast, which would otherwise change the value of a
    // number too wide for int. A text of 2147483648, one above INT_MAX, gives no value.
    if (!v || *v < INT_MIN || *v > INT_MAX)
        return std::nullopt;
    return static_cast<int>(*v);
}

}  // namespace

std::optional<VerifyNumbers> parse_verify_numbers(std::string_view input_bw,
                                                  std::string_view match_thresh,
                                                  std::string_view lna, std::string_view vga) {
    const auto bw = finite_number(input_bw);
    const auto match = finite_number(match_thresh);
    const auto l = int_number(lna);
    const auto g = int_number(vga);
    // This asks whether each text was read, not whether its value is nonzero, so a gain of 0 is
    // accepted.
    if (!bw || !match || !l || !g)
        return std::nullopt;
    return VerifyNumbers{*bw, *match, *l, *g};
}

std::string verify_activity_text(double freq_k_mhz) {
    return fmt::format("Verifying {} MHz...", format_g(freq_k_mhz));
}

std::string verify_failed_line(double freq_k_mhz, std::string_view err) {
    return fmt::format("[!] Verify failed @ {} MHz: {}", format_g(freq_k_mhz), err);
}

std::string verified_line(double freq_k_mhz, const dsp::MatchInfo& match, double peak_db) {
    // The metric text is appended straight after the closing bracket, so any space or separator
    // before it has to come from _format_metric_detail.
    return fmt::format("[✓] Verified {} MHz -> {} ({}, {:.1f}% | Peak {:.1f} dBFS){}",
                       format_g(freq_k_mhz), match.tag, match.ref, match.sim, peak_db,
                       _format_metric_detail(&match));
}

// Gains are read as doubles here, while parse_verify_numbers wants integers for the same two
// boxes.
std::optional<GainNumbers> parse_gain_numbers(std::string_view lna, std::string_view vga) {
    const auto l = finite_number(lna);
    const auto g = finite_number(vga);
    if (!l || !g)
        return std::nullopt;
    return GainNumbers{*l, *g};
}

std::string harmonic_activity_text(double freq_k_mhz) {
    return fmt::format("Gain-Step Harmonic Check @ {} MHz...", format_g(freq_k_mhz));
}

std::string harmonic_failed_line(double freq_k_mhz, std::string_view err) {
    return fmt::format("[!] Harmonic check failed @ {} MHz: {}", format_g(freq_k_mhz), err);
}

std::string rf_check_line(double freq_k_mhz, const diag::HarmonicCheckResult& r) {
    // Every figure is taken from the result as it stands. The rounding affects only the text, so
    // the printed ratio can differ slightly from one worked out from the printed deltas.
    return fmt::format(
        "[RF CHECK] {} MHz -> {} | Hi(LNA={}/VGA={}): {:.1f} dB (SNR {:.1f}) -> "
        "Lo(LNA={}/VGA={}): {:.1f} dB (SNR {:.1f}) | ΔP={:.1f} dB vs ΔG={:.0f} dB (ratio {:.2f}x)",
        format_g(freq_k_mhz), r.verdict, r.lna_hi, r.vga_hi, r.peak_hi_db, r.snr_hi_db, r.lna_lo,
        r.vga_lo, r.peak_lo_db, r.snr_lo_db, r.power_delta_db, r.gain_delta_db, r.ratio);
}

Result<diag::SpurCaptureParams> parse_spur_capture(const SpurCaptureTexts& t) {
    const auto start = finite_number(t.start);
    const auto stop = finite_number(t.stop);
    const auto lna = finite_number(t.lna);
    const auto vga = finite_number(t.vga);
    const auto power = finite_number(t.power_thresh);
    const auto snr = finite_number(t.min_snr);
    const auto merge = finite_number(t.merge_res);
    // The presence tests stand before the comparison because reading *merge from an empty optional
    // is undefined. A merge resolution of 0 or below fails with the same text as an unreadable
    // box.
    if (!start || !stop || !lna || !vga || !power || !snr || !merge || *merge <= 0.0)
        return Result<diag::SpurCaptureParams>::fail(SPUR_CAPTURE_INVALID_TEXT);
    diag::SpurCaptureParams p;
    p.start_mhz = *start;
    p.stop_mhz = *stop;
    p.lna_db = *lna;
    p.vga_db = *vga;
    p.amp = t.amp;
    p.power_thresh_db = *power;
    p.min_snr_db = *snr;
    p.merge_res_mhz = *merge;
    p.bias = t.bias;
    return Result<diag::SpurCaptureParams>::ok(p);
}

std::string spur_capture_activity_text(double start_mhz, double stop_mhz) {
    return fmt::format("Capturing 50Ω Spur Mask ({}-{} MHz)...", format_g(start_mhz),
                       format_g(stop_mhz));
}

std::string spur_mask_file_name(const std::tm& local) {
    char stamp[32];
    // The stamp is eight date digits, an underscore and six time digits, 15 characters for a
    // four-digit year, well inside the buffer. strftime returns 0 when the text does not fit and
    // leaves the buffer unspecified, so the view is built from the returned length and not from a
    // terminator.
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    return fmt::format("spur_mask_{}.json", std::string_view(stamp, n));
}

std::string spur_captured_line(std::size_t count, std::string_view out_json) {
    return fmt::format("[✓] Captured 50Ω Spur Mask: {} internal spurs saved to {}", count,
                       out_json);
}

std::string spur_capture_failed_line(std::string_view err) {
    return fmt::format("[!] Spur mask capture failed: {}", err);
}

std::string spur_loaded_line(std::size_t count, std::string_view path) {
    return fmt::format("[+] Loaded Spur Mask ({} internal spurs) from {}", count, path);
}

std::string spur_mode_of_choice(std::string_view choice) {
    // The search is case-sensitive, so "suppress" in lower case, like an empty choice, gives
    // "tag".
    return choice.find("Suppress") != std::string_view::npos ? "filter" : "tag";
}

SpurMaskLabel spur_mask_label(std::size_t count, std::string_view mode, std::string_view path) {
    // An empty mask wins over mode and path: the label says None even when a file was named.
    if (count == 0)
        return {"Spur Mask: None", "#333333"};
    // Only the last path component is shown, so masks/a.json appears as a.json. An empty path
    // stands for a mask that did not come from a file.
    const std::string bname =
        path.empty() ? std::string("memory") : std::filesystem::path(path).filename().string();
    return {fmt::format("Spur Mask: {} spurs ({}) [{}]", count,
                        mode == "filter" ? "Suppress" : "Tag", bname),
            "#005a9e"};
}

dsp::SelfTestParams self_test_params(const SelfTestTexts& t) {
    dsp::SelfTestParams p;
    p.fft20_size = _parse_fft20_size(t.fft_res);
    p.slice_step_mhz = _parse_slice_step_mhz(t.slice_step);
    p.peak_center = t.peak_center;
    p.trim_edge_mhz = t.trim_edges ? 2.0 : 0.0;
    const auto match = finite_number(t.match_thresh);
    const auto snr = finite_number(t.min_snr);
    // Both thresholds are taken or neither. With a match text of 80 and an unreadable SNR text,
    // the 80 is dropped and the run uses 70 and 6.
    if (match && snr) {
        p.match_thresh_pct = *match;
        p.min_snr_db = *snr;
    } else {
        p.match_thresh_pct = 70.0;
        p.min_snr_db = 6.0;
    }
    return p;
}

std::vector<std::string> self_test_feed_lines(const dsp::SelfTestResult& r) {
    std::vector<std::string> lines;
    // One slot for the headline and one for each summary line, so the pushes below cause no
    // reallocation.
    lines.reserve(1 + r.summary_lines.size());
    lines.push_back(fmt::format(
        "[SELF-TEST] 20 MHz IQ Dump ({} bins/MHz, {:.1f} ms) -> {} active 1 MHz signal(s) | "
        "Sweep Assembler ({} bins/MHz) -> {} active 1 MHz signal(s) | Verdict: {}",
        r.iq_bins_per_mhz, r.iq_elapsed_ms, r.iq_detections.size(), r.sweep_bins_per_mhz,
        r.sweep_detections.size(), r.passed ? "PASS" : "FAIL"));
    for (const auto& s : r.summary_lines)
        lines.push_back("  " + s);
    return lines;
}

std::vector<DetectionItem> self_test_items(const dsp::SelfTestResult& r, double now_epoch) {
    std::vector<DetectionItem> items;
    items.reserve(r.iq_detections.size());
    // Only the I/Q detections become items; the sweep detections appear solely as a count in the
    // feed line. All items share one capture time, as they come from a single run.
    for (const auto& d : r.iq_detections)
        items.push_back(DetectionItem{d.freq_mhz, d.power_db, d.snr_db, d.match_info, now_epoch});
    return items;
}

}  // namespace orvane::scan
