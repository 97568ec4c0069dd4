#pragma once
// The service's stop event: set once (by SIGINT/SIGTERM or the end of a single
// pass), seen by every loop, and every wait of the service is a wait on it, so
// a signal ends back-offs and restart delays at once. It is the scan engine's
// run control.
//
// Thread-safety: all operations may be called from any thread (not from a
// signal handler: signals reach the service through SignalWatcher).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "scan/engine_seams.h"

namespace orvane::service {

class StopEvent final : public scan::RunControl {
  public:
    void set();
    bool is_set() const { return set_.load(std::memory_order_acquire); }
    // Waits up to seconds; true when the event is set.
    bool wait_for(double seconds);

    bool stopped() const override { return is_set(); }
    bool sleep_for(double seconds) override { return wait_for(seconds); }
    double monotonic_now_sec() const override;
    double wall_now_epoch() const override;

  private:
    std::atomic<bool> set_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
};

// Turns SIGINT and SIGTERM into a callback on an ordinary thread: the signals
// are blocked in every thread and taken with sigwait, so the callback may
// print, lock and signal child processes freely. Construct it before any other
// thread starts, so that they inherit the blocked mask.
class SignalWatcher {
  public:
    explicit SignalWatcher(std::function<void(int signum)> on_signal);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

  private:
    void watch_loop();
    std::function<void(int)> on_signal_;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

}  // namespace orvane::service
