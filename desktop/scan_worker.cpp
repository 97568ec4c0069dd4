/*
 * Runs one scan on the calling thread, from the choice of engine to the event that resets the scan
 * controls. run_scan_worker() builds the stop control, the sink, the template cache and the block
 * scheduler, and hands them to the engine in one context. The engine reports through the sink,
 * which feeds the UI queue and the shared activity, and gives its signal blocks to the scheduler.
 * After a stop the sink drops results but still passes on log lines and progress.
 */
#include "desktop/scan_worker.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "base/utc_time.h"
#include "compute/process_cpu.h"
#include "scan/desktop_iq_pass.h"
#include "scan/desktop_sweep_pass.h"
#include "scan/engine_context.h"
#include "scan/legacy_step_engine.h"
#include "scan/legacy_sweep_engine.h"
#include "scan/template_cache.h"

namespace orvane::desktop {

namespace {

// How finely a wait notices a stop.
constexpr double STOP_POLL_SEC = 0.05;

}  // namespace

// Returns true when a stop cut the wait short and false when the time ran out. A wait of 0.12 s
// sleeps about 0.05, 0.05 and 0.02 s, checking for a stop before each. Zero or negative seconds
// return at once.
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
                                     const scan::RunControl& control, SpectrumDump dump,
                                     PeakReport peak)
    : queue_(queue),
      activity_(activity),
      control_(control),
      dump_(std::move(dump)),
      peak_(std::move(peak)) {
    // The activity belongs to the caller and may still hold an earlier run's count, so it is set
    // before the engine reports anything.
    activity_.pass_num = 1;
}

// Everything of a stopped run that arrives after the stop is dropped: the
// next run's table must not see it, and the desktop never ages or completes
// an unfinished pass.
void DesktopEngineSink::on_batch(scan::DetectionBatch batch) {
    if (control_.stopped())
        return;
    queue_._enqueue_ui_batch(std::move(batch));
}

void DesktopEngineSink::on_spectrum(std::int64_t pass_num, double f_start_hz, double f_stop_hz,
                                    const std::vector<float>& psd_db) {
    // run_scan_worker() passes an empty function when dumps are off, so it must be tested before
    // the call.
    if (!dump_ || control_.stopped())
        return;
    dump_(pass_num, f_start_hz, f_stop_hz, psd_db);
}

void DesktopEngineSink::on_peak(double lo_mhz, double hi_mhz, double max_db) {
    // A stopped run's late blocks belong to no report of the next one.
    if (peak_ && !control_.stopped())
        peak_(lo_mhz, hi_mhz, max_db);
}

void DesktopEngineSink::on_pass_complete(std::int64_t pass_num) {
    if (control_.stopped())
        return;
    // The engine counts the next pass now; the legacy engines have no idle
    // point of their own that would tell the status strip.
    activity_.pass_num = pass_num + 1;
    // The event carries the finished pass, not the new count: after pass 3 the activity shows 4
    // while the queue is told to age 3.
    queue_._enqueue_ui_event(ui::UiEvent::age_pass(pass_num));
}

void DesktopEngineSink::on_baseline_captured() {
    if (control_.stopped())
        return;
    queue_._enqueue_ui_event(ui::UiEvent::baseline_captured());
}

void DesktopEngineSink::on_single_pass_done(std::string_view label) {
    if (control_.stopped())
        return;
    queue_._enqueue_ui_event(ui::UiEvent::single_pass_done(std::string(label)));
}

// Not held back by a stop, so the last messages of a stopped run, its error line included, still
// reach the log.
void DesktopEngineSink::log(std::string_view text) {
    queue_._enqueue_ui_log(std::string(text));
}

void DesktopEngineSink::log_stamped(std::string_view text) {
    queue_._enqueue_ui_log(std::string(text));
}

void DesktopEngineSink::on_progress(double pct, std::string_view activity) {
    // The text is set before the percentage is queued, so it is already in place when the queue's
    // reader handles the status.
    activity_.set(std::string(activity));
    queue_._enqueue_ui_status(pct);
}

void DesktopEngineSink::on_idle_point(const scan::RunCounters& counters) {
    activity_.pass_num = counters.pass_num;
}

void PoolBlockScheduler::submit(std::function<void()> job) {
    compute::DspExecutor ex = pool_ != nullptr ? pool_->executor() : compute::DspExecutor{};
    // With no pool, or a single worker, the job runs here and the engine waits for it. Either way
    // a block that throws a standard exception costs one warning line, not the scan.
    if (!ex.pool || ex.size <= 1) {
        try {
            job();
        } catch (const std::exception& e) {
            events_.log(fmt::format("[!] DSP block warning: {}", e.what()));
        }
        return;
    }
    // Caps the backlog at two jobs per worker, so a fast producer cannot pile up blocks: with 4
    // workers the ninth submit waits for the oldest job, even if later ones are already done.
    while (in_flight_.size() >= static_cast<std::size_t>(2 * ex.size))
        wait_oldest();
    in_flight_.push_back(ex.pool->submit(std::move(job)));
}

void PoolBlockScheduler::drain() {
    while (!in_flight_.empty())
        wait_oldest();
}

void PoolBlockScheduler::wait_oldest() {
    // The queue must not be empty here. The future is removed before get(), which rethrows the
    // job's exception on this thread, so a failed job is not waited for twice.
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
    // Control and sink live outside the try block because the handler below logs through the sink,
    // which in turn refers to the control.
    DesktopRunControl control(scanning, session, request.run_id);
    // Needs both the setting and a dump function; the engine and the sink get the same decision.
    const bool dumps = sc.dump_20mhz && static_cast<bool>(request.dump);
    DesktopEngineSink sink(queue, activity, control, dumps ? request.dump : SpectrumDump{},
                           request.peak);
    try {
        scan::TemplateCache templates(request.sources_1mhz, DESKTOP_TEMPLATE_CACHE_KEYS);
        PoolBlockScheduler blocks(pool, sink);
        scan::EngineContext ctx{.settings = sc,
                                .radio = radio,
                                .templates = templates,
                                .events = sink,
                                .control = control,
                                .blocks = blocks,
                                .dump_spectra = dumps};
        switch (sc.engine) {
            case scan::ScanEngine::WidebandIq:
                scan::run_desktop_iq_scan(ctx, request.iq_plan);
                break;
            // Both modes share one entry point; the settings in the context still tell it which
            // was chosen.
            case scan::ScanEngine::Sweep20MHz:
            case scan::ScanEngine::HybridTrigger:
                scan::run_desktop_sweep_scan(ctx);
                break;
            case scan::ScanEngine::LegacyStep:
                scan::run_legacy_step_scan(ctx, request.legacy);
                break;
            case scan::ScanEngine::LegacySweep:
                scan::run_legacy_sweep_scan(ctx, request.legacy);
                break;
        }
    } catch (const std::exception& e) {
        sink.log(std::string("[!] Scanner Error: ") + e.what());
    }
    // Reached after a normal end, a stop and a caught error alike, and queued past the sink so
    // that a stop cannot suppress it. The run id tells the receiver which run ended.
    queue._enqueue_ui_event(ui::UiEvent::reset_scan_ui(request.run_id));
}

}  // namespace orvane::desktop
