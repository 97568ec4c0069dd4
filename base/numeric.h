#pragma once
// Numeric conventions shared by every module: rounding is half to even, the
// median of an even count is the mean of the two middle values, standard
// deviations are population deviations, and "{x:g}" is six significant digits
// without trailing zeros.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Round half to even ("banker's rounding"), as opposed to std::round which
// rounds halves away from zero: 2.5 -> 2, 3.5 -> 4, -0.5 -> -0.
double round_half_even(double x);
// The same, as an integer; NaN gives 0 and values beyond +-9.2e18 saturate.
std::int64_t round_half_even_int(double x);

// x rounded to `ndigits` decimals the way a decimal rounding of the exact
// binary value does it (ties, which only exact binary values can have, to
// even): 2.675 gives 2.67 because the double 2.675 lies just below it.
double round_decimals(double x, int ndigits);

// x scaled by 10^ndigits, rounded half away from zero and scaled back: the
// rule of the upstream batch's clock offset, where 0.125 at two places gives
// 0.13 while round_decimals gives 0.12. Not-a-number and
// infinities pass through (the JSON writer turns them into null).
double round_decimals_half_away(double x, int ndigits);

// Median of the values; an even count gives the mean of the two middle values
// (computed in double precision). An empty input gives 0.0, one holding NaN
// gives NaN.
// `scratch` is reused between calls so a hot loop does not allocate.
double median(std::span<const float> values, std::vector<float>& scratch);
double median(std::span<const float> values);
double median(std::span<const double> values);

double mean(std::span<const float> values);
// Population standard deviation (divisor n); 0.0 for an empty input.
double pstdev(std::span<const float> values);

// Reads the whole text, blanks around it allowed, as a decimal number the way a
// person (or Python's float()) would: a leading '+', "inf", "infinity" and
// "nan" in any case count; anything else left over makes it not a number.
// Magnitudes beyond the double range give an infinity or zero.
bool parse_number_text(std::string_view text, double& out);

// The readers below differ on purpose: each keeps the acceptance of the input
// it was written for (a tool's output, a JSON string, a widget's text), and
// widening one would let values through that its caller refuses today.

// The whole text as std::from_chars reads it: an optional '-', decimal digits,
// nothing before or after (no blanks, no '+', no hexadecimal). Empty when
// anything is left over or the value does not fit in Int.
template <class Int>
std::optional<Int> parse_bare_integer(std::string_view text) {
    Int v{};
    const char* last = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), last, v);
    if (text.empty() || ec != std::errc() || ptr != last)
        return std::nullopt;
    return v;
}

// A decimal integer as a person writes it: blanks around it and one leading
// '+' or '-' allowed, then decimal digits only.
std::optional<long long> parse_signed_integer(std::string_view text);

// The whole text as std::from_chars reads a double: an optional '-', a decimal
// number with an optional exponent, or "inf", "infinity", "nan" in any case;
// no blanks, no '+', no hexadecimal. A magnitude beyond the double range is
// refused rather than saturated.
std::optional<double> parse_bare_number(std::string_view text);

// What the C library's strtod reads: leading white space, an optional sign,
// decimal or hexadecimal ("0x1p4") digits with exponents, "inf" and "nan";
// after the number only blanks, tabs, CR and LF. Out-of-range magnitudes
// saturate to an infinity or zero.
std::optional<double> parse_strtod_number(std::string_view text);

// Python-compatible "{:g}": six significant digits, no trailing zeros.
std::string format_g(double x);

}  // namespace orvane
