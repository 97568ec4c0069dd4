// The wrap rule that splits the continuous output of hackrf_sweep into passes.
#include "scan/pass_boundary.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace orvane::scan {
namespace {

// One table row: a range, the lines fed in order and the answer expected from observe() for each.
// Both vectors must have the same length.
struct WrapCase {
    const char* name;
    double start_mhz;
    double stop_mhz;
    std::vector<std::pair<double, double>> lines_mhz;  // (low, high) in order
    std::vector<bool> wraps;                           // expected per line
};

TEST(PassBoundaryTest, WrapRuleTable) {
    // In the 1-6000 rows a wrap needs a drop of 2999.5 MHz, so steps back of 5 MHz fall far short.
    // The 100-120 rows go by closeness to the edges instead: a top of 117.5 followed by a low of
    // 102.5 counts, while a top of 117 or a low of 103 does not. In the 100-130 row the drop runs
    // from the highest upper edge to the new lower edge: 130 - 110 = 20 is just enough.
    const std::vector<WrapCase> cases = {
        {"full range: interleaving step back is no boundary",
         1,
         6000,
         {{1, 6}, {11, 16}, {6, 11}, {16, 21}},
         {false, false, false, false}},
        {"full range: 6000 back to 1 is a boundary",
         1,
         6000,
         {{5990, 5995}, {5995, 6000}, {1, 6}, {11, 16}},
         {false, false, true, false}},
        {"full range: a 5 MHz step back near the top is no boundary",
         1,
         6000,
         {{5980, 5985}, {5990, 5995}, {5985, 5990}},
         {false, false, false}},
        {"narrow range: back to 102.5 after reaching 117.5",
         100,
         120,
         {{110, 115}, {112.5, 117.5}, {102.5, 107.5}},
         {false, false, true}},
        {"narrow range: back to 100 after reaching 120",
         100,
         120,
         {{100, 105}, {110, 115}, {105, 110}, {115, 120}, {100, 105}},
         {false, false, false, false, true}},
        {"narrow range: top not reached yet",
         100,
         120,
         {{110, 115}, {112, 117}, {100, 105}},
         {false, false, false}},
        {"narrow range: low edge above start + 2.5",
         100,
         120,
         {{110, 115}, {115, 120}, {103, 108}},
         {false, false, false}},
        {"first line never wraps", 1, 6000, {{5000, 5005}}, {false}},
        {"wider than 25 MHz needs the wrap drop (20 MHz here)",
         100,
         130,
         {{110, 115}, {125, 130}, {101, 106}, {125, 130}, {110, 115}},
         {false, false, true, false, true}},
    };
    for (const auto& c : cases) {
        // Each row needs a fresh object, since the highest edge seen is carried from line to line.
        PassBoundary b(c.start_mhz, c.stop_mhz);
        ASSERT_EQ(c.lines_mhz.size(), c.wraps.size()) << c.name;
        for (std::size_t i = 0; i < c.lines_mhz.size(); ++i) {
            // The table is in MHz while observe() takes Hz.
            EXPECT_EQ(b.observe(c.lines_mhz[i].first * 1e6, c.lines_mhz[i].second * 1e6),
                      c.wraps[i])
                << c.name << ", line " << i;
        }
    }
}

TEST(PassBoundaryTest, WrapDropIsHalfTheSpanAtLeast20MHz) {
    // Half the span is (6000 - 1) / 2 = 2999.5 MHz. For 100-120 it would be 10, so the minimum of
    // 20 applies; for 100-160 it is 30.
    EXPECT_DOUBLE_EQ(PassBoundary(1, 6000).wrap_drop_hz(), 2999.5e6);
    EXPECT_DOUBLE_EQ(PassBoundary(100, 120).wrap_drop_hz(), 20e6);
    EXPECT_DOUBLE_EQ(PassBoundary(100, 160).wrap_drop_hz(), 30e6);
}

TEST(PassBoundaryTest, HighestEdgeRestartsAtTheWrappingLine) {
    PassBoundary b(1, 6000);
    b.observe(5990e6, 6000e6);
    ASSERT_TRUE(b.observe(1e6, 6e6));
    // If the old edge of 6000 MHz stayed, the lines after the wrap would still look like huge
    // drops and each would count as a new pass.
    EXPECT_DOUBLE_EQ(b.highest_high_hz(), 6e6);
    // A second backward jump right after the wrap is interleaving, not a pass.
    b.observe(11e6, 16e6);
    EXPECT_FALSE(b.observe(6e6, 11e6));
}

}  // namespace
}  // namespace orvane::scan
