/*
 * Runs the sweep tool and turns its output lines into peaks, progress and batches of the strongest
 * bin per tracking key. Without verification, a continuous scan keeps one tool run going and finds
 * the pass ends in the line stream. With verification, or in a single pass, each tool run is one
 * pass, and the verification captures follow once the sweep has exited, since both need the radio.
 * Bins gather in an accumulator that is flushed at intervals, at pass ends and when the stream
 * ends.
 */
#include "scan/legacy_sweep_engine.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/numeric.h"
#include "radio/hackrf_capture_file.h"
#include "radio/hackrf_command.h"
#include "radio/hackrf_error.h"
#include "radio/sweep_parser.h"
#include "scan/pass_boundary.h"
#include "scan/single_freq_verify.h"
#include "scan/sweep_common.h"
#include "scan/tracking_rules.h"

namespace orvane::scan {

namespace {

// A fast sweep must not flood the GUI: hot bins go out at most this often.
constexpr double FLUSH_INTERVAL_SEC = 0.08;
constexpr double PROGRESS_MIN_INTERVAL_SEC = 0.10;

// The strongest bin per tracking key since the last flush, in the order the
// keys first appeared.
class KeyAccumulator {
  public:
    void add(double freq_mhz, double power_db, double res_mhz) {
        const std::int64_t key = key_id(q_key(freq_mhz, res_mhz));
        // emplace either reserves the next index for a new key or returns the slot already in use.
        // Levels of -50, -40 and -45 for one key leave the -40 bin.
        const auto [it, fresh] = slot_of_key_.emplace(key, items_.size());
        if (fresh) {
            items_.push_back({freq_mhz, power_db});
        } else if (power_db > items_[it->second].second) {
            items_[it->second] = {freq_mhz, power_db};
        }
    }
    bool empty() const { return items_.empty(); }
    // The batch of everything held, which is then forgotten.
    DetectionBatch take(std::int64_t pass_num, const std::optional<dsp::MatchInfo>& match) {
        DetectionBatch batch;
        batch.pass_num = pass_num;
        batch.items.reserve(items_.size());
        for (const auto& [f, p] : items_)
            batch.items.push_back({f, p, 0.0, match, std::nullopt});
        // List and index map are cleared together, because the map's values are positions in the
        // list.
        items_.clear();
        slot_of_key_.clear();
        return batch;
    }

  private:
    // Frequency in MHz, then power.
    std::vector<std::pair<double, double>> items_;
    std::unordered_map<std::int64_t, std::size_t> slot_of_key_;
};

// The verification captures after a pass: every entry still waiting, one by
// one, while the run lasts. A failed capture is skipped without a word.
void verify_pass(EngineContext& ctx, const LegacyScanInputs& in) {
    if (!in.unverified_keys)
        return;
    const std::optional<std::vector<double>> keys = in.unverified_keys();
    // Without an answer this pass goes unverified and the scan carries on.
    if (!keys)
        return;
    const ScanSettings& sc = ctx.settings;
    for (const double key : *keys) {
        if (ctx.control.stopped())
            return;
        VerifyCaptureParams p;
        // The template pointers borrow from in and ctx, which both outlive the call.
        p.match = {key, sc.bw_mhz, &in.legacy_templates, &ctx.templates, sc.match_thresh_pct,
                   sc.peak_center};
        p.lna_db = sc.lna_db;
        p.vga_db = sc.vga_db;
        p.amp = sc.amp_flag;
        p.bias = sc.bias_flag;
        p.file = in.step_file;
        p.stop_check = [&ctx] { return ctx.control.stopped(); };
        const VerifyOutcome v = _capture_and_match_single_freq(ctx.radio, p);
        if (v.error || !v.peak_db)
            continue;
        DetectionBatch batch;
        batch.pass_num = ctx.counters.pass_num;
        // Posted under the key itself rather than a measured peak frequency, so the result refers
        // to the entry that was waiting.
        batch.items.push_back({key, *v.peak_db, 0.0, v.match_info, std::nullopt});
        ctx.events.on_batch(std::move(batch));
    }
}

enum class RunEnd { PassDone, Stop };

// One tool run: with -1 one pass, else every pass until the tool ends.
RunEnd run_tool(EngineContext& ctx, const LegacyScanInputs& in, bool verify) {
    const ScanSettings& sc = ctx.settings;
    // Verification forces single passes even in a continuous scan, as a tool that kept sweeping
    // would never leave the radio to the captures.
    const bool one_shot = !sc.continuous || verify;
    const int bin_hz = sweep_bin_width_hz(ScanEngine::LegacySweep, sc.fft20_size, sc.res_mhz);
    // At least 1, so a band with equal ends does not divide the progress by zero.
    const double span_mhz = std::max(1.0, sc.stop_mhz - sc.start_mhz);
    // When verification is on, sweep items carry the placeholder until a capture supplies a real
    // comparison.
    const std::optional<dsp::MatchInfo> match =
        verify ? std::optional<dsp::MatchInfo>(pending_iq_placeholder()) : std::nullopt;

    ctx.events.on_progress(0.0, fmt::format("Legacy Sweep {}-{} MHz", format_g(sc.start_mhz),
                                            format_g(sc.stop_mhz)));
    radio::StreamRequest req;
    req.inv = radio::desktop_legacy_sweep_cmd({sc.start_mhz, sc.stop_mhz}, bin_hz,
                                              radio::_sanitize_hackrf_gains(sc.lna_db, sc.vga_db),
                                              sc.amp_flag, one_shot);
    req.stop_check = [&ctx] { return ctx.control.stopped(); };
    req.diag_capacity = radio::DESKTOP_SWEEP_DIAG_LINES;

    KeyAccumulator acc;
    PassBoundary boundary(sc.start_mhz, sc.stop_mhz);
    radio::SweepSegment seg;
    std::vector<HotBin> hot;
    std::vector<float> scratch;
    double last_flush = ctx.control.monotonic_now_sec();
    // Makes the first data line post progress at once.
    double last_progress = -std::numeric_limits<double>::infinity();
    const auto flush = [&] {
        // An empty flush leaves last_flush alone, so after a quiet spell the next hot bin goes out
        // immediately instead of waiting for the interval.
        if (acc.empty())
            return;
        ctx.events.on_batch(acc.take(ctx.counters.pass_num, match));
        last_flush = ctx.control.monotonic_now_sec();
    };

    const auto on_line = [&](const std::string& line) -> radio::LineUse {
        if (ctx.control.stopped())
            return radio::LineUse::Stop;
        // Unusable lines are classed as diagnostics, the text from which a failure message is
        // later drawn.
        if (!radio::_parse_hackrf_sweep_csv_line(line, seg) || !sweep_values_usable(seg))
            return radio::LineUse::Diagnostic;
        // The line that reveals the boundary already belongs to the new pass. What is held must
        // therefore be flushed under the old number before that number advances, and the line's
        // own bins are added only afterwards.
        if (!one_shot && boundary.observe(seg.hz_low, seg.hz_high)) {
            flush();
            ctx.events.on_pass_complete(ctx.counters.pass_num);
            ++ctx.counters.pass_num;
        }
        // The peak covers the whole line, whether or not a bin passes the threshold.
        const float line_max = *std::max_element(seg.values.begin(), seg.values.end());
        ctx.events.on_peak(seg.hz_low / 1e6, seg.hz_high / 1e6, static_cast<double>(line_max));
        const double now = ctx.control.monotonic_now_sec();
        if (now - last_progress >= PROGRESS_MIN_INTERVAL_SEC) {
            last_progress = now;
            // In a 2400 to 2500 MHz band, a line ending at 2425 shows 25%.
            ctx.events.on_progress((seg.hz_high / 1e6 - sc.start_mhz) / span_mhz * 100.0,
                                   fmt::format("Legacy Sweep {:.1f} MHz", seg.hz_low / 1e6));
        }
        hot_bins_of_line(seg, sc.power_thresh_db, sc.start_mhz, sc.stop_mhz, hot, scratch);
        for (const HotBin& b : hot)
            acc.add(b.freq_mhz, b.power_db, sc.res_mhz);
        if (!acc.empty() && now - last_flush >= FLUSH_INTERVAL_SEC)
            flush();
        return radio::LineUse::Data;
    };

    const radio::StreamOutcome out = ctx.radio.stream_lines(req, on_line);
    // Posts what the last interval held back, even when the run was stopped or failed.
    flush();
    if (out.not_found) {
        ctx.events.log(
            radio::hackrf_not_found_message(radio::HackrfNotFoundCaller::DesktopLegacySweep));
        return RunEnd::Stop;
    }
    // Caught and logged by run_legacy_sweep_scan, which then ends the scan.
    if (!out.started)
        throw std::runtime_error(out.spawn_error);
    // A stop may end the tool with an error code, so it is tested before that code is looked at.
    if (ctx.control.stopped())
        return RunEnd::Stop;
    const int rc = out.status.returncode();
    if (rc != 0) {
        ctx.events.log(fmt::format("[!] hackrf_sweep failed (code {}): {}", rc,
                                   radio::_extract_hackrf_error(out.diag.joined(), rc)));
        return RunEnd::Stop;
    }
    // Reached only after the tool has exited with code 0.
    if (verify)
        verify_pass(ctx, in);
    return ctx.control.stopped() ? RunEnd::Stop : RunEnd::PassDone;
}

}  // namespace

// An unmatched result with no reference, telling an entry still to be compared from one that
// carries no match information.
dsp::MatchInfo pending_iq_placeholder() {
    dsp::MatchInfo m;
    m.ref = "--";
    m.tag = "Pending IQ";
    m.matched = false;
    return m;
}

bool legacy_sweep_verifies(const ScanSettings& sc, const LegacyScanInputs& in) {
    // Without templates there is nothing to compare with, so the sweep need not be broken into
    // single passes.
    return sc.do_sig_match && in.auto_verify_pass && !in.legacy_templates.empty();
}

void run_legacy_sweep_scan(EngineContext& ctx, const LegacyScanInputs& in) {
    const ScanSettings& sc = ctx.settings;
    try {
        const bool verify = legacy_sweep_verifies(sc, in);
        while (!ctx.control.stopped()) {
            // A continuous tool run that ends by itself with code 0 also gets here: its last pass
            // is closed below and the tool is started again.
            if (run_tool(ctx, in, verify) == RunEnd::Stop)
                break;
            if (!sc.continuous) {
                ctx.events.on_single_pass_done("Legacy single-pass sweep completed");
                break;
            }
            ctx.events.on_pass_complete(ctx.counters.pass_num);
            ++ctx.counters.pass_num;
        }
    } catch (const std::exception& e) {
        ctx.events.log(fmt::format("[!] Legacy Sweep Error: {}", e.what()));
    } catch (...) {
        ctx.events.log("[!] Legacy Sweep Error: unknown error");
    }
    // Runs on normal ends and after errors alike, since the handlers above let no exception
    // through.
    radio::remove_capture_file(in.step_file);
}

}  // namespace orvane::scan
