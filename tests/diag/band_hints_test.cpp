#include <gtest/gtest.h>

#include <string>

#include "diag/band_hints.h"
#include "diag/rf_diagnostic_analyzer.h"

namespace orvane::diag {
namespace {

struct BandCase {
    double freq_mhz;
    const char* label;
};

TEST(BandHint, FirstRowWinsAndGapsFallBackBySize) {
    const BandCase cases[] = {
        {1090.0, "ADS-B 1090"},  // narrow row placed before the wider one
        {1089.5, "ADS-B 1090"},  // inclusive low edge
        {1090.51, "Aviation DME/SSR"},
        {1000.0, "Aviation DME/SSR"},
        {7.2, "40m Ham"},  // shared edge belongs to the earlier row
        {7.3, "HF Shortwave"},
        {960.0, "GSM/LTE 900"},
        {800.0, "LTE 800 (B20)"},
        {1.0, "AM Medium Wave"},
        {6000.0, "Wi-Fi 6E 6GHz"},
        {117.975, "Aviation VOR/ILS"},
        {700.0, "UHF Signal"},  // gap between 694 and 703
        {25.0, "HF Utility"},
        {0.5, "HF Utility"},
        {60.0, "VHF Signal"},
        {299.99, "UHF Mil-Air"},
        {5900.0, "SHF Signal"},
        {6500.0, "SHF Signal"},
        {2999.0, "S-Band Radar"},
        {442.0, "UHF Signal"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(band_hint(c.freq_mhz), c.label) << c.freq_mhz;
        EXPECT_EQ(RFDiagnosticAnalyzer::band_hint(c.freq_mhz), c.label) << c.freq_mhz;
    }
}

TEST(BandHint, TableRowsAreWellFormed) {
    for (std::size_t i = 0; i < BAND_HINTS.size(); ++i) {
        EXPECT_LE(BAND_HINTS[i].low_mhz, BAND_HINTS[i].high_mhz) << "row " << i + 1;
        EXPECT_FALSE(BAND_HINTS[i].label.empty()) << "row " << i + 1;
    }
    // Every row's own midpoint must reach that row or an earlier one; a row
    // fully shadowed by earlier rows would never be reported.
    for (std::size_t i = 0; i < BAND_HINTS.size(); ++i) {
        const double mid = (BAND_HINTS[i].low_mhz + BAND_HINTS[i].high_mhz) / 2.0;
        std::size_t first = 0;
        while (!(mid >= BAND_HINTS[first].low_mhz && mid <= BAND_HINTS[first].high_mhz))
            ++first;
        EXPECT_EQ(first, i) << "row " << i + 1 << " shadowed by row " << first + 1;
    }
}

}  // namespace
}  // namespace orvane::diag
