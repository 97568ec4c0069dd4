#include "radio/sweep_parser.h"

#include "base/text.h"

#include <cstdint>
#include <limits>

#include "base/numeric.h"

namespace orvane::radio {

namespace {

constexpr std::size_t HEADER_COMMAS = 6;

// Rounds to the nearest float; magnitudes beyond the float range become
// infinities explicitly rather than through an out-of-range conversion.
float to_float(double v) {
    constexpr double FMAX = static_cast<double>(std::numeric_limits<float>::max());
    if (v > FMAX)
        return std::numeric_limits<float>::infinity();
    if (v < -FMAX)
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

// Sweep values are short plain decimals such as "-70.23". Up to fifteen
// digits the digits form an integer a double holds exactly, and so does the
// power of ten below it, so one IEEE division gives the correctly rounded
// value, the same one std::from_chars returns. Anything else (exponents, inf,
// nan, a sign without digits, longer mantissas) goes to the general parser.
constexpr int FAST_MAX_DIGITS = 15;
constexpr double POW10[FAST_MAX_DIGITS + 1] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

bool parse_plain_decimal(std::string_view s, double& out) {
    const char* p = s.data();
    const char* const end = p + s.size();
    bool negative = false;
    if (p != end && (*p == '-' || *p == '+')) {
        negative = *p == '-';
        ++p;
    }
    std::uint64_t digits = 0;
    int count = 0;
    const char* const int_start = p;
    while (p != end && static_cast<unsigned>(*p - '0') < 10u) {
        digits = digits * 10 + static_cast<unsigned>(*p - '0');
        ++p;
        ++count;
    }
    if (p == int_start)
        return false;
    int frac = 0;
    if (p != end && *p == '.') {
        ++p;
        const char* const frac_start = p;
        while (p != end && static_cast<unsigned>(*p - '0') < 10u) {
            digits = digits * 10 + static_cast<unsigned>(*p - '0');
            ++p;
            ++count;
        }
        frac = static_cast<int>(p - frac_start);
        if (frac == 0)
            return false;
    }
    if (p != end || count > FAST_MAX_DIGITS)
        return false;
    const double v = static_cast<double>(digits) / POW10[frac];
    out = negative ? -v : v;
    return true;
}

bool parse_value(std::string_view item, double& out) {
    return parse_plain_decimal(item, out) || parse_number_text(item, out);
}

}  // namespace

bool _parse_hackrf_sweep_csv_line(std::string_view line, SweepSegment& out) {
    line = trim_view(line);
    if (line.empty())
        return false;

    std::size_t commas[HEADER_COMMAS];
    std::size_t from = 0;
    for (std::size_t k = 0; k < HEADER_COMMAS; ++k) {
        const std::size_t pos = line.find(',', from);
        if (pos == std::string_view::npos)
            return false;
        commas[k] = pos;
        from = pos + 1;
    }
    auto field = [&](std::size_t k) {
        return trim_view(line.substr(commas[k - 1] + 1, commas[k] - commas[k - 1] - 1));
    };
    if (!parse_number_text(field(2), out.hz_low) || !parse_number_text(field(3), out.hz_high) ||
        !parse_number_text(field(4), out.hz_bin)) {
        return false;
    }

    // One pass over the value list, converting in place; the first element that
    // is not a number ends the list and the values before it stay.
    out.values.clear();
    std::string_view rest = line.substr(commas[HEADER_COMMAS - 1] + 1);
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = trim_view(rest.substr(0, comma));
        double v = 0.0;
        if (!parse_value(item, v))
            break;
        out.values.push_back(to_float(v));
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return !out.values.empty();
}

std::optional<SweepSegment> _parse_hackrf_sweep_csv_line(std::string_view line) {
    SweepSegment seg;
    if (!_parse_hackrf_sweep_csv_line(line, seg))
        return std::nullopt;
    return seg;
}

}  // namespace orvane::radio
