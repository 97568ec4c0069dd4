#pragma once
// Band or service labels by frequency, for operators and the ingest server.
//
// Thread-safety: constant data and pure functions.
#include <array>
#include <string_view>

namespace orvane::diag {

struct BandHintRow {
    double low_mhz;   // inclusive
    double high_mhz;  // inclusive
    std::string_view label;
};

inline constexpr std::size_t BAND_HINT_ROWS = 62;
// Searched in order; the first row containing the frequency wins, so shared
// edges belong to the earlier row and the narrow ADS-B row stands before the
// wider aviation row that contains it.
extern const std::array<BandHintRow, BAND_HINT_ROWS> BAND_HINTS;

// The label of the first row containing freq_mhz; outside every row a label by
// size ("HF Utility", "VHF Signal", "UHF Signal", "SHF Signal").
std::string_view band_hint(double freq_mhz);

}  // namespace orvane::diag
