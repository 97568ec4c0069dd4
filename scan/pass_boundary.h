#pragma once
// Pass boundaries in the continuous output of hackrf_sweep. The tool
// interleaves its segments, so low edges step back a little all the time; only
// a large backward jump (or, for narrow ranges, a jump from the top of the
// range back to its bottom) starts a new pass.
//
// Thread-safety: none; one detector belongs to one tool run.
#include <optional>

namespace orvane::scan {

class PassBoundary {
  public:
    // The scan range in MHz; the wrap drop is half the span, at least 20 MHz.
    PassBoundary(double start_mhz, double stop_mhz);

    // Feeds one data line; true when it starts a new pass. The state is
    // updated either way.
    bool observe(double hz_low, double hz_high);

    double wrap_drop_hz() const { return wrap_drop_hz_; }
    double highest_high_hz() const { return highest_high_hz_; }

  private:
    double start_mhz_;
    double stop_mhz_;
    double wrap_drop_hz_;
    std::optional<double> prev_low_hz_;
    double highest_high_hz_ = 0.0;
};

}  // namespace orvane::scan
