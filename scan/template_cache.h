#pragma once
// Prepared 1 MHz templates per bins-per-MHz value, made on first need. Each
// value's templates are handed out as a shared immutable vector, so a holder
// keeps them alive even after the cache has dropped that value to make room.
//
// Thread-safety: all members may be called from any thread (the desktop's
// pool threads fill the cache while its scan thread reads it).
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "dsp/records.h"

namespace orvane::scan {

using PreparedTemplates = std::shared_ptr<const std::vector<dsp::PreparedSource>>;

class TemplateCache {
  public:
    // max_keys 0: no bound (the service keeps a handful of values for the
    // run); otherwise inserting one more value drops the oldest inserted.
    explicit TemplateCache(std::vector<dsp::ReferenceSource> raw, std::size_t max_keys = 0)
        : raw_(std::move(raw)), max_keys_(max_keys) {}

    const std::vector<dsp::ReferenceSource>& raw() const { return raw_; }
    PreparedTemplates prepared(int bins_per_mhz);
    std::size_t size() const;

  private:
    const std::vector<dsp::ReferenceSource> raw_;
    const std::size_t max_keys_;
    mutable std::mutex mutex_;
    std::map<int, PreparedTemplates> prepared_;
    std::deque<int> inserted_;  // oldest first
};

// bins per MHz of a spectrum spanning span_hz with n values:
// max(16, round(1e6 / (span / n))).
int bins_per_mhz_of(double span_hz, std::size_t n);

}  // namespace orvane::scan
