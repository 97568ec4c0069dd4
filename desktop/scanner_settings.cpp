/*
 * Checks the texts and ticks of a scan tab, freezes them into scan settings, and words the lines
 * that announce a scan. The functions share no state and work only on their arguments.
 * desktop_scan_settings comes first, because desktop_legacy_inputs and scan_start_lines take its
 * result together with the same tab values. A text that does not parse or is out of range fails
 * the whole conversion, so no half-filled settings come out.
 */
#include "desktop/scanner_settings.h"

#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/numeric.h"
#include "base/text.h"
#include "scan/desktop_tracker.h"

namespace orvane::desktop {

namespace {

// substr clamps the length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// A finite decimal number; "nan" and "inf" would slip through every range
// check below, so they count as not a number.
bool parse_finite(std::string_view text, double& out) {
    return parse_number_text(text, out) && std::isfinite(out);
}

// The whole trimmed text must be an integer. from_chars takes no leading plus, so one is cut off
// first: "+16" gives 16.
bool parse_int(std::string_view text, int& out) {
    text = trim_view(text);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return false;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // Both tests are needed: "40dB" parses 40 but stops at the "d", and a number too large for int
    // sets ec.
    return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

std::optional<scan::ScanEngine> desktop_engine_of(std::string_view engine_text) {
    engine_text = trim_view(engine_text);
    if (starts_with(engine_text, "20MHz IQ"))
        return scan::ScanEngine::WidebandIq;
    // The hybrid entry runs the 20 MHz sweep on the desktop: the trigger
    // engine belongs to the service.
    if (starts_with(engine_text, "Hybrid Sweep") || starts_with(engine_text, "20MHz Sweep"))
        return scan::ScanEngine::Sweep20MHz;
    if (starts_with(engine_text, "hackrf_sweep"))
        return scan::ScanEngine::LegacySweep;
    // The "hackrf_transfer" entry ends here as well as unknown texts; desktop_scan_settings turns
    // both into LegacyStep.
    return std::nullopt;
}

bool is_target_scope(std::string_view scope_text) {
    return starts_with(trim_view(scope_text), "Targets");
}

Result<scan::ScanSettings> desktop_scan_settings(const ScanTabValues& v) {
    const auto invalid = [] { return Result<scan::ScanSettings>::fail(INVALID_PARAMETERS_TEXT); };
    double start = 0, stop = 0, power = 0, merge = 0, match = 0, snr = 0, bw = 0;
    int lna = 0, vga = 0;
    // Every field must parse whatever the scope, so an empty start fails even for the full band,
    // which replaces it further down.
    if (!parse_finite(v.start, start) || !parse_finite(v.stop, stop) ||
        !parse_finite(v.power_thresh, power) || !parse_finite(v.merge_res, merge) ||
        !parse_finite(v.match_thresh, match) || !parse_finite(v.min_snr, snr) ||
        !parse_int(v.lna, lna) || !parse_int(v.vga, vga) || !parse_finite(v.input_bw, bw))
        return invalid();
    const bool custom = trim_view(v.scope) == SCOPE_CUSTOM;
    // Equal ends are refused: 100 to 100 fails, 1 to 6000 passes.
    if (custom && !(1.0 <= start && start < stop && stop <= 6000.0))
        return invalid();
    // Zero is refused for merge, bandwidth and match threshold but allowed for SNR and both gains;
    // the upper limits 100, 40 and 62 are themselves valid.
    if (merge <= 0.0 || bw <= 0.0 || !(match > 0.0 && match <= 100.0) || snr < 0.0 ||
        lna < 0 || lna > 40 || vga < 0 || vga > 62)
        return invalid();
    if (trim_view(v.scope) == SCOPE_FULL_BAND) {
        start = 1.0;
        stop = 6000.0;
    }

    scan::ScanSettings s;
    s.engine = desktop_engine_of(v.engine).value_or(scan::ScanEngine::LegacyStep);
    s.scope = trim_copy(v.scope);
    s.start_mhz = start;
    s.stop_mhz = stop;
    s.power_thresh_db = power;
    s.min_snr_db = snr;
    s.res_mhz = merge;
    s.match_thresh_pct = match;
    s.lna_db = lna;
    s.vga_db = vga;
    s.amp_flag = v.amp;
    s.bias_flag = v.bias_tee;
    s.bw_mhz = bw;
    s.fft20_size = scan::_parse_fft20_size(v.fft_res);
    s.slice_step_mhz = scan::_parse_slice_step_mhz(v.slice_step);
    s.peak_center = v.peak_center;
    // The tick becomes a width here; scan_start_lines prints this number, not the tick.
    s.trim_edge_mhz = v.trim_edges ? 2.0 : 0.0;
    s.dump_20mhz = v.dump_20mhz;
    s.continuous = v.continuous;
    s.baseline_enabled = v.baseline;
    s.fade = v.fade;
    s.fade_passes = static_cast<int>(scan::_get_fade_max_passes(v.fade_passes));
    s.do_sig_match = v.sig_match;
    // This limit and the timeout below are fixed; no control of the tab changes them.
    s.max_pending_blocks = 16;
    s.stall_timeout = 45.0;
    return Result<scan::ScanSettings>::ok(std::move(s));
}

scan::LegacyScanInputs desktop_legacy_inputs(const ScanTabValues& v, const scan::ScanSettings& s,
                                             std::vector<dsp::LegacyTemplate> templates) {
    scan::LegacyScanInputs in;
    // With matching off the list passed in is dropped and legacy_templates keeps its default.
    if (s.do_sig_match)
        in.legacy_templates = std::move(templates);
    in.auto_verify_pass = v.legacy_verify;
    return in;
}

std::vector<std::string> scan_start_lines(const ScanTabValues& v, const scan::ScanSettings& s,
                                          std::size_t sources_1mhz) {
    std::vector<std::string> lines;
    const std::string match_txt =
        s.do_sig_match ? fmt::format("ON (>= {}%)", format_g(s.match_thresh_pct)) : "OFF";
    lines.push_back(fmt::format(
        "--- Starting Scan | Engine: {} | Scope: {} | Mode: {} | Power >= {} dB | Min SNR >= {} "
        "dB | Match: {} ---",
        trim_view(v.engine), s.scope, s.continuous ? "Continuous Loop" : "Single Pass",
        format_g(s.power_thresh_db), format_g(s.min_snr_db), match_txt));
    // Tested on the resolved engine, so the "Hybrid Sweep" entry gets this line too.
    if (s.engine == scan::ScanEngine::WidebandIq || s.engine == scan::ScanEngine::Sweep20MHz) {
        lines.push_back(fmt::format(
            "[TEST-ENGINE] 20 MHz Dump -> 1 MHz Sub-Band Analysis | FFT: {} pts | Slice Step: {} "
            "MHz | Peak-Center: {} | Edge Trim: {} MHz | Sources: {}",
            s.fft20_size, format_g(s.slice_step_mhz), s.peak_center ? "ON" : "OFF",
            format_g(s.trim_edge_mhz), sources_1mhz));
    }
    // The note speaks of a second pass, which a single-pass scan does not have, so both flags must
    // be set.
    if (s.baseline_enabled && s.continuous) {
        lines.emplace_back(
            "[i] Baseline mode ON: Pass 1 learns ambient signals; Pass 2+ alerts on NEW signals.");
    }
    return lines;
}

std::string scan_step_label_text(std::string_view input_bw) {
    const std::string_view bw = trim_view(input_bw);
    // The text is echoed unchecked; only a blank one is replaced.
    return fmt::format("Input Source BW: {} MHz -> Resampled to 1 MHz Scanner Slices",
                       bw.empty() ? std::string_view("?") : bw);
}

}  // namespace orvane::desktop
