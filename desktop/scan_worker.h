#pragma once
// The desktop's side of the shared scan engines: a run control that says
// "stop" once the scanning flag is cleared or the scan run number moved on, an
// event sink that only enqueues into the UI event queue (it never waits on the
// GUI), a block scheduler on the DSP pool, and the worker thread's body.
//
// Thread-safety: the control and the sink are called from the worker thread,
// the DSP pool's threads and the sweep tool's watchdog; they touch only
// atomics, the UI event queue (its own lock) and ScanActivity (its own lock).
// The GUI thread reads ScanActivity and the pass count.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compute/dsp_pool.h"
#include "dsp/records.h"
#include "radio/hackrf_runner.h"
#include "scan/desktop_iq_pass.h"
#include "scan/engine_seams.h"
#include "scan/legacy_scan_inputs.h"
#include "scan/scan_plan.h"
#include "ui/ui_event_queue.h"

namespace orvane::desktop {

// What the status strip shows about the running scan: the activity text, the
// engine's pass number. Written by the worker, read by the GUI thread.
class ScanActivity {
  public:
    void set(std::string text) {
        std::lock_guard<std::mutex> lock(mu_);
        text_ = std::move(text);
    }
    std::string get() const {
        std::lock_guard<std::mutex> lock(mu_);
        return text_;
    }
    std::atomic<std::int64_t> pass_num{0};

  private:
    mutable std::mutex mu_;
    std::string text_ = "Idle";
};

class DesktopRunControl final : public scan::RunControl {
  public:
    DesktopRunControl(const std::atomic<bool>& scanning, const std::atomic<std::int64_t>& session,
                      std::int64_t run_id)
        : scanning_(scanning), session_(session), run_id_(run_id) {}
    bool stopped() const override { return !scanning_.load() || session_.load() != run_id_; }
    bool sleep_for(double seconds) override;
    double monotonic_now_sec() const override;
    double wall_now_epoch() const override;

  private:
    const std::atomic<bool>& scanning_;
    const std::atomic<std::int64_t>& session_;
    const std::int64_t run_id_;
};

// Saves one 20 MHz spectrum of pass `pass_num` as a dump; called on the
// thread that computed it (a DSP worker or the scan worker).
using SpectrumDump = std::function<void(std::int64_t pass_num, double f_start_hz,
                                        double f_stop_hz, const std::vector<float>& psd_db)>;

// Keeps one block's band and strongest value; called on the thread that
// analysed the block.
using PeakReport = std::function<void(double lo_mhz, double hi_mhz, double max_db)>;

class DesktopEngineSink final : public scan::EngineEvents {
  public:
    // `dump`: empty when no dumps are wanted; `peak`: empty when peaks are
    // not kept.
    DesktopEngineSink(ui::UiEventQueue& queue, ScanActivity& activity,
                      const scan::RunControl& control, SpectrumDump dump = {},
                      PeakReport peak = {});

    void on_batch(scan::DetectionBatch batch) override;
    void on_pass_complete(std::int64_t pass_num) override;
    void on_baseline_captured() override;
    void on_single_pass_done(std::string_view label) override;
    void log(std::string_view text) override;
    void log_stamped(std::string_view text) override;
    void on_progress(double pct, std::string_view activity) override;
    void on_spectrum(std::int64_t pass_num, double f_start_hz, double f_stop_hz,
                     const std::vector<float>& psd_db) override;
    void on_peak(double lo_mhz, double hi_mhz, double max_db) override;
    void on_idle_point(const scan::RunCounters& counters) override;

  private:
    ui::UiEventQueue& queue_;
    ScanActivity& activity_;
    const scan::RunControl& control_;
    const SpectrumDump dump_;
    const PeakReport peak_;
};

// Runs blocks on the DSP pool with at most 2 × workers in flight, the oldest
// awaited first; with one worker (or no pool) a block runs on the caller's
// thread. A failed block becomes one feed line.
class PoolBlockScheduler final : public scan::BlockScheduler {
  public:
    PoolBlockScheduler(compute::DesktopDspPool* pool, scan::EngineEvents& events)
        : pool_(pool), events_(events) {}
    ~PoolBlockScheduler() override { drain(); }
    void submit(std::function<void()> job) override;
    void drain() override;

  private:
    void wait_oldest();
    compute::DesktopDspPool* pool_;
    scan::EngineEvents& events_;
    std::deque<std::future<void>> in_flight_;
};

// Everything one scan run needs, frozen at the start. The engines keep their
// temporary capture in the working directory.
struct ScanRunRequest {
    scan::ScanSettings settings;
    std::int64_t run_id = 0;
    // The wideband I/Q engine's centres and detection band.
    scan::DesktopIqPlan iq_plan{};
    // Set when "Dump 20MHz FFT (.npz)" was ticked at the start.
    SpectrumDump dump{};
    // Where the blocks' peaks are kept for the reports.
    PeakReport peak{};
    // The legacy engines' templates, targets and verification question.
    scan::LegacyScanInputs legacy{};
    // The analysed recordings' 1 MHz templates the 20 MHz engines match
    // against; empty when matching is off.
    std::vector<dsp::ReferenceSource> sources_1mhz{};
};

// Prepared templates kept per bins-per-MHz value during one scan.
inline constexpr std::size_t DESKTOP_TEMPLATE_CACHE_KEYS = 16;

// The worker thread's body: passes of the chosen engine until the run is
// stopped, a single pass ends or the engine gives up; then the scan-end reset
// for this run number is queued. Never throws.
void run_scan_worker(const ScanRunRequest& request, radio::HackrfRunner& radio,
                     ui::UiEventQueue& queue, ScanActivity& activity,
                     compute::DesktopDspPool* pool, const std::atomic<bool>& scanning,
                     const std::atomic<std::int64_t>& session);

}  // namespace orvane::desktop
