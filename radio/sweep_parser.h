#pragma once
// Parser of the sweep tool's CSV lines:
//   date, time, hz_low, hz_high, hz_bin, fft_size, db, db, ...
// Lines that are not data lines (banners, warnings, errors) are reported as
// absent and never raise.
//
// Thread-safety: pure functions.
#include <optional>
#include <string_view>
#include <vector>

namespace orvane::radio {

struct SweepSegment {
    double hz_low = 0.0;
    double hz_high = 0.0;
    double hz_bin = 0.0;
    std::vector<float> values;  // at least one value; bin k centred at hz_low + (k + 0.5) * hz_bin
};

std::optional<SweepSegment> _parse_hackrf_sweep_csv_line(std::string_view line);

// The same into a caller-owned segment whose value buffer is reused from line
// to line; returns false (leaving `out` unspecified) for a non-data line.
bool _parse_hackrf_sweep_csv_line(std::string_view line, SweepSegment& out);

}  // namespace orvane::radio
