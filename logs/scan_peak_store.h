#pragma once
// The scan peaks of the current log session: each captured block's band and
// strongest value, newest kept, for the PDF report's "anything to report"
// check. Engines report them from the scan worker and the DSP pool's threads;
// the GUI thread copies, trims and clears them.
//
// Thread-safety: every member may be called from any thread; one lock
// (`scan_state_lock`) guards the list and is never held while calling out.
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "logs/report_export.h"

namespace orvane::logs {

class ScanPeakStore {
  public:
    // At most `capacity` peaks are kept (at least one); the oldest go first.
    explicit ScanPeakStore(std::size_t capacity);
    ScanPeakStore(const ScanPeakStore&) = delete;
    ScanPeakStore& operator=(const ScanPeakStore&) = delete;

    void add(const ScanPeak& peak);
    // Oldest first.
    std::vector<ScanPeak> snapshot() const;
    std::size_t size() const;
    void clear();
    // Memory relief: drops the oldest until at most `keep` remain.
    void trim_to(std::size_t keep);

  private:
    const std::size_t capacity_;
    mutable std::mutex scan_state_lock_;
    std::deque<ScanPeak> peaks_;  // guarded by scan_state_lock_
};

}  // namespace orvane::logs
