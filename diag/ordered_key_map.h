#pragma once
// A map that remembers insertion order (oldest first), keyed by a frequency in
// units of 0.1 kHz, so that pruning can drop the oldest entries and scans see
// entries in the order they were first stored.
//
// Thread-safety: none; the owner's lock guards it.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <unordered_map>
#include <utility>

namespace orvane::diag {

template <class V>
class OrderedKeyMap {
  public:
    using Entry = std::pair<std::int64_t, V>;
    using List = std::list<Entry>;

    V* find(std::int64_t key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    const V* find(std::int64_t key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    // An existing key keeps its place and gets the new value.
    V& put(std::int64_t key, V value) {
        if (V* v = find(key)) {
            *v = std::move(value);
            return *v;
        }
        entries_.emplace_back(key, std::move(value));
        auto last = std::prev(entries_.end());
        index_.emplace(key, last);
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

  private:
    List entries_;
    std::unordered_map<std::int64_t, typename List::iterator> index_;
};

}  // namespace orvane::diag
