#include "scan/pass_boundary.h"

#include <algorithm>

namespace orvane::scan {

namespace {
// Narrow ranges (one or two tunings) never step back by the wrap drop, so
// there the wrap is recognised by its end points instead.
constexpr double NARROW_SPAN_MHZ = 25.0;
constexpr double NARROW_EDGE_MHZ = 2.5;
constexpr double MIN_WRAP_DROP_HZ = 20'000'000.0;
}  // namespace

PassBoundary::PassBoundary(double start_mhz, double stop_mhz)
    : start_mhz_(start_mhz),
      stop_mhz_(stop_mhz),
      wrap_drop_hz_(std::max(MIN_WRAP_DROP_HZ, (stop_mhz - start_mhz) * 500'000.0)) {}

bool PassBoundary::observe(double hz_low, double hz_high) {
    bool wrap = false;
    if (prev_low_hz_ && hz_low < *prev_low_hz_) {
        const bool big_drop = highest_high_hz_ - hz_low >= wrap_drop_hz_;
        const bool narrow_wrap = (stop_mhz_ - start_mhz_) <= NARROW_SPAN_MHZ &&
                                 hz_low <= (start_mhz_ + NARROW_EDGE_MHZ) * 1e6 &&
                                 highest_high_hz_ >= (stop_mhz_ - NARROW_EDGE_MHZ) * 1e6;
        wrap = big_drop || narrow_wrap;
    }
    if (wrap)
        highest_high_hz_ = hz_high;
    highest_high_hz_ = std::max(highest_high_hz_, hz_high);
    prev_low_hz_ = hz_low;
    return wrap;
}

}  // namespace orvane::scan
