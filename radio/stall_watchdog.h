#pragma once
// Ends a streamed sweep process that has gone silent. The reading thread
// stamps the cell with the monotonic time of every line it reads; the watchdog
// thread looks every tick and, once the silence reaches the time-out, reports
// the stall once and ends the process (SIGTERM, then SIGKILL). The reader then
// sees end of stream and goes on to its own exit handling.
//
// Thread-safety: the cell is one atomic value; the watchdog signals and reaps
// through ChildProcess, which is safe against the owner's own waits.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/process.h"

namespace orvane::radio {

// Monotonic time of the last line read.
class ActivityCell {
  public:
    ActivityCell();
    void touch();
    void store(double monotonic_sec) { t_.store(monotonic_sec, std::memory_order_relaxed); }
    double load() const { return t_.load(std::memory_order_relaxed); }

  private:
    std::atomic<double> t_;
};

struct StallWatchdogTiming {
    double tick_sec = 3.0;       // how often the silence is measured
    double term_wait_sec = 3.0;  // between SIGTERM and SIGKILL
};

inline constexpr const char* STALL_WATCHDOG_THREAD_NAME = "hackrf_stall_watchdog";
inline constexpr double DEFAULT_STALL_TIMEOUT_SEC = 45.0;

// The done event of one watchdog. The owner sets it when its reading loop
// ends; destroying the handle sets it and joins the thread, so the watchdog
// never outlives the process object it watches.
class StallWatchdog {
  public:
    StallWatchdog(const StallWatchdog&) = delete;
    StallWatchdog& operator=(const StallWatchdog&) = delete;
    ~StallWatchdog();

    void set();
    bool is_set() const;
    bool stalled() const { return stalled_.load(); }    // on_stall was called
    bool finished() const { return finished_.load(); }  // the thread has ended its watch

  private:
    friend std::unique_ptr<StallWatchdog> _start_proc_stall_watchdog(platform::ChildProcess&,
                                                                     const ActivityCell&,
                                                                     std::function<bool()>, double,
                                                                     std::function<void(double)>,
                                                                     StallWatchdogTiming);
    StallWatchdog() = default;
    void watch_loop(platform::ChildProcess& proc, const ActivityCell& cell,
                    const std::function<bool()>& stop_check, double stall_timeout_sec,
                    const std::function<void(double)>& on_stall, StallWatchdogTiming timing);
    // Waits up to sec for the done event; true when it is set.
    bool wait_done(double sec);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> stalled_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

// Starts the watchdog thread and returns its done event at once. `proc` and
// `last_activity_box` must outlive the returned handle. on_stall receives the
// idle time in seconds, at most once; an exception from it is swallowed.
std::unique_ptr<StallWatchdog> _start_proc_stall_watchdog(
    platform::ChildProcess& proc, const ActivityCell& last_activity_box,
    std::function<bool()> stop_check, double stall_timeout_sec = DEFAULT_STALL_TIMEOUT_SEC,
    std::function<void(double)> on_stall = {}, StallWatchdogTiming timing = {});

}  // namespace orvane::radio
