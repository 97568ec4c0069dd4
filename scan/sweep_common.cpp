/*
 * Sorts a sweep tool's lines into data and notes, picks the bins above a threshold, waits out a
 * missing tool and builds the streamed run's request. A line goes through the intake first, and
 * only a data line leaves a segment fit for the hot-bin search. The stop state and restart delay
 * live in the engine context, which is held by reference and must outlive the run.
 */
#include "scan/sweep_common.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/numeric.h"
#include "base/text.h"
#include "base/utc_time.h"

namespace orvane::scan {

std::string path_env() {
    const char* p = std::getenv("PATH");
    return p ? p : "";
}

bool sweep_values_usable(const radio::SweepSegment& seg) {
    return std::none_of(seg.values.begin(), seg.values.end(),
                        [](float v) { return std::isnan(v) || (std::isinf(v) && v > 0.0f); });
}

void hot_bins_of_line(const radio::SweepSegment& seg, double power_thresh_db, double start_mhz,
                      double stop_mhz, std::vector<HotBin>& out, std::vector<float>& scratch) {
    out.clear();
    const bool any = std::any_of(seg.values.begin(), seg.values.end(), [&](float v) {
        return static_cast<double>(v) >= power_thresh_db;
    });
    if (!any)
        return;
    // Taken over the whole line, bins outside start..stop included, so the band limits do not
    // shift the noise floor.
    const double noise_floor_db = median(seg.values, scratch);
    for (std::size_t k = 0; k < seg.values.size(); ++k) {
        const double p = static_cast<double>(seg.values[k]);
        if (!(p >= power_thresh_db))
            continue;
        // The bin's centre: from 2400 MHz with 100 kHz bins, k = 3 gives 2400.35 MHz.
        const double f_mhz = (seg.hz_low + (static_cast<double>(k) + 0.5) * seg.hz_bin) / 1e6;
        if (f_mhz < start_mhz || f_mhz > stop_mhz)
            continue;
        out.push_back({f_mhz, p, p - noise_floor_db});
    }
}

bool report_missing_sweep_tool(EngineContext& ctx) {
    // Logged before the wait, so the text shows the delay about to be waited out.
    ctx.events.log_stamped(radio::hackrf_not_found_message(
        radio::HackrfNotFoundCaller::ServiceSweep, utc_iso_from_epoch(ctx.control.wall_now_epoch()),
        path_env(), ctx.sweep_restart.delay_sec()));
    return !ctx.sweep_restart.wait(ctx.control);
}

void SweepToolNotes::keep(std::string_view line) {
    const std::string_view t = trim_view(line);
    // in_usage_ is not cleared again, so each run needs its own notes object.
    if (in_usage_ || t.empty())
        return;
    if (stop_at_usage_ && ascii_lower(std::string(t)).starts_with("usage:")) {
        in_usage_ = true;
        return;
    }
    lines_.keep(t);
}

std::optional<radio::LineUse> SweepLineIntake::take(const std::string& line) {
    if (ctx_.control.stopped())
        return radio::LineUse::Stop;
    // The parse has to come first, as it fills the seg_ that the value check reads. The next call
    // reuses seg_, so a caller must finish with segment() before then.
    if (!radio::_parse_hackrf_sweep_csv_line(line, seg_) || !sweep_values_usable(seg_)) {
        notes_.keep(line);
        return radio::LineUse::Diagnostic;
    }
    ++data_lines_;
    ctx_.sweep_restart.reset();
    // The flag sits in the context, so a later intake on the same context does not announce again.
    if (!ctx_.first_rf_seen && !label_.empty()) {
        ctx_.first_rf_seen = true;
        ctx_.events.log(
            fmt::format("[+] HackRF {} active: first RF data received ({:.1f}-{:.1f} MHz, {} bins)",
                        label_, seg_.hz_low / 1e6, seg_.hz_high / 1e6, seg_.values.size()));
    }
    return std::nullopt;
}

radio::StreamRequest sweep_stream_request(EngineContext& ctx, const radio::HackrfInvocation& inv,
                                          const std::string& tool_label) {
    radio::StreamRequest req;
    req.inv = inv;
    req.stop_check = [&ctx] { return ctx.control.stopped(); };
    // tool_label is copied because the callback outlives this call, and the argument may be a
    // temporary.
    req.on_stall = [&ctx, tool_label](double idle_sec) {
        ctx.events.log(fmt::format("Watchdog: {} stalled ({:.0f}s) \u2014 restarting...",
                                   tool_label, idle_sec));
    };
    req.diag_capacity = radio::SERVICE_SWEEP_DIAG_LINES;
    return req;
}

// Arguments are not quoted, so one containing a blank looks like two: the text is for display, not
// for running.
std::string joined_args(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty())
            out += ' ';
        out += a;
    }
    return out;
}

}  // namespace orvane::scan
