// The service's hybrid-trigger engine: a coarse one-shot sweep collects
// candidates, then 20 MHz I/Q zooms confirm the strongest few. Only zoom
// detections are tracked (except the baseline pass, which learns from the
// sweep directly).
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "compute/fft_cpu.h"
#include "dsp/engine.h"
#include "radio/hackrf_command.h"
#include "radio/hackrf_error.h"
#include "radio/sweep_parser.h"
#include "scan/engine_context.h"
#include "scan/hybrid_zoom.h"
#include "scan/spectrum_analysis.h"
#include "scan/sweep_common.h"
#include "scan/tracking_rules.h"

namespace orvane::scan {

namespace {

// At two bytes per I/Q sample this is 1,000,000 samples, or 50 ms of signal at 20 MS/s.
constexpr std::size_t ZOOM_READ_BYTES = 2'000'000;
// 1024 I/Q samples; a shorter capture is dropped and does not start the key's cool-down.
constexpr std::size_t ZOOM_MIN_BYTES = 2048;
constexpr double ZOOM_RATE_HZ = 20'000'000.0;
// Past this many remembered zooms, those whose cool-down has run out are
// forgotten: they are as eligible as keys never zoomed.
constexpr std::size_t ZOOM_HISTORY_PRUNE_AT = 4096;

// The error_code overload does not throw when the removal fails, and the code is then ignored, so
// a missing file is no problem.
void remove_quietly(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

// The age test is the exact complement of the one in select_hybrid_zooms, so pruning cannot change
// which keys are eligible. With a 30 s cool-down, a key zoomed at 100 is erased at 130, the moment
// selection would accept it anyway. The size check spares a walk over the map after each zoom; the
// map can still outgrow the limit while its entries are all cooling down.
void prune_zoom_history(HybridState& st, double now_mono, double cooldown_sec) {
    if (st.last_zoom_mono_sec.size() < ZOOM_HISTORY_PRUNE_AT)
        return;
    std::erase_if(st.last_zoom_mono_sec,
                  [&](const auto& kv) { return now_mono - kv.second >= cooldown_sec; });
}

// One zoom; true when it produced a spectrum (the key's cool-down starts).
bool zoom_once(EngineContext& ctx, double centre_mhz, const std::string& file) {
    const ScanSettings& sc = ctx.settings;
    remove_quietly(file);
    radio::CaptureRequest req;
    req.inv = radio::service_iq_step_cmd(file, centre_mhz, {sc.lna_db, sc.vga_db}, sc.amp_flag,
                                         sc.bias_flag, sc.hackrf_serial, sc.stall_timeout);
    req.file = file;
    req.max_read_bytes = ZOOM_READ_BYTES;
    req.remove_before = true;
    // A hung board would otherwise hold a stop for the whole time limit.
    req.stop_check = [&ctx] { return ctx.control.stopped(); };
    const radio::CaptureOutcome c = ctx.radio.capture(req);
    // A stop is not a failure: nothing is logged and no cool-down starts.
    if (c.stopped)
        return false;
    if (c.not_found || (!c.started && !c.spawn_error.empty())) {
        ctx.events.log(fmt::format(
            "[!] Hybrid IQ zoom warning ({:g} MHz): {}", centre_mhz,
            c.spawn_error.empty() ? "hackrf_transfer not found in PATH" : c.spawn_error));
        return false;
    }
    if (c.timed_out) {
        ctx.events.log(
            fmt::format("[!] Hybrid IQ zoom warning ({:g} MHz): capture timed out after {:g}s",
                        centre_mhz, sc.stall_timeout));
        return false;
    }
    if (!c.ok(ZOOM_MIN_BYTES))
        return false;
    std::vector<float> psd;
    dsp::Orvane20MHzEngine::compute_welch_psd_db_from_int8(c.iq, true, ZOOM_RATE_HZ,
                                                           sc.fft20_size, "Blackman", 8, true, psd);
    if (psd.empty())
        return false;
    // From here on the zoom counts as done, even if it finds nothing. A quiet spectrum still
    // returns true, so the key cools down and weaker candidates get a turn.
    ++ctx.counters.total_blocks;
    // The limits are in Hz: a centre of 2452.5 MHz gives 2442.5e6 to 2462.5e6.
    const auto detections = analyse_spectrum(
        psd, {(centre_mhz - 10.0) * 1e6, (centre_mhz + 10.0) * 1e6, sc.trim_edge_mhz},
        sc, ctx.templates, ctx.control.wall_now_epoch());
    if (!detections.empty())
        ctx.events.on_batch(batch_of(detections, ctx.counters.pass_num));
    return true;
}

}  // namespace

// 2450 gives 2452.5 and 5990 gives 5987.5. The clamp keeps the 20 MHz span within 1 to 6000 MHz
// and never moves the centre closer than 2.5 MHz to the candidate: 3 would give 5.5 and becomes
// 11.
double hybrid_zoom_centre_mhz(double freq_mhz) {
    const double c = freq_mhz > 5985.0 ? freq_mhz - 2.5 : freq_mhz + 2.5;
    return std::clamp(c, 11.0, 5990.0);
}

std::vector<HybridCandidate> select_hybrid_zooms(std::vector<HybridCandidate> candidates,
                                                 const HybridState& st, bool skip_baseline,
                                                 double cooldown_sec, double now_mono,
                                                 int max_zooms) {
    // Equal SNR and power leave the order to the stable sort, so the key seen first in the sweep
    // wins.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        if (a.snr_db != b.snr_db)
            return a.snr_db > b.snr_db;
        return a.power_db > b.power_db;
    });
    std::vector<HybridCandidate> out;
    for (const auto& c : candidates) {
        // Tested before anything is added, so a limit of zero or less selects nothing. Skipped
        // candidates use up no place: with a limit of 2 and SNRs of 30 (cooling down), 25 and 20,
        // the last two are taken.
        if (static_cast<int>(out.size()) >= max_zooms)
            break;
        if (skip_baseline && st.baseline_keys.count(c.key_id) != 0)
            continue;
        if (cooldown_sec > 0.0) {
            const auto it = st.last_zoom_mono_sec.find(c.key_id);
            if (it != st.last_zoom_mono_sec.end() && now_mono - it->second < cooldown_sec)
                continue;
        }
        out.push_back(c);
    }
    return out;
}

// The result says whether another pass should follow. The pass number advances only after a
// completed pass in continuous mode, so a failed first sweep is retried as pass 1 and baseline
// learning is not lost.
bool run_hybrid_pass(EngineContext& ctx) {
    const ScanSettings& sc = ctx.settings;
    const int bin_hz = sc.bin_width_hz > 0
                           ? sc.bin_width_hz
                           : sweep_bin_width_hz(ScanEngine::HybridTrigger, sc.fft20_size, sc.res_mhz);
    const radio::HackrfInvocation inv =
        radio::hybrid_sweep_cmd({sc.start_mhz, sc.stop_mhz}, bin_hz, {sc.lna_db, sc.vga_db},
                                sc.amp_flag, sc.hackrf_serial, sc.stall_timeout);
    if (!ctx.first_rf_seen) {
        ctx.events.log(fmt::format(
            "[+] RF Engine started: hybrid-trigger (Stage 1: {} | Stage 2: max {} x 20MHz IQ "
            "zooms/pass)",
            joined_args(inv.argv), sc.hybrid_max_zooms));
    }

    // The zooms' transforms are planned before the sweep starts, so the first
    // zoom does not wait for planning between the sweep and its capture.
    const std::size_t fft_lengths[] = {static_cast<std::size_t>(std::max(0, sc.fft20_size))};
    // The length was clamped at 0 first, because casting a negative size to size_t would ask for
    // an enormous plan.
    compute::prepare_fft_plans(fft_lengths);

    // Baseline learning needs continuous mode; in a single pass the sweep's
    // findings are reported directly instead.
    const bool baseline_pass = sc.baseline_enabled && ctx.counters.pass_num == 1;
    // One entry per key in order of first appearance. candidate_at holds indices rather than
    // pointers, which stay valid while the vector grows.
    std::vector<HybridCandidate> candidates;
    std::unordered_map<std::int64_t, std::size_t> candidate_at;
    std::vector<HotBin> hot;
    std::vector<float> scratch;
    SweepLineIntake intake(ctx, "hybrid sweep");
    const radio::StreamRequest req = sweep_stream_request(ctx, inv, "hybrid sweep");

    const auto on_line = [&](const std::string& line) -> radio::LineUse {
        // A value here means the intake has already dealt with the line; only without one does
        // segment() hold data to analyse.
        if (const auto use = intake.take(line))
            return *use;
        const radio::SweepSegment& seg = intake.segment();
        hot_bins_of_line(seg, sc.power_thresh_db, sc.start_mhz, sc.stop_mhz, hot, scratch);
        if (!hot.empty()) {
            // One time for all hot bins of the line.
            const double captured = ctx.control.wall_now_epoch();
            DetectionBatch taught;
            taught.pass_num = ctx.counters.pass_num;
            for (const auto& b : hot) {
                if (b.snr_db < sc.min_snr_db)
                    continue;
                const std::int64_t id = key_id(q_key(b.freq_mhz, sc.res_mhz));
                if (baseline_pass) {
                    taught.items.push_back(
                        {b.freq_mhz, b.power_db, b.snr_db, std::nullopt, captured});
                    // A single pass has no later pass to use the keys. Once the set is full,
                    // further keys are not remembered and stay eligible for zooms.
                    if (sc.continuous && ctx.hybrid.baseline_keys.size() < MAX_BASELINE_FREQS)
                        ctx.hybrid.baseline_keys.insert(id);
                }
                const auto it = candidate_at.find(id);
                if (it == candidate_at.end()) {
                    candidate_at.emplace(id, candidates.size());
                    candidates.push_back({id, b.freq_mhz, b.snr_db, b.power_db, captured});
                } else if (b.snr_db > candidates[it->second].snr_db) {
                    // The whole record is replaced, so frequency, power and time belong to the
                    // same bin. SNRs of 12, 15 and 15 for one key leave the first 15.
                    candidates[it->second] = {id, b.freq_mhz, b.snr_db, b.power_db, captured};
                }
            }
            if (!taught.items.empty())
                ctx.events.on_batch(std::move(taught));
        }
        ctx.events.on_idle_point(ctx.counters);
        return radio::LineUse::Data;
    };

    const radio::StreamOutcome out = ctx.radio.stream_lines(req, on_line);

    if (out.not_found)
        return report_missing_sweep_tool(ctx);
    // Tested before the exit code, so a sweep ended by a stop is not logged as a failure.
    if (ctx.control.stopped())
        return false;
    const int rc = out.started ? out.status.returncode() : -1;
    // A sweep that failed after delivering data is still used; only one that gave no data is
    // retried.
    if (intake.data_lines() == 0 && rc != 0) {
        std::string tail = intake.notes().tail_text(3);
        if (!out.started && !out.spawn_error.empty())
            tail = out.spawn_error;
        const std::string err_detail = tail.empty() ? "" : " | " + tail;
        ctx.events.log(fmt::format("[!] hybrid hackrf_sweep failed (rc={}){}; retrying in {:.0f}s...",
                                   rc, err_detail, ctx.sweep_restart.delay_sec()));
        return !ctx.sweep_restart.wait(ctx.control);
    }

    const double cooldown_sec = sc.hybrid_cooldown_sec;
    // Baseline keys are skipped from the second pass on, when learning is over.
    const auto targets = select_hybrid_zooms(
        std::move(candidates), ctx.hybrid, sc.baseline_enabled && ctx.counters.pass_num > 1,
        cooldown_sec, ctx.control.monotonic_now_sec(), sc.hybrid_max_zooms);
    if (!targets.empty() && !baseline_pass) {
        // The process id is part of the name, and all zooms of the pass reuse this one file in
        // turn.
        const std::string file = radio::hybrid_iq_file(ctx.temp_dir, static_cast<long>(::getpid()));
        for (const auto& t : targets) {
            if (ctx.control.stopped())
                break;
            const double centre = hybrid_zoom_centre_mhz(t.freq_mhz);
            bool zoomed = false;
            // An error costs only this zoom: zoomed stays false, so the key may be tried again
            // next pass, and the remaining targets still run.
            try {
                zoomed = zoom_once(ctx, centre, file);
            } catch (const std::exception& e) {
                ctx.events.log(
                    fmt::format("[!] Hybrid IQ zoom warning ({:g} MHz): {}", centre, e.what()));
            }
            if (zoomed && cooldown_sec > 0.0) {
                // Read after the zoom, so the cool-down does not include the capture's own
                // duration.
                const double now_mono = ctx.control.monotonic_now_sec();
                prune_zoom_history(ctx.hybrid, now_mono, cooldown_sec);
                ctx.hybrid.last_zoom_mono_sec[t.key_id] = now_mono;
            }
            ctx.events.on_idle_point(ctx.counters);
        }
        remove_quietly(file);
    }

    // Reached after a stop between zooms as well; the return value below then ends the run.
    ctx.events.on_pass_complete(ctx.counters.pass_num);
    if (!sc.continuous)
        return false;
    ++ctx.counters.pass_num;
    return !ctx.control.stopped();
}

}  // namespace orvane::scan
