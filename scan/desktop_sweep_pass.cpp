#include "scan/desktop_sweep_pass.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "radio/hackrf_command.h"
#include "radio/hackrf_error.h"
#include "radio/sweep_assembler.h"
#include "scan/pass_boundary.h"
#include "scan/restart_backoff.h"
#include "scan/spectrum_analysis.h"
#include "scan/sweep_common.h"

namespace orvane::scan {

namespace {

// hackrf_sweep's frames hold no filter edges to trim.
constexpr double FRAME_EDGE_TRIM_MHZ = 0.0;

// One frame, analysed on the scheduler: dumped when asked, its peak, its
// detections as one batch of the pass it was assembled in.
void analyse_frame(EngineContext& ctx, const radio::SweepFrame& frame, std::int64_t pass_num,
                   double captured_epoch) {
    if (ctx.control.stopped() || frame.values.empty())
        return;
    if (ctx.dump_spectra)
        ctx.events.on_spectrum(pass_num, frame.f_start_hz, frame.f_stop_hz, frame.values);
    ctx.events.on_peak(frame.f_start_hz / 1e6, frame.f_stop_hz / 1e6,
                       static_cast<double>(
                           *std::max_element(frame.values.begin(), frame.values.end())));
    const auto detections =
        analyse_spectrum(frame.values, {frame.f_start_hz, frame.f_stop_hz, FRAME_EDGE_TRIM_MHZ},
                         ctx.settings, ctx.templates, captured_epoch);
    if (!detections.empty())
        ctx.events.on_batch(batch_of(detections, pass_num));
}

class SweepRun {
  public:
    SweepRun(EngineContext& ctx, std::shared_ptr<JobFailures> failures)
        : ctx_(ctx), failures_(std::move(failures)) {}

    // One tool run to its end; the error that ends the scan, if any, is in
    // fatal_error().
    radio::StreamOutcome run(const radio::HackrfInvocation& inv, int bin_hz);
    const std::optional<std::string>& fatal_error() const { return fatal_; }
    std::string kept_lines() const { return intake_ ? intake_->notes().joined() : ""; }

  private:
    radio::LineUse on_line(const std::string& line);
    // `report`: failures known so far become warning lines; at a pass
    // boundary they are kept for the boundary's own verdict instead.
    void submit(radio::SweepFrame frame, bool report = true);
    void report_failures() {
        for (const std::string& e : failures_->take())
            ctx_.events.log(fmt::format("[!] Sweep DSP warning: {}", e));
    }

    EngineContext& ctx_;
    std::shared_ptr<JobFailures> failures_;
    std::optional<SweepLineIntake> intake_;
    std::optional<radio::Sweep20MHzAssembler> assembler_;
    std::optional<PassBoundary> boundary_;
    ProgressThrottle progress_;
    std::optional<std::string> fatal_;
};

void SweepRun::submit(radio::SweepFrame frame, bool report) {
    const std::int64_t pass_num = ctx_.counters.pass_num;
    const double captured = ctx_.control.wall_now_epoch();
    auto held = std::make_shared<radio::SweepFrame>(std::move(frame));
    ctx_.blocks.submit(failure_catching_job(failures_, [&ctx = ctx_, held, pass_num, captured] {
        analyse_frame(ctx, *held, pass_num, captured);
    }));
    if (report)
        report_failures();
}

radio::LineUse SweepRun::on_line(const std::string& line) {
    if (const auto use = intake_->take(line))
        return *use;
    const radio::SweepSegment& seg = intake_->segment();
    const ScanSettings& sc = ctx_.settings;

    if (sc.continuous && boundary_->observe(seg.hz_low, seg.hz_high)) {
        for (auto& frame : assembler_->flush_all())
            submit(std::move(frame), false);
        // The pass is aged only once its frames are tracked; a frame that
        // cannot be analysed here would leave the pass's record incomplete.
        ctx_.blocks.drain();
        if (auto failed = failures_->take(); !failed.empty()) {
            fatal_ = failed.front();
            return radio::LineUse::Stop;
        }
        ctx_.events.on_pass_complete(ctx_.counters.pass_num);
        ++ctx_.counters.pass_num;
        ctx_.events.on_idle_point(ctx_.counters);
        if (sc.baseline_enabled && ctx_.counters.pass_num == 2)
            ctx_.events.on_baseline_captured();
    }
    for (auto& frame : assembler_->add_segment(seg.hz_low, seg.hz_high, seg.values))
        submit(std::move(frame));

    if (progress_.due(ctx_.control, false)) {
        const double span_mhz = std::max(1.0, sc.stop_mhz - sc.start_mhz);
        ctx_.events.on_progress((seg.hz_high / 1e6 - sc.start_mhz) / span_mhz * 100.0,
                                fmt::format("20MHz Sweep {:.1f} MHz", seg.hz_low / 1e6));
    }
    return radio::LineUse::Data;
}

radio::StreamOutcome SweepRun::run(const radio::HackrfInvocation& inv, int bin_hz) {
    const ScanSettings& sc = ctx_.settings;
    ctx_.events.on_progress(0.0, fmt::format("20MHz Sweep (-w {} Hz)", bin_hz));
    intake_.emplace(ctx_, SweepIntakeStyle{"", radio::DESKTOP_SWEEP_DIAG_LINES, false});
    assembler_.emplace(sc.start_mhz * 1e6, radio::Sweep20MHzAssembler::DEFAULT_BLOCK_SPAN_HZ,
                       radio::Sweep20MHzAssembler::DEFAULT_MAX_PENDING_BLOCKS);
    boundary_.emplace(sc.start_mhz, sc.stop_mhz);
    fatal_.reset();

    radio::StreamRequest req;
    req.inv = inv;
    req.stop_check = [this] { return ctx_.control.stopped(); };
    req.on_stall = [this](double idle_sec) {
        ctx_.events.log(fmt::format(
            "[!] Watchdog: hackrf_sweep stalled ({:.0f}s without data) \u2014 restarting...",
            idle_sec));
    };
    req.diag_capacity = radio::DESKTOP_SWEEP_DIAG_LINES;
    radio::StreamOutcome out =
        ctx_.radio.stream_lines(req, [this](const std::string& line) { return on_line(line); });

    if (!fatal_) {
        // Frames still held at the end of the output are analysed too.
        for (auto& frame : assembler_->flush_all())
            submit(std::move(frame));
    }
    ctx_.blocks.drain();
    // Failures at the end of a run end nothing: the run is over anyway.
    (void)failures_->take();
    return out;
}

DesktopScanEnd run_tool(EngineContext& ctx, const std::shared_ptr<JobFailures>& failures) {
    const ScanSettings& sc = ctx.settings;
    const int bin_hz = sweep_bin_width_hz(ScanEngine::Sweep20MHz, sc.fft20_size, sc.res_mhz);
    const radio::HackrfGains gains = radio::_sanitize_hackrf_gains(sc.lna_db, sc.vga_db);
    const radio::HackrfInvocation inv = radio::desktop_sweep_cmd(
        {sc.start_mhz, sc.stop_mhz}, bin_hz, gains, sc.amp_flag, !sc.continuous);
    RestartBackoff restart;
    ctx.events.on_idle_point(ctx.counters);

    while (!ctx.control.stopped()) {
        SweepRun run(ctx, failures);
        const radio::StreamOutcome out = run.run(inv, bin_hz);
        if (out.not_found) {
            ctx.events.log(
                radio::hackrf_not_found_message(radio::HackrfNotFoundCaller::DesktopSweep));
            return DesktopScanEnd::ToolMissing;
        }
        if (!out.started)
            throw std::runtime_error(out.spawn_error);
        if (run.fatal_error())
            throw std::runtime_error(*run.fatal_error());
        if (ctx.control.stopped())
            return DesktopScanEnd::Stopped;

        const int rc = out.status.returncode();
        // A tool the watchdog ended says nothing useful by its exit code: it
        // stopped sending, which is a failure whatever status it then gave.
        if (rc != 0 || out.stalled) {
            ctx.events.log(fmt::format("[!] 20MHz hackrf_sweep exited (code {}): {}", rc,
                                       radio::_extract_hackrf_error(run.kept_lines(), rc)));
            if (!sc.continuous)
                return DesktopScanEnd::Halted;
            ctx.events.log(fmt::format("[*] Watchdog: restarting hackrf_sweep in {:.0f}s...",
                                       restart.delay_sec()));
            if (restart.wait(ctx.control))
                return DesktopScanEnd::Stopped;
            continue;
        }
        if (!sc.continuous) {
            ctx.events.on_single_pass_done("20 MHz Sweep -> 1 MHz FFT single-pass completed");
            return DesktopScanEnd::SinglePassDone;
        }
        restart.reset();
    }
    return DesktopScanEnd::Stopped;
}

}  // namespace

DesktopScanEnd run_desktop_sweep_scan(EngineContext& ctx) {
    const auto failures = std::make_shared<JobFailures>();
    // Declared last: every job has run before what it refers to goes.
    const DrainOnExit drain(ctx.blocks);
    try {
        return run_tool(ctx, failures);
    } catch (const std::exception& e) {
        ctx.events.log(fmt::format("[!] 20MHz Sweep Error: {}", e.what()));
    }
    return DesktopScanEnd::Failed;
}

}  // namespace orvane::scan
