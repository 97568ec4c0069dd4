/*
 * Checks how one text line of hackrf_sweep output becomes a SweepSegment: two leading text fields,
 * then the low edge, high edge, bin width and sample count, then the power values. One overload
 * returns an optional segment, the other fills a segment owned by the caller and returns whether
 * the line was data. A line is refused if an edge, the bin width or the first value is not a
 * number, while a bad later value only ends the list. Plain decimals go through a shortcut that
 * must agree with parse_number_text.
 */
#include "radio/sweep_parser.h"

#include "base/numeric.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace orvane::radio {
namespace {

TEST(SweepParser, ReadsARealToolLine) {
    const auto seg = _parse_hackrf_sweep_csv_line(
        "2019-01-03, 11:57:34.967805, 2400000000, 2405000000, 1000000.00, 20, -64.72, -63.36, "
        "-60.91, -61.74, -58.58\n");
    ASSERT_TRUE(seg.has_value());
    EXPECT_EQ(seg->hz_low, 2400000000.0);
    EXPECT_EQ(seg->hz_high, 2405000000.0);
    EXPECT_EQ(seg->hz_bin, 1000000.0);
    EXPECT_EQ(seg->values, (std::vector<float>{-64.72f, -63.36f, -60.91f, -61.74f, -58.58f}));
}

TEST(SweepParser, NotDataLines) {
    // The last line differs from a good one only in its first value. Without at least one readable
    // value there is no segment, even if all the fields before it are fine.
    const char* lines[] = {
        "",
        "   \r\n",
        "a, b, c, d, e",                                                 // five commas at most
        "2019-01-03, 11:57:34, 2400000000, 2405000000, 1000000.00, 20",  // no value list
        "date, time, hz_low, hz_high, hz_bin_width, num_samples, dB, dB",
        "2019-01-03, 11:57:34, 2400000000, , 1000000.00, 20, -60.0",
        "2019-01-03, 11:57:34, 2400000000, 2405000000, 1e6x, 20, -60.0",
        "hackrf_open() failed: HackRF not found (-5)",
        "Sweeping from 2400 MHz to 2440 MHz",
        "2019-01-03, 11:57:34, 1, 2, 3, 4, word, -60.0",
    };
    for (const char* l : lines)
        EXPECT_FALSE(_parse_hackrf_sweep_csv_line(l).has_value()) << l;
}

TEST(SweepParser, ValueListStopsAtTheFirstNonNumber) {
    struct Case {
        const char* tail;
        std::vector<float> values;
    };
    // An empty item ends the list just as a word does, so the -61 after ",," is lost. Values
    // beyond the float range become infinity with their sign, and 1e-50 becomes zero, without
    // ending the list.
    const Case cases[] = {
        {"-60.5, -61.0, word, -62", {-60.5f, -61.0f}},
        {"-60.5,-61.0", {-60.5f, -61.0f}},
        {" -60.5 ,\t-61.0 , ", {-60.5f, -61.0f}},
        {"-60.5,,-61", {-60.5f}},
        {"+3, 1e2, -1E-1", {3.0f, 100.0f, -0.1f}},
        {"-60.5, 1e39, -1e39, 1e-50", {-60.5f, INFINITY, -INFINITY, 0.0f}},
    };
    for (const Case& c : cases) {
        const std::string line = std::string("d, t, 90000000, 95000000, 5000.00, 4004, ") + c.tail;
        const auto seg = _parse_hackrf_sweep_csv_line(line);
        ASSERT_TRUE(seg.has_value()) << c.tail;
        EXPECT_EQ(seg->values, c.values) << c.tail;
    }
}

// Plain decimals take a shortcut; every value must be the one the general
// number reader gives, to the bit and in the sign of zero.
TEST(SweepParser, ShortcutValuesEqualTheGeneralReader) {
    // Many of these sit on a rounding edge: 16777217 is 2^24 + 1, which no float can hold, and
    // 9007199254740993 is 2^53 + 1, which no double can hold. Others, such as "-", "1.2.3" and
    // "-7-", test that both readers refuse the same text.
    std::vector<std::string> items = {
        "-70.23", "-0.00", "0.00", "+7.25", "00012.50", "0.1", "-0.3", "16777217",
        "16777216.5", "123456789012345", "1234567890123456", "9007199254740993",
        "0.000000000000001", "0.30000000000000004", "99999999999999.9", "-1.5e1", "5.", ".5",
        "-.5", "-", "+", "1.2.3", "-7-", "3.4028235e38", "340282356779733661637539395458142568448",
        "-0.0000000000000000000001", "nan", "-inf", "1E2"};
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> whole(-20000, 20000);
    std::uniform_int_distribution<int> places(0, 9);
    std::uniform_int_distribution<long> frac(0, 999999999);
    for (int i = 0; i < 20000; ++i) {
        const int p = places(rng);
        // A whole part of 0 prints without a sign, so forms such as "-0.3" never arise here and
        // come only from the fixed list above.
        std::string s = std::to_string(whole(rng));
        if (p > 0) {
            std::string f = std::to_string(frac(rng));
            // This cuts or pads on the right to exactly p digits: 57 with p = 4 becomes "5700",
            // and 123456789 with p = 3 becomes "123".
            f.resize(static_cast<std::size_t>(p), '0');
            s += "." + f;
        }
        items.push_back(s);
    }
    SweepSegment seg;
    for (const std::string& item : items) {
        double want = 0.0;
        const bool ok = parse_number_text(item, want);
        const bool got = _parse_hackrf_sweep_csv_line("d, t, 1, 2, 3, 4, " + item, seg);
        ASSERT_EQ(got, ok) << item;
        // Refused text has no value to compare, and the bits of a NaN are not fixed by its being
        // one.
        if (!ok || std::isnan(want))
            continue;
        ASSERT_EQ(seg.values.size(), 1u) << item;
        // A double above the largest float must become infinity, even where a plain cast would
        // round it down to that float, as with 3.4028235e38.
        const float want_f = std::fabs(want) > 3.4028234663852886e38
                                 ? std::copysign(INFINITY, static_cast<float>(want))
                                 : static_cast<float>(want);
        // Comparing bits tells -0.0 from 0.0, which an ordinary comparison treats as equal.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(seg.values[0]), std::bit_cast<std::uint32_t>(want_f))
            << item;
    }
}

// These words are read as numbers, so they neither refuse the line nor end the list: -7 after them
// is still there.
TEST(SweepParser, InfinityAndNotANumberAreNumbers) {
    const auto seg =
        _parse_hackrf_sweep_csv_line("d, t, 90000000, 95000000, 5000.00, 4004, -inf, nan, inf, -7");
    ASSERT_TRUE(seg.has_value());
    ASSERT_EQ(seg->values.size(), 4u);
    EXPECT_EQ(seg->values[0], -INFINITY);
    EXPECT_TRUE(std::isnan(seg->values[1]));
    EXPECT_EQ(seg->values[2], INFINITY);
    EXPECT_EQ(seg->values[3], -7.0f);
    // The edge fields follow the same rule; the assembler refuses such edges.
    EXPECT_TRUE(_parse_hackrf_sweep_csv_line("d, t, nan, inf, 1, 4, -7").has_value());
}

TEST(SweepParser, ReusedSegmentIsOverwrittenLineByLine) {
    SweepSegment seg;
    ASSERT_TRUE(_parse_hackrf_sweep_csv_line("d, t, 1, 2, 3, 4, 5, 6, 7", seg));
    // The second line has fewer values than the first, so anything left over from 5, 6, 7 would
    // show in the list.
    ASSERT_TRUE(_parse_hackrf_sweep_csv_line("d, t, 10, 20, 30, 40, 50", seg));
    EXPECT_EQ(seg.hz_low, 10.0);
    EXPECT_EQ(seg.values, std::vector<float>{50.0f});
    EXPECT_FALSE(_parse_hackrf_sweep_csv_line("d, t, 10, 20, 30, 40, x", seg));
}

}  // namespace
}  // namespace orvane::radio
