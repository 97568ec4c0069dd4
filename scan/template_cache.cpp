#include "scan/template_cache.h"

#include <algorithm>
#include <cstdint>

#include "base/numeric.h"
#include "dsp/engine.h"

namespace orvane::scan {

PreparedTemplates TemplateCache::prepared(int bins_per_mhz) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = prepared_.find(bins_per_mhz);
        if (it != prepared_.end())
            return it->second;
    }
    // Preparing takes a while; other values stay readable meanwhile. Two
    // threads asking for the same new value both prepare it and the first
    // stored copy wins: the results are equal.
    auto made = std::make_shared<const std::vector<dsp::PreparedSource>>(
        dsp::Orvane20MHzEngine::prepare_sources_for_bin_count(raw_, bins_per_mhz));
    std::lock_guard<std::mutex> lock(mutex_);
    const auto [it, inserted] = prepared_.emplace(bins_per_mhz, std::move(made));
    PreparedTemplates out = it->second;
    if (inserted) {
        inserted_.push_back(bins_per_mhz);
        if (max_keys_ > 0 && inserted_.size() > max_keys_) {
            prepared_.erase(inserted_.front());
            inserted_.pop_front();
        }
    }
    return out;
}

std::size_t TemplateCache::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return prepared_.size();
}

int bins_per_mhz_of(double span_hz, std::size_t n) {
    if (n == 0)
        return 16;
    const double hz_per_bin = span_hz / static_cast<double>(n);
    if (!(hz_per_bin > 0.0))
        return 16;
    return static_cast<int>(
        std::max<std::int64_t>(16, round_half_even_int(1000000.0 / hz_per_bin)));
}

}  // namespace orvane::scan
