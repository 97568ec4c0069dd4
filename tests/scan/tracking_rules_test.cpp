#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "base/numeric.h"
#include "scan/tracking_rules.h"

namespace orvane::scan {
namespace {

// The keys as the decimal text round trip gives them, rounding the frequency
// each time it is needed.
double text_exact(double f) {
    return round_decimals(f, 4);
}
double text_key(double f, double r) {
    r = std::max(MIN_MERGE_RES_MHZ, r);
    return round_decimals(round_half_even(text_exact(f) / r) * r, 4);
}

// Bit for bit, sign of zero included: the key texts, row ids and CSV
// columns are written from these values.
bool same(double a, double b) {
    return std::isnan(a) ? std::isnan(b) : a == b && std::signbit(a) == std::signbit(b);
}

void expect_same_as_text(double f, double r) {
    const FreqKey k = freq_key(f, r);
    const double exact = text_exact(f);
    const double key = text_key(f, r);
    EXPECT_PRED2(same, k.exact_mhz, exact) << std::hexfloat << f << " @ " << r;
    EXPECT_PRED2(same, k.key_mhz, key) << std::hexfloat << f << " @ " << r;
    EXPECT_EQ(k.id, key_id(key)) << f << " @ " << r;
    EXPECT_PRED2(same, exact_freq_mhz(f), exact) << std::hexfloat << f;
    EXPECT_PRED2(same, q_key(f, r), key) << std::hexfloat << f << " @ " << r;
}

// Frequencies on and beside the half steps of the fourth decimal, where the
// binary value of the text decides which way it rounds (433.92245 lies below
// its decimal, 2.67505 above), ties of the key at .5 resolution steps, values
// next to those by one unit in the last place, and signs and non-numbers.
TEST(FreqKey, HalfStepsRoundAsTheDecimalTextDoes) {
    const double resolutions[] = {0.0, 0.0001, 0.001, 0.01, 0.025, 0.25, 1.0, 0.00015, 0.0123};
    const double freqs[] = {433.92245, 433.92255, 2.67505, 2.67515, 5999.99995, 1.00005,
                            433.925,   433.935,   0.125,   0.375,   100.0,      2437.12,
                            0.00005,   -0.00005,  -433.92245, -0.00004, 0.0, -0.0,
                            1e12,      -3e15,     1e300,   INFINITY, -INFINITY, NAN};
    for (double r : resolutions) {
        for (double f : freqs) {
            expect_same_as_text(f, r);
            expect_same_as_text(std::nextafter(f, INFINITY), r);
            expect_same_as_text(std::nextafter(f, -INFINITY), r);
        }
    }
}

TEST(FreqKey, AgreesWithTheDecimalTextAcrossTheTuningRange) {
    std::mt19937_64 rng(20261216);
    std::uniform_real_distribution<double> any_mhz(1.0, 6000.0);
    std::uniform_int_distribution<int> step(10000, 60000000);
    const double resolutions[] = {0.0001, 0.01, 0.25, 0.00015};
    for (int i = 0; i < 100000; ++i) {
        const double r = resolutions[i % 4];
        // Sweep bins land on round frequencies and their half steps as often
        // as anywhere: mix those in.
        const double f = i % 2 == 0 ? any_mhz(rng) : (step(rng) + 0.5) / 1e4;
        expect_same_as_text(f, r);
        if (::testing::Test::HasFailure())
            break;
    }
}

}  // namespace
}  // namespace orvane::scan
