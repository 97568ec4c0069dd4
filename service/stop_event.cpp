/*
 * Provides the stop flag that service loops wait on and the thread that turns SIGINT and SIGTERM
 * into a callback. The flag is never cleared here, so once set() has run, later waits return at
 * once. The watcher blocks both signals, collects them on its own thread, and unblocks them after
 * that thread has ended.
 */
#include "service/stop_event.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "base/utc_time.h"

namespace orvane::service {

void StopEvent::set() {
    {
        // Storing under the mutex closes the gap between a waiter's check of the flag and its
        // going to sleep, where the notification would otherwise be lost.
        std::lock_guard<std::mutex> lock(mutex_);
        set_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
}

bool StopEvent::wait_for(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Zero or a negative time makes this a plain poll of the flag.
    if (seconds <= 0)
        return set_.load();
    // The predicate absorbs spurious wake-ups and skips the sleep if the event is already set.
    cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_.load(); });
    return set_.load();
}

double StopEvent::monotonic_now_sec() const {
    return monotonic_sec();
}

double StopEvent::wall_now_epoch() const {
    return now_epoch();
}

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

SignalWatcher::SignalWatcher(std::function<void(int)> on_signal)
    : on_signal_(std::move(on_signal)) {
    const sigset_t set = stop_signals();
    // Must come before the thread is created: the thread inherits the mask, and sigtimedwait needs
    // the signals blocked.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this] { watch_loop(); });
}

SignalWatcher::~SignalWatcher() {
    // The loop sees this after its current wait, so the join normally takes up to about 100 ms,
    // plus any callback still running.
    quit_.store(true);
    if (thread_.joinable())
        thread_.join();
    // Signals that arrive from now on get their default action again.
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void SignalWatcher::watch_loop() {
    const sigset_t set = stop_signals();
    // A short time-out lets the destructor end the thread without sending
    // the process a signal of its own.
    const timespec tick{0, 100 * 1000 * 1000};
    while (!quit_.load()) {
        // A time-out returns -1, so only a positive result is a signal number. The callback runs
        // on this thread and holds up the next signal until it returns.
        const int sig = sigtimedwait(&set, nullptr, &tick);
        if (sig > 0 && on_signal_)
            on_signal_(sig);
    }
}

}  // namespace orvane::service
