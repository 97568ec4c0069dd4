#pragma once
// The upstream pending map: frequency key -> copy of a record, oldest key
// first. Storing under a present key replaces the value in place; batches take
// the whole map at once. New keys are capped, the oldest key making room.
//
// Thread-safety: every operation takes the map's own lock (the service's
// `pending_lock`); the lock is never held while calling out.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "diag/ordered_key_map.h"

namespace orvane::scan {

template <class Record>
class PendingMap {
  public:
    explicit PendingMap(std::size_t cap) : cap_(cap) {}

    // With enforce_cap, a new key in a full map first drops the oldest key.
    void put(std::int64_t key, const Record& record, bool enforce_cap = true) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (enforce_cap && map_.find(key) == nullptr) {
            while (map_.size() >= cap_ && map_.size() > 0)
                map_.pop_oldest();
        }
        map_.put(key, record);
    }

    // Everything queued, oldest first; the map is left empty.
    std::vector<std::pair<std::int64_t, Record>> take_all() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::pair<std::int64_t, Record>> out(map_.entries().begin(),
                                                         map_.entries().end());
        map_.clear();
        return out;
    }

    // After a failed post: each record whose key is not present is appended,
    // in the given order, while the map holds fewer than `limit`. A key queued
    // again meanwhile holds a newer copy and is left alone. The number put back.
    std::size_t put_back_if_absent(const std::vector<std::pair<std::int64_t, Record>>& records,
                                   std::size_t limit) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        for (const auto& [key, record] : records) {
            if (map_.size() >= limit)
                break;
            if (map_.find(key) != nullptr)
                continue;
            map_.put(key, record);
            ++n;
        }
        return n;
    }

    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return map_.size();
    }

  private:
    const std::size_t cap_;
    mutable std::mutex mutex_;
    diag::OrderedKeyMap<Record> map_;
};

}  // namespace orvane::scan
