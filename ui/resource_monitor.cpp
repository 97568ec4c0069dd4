/*
 * Runs the periodic memory relief, bar refresh, summary rewrite and heap clean-up, plus a release
 * on demand, through hooks the owner supplies. A tick takes the steps in that order, each in its
 * own guard. The time of the last clean-up is the only value the class itself updates after
 * construction.
 */
#include "ui/resource_monitor.h"

#include <utility>

#include <fmt/format.h>

namespace orvane::ui {
namespace {

// Every step of the monitor stands alone: a failing one must not keep the
// others (or the next tick) from running.
template <class Fn>
void guarded(Fn&& fn) {
    try {
        fn();
    } catch (...) {
    }
}

}  // namespace

std::string ram_relief_line(const compute::ResourceStatus& status) {
    return fmt::format("[RAM] Auto host-pressure relief ({}, Sys {:.0f}%) -> {:.1f} MB",
                       status.level, status.sys_pct, status.rss_mb);
}

// Both times must come from the same clock. Exactly 60 s after the last write counts as due.
bool summary_rewrite_due(bool dirty, double now_sec, double last_write_sec) {
    return dirty && now_sec - last_write_sec >= SUMMARY_REWRITE_MIN_SEC;
}

ResourceMonitor::ResourceMonitor(compute::AutoHardwareResources& hw, ResourceMonitorHooks hooks,
                                 std::function<double()> monotonic_sec)
    : hw_(hw), hooks_(std::move(hooks)), monotonic_sec_(std::move(monotonic_sec)) {
    // Filling in the default here lets release_and_trim call the hook without testing it.
    if (!hooks_.malloc_trim)
        hooks_.malloc_trim = [] { return compute::_try_malloc_trim(); };
    // Counting from creation keeps the first tick from cleaning up at once on a clock that already
    // reads more than 300 s.
    last_cleanup_sec_ = monotonic_sec_();
}

// Caches go first so that the heap they free is there for the trim. Separate guards let the trim
// run even if the release throws.
void ResourceMonitor::release_and_trim() {
    if (hooks_.release_caches)
        guarded([&] { hooks_.release_caches(); });
    guarded([&] { hooks_.malloc_trim(); });
}

void ResourceMonitor::tick() {
    guarded([&] {
        const compute::ReliefResult r =
            hw_.check_and_relieve(hooks_.apply_ram_relief, RAM_RELIEF_MIN_INTERVAL_SEC);
        if (r.relieved && hooks_.log_scan)
            hooks_.log_scan(ram_relief_line(r.status));
    });
    if (hooks_.update_resource_bar)
        guarded([&] { hooks_.update_resource_bar(); });
    guarded([&] {
        if (hooks_.summary_dirty && hooks_.summary_last_write_sec && hooks_.start_summary_rewrite &&
            summary_rewrite_due(hooks_.summary_dirty(), monotonic_sec_(),
                                hooks_.summary_last_write_sec()))
            hooks_.start_summary_rewrite();
    });
    guarded([&] {
        const double now = monotonic_sec_();
        if (now - last_cleanup_sec_ >= PERIODIC_CLEANUP_SEC) {
            last_cleanup_sec_ = now;
            release_and_trim();
        }
    });
}

// Calls the relief hook directly instead of through hw_, so no log line is written.
void ResourceMonitor::free_unused_memory() {
    if (hooks_.apply_ram_relief)
        guarded([&] { hooks_.apply_ram_relief("SOFT"); });
    release_and_trim();
    if (hooks_.update_resource_bar)
        guarded([&] { hooks_.update_resource_bar(); });
}

}  // namespace orvane::ui
