#pragma once
// A map that remembers insertion order (oldest first), keyed by a frequency in
// units of 0.1 kHz, so that pruning can drop the oldest entries and scans see
// entries in the order they were first stored. The index is sorted by key so
// that a look at a narrow frequency window does not walk the whole map.
//
// Thread-safety: none; the owner's lock guards it.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <utility>

namespace orvane::diag {

template <class V>
class OrderedKeyMap {
  public:
    using Entry = std::pair<std::int64_t, V>;
    using List = std::list<Entry>;

    V* find(std::int64_t key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second.entry->second;
    }
    const V* find(std::int64_t key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second.entry->second;
    }
    // An existing key keeps its place and gets the new value.
    V& put(std::int64_t key, V value) {
        if (V* v = find(key)) {
            *v = std::move(value);
            return *v;
        }
        entries_.emplace_back(key, std::move(value));
        auto last = std::prev(entries_.end());
        index_.emplace(key, Slot{last, next_seq_++});
        return last->second;
    }
    void pop_oldest() {
        if (entries_.empty())
            return;
        index_.erase(entries_.front().first);
        entries_.pop_front();
    }
    // Drops every entry for which pred(key, value) is true; order is kept.
    template <class Pred>
    void erase_if(Pred pred) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (pred(it->first, it->second)) {
                index_.erase(it->first);
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    void clear() {
        entries_.clear();
        index_.clear();
    }
    std::size_t size() const { return entries_.size(); }
    const List& entries() const { return entries_; }

    // Calls fn(key, order, value) for every key in [lo, hi], in key order;
    // `order` grows with insertion, so the entry stored first has the lowest.
    template <class Fn>
    void for_each_in_key_range(std::int64_t lo, std::int64_t hi, Fn fn) const {
        for (auto it = index_.lower_bound(lo); it != index_.end() && it->first <= hi; ++it)
            fn(it->first, it->second.order, std::as_const(it->second.entry->second));
    }

  private:
    struct Slot {
        typename List::iterator entry;
        std::uint64_t order;
    };
    List entries_;
    std::map<std::int64_t, Slot> index_;
    std::uint64_t next_seq_ = 0;
};

}  // namespace orvane::diag
