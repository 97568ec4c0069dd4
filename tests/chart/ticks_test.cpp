/*
 * Checks how tick positions, their step and their labels are chosen for a range and a maximum
 * count. The table cases fix exact results, the sweep checks general bounds over many ranges, and
 * the remaining tests cover unusable ranges and the formatting helpers. Labels take their number
 * of decimals from the tick set as a whole, so the ticks of one axis look alike.
 */
#include "chart/ticks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane::chart {
namespace {

// One range with its expected result. The step comes from the count: 0 to 10 with step 1 would
// need 11 ticks, one more than the 10 allowed, so the step becomes 2.
struct TickCase {
    double lo;
    double hi;
    int max_ticks;
    double step;
    std::vector<std::string> labels;
};

class NiceTicks : public ::testing::TestWithParam<TickCase> {};

TEST_P(NiceTicks, StepAndLabels) {
    const TickCase& c = GetParam();
    const TickSet t = nice_ticks(c.lo, c.hi, c.max_ticks);
    // The tolerance is relative, because the steps range from 5e-7 to 250.
    EXPECT_NEAR(t.step, c.step, c.step * 1e-12);
    EXPECT_EQ(tick_labels(t), c.labels);
    EXPECT_LE(static_cast<int>(t.values.size()), c.max_ticks);
}

// Ticks stay within the limits and need not touch them: 0 to 1999 ends at 1750, because 2000 is
// outside, and a step of 200 would give 10 ticks where 9 are allowed.
INSTANTIATE_TEST_SUITE_P(
    Ranges, NiceTicks,
    ::testing::Values(
        TickCase{0.0, 10.0, 10, 2.0, {"0", "2", "4", "6", "8", "10"}},
        TickCase{-110.0,
                 -20.0,
                 10,
                 10.0,
                 {"-110", "-100", "-90", "-80", "-70", "-60", "-50", "-40", "-30", "-20"}},
        TickCase{90.0, 110.0, 6, 5.0, {"90", "95", "100", "105", "110"}},
        // Step 2.5 needs one decimal more than its power of ten.
        TickCase{100.0, 110.0, 5, 2.5, {"100.0", "102.5", "105.0", "107.5", "110.0"}},
        TickCase{99.9, 101.1, 7, 0.2, {"100.0", "100.2", "100.4", "100.6", "100.8", "101.0"}},
        // Values that are not exact in binary still print cleanly.
        TickCase{0.1, 0.7, 7, 0.1, {"0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7"}},
        TickCase{0.0, 1.0, 5, 0.25, {"0.00", "0.25", "0.50", "0.75", "1.00"}},
        TickCase{0.0, 1999.0, 9, 250.0, {"0", "250", "500", "750", "1000", "1250", "1500", "1750"}},
        // Reversed limits give the same ticks.
        TickCase{60.0, 0.0, 8, 10.0, {"0", "10", "20", "30", "40", "50", "60"}},
        TickCase{5800.0,
                 6000.0,
                 10,
                 25.0,
                 {"5800", "5825", "5850", "5875", "5900", "5925", "5950", "5975", "6000"}},
        TickCase{-1e-6,
                 1e-6,
                 5,
                 5e-7,
                 {"-0.0000010", "-0.0000005", "0.0000000", "0.0000005", "0.0000010"}}));

// An empty range, an infinite or NaN limit and a count of zero must return an empty set, not loop
// or divide by zero.
TEST(NiceTicksEdges, DegenerateRangesGiveNoTicks) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(nice_ticks(5.0, 5.0, 10).values.empty());
    EXPECT_TRUE(nice_ticks(0.0, inf, 10).values.empty());
    EXPECT_TRUE(nice_ticks(nan, 1.0, 10).values.empty());
    EXPECT_TRUE(nice_ticks(0.0, 1.0, 0).values.empty());
}

TEST(NiceTicksEdges, AtMostTheRequestedCountOverManyRanges) {
    // The odd increment gives starts that are rarely round, 54 of them, which makes 1080
    // combinations with the spans and counts.
    for (double lo = -1000.0; lo < 1000.0; lo += 37.3) {
        for (double span : {0.013, 0.7, 3.3, 49.0, 1234.5}) {
            for (int n : {2, 4, 7, 10}) {
                const TickSet t = nice_ticks(lo, lo + span, n);
                ASSERT_LE(static_cast<int>(t.values.size()), n) << lo << " " << span << " " << n;
                // Even a count of 2 must leave at least one tick, or the axis could not be read.
                ASSERT_GE(t.values.size(), 1u) << lo << " " << span << " " << n;
                for (double v : t.values) {
                    // A tick may pass a limit by a millionth of a step, which allows for rounding
                    // in the multiples.
                    ASSERT_GE(v, lo - t.step * 1e-6);
                    ASSERT_LE(v, lo + span + t.step * 1e-6);
                }
            }
        }
    }
}

TEST(FormatTick, NegativeZeroAndHandPlacedTicks) {
    EXPECT_EQ(format_tick(-0.0, 0), "0");
    // Rounding to two decimals leaves only zeros, so the minus sign has to go; -0.5 keeps its
    // sign.
    EXPECT_EQ(format_tick(-0.0001, 2), "0.00");
    EXPECT_EQ(format_tick(-0.5, 1), "-0.5");
    EXPECT_EQ(decimals_for({0.0, 1.0, 2.0}), 0);
    // The value needing the most decimals decides: 1.25 needs two, so 0.5 gets two as well.
    EXPECT_EQ(decimals_for({0.5, 1.25}), 2);
    // The sum is slightly more than 0.3 in binary. That error must not ask for more decimals.
    EXPECT_EQ(decimals_for({0.1 + 0.2}), 1);
}

}  // namespace
}  // namespace orvane::chart
