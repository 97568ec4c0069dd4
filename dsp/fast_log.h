#pragma once
// Natural logarithm for the per-bin loops of the spectra and the similarity
// scores. std::log cannot be vectorised (it may set errno) and costs as much
// per call as a transform costs per bin; this one has no table, no branch and
// no errno, so a loop over an array of values runs four or eight at a time.
// It follows the classic reduction to a mantissa in [sqrt(1/2), sqrt(2)) and
// the polynomial for log(1+f) of 4.4 BSD / fdlibm, and stays within two units
// in the last place of std::log for every finite positive value, subnormals
// included; zero gives -inf, negative values and NaN give NaN, +inf gives +inf.
#include <bit>
#include <cstdint>
#include <limits>

#include "base/vector_clones.h"

namespace orvane::dsp {

inline double fast_log(double x) {
    constexpr double TWO52 = 4503599627370496.0;
    constexpr double LN2_HI = 6.93147180369123816490e-01;
    constexpr double LN2_LO = 1.90821492927058770002e-10;
    constexpr double LG1 = 6.666666666666735130e-01;
    constexpr double LG2 = 3.999999999940941908e-01;
    constexpr double LG3 = 2.857142874366239149e-01;
    constexpr double LG4 = 2.222219843214978396e-01;
    constexpr double LG5 = 1.818357216161805012e-01;
    constexpr double LG6 = 1.531383769920937332e-01;
    constexpr double LG7 = 1.479819860511658591e-01;
    // Bits of sqrt(1/2) less the exponent bias: subtracting them leaves, in the
    // exponent field, the biased power of two that brings x to [sqrt(1/2), sqrt(2)).
    constexpr std::uint64_t SQRT_HALF_UNBIASED = 0x3fe6a09e667f3bcdULL - (1023ULL << 52);

    // Only constants are selected and every operation runs unconditionally:
    // the compiler keeps a loop of selects vectorised, never one of branches.
    const bool tiny = x < std::numeric_limits<double>::min();
    const double xs = x * (tiny ? TWO52 : 1.0);
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(xs);
    const std::uint64_t biased = (bits - SQRT_HALF_UNBIASED) >> 52;
    const double m = std::bit_cast<double>(bits - ((biased - 1023) << 52));
    // The exponent as a double without an integer conversion the vector units
    // lack: 2^52 + biased, read as a double, less 2^52 + 1023.
    const double k = std::bit_cast<double>(0x4330000000000000ULL | biased) - (TWO52 + 1023.0) -
                     (tiny ? 52.0 : 0.0);

    const double f = m - 1.0;
    const double s = f / (2.0 + f);
    const double z = s * s;
    const double w = z * z;
    const double t1 = w * (LG2 + w * (LG4 + w * LG6));
    const double t2 = z * (LG1 + w * (LG3 + w * (LG5 + w * LG7)));
    const double r = t1 + t2;
    const double hfsq = 0.5 * f * f;
    const double result = k * LN2_HI - ((hfsq - (s * (hfsq + r) + k * LN2_LO)) - f);

    const double not_positive = x == 0.0 ? -std::numeric_limits<double>::infinity()
                                         : std::numeric_limits<double>::quiet_NaN();
    const double special = x > 0.0 ? x : not_positive;  // +inf stays, NaN stays NaN
    const bool finite_positive = (xs > 0.0) & (xs <= std::numeric_limits<double>::max());
    return finite_positive ? result : special;
}

// The same for single precision, after the single-precision logarithm of
// 4.4 BSD / fdlibm (four polynomial terms where double precision needs
// seven), within two units in the last place of the correctly rounded
// result; for values whose logarithm is stored as a float anyway, it runs
// twice as many at a time as fast_log.
inline float fast_logf(float x) {
    constexpr float TWO23 = 8388608.0f;
    constexpr float LN2_HI = 6.9313812256e-01f;
    constexpr float LN2_LO = 9.0580006145e-06f;
    constexpr float LG1 = 0.66666662693f;
    constexpr float LG2 = 0.40000972152f;
    constexpr float LG3 = 0.28498786688f;
    constexpr float LG4 = 0.24279078841f;
    constexpr std::uint32_t SQRT_HALF_UNBIASED = 0x3f3504f3u - (127u << 23);

    const bool tiny = x < std::numeric_limits<float>::min();
    const float xs = x * (tiny ? TWO23 : 1.0f);
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(xs);
    const std::uint32_t biased = (bits - SQRT_HALF_UNBIASED) >> 23;
    const float m = std::bit_cast<float>(bits - ((biased - 127u) << 23));
    const float k =
        static_cast<float>(static_cast<std::int32_t>(biased) - 127) - (tiny ? 23.0f : 0.0f);

    const float f = m - 1.0f;
    const float s = f / (2.0f + f);
    const float z = s * s;
    const float w = z * z;
    const float t1 = w * (LG2 + w * LG4);
    const float t2 = z * (LG1 + w * LG3);
    const float r = t2 + t1;
    const float hfsq = 0.5f * f * f;
    const float result = k * LN2_HI - ((hfsq - (s * (hfsq + r) + k * LN2_LO)) - f);

    const float not_positive = x == 0.0f ? -std::numeric_limits<float>::infinity()
                                         : std::numeric_limits<float>::quiet_NaN();
    const float special = x > 0.0f ? x : not_positive;
    const bool finite_positive = (xs > 0.0f) & (xs <= std::numeric_limits<float>::max());
    return finite_positive ? result : special;
}

}  // namespace orvane::dsp
