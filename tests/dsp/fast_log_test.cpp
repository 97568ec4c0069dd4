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
    if (std::signbit(a) != std::signbit(b))
        return std::bit_cast<std::uint64_t>(std::fabs(a)) + std::bit_cast<std::uint64_t>(std::fabs(b));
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
    EXPECT_EQ(fast_log(-0.0), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(fast_log(std::numeric_limits<double>::infinity()),
              std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(fast_log(-1.0)));
    EXPECT_TRUE(std::isnan(fast_log(-std::numeric_limits<double>::infinity())));
    EXPECT_TRUE(std::isnan(fast_log(std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
}  // namespace orvane::dsp
