/*
 * Holds at most one child process per activity in a slot array guarded by a mutex. adopt, take and
 * stop swap a slot's content under the lock, so one caller alone ends up owning a process.
 */
#include "desktop/radio_processes.h"

#include <csignal>
#include <utility>

namespace orvane::desktop {

namespace {
std::size_t slot(RadioActivity a) {
    return static_cast<std::size_t>(a);
}
}  // namespace

void RadioProcesses::stop_process(platform::ChildProcess& p) {
    if (!p.running())
        return;
    p.signal(SIGTERM);
    // A process that ends within the first wait is never killed; one that ignores SIGTERM costs up
    // to 1.0 + 0.5 = 1.5 s.
    if (p.wait_for(TERM_WAIT_SEC))
        return;
    p.signal(SIGKILL);
    p.wait_for(KILL_WAIT_SEC);
}

void RadioProcesses::adopt(RadioActivity activity, platform::ChildProcess process) {
    std::optional<platform::ChildProcess> previous;
    {
        std::lock_guard<std::mutex> lock(mu_);
        previous = std::exchange(slots_[slot(activity)], std::move(process));
    }
    // Stopping runs after the lock is released, since its waits would otherwise block running()
    // and take() on other threads.
    if (previous)
        stop_process(*previous);
}

bool RadioProcesses::running(RadioActivity activity) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto& p = slots_[slot(activity)];
    return p && p->running();
}

std::optional<platform::ChildProcess> RadioProcesses::take(RadioActivity activity) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(slots_[slot(activity)], std::nullopt);
}

void RadioProcesses::stop(RadioActivity activity) {
    std::optional<platform::ChildProcess> taken;
    {
        std::lock_guard<std::mutex> lock(mu_);
        taken = std::exchange(slots_[slot(activity)], std::nullopt);
    }
    if (taken)
        stop_process(*taken);
}

void RadioProcesses::stop_all() {
    for (auto a : {RadioActivity::Recording, RadioActivity::Replay, RadioActivity::Scan,
                   RadioActivity::SpectrumAnalyzer})
        stop(a);
}

}  // namespace orvane::desktop
