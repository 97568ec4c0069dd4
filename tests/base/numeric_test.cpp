/*
 * Checks rounding, medians, spread, number reading and number formatting from base/numeric.h. Most
 * tests loop over a table of inputs and expected results and stream the input into the failure
 * message, so a new case is one more row. Long medians have no table: random data from a fixed
 * seed is compared with a full sort done in the test. Where a rule decides which double comes out,
 * the comparison is mostly exact.
 */
#include "base/numeric.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

namespace orvane {
namespace {

TEST(Numeric, RoundsHalvesToEven) {
    struct Case {
        double in;
        double out;
    };
    // Just the exact halves go to the even neighbour: 2.5 gives 2, while 2.5001 gives 3. For -0.5
    // the comparison can't see the sign of the result, since -0.0 == 0.0 holds.
    const Case cases[] = {{0.5, 0.0},    {1.5, 2.0},     {2.5, 2.0},     {3.5, 4.0},
                          {-0.5, -0.0},  {-1.5, -2.0},   {-2.5, -2.0},   {2.4999, 2.0},
                          {2.5001, 3.0}, {204.8, 205.0}, {102.5, 102.0}, {4.5, 4.0},
                          {-3.7, -4.0}};
    for (const Case& c : cases)
        EXPECT_EQ(round_half_even(c.in), c.out) << c.in;
    // The first two products are the halves 2.5 and 4.5, so the integer form must settle ties the
    // same way, to 2 and 4 and not 3 and 5.
    EXPECT_EQ(round_half_even_int(5000 * 0.0005), 2);
    EXPECT_EQ(round_half_even_int(9000 * 0.0005), 4);
    EXPECT_EQ(round_half_even_int(40000 * 0.0005), 20);
}

TEST(Numeric, IntegerRoundingIsDefinedForAnyDouble) {
    // Converting NaN or an out-of-range double straight to an integer is undefined in C++, so
    // these inputs need their own answer. For the huge ones the test fixes the sign and leaves the
    // value open.
    EXPECT_EQ(round_half_even_int(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_GT(round_half_even_int(std::numeric_limits<double>::infinity()), 0);
    EXPECT_LT(round_half_even_int(-1e300), 0);
}

TEST(Numeric, MedianOfEvenCountIsMeanOfMiddlePair) {
    // One scratch vector serves calls of different lengths, so a result must not depend on what an
    // earlier call left in it.
    std::vector<float> scratch;
    const std::vector<float> odd = {5, 1, 3};
    const std::vector<float> even = {4, 1, 3, 10};
    EXPECT_DOUBLE_EQ(median(odd, scratch), 3.0);
    EXPECT_DOUBLE_EQ(median(even, scratch), 3.5);
    EXPECT_DOUBLE_EQ(median(std::vector<float>{}), 0.0);
    const std::vector<double> d = {2.0, -1.0};
    EXPECT_DOUBLE_EQ(median(std::span<const double>(d)), 0.5);
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> with_inf = {-inf, -inf, 1, 2};
    // Sorted, the middle pair is -inf and 1, and their mean is -inf.
    EXPECT_EQ(median(with_inf, scratch), -std::numeric_limits<double>::infinity());
    const std::vector<float> with_nan = {1, NAN, 2};
    EXPECT_TRUE(std::isnan(median(with_nan, scratch)));
}

// Large inputs take a binned selection; it must give exactly the value a full
// sort gives, including with ties, outliers that stretch the bins and
// infinities.
TEST(Numeric, MedianOfLargeInputsEqualsTheSortedMiddle) {
    auto sorted_median = [](std::vector<float> v) {
        std::sort(v.begin(), v.end());
        const std::size_t mid = v.size() / 2;
        if (v.size() % 2 == 1)
            return static_cast<double>(v[mid]);
        // Widening before the addition keeps the sum from being rounded to float. For 256 values
        // this is the mean of v[127] and v[128].
        return (static_cast<double>(v[mid - 1]) + static_cast<double>(v[mid])) / 2.0;
    };
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(-70.0f, 3.0f);
    std::vector<float> scratch;
    for (std::size_t n : {256u, 257u, 1000u, 4097u, 40000u, 40001u}) {
        for (int shape = 0; shape < 6; ++shape) {
            std::vector<float> v(n);
            for (float& x : v)
                x = noise(rng);
            if (shape == 1) {  // many exact ties, as in a quantised spectrum
                for (float& x : v)
                    x = std::round(x);
            } else if (shape == 2) {  // one outlier puts nearly all values in one bin
                v[n / 3] = 3e38f;
            } else if (shape == 3) {
                v[0] = -std::numeric_limits<float>::infinity();
            } else if (shape == 4) {  // all equal but one
                std::fill(v.begin(), v.end(), -50.0f);
                v[n - 1] = -49.0f;
            } else if (shape == 5) {  // the middle pair straddles a gap in the values
                // For n = 1000 the middle pair is v[499], about -99.5, and v[500] = 100, so the
                // median is near 0.25. For n = 257 the low group holds 128 values and the single
                // middle one is 100.
                for (std::size_t i = 0; i < n; ++i)
                    v[i] = i < n / 2 ? -100.0f + 1e-3f * static_cast<float>(i) : 100.0f;
            }
            EXPECT_EQ(median(v, scratch), sorted_median(v)) << "n=" << n << " shape=" << shape;
        }
    }
}

// A NaN anywhere, also in the last values after the whole blocks a long input
// is scanned in, leaves the input without a median.
TEST(Numeric, MedianOfLargeInputHoldingNaNIsNaN) {
    std::vector<float> scratch;
    for (std::size_t n : {256u, 1000u, 40001u}) {
        // The first, the middle and the last two positions, so both ends of the scan are covered.
        for (std::size_t at : {std::size_t{0}, n / 2, n - 2, n - 1}) {
            std::vector<float> v(n);
            for (std::size_t i = 0; i < n; ++i)
                v[i] = -70.0f + 0.01f * static_cast<float>(i % 97);
            v[at] = std::numeric_limits<float>::quiet_NaN();
            EXPECT_TRUE(std::isnan(median(v, scratch))) << "n=" << n << " at=" << at;
        }
    }
}

TEST(Numeric, PopulationStandardDeviation) {
    const std::vector<float> v = {2, 4, 4, 4, 5, 5, 7, 9};
    EXPECT_DOUBLE_EQ(mean(v), 5.0);
    // The squared deviations from 5 add up to 32; divided by the 8 values that is 4, whose root is
    // 2.
    EXPECT_DOUBLE_EQ(pstdev(v), 2.0);  // a sample deviation would give 2.138
    EXPECT_DOUBLE_EQ(pstdev(std::vector<float>{}), 0.0);
}

TEST(Numeric, ParsesNumbersLikeAPerson) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    const Case cases[] = {{"433.92", true, 433.92},
                          {"  -60.5 ", true, -60.5},
                          {"+5", true, 5.0},
                          {"1e3", true, 1000.0},
                          {"2400000000", true, 2.4e9},
                          {"abc", false, 0},
                          {"", false, 0},
                          {"  ", false, 0},
                          {"5 5", false, 0},
                          {"12x", false, 0},
                          {"+-3", false, 0},
                          {"0x10", false, 0},
                          {"1e999", true, std::numeric_limits<double>::infinity()},
                          {"1e-999", true, 0.0}};
    for (const Case& c : cases) {
        // No row expects this starting value, so a reader that reports success without storing a
        // number fails. After a refusal v isn't looked at.
        double v = -123.0;
        EXPECT_EQ(parse_number_text(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    double v = 0;
    EXPECT_TRUE(parse_number_text("-inf", v));
    EXPECT_EQ(v, -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(parse_number_text("nan", v));
    EXPECT_TRUE(std::isnan(v));
}

// The number readers side by side: one row per input, one column per rule,
// so a reader that starts to accept (or refuse) what another does shows here.
TEST(Numeric, NumberReadersKeepTheirOwnAcceptance) {
    using D = std::optional<double>;
    constexpr double inf = std::numeric_limits<double>::infinity();
    const D no;
    struct Case {
        const char* text;
        D person;  // parse_number_text
        D bare;    // parse_bare_number
        D c_lib;   // parse_strtod_number
    };
    // The bare reader refuses blanks, a leading plus and overflow, yet takes the word inf. Hex is
    // read by the strtod reader alone: 0x1p4 is 1 * 2^4 = 16. That reader takes a vertical tab in
    // front and a line end behind, but not a form feed behind.
    const Case cases[] = {
        {"433.92", 433.92, 433.92, 433.92},
        {"-2.5", -2.5, -2.5, -2.5},
        {"1e3", 1000.0, 1000.0, 1000.0},
        {".5", 0.5, 0.5, 0.5},
        {"5.", 5.0, 5.0, 5.0},
        {" 12.5 ", 12.5, no, 12.5},
        {"+5", 5.0, no, 5.0},
        {"\v7", 7.0, no, 7.0},
        {"7\r\n", 7.0, no, 7.0},
        {"7\f", 7.0, no, no},
        {"0x10", no, no, 16.0},
        {"0x1p4", no, no, 16.0},
        {"1e999", inf, no, inf},
        {"inf", inf, inf, inf},
        {"-Infinity", -inf, -inf, -inf},
        {"+-3", no, no, no},
        {"- 3", no, no, no},
        {"12x", no, no, no},
        {"1e", no, no, no},
        {"5 5", no, no, no},
        {"", no, no, no},
        {"  ", no, no, no},
    };
    for (const Case& c : cases) {
        double v = -123.0;
        const bool ok = parse_number_text(c.text, v);
        EXPECT_EQ(ok ? D(v) : no, c.person) << '"' << c.text << '"';
        EXPECT_EQ(parse_bare_number(c.text), c.bare) << '"' << c.text << '"';
        EXPECT_EQ(parse_strtod_number(c.text), c.c_lib) << '"' << c.text << '"';
    }
    // NaN is unequal to itself, so it can't be a table row and needs isnan.
    const D nan_bare = parse_bare_number("nan");
    const D nan_c = parse_strtod_number(" -NaN ");
    ASSERT_TRUE(nan_bare && nan_c);
    EXPECT_TRUE(std::isnan(*nan_bare) && std::isnan(*nan_c));
    // The whole text counts, a NUL inside it too.
    const char nul_inside[] = {'1', '\0', '5'};
    // The length is given because a view made from a plain char pointer would end at the NUL. The
    // reader must refuse the text, not return the leading 1.
    EXPECT_EQ(parse_strtod_number(std::string_view(nul_inside, 3)), no);
}

TEST(Numeric, IntegerReadersKeepTheirOwnAcceptance) {
    using L = std::optional<long long>;
    using I = std::optional<int>;
    constexpr long long max = std::numeric_limits<long long>::max();
    constexpr long long min = std::numeric_limits<long long>::min();
    struct Case {
        const char* text;
        L bare;      // parse_bare_integer<long long>
        I bare_int;  // parse_bare_integer<int>
        L signed_;   // parse_signed_integer
    };
    // The int reader refuses 3000000000, which is above 2147483647, while the long long readers
    // take it. Both ends of long long are readable, and one past the maximum is refused, not
    // clamped. Leading zeros stay decimal. Blanks around the number and a single plus are accepted
    // by the signed reader alone.
    const Case cases[] = {
        {"42", 42, 42, 42},
        {"-7", -7, -7, -7},
        {"007", 7, 7, 7},
        {"+7", L(), I(), 7},
        {" 7\t", L(), I(), 7},
        {" -7 ", L(), I(), -7},
        {"3000000000", 3'000'000'000LL, I(), 3'000'000'000LL},
        {"9223372036854775807", max, I(), max},
        {"-9223372036854775808", min, I(), min},
        {"9223372036854775808", L(), I(), L()},
        {"+-7", L(), I(), L()},
        {"-+7", L(), I(), L()},
        {"++7", L(), I(), L()},
        {"+", L(), I(), L()},
        {"-", L(), I(), L()},
        {"0x1f", L(), I(), L()},
        {"1e3", L(), I(), L()},
        {"4.0", L(), I(), L()},
        {"7 7", L(), I(), L()},
        {"", L(), I(), L()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_bare_integer<long long>(c.text), c.bare) << '"' << c.text << '"';
        EXPECT_EQ(parse_bare_integer<int>(c.text), c.bare_int) << '"' << c.text << '"';
        EXPECT_EQ(parse_signed_integer(c.text), c.signed_) << '"' << c.text << '"';
    }
}

TEST(Numeric, FormatsLikeGeneralFormat) {
    // Six significant digits with trailing zeros dropped; 1234567 has seven, so it is rounded and
    // shown with an exponent.
    EXPECT_EQ(format_g(19.0), "19");
    EXPECT_EQ(format_g(433.92), "433.92");
    EXPECT_EQ(format_g(0.5), "0.5");
    EXPECT_EQ(format_g(1234567.0), "1.23457e+06");
    EXPECT_EQ(format_g(1e-5), "1e-05");
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

TEST(RoundDecimals, RoundsTheExactBinaryValue) {
    struct Case {
        double x;
        int digits;
        double expected;
    };
    // 0.375 is an exact tie too: 37.5 hundredths go up to the even 38, while the 12.5 of 0.125 go
    // down to 12.
    const Case cases[] = {
        {433.92374, 4, 433.9237}, {2.675, 2, 2.67},  // 2.675 is stored just below
        {0.125, 2, 0.12},                            // an exact tie goes to even
        {0.375, 2, 0.38},         {-1.00005, 4, -1.0001}, {5993.0, 4, 5993.0}, {1e-9, 4, 0.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(round_decimals(c.x, c.digits), c.expected) << c.x;
}

TEST(RoundDecimals, HalfAwayRoundsTheScaledValue) {
    struct Case {
        double x;
        int digits;
        double half_away;
        double exact;  // round_decimals of the same, where the rules part
    };
    // 0.125 * 100 is 12.5, which goes away from zero to 13, where the even rule gives 12. Negative
    // input mirrors this: -0.125 gives -0.13.
    const Case cases[] = {
        {0.125, 2, 0.13, 0.12},  {-0.125, 2, -0.13, -0.12}, {2.5, 0, 3.0, 2.0},
        {433.92374, 4, 433.9237, 433.9237},
        {1e300, 4, 1e300, 1e300},  // the scaled product overflows: the value is kept
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_decimals_half_away(c.x, c.digits), c.half_away) << c.x;
        EXPECT_EQ(round_decimals(c.x, c.digits), c.exact) << c.x;
    }
    EXPECT_TRUE(std::isnan(round_decimals_half_away(std::nan(""), 4)));
    EXPECT_EQ(round_decimals_half_away(-std::numeric_limits<double>::infinity(), 4),
              -std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace orvane
