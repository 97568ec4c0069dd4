/*
 * Holds what the service's sweep code needs around a hackrf_sweep run: accepting output lines,
 * picking hot bins, keeping the tool's messages and pacing restarts. Lines enter through
 * SweepLineIntake, which either yields a parsed segment or files the text as a note. The restart
 * delay lives in the runtime; it grows with each wait and drops back when good data arrives.
 */
#include "service/sweep_common.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/numeric.h"
#include "base/text.h"
#include "base/utc_time.h"

namespace orvane::service {

std::string path_env() {
    const char* p = std::getenv("PATH");
    return p ? p : "";
}

// Returns true when the service should stop. The delay doubles after the wait, up to the maximum,
// so starting from 2 s the waits are 2, 4, 8 and so on.
bool wait_restart_delay(ServiceRuntime& rt) {
    const bool stopped = rt.stop.wait_for(rt.sweep_restart_delay_sec);
    rt.sweep_restart_delay_sec =
        std::min(SWEEP_RESTART_DELAY_MAX_SEC, rt.sweep_restart_delay_sec * 2.0);
    return stopped || rt.stop.is_set();
}

bool sweep_values_usable(const radio::SweepSegment& seg) {
    // NaN has no place in an ordering and would upset the median, and plus infinity would pass any
    // threshold. Minus infinity is accepted, as it merely stays below the threshold.
    return std::none_of(seg.values.begin(), seg.values.end(),
                        [](float v) { return std::isnan(v) || (std::isinf(v) && v > 0.0f); });
}

void hot_bins_of_line(const radio::SweepSegment& seg, double power_thresh_db, double start_mhz,
                      double stop_mhz, std::vector<HotBin>& out, std::vector<float>& scratch) {
    out.clear();
    // Most of the work is skipped for a quiet line: the median is computed only if some bin
    // reaches the threshold.
    const bool any = std::any_of(seg.values.begin(), seg.values.end(), [&](float v) {
        return static_cast<double>(v) >= power_thresh_db;
    });
    if (!any)
        return;
    // The floor is taken over the whole line, including bins outside the requested span that are
    // dropped further down.
    const double noise_floor_db = median(seg.values, scratch);
    for (std::size_t k = 0; k < seg.values.size(); ++k) {
        const double p = static_cast<double>(seg.values[k]);
        if (!(p >= power_thresh_db))
            continue;
        // The half bin moves the result to the bin's centre: with hz_low at 2400 MHz and 1 MHz
        // bins, k = 0 gives 2400.5 MHz. Both span limits are inclusive.
        const double f_mhz = (seg.hz_low + (static_cast<double>(k) + 0.5) * seg.hz_bin) / 1e6;
        if (f_mhz < start_mhz || f_mhz > stop_mhz)
            continue;
        out.push_back({f_mhz, p, p - noise_floor_db});
    }
}

bool report_missing_sweep_tool(ServiceRuntime& rt) {
    // Printed before the wait, because the wait doubles the delay that the message quotes.
    rt.console.line(radio::hackrf_not_found_message(radio::HackrfNotFoundCaller::ServiceSweep,
                                                    utc_iso_from_epoch(), path_env(),
                                                    rt.sweep_restart_delay_sec));
    return !wait_restart_delay(rt);
}

void SweepToolNotes::keep(std::string_view line) {
    const std::string_view t = trim_view(line);
    if (in_usage_ || t.empty())
        return;
    // Everything after a usage line is dropped, so the tool's help text cannot push out the error
    // lines that came before it.
    if (ascii_lower(std::string(t)).starts_with("usage:")) {
        in_usage_ = true;
        return;
    }
    lines_.keep(t);
}

// An empty result means a good data line, now held in seg_ for the caller. Any other result is
// final for that line.
std::optional<radio::LineUse> SweepLineIntake::take(const std::string& line) {
    if (rt_.stop.is_set())
        return radio::LineUse::Stop;
    if (!radio::_parse_hackrf_sweep_csv_line(line, seg_) || !sweep_values_usable(seg_)) {
        notes_.keep(line);
        return radio::LineUse::Diagnostic;
    }
    ++data_lines_;
    // One good line ends the back-off, so a tool that worked for a while restarts after the short
    // delay.
    rt_.sweep_restart_delay_sec = SWEEP_RESTART_DELAY_SEC;
    if (!rt_.first_rf_seen) {
        rt_.first_rf_seen = true;
        rt_.console.event(
            fmt::format("[+] HackRF {} active: first RF data received ({:.1f}-{:.1f} MHz, {} bins)",
                        label_, seg_.hz_low / 1e6, seg_.hz_high / 1e6, seg_.values.size()));
    }
    return std::nullopt;
}

radio::StreamRequest service_stream_request(ServiceRuntime& rt, const radio::HackrfInvocation& inv,
                                            const std::string& tool_label) {
    radio::StreamRequest req;
    req.inv = inv;
    // The callbacks hold rt by reference, so the runtime must outlive the request. The label is
    // copied.
    req.stop_check = [&rt] { return rt.stop.is_set(); };
    req.on_stall = [&rt, tool_label](double idle_sec) {
        rt.console.event(fmt::format("Watchdog: {} stalled ({:.0f}s) \u2014 restarting...",
                                     tool_label, idle_sec));
    };
    req.diag_capacity = radio::SERVICE_SWEEP_DIAG_LINES;
    return req;
}

}  // namespace orvane::service
