#pragma once
// The desktop's resource monitor tick (every 2000 ms on the GUI thread) and the
// "Free RAM (GC)" action, without the toolkit: memory relief, the bar refresh,
// the summary rewrite and the periodic heap clean-up, all through hooks.
//
// Thread-safety: a ResourceMonitor belongs to the GUI thread.
#include <cstddef>
#include <functional>
#include <string>

#include "compute/hardware_resources.h"

namespace orvane::ui {

inline constexpr double RAM_RELIEF_MIN_INTERVAL_SEC = 10.0;
inline constexpr double SUMMARY_REWRITE_MIN_SEC = 60.0;
inline constexpr double PERIODIC_CLEANUP_SEC = 300.0;
inline constexpr int RESOURCE_MONITOR_PERIOD_MS = 2000;

// Any hook may be empty: its step is skipped. Exceptions from hooks are ignored.
struct ResourceMonitorHooks {
    // `_apply_ram_relief`, with "SOFT" or "HIGH".
    std::function<void(const std::string& level)> apply_ram_relief;
    // One line to the scanner log.
    std::function<void(const std::string& line)> log_scan;
    // `_update_resource_bar`.
    std::function<void()> update_resource_bar;
    // Summary CSV state: dirty flag and monotonic time of its last write.
    std::function<bool()> summary_dirty;
    std::function<double()> summary_last_write_sec;
    // Starts the background rewrite of the summary CSV.
    std::function<void()> start_summary_rewrite;
    // Caches of the desktop's own that can be released at any time.
    std::function<void()> release_caches;
    // Returns freed heap to the OS; compute::_try_malloc_trim by default.
    std::function<bool()> malloc_trim;
};

// "[RAM] Auto host-pressure relief ({level}, Sys {sys_pct:.0f}%) -> {rss_mb:.1f} MB"
std::string ram_relief_line(const compute::ResourceStatus& status);

// Dirty and at least 60 s since the last write.
bool summary_rewrite_due(bool dirty, double now_sec, double last_write_sec);

class ResourceMonitor {
  public:
    // The periodic clean-up counts from now (monotonic_sec at creation).
    ResourceMonitor(compute::AutoHardwareResources& hw, ResourceMonitorHooks hooks,
                    std::function<double()> monotonic_sec);

    // One tick: check_and_relieve (10 s throttle) with apply_ram_relief and the
    // "[RAM]" line when it relieved; bar refresh; summary rewrite when due;
    // every 300 s release_caches and malloc_trim. Never throws.
    void tick();

    // "Free RAM (GC)": relief at "SOFT" without the throttle, release caches,
    // trim, refresh the bar. Never throws.
    void free_unused_memory();

    double last_cleanup_sec() const { return last_cleanup_sec_; }

  private:
    void release_and_trim();

    compute::AutoHardwareResources& hw_;
    ResourceMonitorHooks hooks_;
    std::function<double()> monotonic_sec_;
    double last_cleanup_sec_ = 0.0;
};

// Caps the bounded histories are cut to at relief level "HIGH".
inline constexpr std::size_t HIGH_RELIEF_FEED_KEEP = 500;
inline constexpr std::size_t HIGH_RELIEF_PEAKS_KEEP = 1000;
inline constexpr std::size_t HIGH_RELIEF_DUPLICATES_KEEP = 1500;
inline constexpr std::size_t HIGH_RELIEF_HISTORY_KEEP = 4000;

// Drops the oldest elements (front) until at most `keep` remain; works on any
// container with size() and pop_front().
template <class Seq>
void drop_oldest_until(Seq& seq, std::size_t keep) {
    while (seq.size() > keep)
        seq.pop_front();
}

// The "HIGH" trim of feed history, scan peaks, duplicate matches and discovery
// history; the caller holds the scan state lock.
template <class Feed, class Peaks, class Duplicates, class History>
void trim_histories_for_high_relief(Feed& feed, Peaks& peaks, Duplicates& duplicates,
                                    History& history) {
    drop_oldest_until(feed, HIGH_RELIEF_FEED_KEEP);
    drop_oldest_until(peaks, HIGH_RELIEF_PEAKS_KEEP);
    drop_oldest_until(duplicates, HIGH_RELIEF_DUPLICATES_KEEP);
    drop_oldest_until(history, HIGH_RELIEF_HISTORY_KEEP);
}

}  // namespace orvane::ui
