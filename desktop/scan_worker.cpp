#include "desktop/scan_worker.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "base/numeric.h"
#include "base/utc_time.h"
#include "compute/process_cpu.h"
#include "scan/engine_context.h"
#include "scan/legacy_step_engine.h"
#include "scan/legacy_sweep_engine.h"
#include "scan/template_cache.h"

namespace orvane::desktop {

namespace {

// Progress posts at most this often (and always at a pass's first and last step).
constexpr double PROGRESS_MIN_INTERVAL_SEC = 0.10;
// How finely a wait notices a stop.
constexpr double STOP_POLL_SEC = 0.05;

}  // namespace

bool DesktopRunControl::sleep_for(double seconds) {
    const double end = monotonic_now_sec() + seconds;
    while (!stopped()) {
        const double left = end - monotonic_now_sec();
        if (left <= 0.0)
            return false;
        std::this_thread::sleep_for(
            std::chrono::duration<double>(std::min(left, STOP_POLL_SEC)));
    }
    return true;
}

double DesktopRunControl::monotonic_now_sec() const {
    return compute::monotonic_now_sec();
}

double DesktopRunControl::wall_now_epoch() const {
    return now_epoch();
}

DesktopEngineSink::DesktopEngineSink(ui::UiEventQueue& queue, ScanActivity& activity,
                                     const scan::RunControl& control,
                                     const scan::ScanSettings& settings,
                                     std::vector<double> iq_plan, SpectrumDump dump)
    : queue_(queue),
      activity_(activity),
      control_(control),
      continuous_(settings.continuous),
      baseline_(settings.baseline_enabled),
      iq_plan_(std::move(iq_plan)),
      dump_(std::move(dump)) {
    activity_.pass_num = 1;
    if (!iq_plan_.empty()) {
        post_step_activity(true);
    } else if (settings.engine == scan::ScanEngine::LegacySweep) {
        activity_.set(fmt::format("Legacy Sweep {}-{} MHz", format_g(settings.start_mhz),
                                  format_g(settings.stop_mhz)));
        queue_._enqueue_ui_status(0.0);
    } else {
        activity_.set(fmt::format(
            "20MHz Sweep (-w {} Hz)",
            scan::sweep_bin_width_hz(settings.engine, settings.fft20_size, settings.res_mhz)));
        queue_._enqueue_ui_status(0.0);
    }
}

void DesktopEngineSink::on_batch(scan::DetectionBatch batch) {
    // A block of a stopped run that finished after the stop is dropped: the
    // next run's table must not see it.
    if (control_.stopped())
        return;
    queue_._enqueue_ui_batch(std::move(batch));
}

void DesktopEngineSink::on_spectrum(std::int64_t pass_num, double f_start_hz, double f_stop_hz,
                                    const std::vector<float>& psd_db) {
    if (!dump_ || control_.stopped())
        return;
    dump_(pass_num, f_start_hz, f_stop_hz, psd_db);
}

void DesktopEngineSink::on_pass_complete(std::int64_t pass_num) {
    // The shared engines also end a pass that a stop cut short; the desktop
    // never ages an unfinished pass.
    if (control_.stopped())
        return;
    if (!continuous_) {
        if (!iq_plan_.empty()) {
            queue_._enqueue_ui_event(ui::UiEvent::single_pass_done(fmt::format(
                "20 MHz -> 1 MHz single-pass scan completed ({} 20 MHz dumps)", iq_plan_.size())));
        } else {
            queue_._enqueue_ui_event(
                ui::UiEvent::single_pass_done("20 MHz Sweep -> 1 MHz FFT single-pass completed"));
        }
        return;
    }
    if (baseline_ && pass_num == 1)
        queue_._enqueue_ui_event(ui::UiEvent::baseline_captured());
    queue_._enqueue_ui_event(ui::UiEvent::age_pass(pass_num));
    activity_.pass_num = pass_num + 1;
    steps_done_ = 0;
    if (!iq_plan_.empty())
        post_step_activity(true);
}

void DesktopEngineSink::on_single_pass_done(std::string_view label) {
    if (!control_.stopped())
        queue_._enqueue_ui_event(ui::UiEvent::single_pass_done(std::string(label)));
}

void DesktopEngineSink::log(std::string_view text) {
    queue_._enqueue_ui_log(std::string(text));
}

void DesktopEngineSink::log_stamped(std::string_view text) {
    queue_._enqueue_ui_log(std::string(text));
}

void DesktopEngineSink::on_progress(double pct, std::string_view activity) {
    activity_.set(std::string(activity));
    queue_._enqueue_ui_status(pct);
}

void DesktopEngineSink::on_idle_point(const scan::RunCounters& counters) {
    // The sweep engines come here for every data line: keep it to an atomic.
    activity_.pass_num = counters.pass_num;
    if (iq_plan_.empty())
        return;
    ++steps_done_;
    post_step_activity(false);
}

// The I/Q engine's next step: "20MHz Dump @ {c} MHz (i/n)" and the share of
// the pass done.
void DesktopEngineSink::post_step_activity(bool force) {
    const std::size_t total = iq_plan_.size();
    const std::size_t next = std::min(steps_done_, total - 1);
    activity_.set(fmt::format("20MHz Dump @ {} MHz ({}/{})", format_g(iq_plan_[next]), next + 1,
                              total));
    const double now = control_.monotonic_now_sec();
    const bool last = steps_done_ >= total;
    if (force || last || last_progress_mono_ < 0.0 ||
        now - last_progress_mono_ >= PROGRESS_MIN_INTERVAL_SEC) {
        last_progress_mono_ = now;
        queue_._enqueue_ui_status(100.0 * static_cast<double>(steps_done_) /
                                  static_cast<double>(total));
    }
}

void PoolBlockScheduler::submit(std::function<void()> job) {
    compute::DspExecutor ex = pool_ != nullptr ? pool_->executor() : compute::DspExecutor{};
    if (!ex.pool || ex.size <= 1) {
        try {
            job();
        } catch (const std::exception& e) {
            events_.log(fmt::format("[!] DSP block warning: {}", e.what()));
        }
        return;
    }
    while (in_flight_.size() >= static_cast<std::size_t>(2 * ex.size))
        wait_oldest();
    in_flight_.push_back(ex.pool->submit(std::move(job)));
}

void PoolBlockScheduler::drain() {
    while (!in_flight_.empty())
        wait_oldest();
}

void PoolBlockScheduler::wait_oldest() {
    std::future<void> f = std::move(in_flight_.front());
    in_flight_.pop_front();
    try {
        f.get();
    } catch (const std::exception& e) {
        events_.log(fmt::format("[!] DSP block warning: {}", e.what()));
    }
}

void run_scan_worker(const ScanRunRequest& request, radio::HackrfRunner& radio,
                     ui::UiEventQueue& queue, ScanActivity& activity,
                     compute::DesktopDspPool* pool, const std::atomic<bool>& scanning,
                     const std::atomic<std::int64_t>& session) {
    const scan::ScanSettings& sc = request.settings;
    DesktopRunControl control(scanning, session, request.run_id);
    const bool iq = sc.engine == scan::ScanEngine::WidebandIq;
    std::vector<double> plan;
    if (iq)
        plan = scan::service_iq_plan(sc.start_mhz, sc.stop_mhz, sc.trim_edge_mhz);
    const bool dumps = sc.dump_20mhz && static_cast<bool>(request.dump);
    DesktopEngineSink sink(queue, activity, control, sc, plan,
                           dumps ? request.dump : SpectrumDump{});
    try {
        // Matching against reference recordings needs the analysis tab's
        // recordings; until they exist the templates are empty.
        scan::TemplateCache templates({});
        PoolBlockScheduler blocks(pool, sink);
        scan::EngineContext ctx{.settings = sc,
                                .radio = radio,
                                .templates = templates,
                                .events = sink,
                                .control = control,
                                .blocks = blocks,
                                .temp_dir = request.temp_dir,
                                .dump_spectra = dumps};
        switch (sc.engine) {
            case scan::ScanEngine::LegacyStep:
                scan::run_legacy_step_scan(ctx, request.legacy);
                break;
            case scan::ScanEngine::LegacySweep:
                scan::run_legacy_sweep_scan(ctx, request.legacy);
                break;
            default:
                while (!control.stopped()) {
                    const bool go_on = iq ? scan::run_iq_pass(ctx) : scan::run_sweep_run(ctx);
                    if (!go_on)
                        break;
                }
        }
        blocks.drain();
    } catch (const std::exception& e) {
        sink.log((iq ? "[!] 20MHz IQ Scanner Error: " : "[!] 20MHz Sweep Error: ") +
                 std::string(e.what()));
    } catch (...) {
        sink.log(iq ? "[!] 20MHz IQ Scanner Error: unknown" : "[!] 20MHz Sweep Error: unknown");
    }
    queue._enqueue_ui_event(ui::UiEvent::reset_scan_ui(request.run_id));
}

}  // namespace orvane::desktop
