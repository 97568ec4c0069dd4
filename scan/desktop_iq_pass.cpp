/*
 * Runs captures one after another and hands each burst to a job, which computes one spectrum and
 * posts the peak and any detections from it as events. The burst travels in a buffer shared with
 * its job, so the loop can start the next capture without waiting. Job failures collect in one
 * list, which the loop empties into the log after each submit and again after the drain that
 * closes a pass. Only after that drain does the loop announce the pass as complete and advance the
 * counter.
 */
#include "scan/desktop_iq_pass.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "compute/fft_cpu.h"
#include "dsp/engine.h"
#include "radio/hackrf_capture_file.h"
#include "radio/hackrf_command.h"
#include "radio/hackrf_error.h"
#include "scan/spectrum_analysis.h"

namespace orvane::scan {

namespace {

// A capture that hit its limit is followed by a pause, so a board that hangs
// on every step does not spin through the plan.
constexpr double TIMEOUT_PAUSE_SEC = 2.0;
// The retry message in the loop spells out "3s", so change the two together.
constexpr double FAILURE_PAUSE_SEC = 3.0;
// The tool's lines that say which board and rates the run got, shown once.
constexpr std::array<std::string_view, 3> HW_LINE_MARKERS{
    "call hackrf_set_sample_rate", "Found HackRF", "call hackrf_set_baseband"};

// One captured burst, analysed on the scheduler: its spectrum (dumped when
// asked), its peak, and its detections as one batch of its pass.
void analyse_block(EngineContext& ctx, const ScanSettings& band_settings,
                   std::vector<std::int8_t>& raw, double cf, std::int64_t pass_num,
                   double captured_epoch) {
    // Jobs still queued when the user stops end here, which keeps the final drain short.
    if (ctx.control.stopped())
        return;
    // Each pool thread keeps its own spectrum buffer from block to block.
    thread_local std::vector<float> psd;
    dsp::Orvane20MHzEngine::compute_welch_psd_db_from_int8(
        raw, true, static_cast<double>(radio::IQ_RATE_HZ), ctx.settings.fft20_size, "Blackman", 8,
        true, psd);
    raw = {};  // up to 16 MB: gone before the slice analysis
    if (psd.empty())
        return;
    // The centre is in MHz and the burst spans 20 MHz around it: 39 gives 29e6 to 49e6 Hz.
    const double lo_hz = (cf - 10.0) * 1e6;
    const double hi_hz = (cf + 10.0) * 1e6;
    if (ctx.dump_spectra)
        ctx.events.on_spectrum(pass_num, lo_hz, hi_hz, psd);
    // Only the peak's range is clamped to 1..6000 MHz. A centre of 6 reports 1 to 16, while the
    // spectrum and the analysis keep -4 to 16 so that bins still map to their true frequencies.
    // The maximum needs at least one bin, which the empty check above ensures.
    ctx.events.on_peak(std::max(1.0, cf - 10.0), std::min(6000.0, cf + 10.0),
                       static_cast<double>(*std::max_element(psd.begin(), psd.end())));
    const auto detections = analyse_spectrum(psd, {lo_hz, hi_hz, ctx.settings.trim_edge_mhz},
                                             band_settings, ctx.templates, captured_epoch);
    if (!detections.empty())
        ctx.events.on_batch(batch_of(detections, pass_num));
}

void log_hw_lines(EngineContext& ctx, std::string_view output) {
    while (!output.empty()) {
        // A last line without a newline makes find return npos, which the min turns into the
        // remaining length; the second min keeps the removal from running past the end. For "a\nb"
        // the steps remove 2 characters, then 1, and the loop ends.
        const std::size_t end = std::min(output.find('\n'), output.size());
        const std::string_view t = trim_view(output.substr(0, end));
        output.remove_prefix(std::min(end + 1, output.size()));
        const bool hw =
            std::any_of(HW_LINE_MARKERS.begin(), HW_LINE_MARKERS.end(),
                        [&](std::string_view m) { return t.find(m) != std::string_view::npos; });
        if (hw)
            ctx.events.log(fmt::format("[HW] {}", t));
    }
}

void report_job_failures(EngineContext& ctx, JobFailures& failures) {
    // Taking the failures also clears them, so each one is logged once.
    for (const std::string& e : failures.take())
        ctx.events.log(fmt::format("[!] DSP block warning: {}", e));
}

// `band_settings`: the scan's settings with the plan's detection band; it
// outlives every job the passes submit.
DesktopScanEnd run_passes(EngineContext& ctx, const DesktopIqPlan& plan,
                          const ScanSettings& band_settings,
                          const std::shared_ptr<JobFailures>& failures) {
    const ScanSettings& sc = ctx.settings;
    const radio::HackrfGains gains = radio::_sanitize_hackrf_gains(sc.lna_db, sc.vga_db);
    const std::size_t total = plan.centres_mhz.size();
    ProgressThrottle progress;
    // Planned now, so the first burst's spectrum does not wait for planning.
    const std::size_t fft_lengths[] = {static_cast<std::size_t>(std::max(0, sc.fft20_size))};
    compute::prepare_fft_plans(fft_lengths);

    while (!ctx.control.stopped()) {
        const std::int64_t pass_num = ctx.counters.pass_num;
        ctx.events.on_idle_point(ctx.counters);
        for (std::size_t idx = 0; idx < total; ++idx) {
            if (ctx.control.stopped())
                return DesktopScanEnd::Stopped;
            const double cf = plan.centres_mhz[idx];
            // The step about to run is counted as done, so with 4 centres the first post reads 25%
            // and the last 100%.
            if (progress.due(ctx.control, idx == 0 || idx + 1 == total)) {
                ctx.events.on_progress(
                    100.0 * static_cast<double>(idx + 1) / static_cast<double>(total),
                    fmt::format("20MHz Dump @ {:g} MHz ({}/{})", cf, idx + 1, total));
            }

            radio::CaptureOutcome cap = capture_desktop_step(
                ctx,
                radio::desktop_iq_step_cmd(cf, gains, sc.amp_flag, sc.bias_flag, sc.fft20_size),
                radio::DESKTOP_STEP_FILE);
            if (cap.not_found)
                return DesktopScanEnd::ToolMissing;
            // Tested before the time-out and the exit code, so a capture cut short by the user is
            // not logged as a radio failure.
            if (cap.stopped || ctx.control.stopped())
                return DesktopScanEnd::Stopped;
            if (cap.timed_out) {
                ctx.events.log(fmt::format(
                    "[!] Watchdog: hackrf_transfer timed out @ {:g} MHz \u2014 recovering...", cf));
                ctx.control.sleep_for(TIMEOUT_PAUSE_SEC);
                // Moves on to the next centre, in a single pass too; this centre is tried again
                // only if another pass follows.
                continue;
            }
            const int rc = cap.status.returncode();
            if (rc != 0) {
                ctx.events.log(fmt::format("[!] 20MHz Capture failed @ {:g} MHz: {}", cf,
                                           radio::_extract_hackrf_error(cap.output, rc)));
                // A single pass ends at its first failed capture, whereas a continuous scan pauses
                // and carries on with the next centre.
                if (!sc.continuous)
                    return DesktopScanEnd::Halted;
                ctx.events.log("[*] Auto-recovery: retrying in 3s...");
                ctx.control.sleep_for(FAILURE_PAUSE_SEC);
                continue;
            }
            if (idx == 0 && pass_num == 1)
                log_hw_lines(ctx, cap.output);
            // A run that exits with 0 but leaves no file adds no job and no log line.
            if (!cap.file_present)
                continue;

            // Taken before queueing, so detections carry the time of the capture and not that of a
            // delayed analysis.
            const double captured = ctx.control.wall_now_epoch();
            // The job must be copyable to fit in a std::function; sharing the buffer makes such
            // copies cheap and keeps the samples alive until the job is gone.
            auto raw = std::make_shared<std::vector<std::int8_t>>(std::move(cap.iq));
            ctx.blocks.submit(
                failure_catching_job(failures, [&ctx, &band_settings, raw, cf, pass_num, captured] {
                    analyse_block(ctx, band_settings, *raw, cf, pass_num, captured);
                }));
            // Picks up what has failed so far without waiting; later failures appear after a
            // following step or the drain.
            report_job_failures(ctx, *failures);
        }
        // Waits for the pass's last jobs, so their detections and failures are out before the pass
        // is reported as done.
        ctx.blocks.drain();
        report_job_failures(ctx, *failures);
        // A stop during the drain makes waiting jobs return early, so such a pass must not be
        // announced as complete.
        if (ctx.control.stopped())
            return DesktopScanEnd::Stopped;

        // Posted once, after the first full pass of a continuous scan with the baseline enabled.
        if (sc.baseline_enabled && sc.continuous && pass_num == 1)
            ctx.events.on_baseline_captured();
        if (!sc.continuous) {
            ctx.events.on_single_pass_done(
                fmt::format("20 MHz -> 1 MHz single-pass scan completed ({} 20 MHz dumps)", total));
            return DesktopScanEnd::SinglePassDone;
        }
        ctx.events.on_pass_complete(pass_num);
        // Advanced after the completion event, so the event and the pass's batches carry the same
        // number.
        ++ctx.counters.pass_num;
    }
    return DesktopScanEnd::Stopped;
}

}  // namespace

bool is_desktop_target_scope(std::string_view scope) {
    // Leading blanks are ignored but case matters: " Targets A" matches and "targets" does not.
    return trim_view(scope).starts_with("Targets");
}

DesktopIqPlan desktop_iq_plan(const ScanSettings& settings,
                              const std::vector<double>& targets_mhz) {
    DesktopIqPlan plan;
    plan.centres_mhz =
        _build_scan_frequencies(settings.scope, settings.start_mhz, settings.stop_mhz,
                                iq_plan_step_mhz(settings.trim_edge_mhz), targets_mhz);
    if (!is_desktop_target_scope(settings.scope)) {
        plan.band_min_mhz = settings.start_mhz;
        plan.band_max_mhz = settings.stop_mhz;
    }
    return plan;
}

DesktopScanEnd run_desktop_iq_scan(EngineContext& ctx, const DesktopIqPlan& plan) {
    const radio::TempCaptureFile capture_file(radio::DESKTOP_STEP_FILE);
    const auto failures = std::make_shared<JobFailures>();
    // A copy, so narrowing the band for detections leaves the context's own start and stop as they
    // were.
    ScanSettings band_settings = ctx.settings;
    band_settings.start_mhz = plan.band_min_mhz;
    band_settings.stop_mhz = plan.band_max_mhz;
    // Declared last: every job has run before what it refers to goes.
    const DrainOnExit drain(ctx.blocks);
    if (plan.centres_mhz.empty())
        return DesktopScanEnd::Failed;
    // A capture tool that cannot be started throws from the step helper and becomes a log line
    // here; the drain then runs as the function returns.
    try {
        return run_passes(ctx, plan, band_settings, failures);
    } catch (const std::exception& e) {
        ctx.events.log(fmt::format("[!] 20MHz IQ Scanner Error: {}", e.what()));
    }
    return DesktopScanEnd::Failed;
}

}  // namespace orvane::scan
