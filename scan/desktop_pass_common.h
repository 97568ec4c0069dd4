#pragma once
// What the desktop's own pass loops share: how a scan ended, the failures of
// analysis jobs that ran on the DSP pool, and the throttle of progress posts.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "radio/hackrf_capture_file.h"
#include "radio/hackrf_error.h"
#include "radio/hackrf_runner.h"
#include "scan/engine_context.h"
#include "scan/engine_seams.h"

namespace orvane::scan {

// Why a desktop scan worker's loop returned; the worker then posts the
// scan-end reset whatever the reason.
enum class DesktopScanEnd {
    Stopped,         // the user stopped, closed or restarted the scan
    SinglePassDone,  // a single pass completed as planned
    Halted,          // the radio failed and the mode does not retry
    ToolMissing,     // the tool is not on PATH
    Failed,          // any other error, already in the feed
};

// One burst of a desktop step into `file`, the capture file every step shares.
// It is removed first: a step whose tool wrote nothing must never analyse the
// burst the step before left. A missing tool is told in the feed; a tool that
// cannot be started throws. The stop action ends a running capture.
inline radio::CaptureOutcome capture_desktop_step(EngineContext& ctx, radio::HackrfInvocation inv,
                                                  std::string file) {
    radio::CaptureRequest req;
    req.inv = std::move(inv);
    req.file = std::move(file);
    req.max_read_bytes = radio::MAX_IQ_READ_BYTES;
    req.remove_before = true;
    req.stop_check = [&ctx] { return ctx.control.stopped(); };
    radio::CaptureOutcome cap = ctx.radio.capture(req);
    if (cap.not_found)
        ctx.events.log(radio::hackrf_not_found_message(radio::HackrfNotFoundCaller::DesktopIqScan));
    else if (!cap.started)
        throw std::runtime_error(cap.spawn_error);
    return cap;
}

// Failures of analysis jobs, written by pool threads and read by the loop
// that submitted the jobs. A job never lets an exception reach the pool: the
// loop decides what a failure means (a warning line, or the end of the scan).
//
// Thread-safety: every member may be called from any thread.
class JobFailures {
  public:
    // More than this many unreported failures only drop the oldest: each is
    // one feed line, and a broken analysis fails every job alike.
    static constexpr std::size_t MAX_KEPT = 64;

    void add(std::string what) {
        std::lock_guard<std::mutex> lock(mu_);
        if (failures_.size() >= MAX_KEPT)
            failures_.pop_front();
        failures_.push_back(std::move(what));
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::string> out(std::make_move_iterator(failures_.begin()),
                                     std::make_move_iterator(failures_.end()));
        failures_.clear();
        return out;
    }

  private:
    std::mutex mu_;
    std::deque<std::string> failures_;
};

// `job` wrapped so that its failure lands in `failures` instead of the pool.
inline std::function<void()> failure_catching_job(std::shared_ptr<JobFailures> failures,
                                                  std::function<void()> job) {
    return [failures = std::move(failures), job = std::move(job)] {
        try {
            job();
        } catch (const std::exception& e) {
            failures->add(e.what());
        } catch (...) {
            failures->add("unknown error");
        }
    };
}

// Progress posts at most every 0.10 s of the run control's monotonic clock,
// unless forced (a pass's first and last step).
class ProgressThrottle {
  public:
    static constexpr double MIN_INTERVAL_SEC = 0.10;
    bool due(const RunControl& control, bool force) {
        const double now = control.monotonic_now_sec();
        if (!force && have_last_ && now - last_sec_ < MIN_INTERVAL_SEC)
            return false;
        have_last_ = true;
        last_sec_ = now;
        return true;
    }

  private:
    bool have_last_ = false;
    double last_sec_ = 0.0;
};

// Drains the block scheduler when the loop leaves, however it leaves: the
// jobs hold references into the loop's context.
class DrainOnExit {
  public:
    explicit DrainOnExit(BlockScheduler& blocks) : blocks_(blocks) {}
    DrainOnExit(const DrainOnExit&) = delete;
    DrainOnExit& operator=(const DrainOnExit&) = delete;
    ~DrainOnExit() {
        try {
            blocks_.drain();
        } catch (...) {
            // The jobs catch their own failures; nothing is left to report.
        }
    }

  private:
    BlockScheduler& blocks_;
};

}  // namespace orvane::scan
