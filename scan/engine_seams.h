#pragma once
// What a scan engine reaches the world through: an event sink for everything
// it reports, a run control for stopping and waiting, and a block scheduler
// for the analysis of captured blocks. The service and the desktop each
// implement these; the engines know neither.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "scan/detection_batch.h"

namespace orvane::scan {

// The run's counters as the engine keeps them, for status lines.
struct RunCounters {
    std::int64_t pass_num = 1;
    std::int64_t total_blocks = 0;
};

// Events of a running engine. Every call returns promptly: a face that needs
// slow work (a GUI update, a network post) queues it.
//
// Thread-safety: called from the engine's thread; on_batch and on_peak also
// from the block scheduler's threads, and log from the sweep tool's stall
// watchdog. Implementations guard themselves.
class EngineEvents {
  public:
    virtual ~EngineEvents() = default;
    // The detections of one analysed block.
    virtual void on_batch(DetectionBatch batch) = 0;
    // Pass `pass_num` is over: its misses count towards fading.
    virtual void on_pass_complete(std::int64_t pass_num) = 0;
    // The baseline pass is over and what it saw is the baseline.
    virtual void on_baseline_captured() {}
    // A single pass ended as planned; `label` says what was scanned.
    virtual void on_single_pass_done(std::string_view /*label*/) {}
    // A run-time message; the face adds its own time stamp.
    virtual void log(std::string_view text) = 0;
    // A message that carries its time stamp already.
    virtual void log_stamped(std::string_view text) = 0;
    // How far the pass is, with the activity text.
    virtual void on_progress(double /*pct*/, std::string_view /*activity*/) {}
    // The strongest value of a block spanning lo..hi MHz.
    virtual void on_peak(double /*lo_mhz*/, double /*hi_mhz*/, double /*max_db*/) {}
    // A block's spectrum before analysis, for dumps. Only engines that dump
    // their spectra call it.
    virtual void on_spectrum(std::int64_t /*pass_num*/, double /*f_start_hz*/,
                             double /*f_stop_hz*/, const std::vector<float>& /*psd_db*/) {}
    // The engine is between two blocks or lines: the place for periodic
    // status lines and memory relief.
    virtual void on_idle_point(const RunCounters& /*counters*/) {}
};

// Stopping and waiting. The service implements it with its stop event, the
// desktop with its scanning flag and run number, tests with a clock of their
// own.
//
// Thread-safety: stopped() may be called from any thread.
class RunControl {
  public:
    virtual ~RunControl() = default;
    virtual bool stopped() const = 0;
    // Waits up to seconds or until stopped; true when stopped.
    virtual bool sleep_for(double seconds) = 0;
    // Seconds on a monotonic clock (the hybrid engine's cool-downs).
    virtual double monotonic_now_sec() const = 0;
    // Seconds since the epoch (capture times).
    virtual double wall_now_epoch() const = 0;
};

// Where the analysis of a captured block runs: inline on the engine's thread,
// or on a pool. drain() returns once every submitted job has run.
class BlockScheduler {
  public:
    virtual ~BlockScheduler() = default;
    virtual void submit(std::function<void()> job) = 0;
    virtual void drain() = 0;
};

// Runs each job at once on the caller's thread: the service analyses its
// blocks in the reading loop, in order.
class InlineBlockScheduler final : public BlockScheduler {
  public:
    void submit(std::function<void()> job) override { job(); }
    void drain() override {}
};

}  // namespace orvane::scan
