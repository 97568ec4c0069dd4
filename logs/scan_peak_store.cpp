/*
 * Keeps a bounded, mutex-guarded queue of peaks: new ones enter at the back, old ones leave from
 * the front, and readers get a copy made under the lock.
 */
#include "logs/scan_peak_store.h"

#include <algorithm>

namespace orvane::logs {

// A capacity of zero becomes one, so add() calls pop_front() only on a deque that holds something.
ScanPeakStore::ScanPeakStore(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void ScanPeakStore::add(const ScanPeak& peak) {
    std::lock_guard<std::mutex> lock(scan_state_lock_);
    if (peaks_.size() >= capacity_)
        peaks_.pop_front();
    peaks_.push_back(peak);
}

std::vector<ScanPeak> ScanPeakStore::snapshot() const {
    std::lock_guard<std::mutex> lock(scan_state_lock_);
    return {peaks_.begin(), peaks_.end()};
}

std::size_t ScanPeakStore::size() const {
    std::lock_guard<std::mutex> lock(scan_state_lock_);
    return peaks_.size();
}

void ScanPeakStore::clear() {
    std::lock_guard<std::mutex> lock(scan_state_lock_);
    peaks_.clear();
}

void ScanPeakStore::trim_to(std::size_t keep) {
    std::lock_guard<std::mutex> lock(scan_state_lock_);
    while (peaks_.size() > keep)
        peaks_.pop_front();
}

}  // namespace orvane::logs
