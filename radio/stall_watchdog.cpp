/*
 * The watch thread sleeps on a condition variable one tick at a time, so setting the done event
 * wakes it at once. After each tick it asks the stop check, then whether the child has exited, and
 * only then measures the silence, so a finished or stopped run is not reported as stalled. The
 * thread holds plain references to the process and the cell, and the handle's destructor ends and
 * joins it.
 */
#include "radio/stall_watchdog.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "base/utc_time.h"

namespace orvane::radio {

// Starting at the current time gives a process that has not printed yet the full time-out.
ActivityCell::ActivityCell() : t_(monotonic_sec()) {}

void ActivityCell::touch() {
    store(monotonic_sec());
}

StallWatchdog::~StallWatchdog() {
    set();
    if (thread_.joinable())
        thread_.join();
}

void StallWatchdog::set() {
    {
        // Changing the flag under the mutex keeps the wake-up from falling between a waiter's test
        // and its sleep.
        std::lock_guard lock(mu_);
        done_ = true;
    }
    cv_.notify_all();
}

bool StallWatchdog::is_set() const {
    std::lock_guard lock(mu_);
    return done_;
}

bool StallWatchdog::wait_done(double sec) {
    std::unique_lock lock(mu_);
    // The predicate ignores spurious wake-ups and returns at once if the event was set before the
    // wait.
    return cv_.wait_for(lock, std::chrono::duration<double>(sec), [this] { return done_; });
}

void StallWatchdog::watch_loop(platform::ChildProcess& proc, const ActivityCell& cell,
                               const std::function<bool()>& stop_check, double stall_timeout_sec,
                               const std::function<void(double)>& on_stall,
                               StallWatchdogTiming timing) {
    while (true) {
        if (wait_done(timing.tick_sec))
            return;
        try {
            if (stop_check && stop_check())
                return;
        } catch (...) {
            // A stop check that throws ends the watch without signalling the process.
            return;
        }
        if (proc.try_wait())
            return;
        // With a 45 s time-out and 3 s ticks, silence is normally noticed between 45 and 48 s.
        const double idle = monotonic_sec() - cell.load();
        if (idle < stall_timeout_sec)
            continue;
        // Set before the report, so a callback that asks already sees true.
        stalled_ = true;
        if (on_stall) {
            try {
                on_stall(idle);
            } catch (...) {
                // A failing report must not keep the stalled tool alive.
            }
        }
        proc.signal(SIGTERM);
        if (!proc.wait_for(timing.term_wait_sec))
            proc.signal(SIGKILL);
        return;
    }
}

std::unique_ptr<StallWatchdog> _start_proc_stall_watchdog(platform::ChildProcess& proc,
                                                          const ActivityCell& last_activity_box,
                                                          std::function<bool()> stop_check,
                                                          double stall_timeout_sec,
                                                          std::function<void(double)> on_stall,
                                                          StallWatchdogTiming timing) {
    std::unique_ptr<StallWatchdog> wd(new StallWatchdog());
    // The thread keeps this raw pointer; moving the returned unique_ptr does not move the object.
    StallWatchdog* self = wd.get();
    wd->thread_ = std::thread([self, &proc, &last_activity_box, stop = std::move(stop_check),
                               stall_timeout_sec, report = std::move(on_stall), timing] {
        // Linux keeps 15 characters of a thread name: "hackrf_stall_wa".
        const std::string name = std::string(STALL_WATCHDOG_THREAD_NAME).substr(0, 15);
        pthread_setname_np(pthread_self(), name.c_str());
        self->watch_loop(proc, last_activity_box, stop, stall_timeout_sec, report, timing);
        self->finished_ = true;
    });
    return wd;
}

}  // namespace orvane::radio
