/*
 * Holds the double and float logarithms to within two units in the last place of a standard
 * library reference, and pins their answers at one, zero, infinity, negative arguments and NaN.
 * The accuracy tests walk the binary exponents with seeded random mantissas, add chosen points,
 * and measure the error as a distance between bit patterns. They keep just the largest distance
 * and its argument, so a whole sweep ends in one assertion.
 */
#include "dsp/fast_log.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace orvane::dsp {
namespace {

// Distance in representable doubles between two finite values of one sign.
std::uint64_t ulps_apart(double a, double b) {
    if (a == b)
        return 0;
    // Across zero the two magnitudes add up: the smallest positive and the smallest negative
    // subnormal have patterns 1 and 1, so they are 2 apart.
    if (std::signbit(a) != std::signbit(b))
        return std::bit_cast<std::uint64_t>(std::fabs(a)) + std::bit_cast<std::uint64_t>(std::fabs(b));
    // Within one sign, the pattern read as an integer grows by one with each next representable
    // magnitude, even across a power of two, so a subtraction counts the steps. The larger goes
    // first because an unsigned difference would wrap.
    const std::uint64_t x = std::bit_cast<std::uint64_t>(std::fabs(a));
    const std::uint64_t y = std::bit_cast<std::uint64_t>(std::fabs(b));
    return x > y ? x - y : y - x;
}

TEST(FastLog, WithinTwoUlpsOfTheLibraryAcrossTheWholeRange) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> mant(0.5, 1.0);
    std::uint64_t worst = 0;
    double worst_x = 0.0;
    // Every binary exponent from the subnormals to the largest doubles, and
    // the neighbourhood of 1 where the result is smallest.
    for (int e = -1074; e <= 1024; ++e) {
        for (int i = 0; i < 40; ++i) {
            const double x = std::ldexp(mant(rng), e);
            // At the lowest exponent a mantissa of exactly 0.5 is a tie that rounds to zero, and
            // one rounded up to 1.0 would overflow at the highest.
            if (!(x > 0.0) || !std::isfinite(x))
                continue;
            const std::uint64_t d = ulps_apart(fast_log(x), std::log(x));
            if (d > worst) {
                worst = d;
                worst_x = x;
            }
        }
    }
    for (double x : {1.0, std::nextafter(1.0, 2.0), std::nextafter(1.0, 0.0), 0.7071067811865476,
                     1.4142135623730951, 2.0, 0.5, 1e-15, 1e-300, 5e-324,
                     std::numeric_limits<double>::min(), std::numeric_limits<double>::max()}) {
        const std::uint64_t d = ulps_apart(fast_log(x), std::log(x));
        if (d > worst) {
            worst = d;
            worst_x = x;
        }
    }
    EXPECT_LE(worst, 2u) << "at x = " << worst_x;
}

TEST(FastLog, SpecialValues) {
    EXPECT_EQ(fast_log(1.0), 0.0);
    EXPECT_EQ(fast_log(0.0), -std::numeric_limits<double>::infinity());
    // Negative zero counts as zero, so the sign bit alone must not lead to NaN.
    EXPECT_EQ(fast_log(-0.0), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(fast_log(std::numeric_limits<double>::infinity()),
              std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(fast_log(-1.0)));
    EXPECT_TRUE(std::isnan(fast_log(-std::numeric_limits<double>::infinity())));
    EXPECT_TRUE(std::isnan(fast_log(std::numeric_limits<double>::quiet_NaN())));
}

// Distance in representable floats between two finite values of one sign.
std::uint32_t ulps_apart_f(float a, float b) {
    if (a == b)
        return 0;
    const std::uint32_t x = std::bit_cast<std::uint32_t>(std::fabs(a));
    const std::uint32_t y = std::bit_cast<std::uint32_t>(std::fabs(b));
    if (std::signbit(a) != std::signbit(b))
        return x + y;
    return x > y ? x - y : y - x;
}

TEST(FastLogf, WithinTwoUlpsOfTheRoundedLogarithmAcrossTheWholeRange) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> mant(0.5f, 1.0f);
    std::uint32_t worst = 0;
    float worst_x = 0.0f;
    // Shared by the three loops below, one of which makes 2^24 = 16777216 calls, hence a running
    // maximum instead of an assertion per value.
    auto check = [&](float x) {
        // Taking the logarithm in double and rounding once keeps the reference's own error to
        // about half a float ulp.
        const float exact = static_cast<float>(std::log(static_cast<double>(x)));
        const std::uint32_t d = ulps_apart_f(fast_logf(x), exact);
        if (d > worst) {
            worst = d;
            worst_x = x;
        }
    };
    // Every binary exponent from the subnormals to the largest floats.
    for (int e = -149; e <= 128; ++e) {
        for (int i = 0; i < 400; ++i) {
            const float x = std::ldexp(mant(rng), e);
            if (x > 0.0f && std::isfinite(x))
                check(x);
        }
    }
    // Every float of [0.5, 2), where the reduction changes its power of two
    // and the result passes through zero.
    for (float x = 0.5f; x < 2.0f; x = std::nextafter(x, 3.0f))
        check(x);
    // 1e-45f is not zero: it rounds to the smallest subnormal, 2^-149, about 1.4e-45.
    for (float x : {1e-15f, 1e-30f, 1e-45f, std::numeric_limits<float>::min(),
                    std::numeric_limits<float>::max(), 0.70710677f, 1.4142135f})
        check(x);
    EXPECT_LE(worst, 2u) << "at x = " << worst_x;
}

TEST(FastLogf, SpecialValues) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(fast_logf(1.0f), 0.0f);
    EXPECT_EQ(fast_logf(0.0f), -inf);
    EXPECT_EQ(fast_logf(-0.0f), -inf);
    EXPECT_EQ(fast_logf(inf), inf);
    EXPECT_TRUE(std::isnan(fast_logf(-1.0f)));
    EXPECT_TRUE(std::isnan(fast_logf(-inf)));
    EXPECT_TRUE(std::isnan(fast_logf(std::numeric_limits<float>::quiet_NaN())));
}

}  // namespace
}  // namespace orvane::dsp
