#include "base/numeric.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace orvane {

double round_half_even(double x) {
    // nearbyint follows the current rounding mode, which is round-to-nearest-even
    // unless something changed it; do not depend on that.
    if (!std::isfinite(x))
        return x;
    const double fl = std::floor(x);
    const double diff = x - fl;
    if (diff < 0.5)
        return fl;
    if (diff > 0.5)
        return fl + 1.0;
    return std::fmod(fl, 2.0) == 0.0 ? fl : fl + 1.0;
}

std::int64_t round_half_even_int(double x) {
    // Converting NaN or an out-of-range value to an integer is undefined; callers
    // get a defined, saturated answer instead.
    constexpr double LIMIT = 9.2e18;
    if (std::isnan(x))
        return 0;
    const double r = round_half_even(x);
    if (r >= LIMIT)
        return static_cast<std::int64_t>(LIMIT);
    if (r <= -LIMIT)
        return -static_cast<std::int64_t>(LIMIT);
    return static_cast<std::int64_t>(r);
}

double median(std::span<const float> values, std::vector<float>& scratch) {
    const std::size_t n = values.size();
    if (n == 0)
        return 0.0;
    // NaN has no place in an ordering (and would break nth_element's
    // preconditions); a spectrum holding one has no median.
    scratch.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(values[i]))
            return std::numeric_limits<double>::quiet_NaN();
        scratch[i] = values[i];
    }
    const std::size_t mid = n / 2;
    std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(mid),
                     scratch.end());
    const double upper = static_cast<double>(scratch[mid]);
    if (n % 2 == 1)
        return upper;
    const float lower =
        *std::max_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(mid));
    return (static_cast<double>(lower) + upper) / 2.0;
}

double median(std::span<const float> values) {
    std::vector<float> scratch;
    return median(values, scratch);
}

double median(std::span<const double> values) {
    const std::size_t n = values.size();
    if (n == 0)
        return 0.0;
    std::vector<double> s(values.begin(), values.end());
    for (double v : s) {
        if (std::isnan(v))
            return std::numeric_limits<double>::quiet_NaN();
    }
    const std::size_t mid = n / 2;
    std::nth_element(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(mid), s.end());
    const double upper = s[mid];
    if (n % 2 == 1)
        return upper;
    const double lower = *std::max_element(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(mid));
    return (lower + upper) / 2.0;
}

double mean(std::span<const float> values) {
    if (values.empty())
        return 0.0;
    double sum = 0.0;
    for (float v : values)
        sum += static_cast<double>(v);
    return sum / static_cast<double>(values.size());
}

double pstdev(std::span<const float> values) {
    if (values.empty())
        return 0.0;
    const double m = mean(values);
    double ss = 0.0;
    for (float v : values) {
        const double d = static_cast<double>(v) - m;
        ss += d * d;
    }
    return std::sqrt(ss / static_cast<double>(values.size()));
}

namespace {
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

bool parse_number_text(std::string_view text, double& out) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    if (text.empty())
        return false;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars takes no leading '+'.
    if (*first == '+') {
        ++first;
        if (first == last || *first == '+' || *first == '-')
            return false;
    }
    const auto [ptr, ec] = std::from_chars(first, last, out, std::chars_format::general);
    if (ptr != last)
        return false;
    if (ec == std::errc::result_out_of_range) {
        // strtod saturates to the infinity or zero a reader of the digits expects.
        out = std::strtod(std::string(first, last).c_str(), nullptr);
        return true;
    }
    return ec == std::errc();
}

std::string format_g(double x) {
    return fmt::format("{:g}", x);
}

}  // namespace orvane
