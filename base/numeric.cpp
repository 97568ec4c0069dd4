#include "base/numeric.h"

#include "base/text.h"
#include "base/vector_clones.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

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

namespace {

// Below this size a plain selection beats the extra passes of the histogram.
constexpr std::size_t HISTOGRAM_MIN_VALUES = 256;

// Lanes of the passes over a whole input: independent minima, maxima and
// flags per lane are plain element-wise operations the compiler turns into
// vector instructions, which a single running minimum (an ordered reduction
// of floats) never becomes.
constexpr std::size_t LANES = 16;
// Values handled per block by the passes that bin them.
constexpr std::size_t BLOCK = 64;
constexpr std::size_t MAX_BINS = 1024;
constexpr std::size_t COUNT_TABLES = 4;

struct Extremes {
    float mn = 0.0f;
    float mx = 0.0f;
    bool has_nan = false;
};

Extremes extremes_of(const float* v, std::size_t n) {
    float mn[LANES], mx[LANES];
    int nan[LANES] = {};
    for (std::size_t l = 0; l < LANES; ++l)
        mn[l] = mx[l] = v[0];
    std::size_t i = 0;
    for (; i + LANES <= n; i += LANES) {
        for (std::size_t l = 0; l < LANES; ++l) {
            const float x = v[i + l];
            nan[l] |= x != x ? 1 : 0;
            mn[l] = x < mn[l] ? x : mn[l];
            mx[l] = x > mx[l] ? x : mx[l];
        }
    }
    for (; i < n; ++i) {
        const float x = v[i];
        nan[0] |= x != x ? 1 : 0;
        mn[0] = x < mn[0] ? x : mn[0];
        mx[0] = x > mx[0] ? x : mx[0];
    }
    Extremes e{mn[0], mx[0], nan[0] != 0};
    for (std::size_t l = 1; l < LANES; ++l) {
        e.has_nan |= nan[l] != 0;
        e.mn = mn[l] < e.mn ? mn[l] : e.mn;
        e.mx = mx[l] > e.mx ? mx[l] : e.mx;
    }
    return e;
}

// Sorted-order elements k_lo and k_hi (k_lo <= k_hi, at most one apart) of the
// n values in v (none NaN, minimum mn, maximum mx); `s` is room for n values.
//
// A spectrum of tens of thousands of bins spends most of a selection in
// mispredicted branches. Binning by value first is monotone (subtraction,
// scaling and truncation never reorder two floats), so the wanted ranks lie in
// one known run of bins and only those few values need an exact selection.
// The bins of a block come eight lanes at a time where the CPU has AVX2.
ORVANE_VECTOR_CLONES
std::pair<float, float> select_pair(const float* v, float* s, std::size_t n, std::size_t k_lo,
                                    std::size_t k_hi, float mn, float mx) {
    auto exact = [](float* a, std::size_t m, std::size_t lo, std::size_t hi) {
        std::nth_element(a, a + hi, a + m);
        const float upper = a[hi];
        const float lower = lo == hi ? upper : *std::max_element(a, a + hi);
        return std::pair<float, float>(lower, upper);
    };
    if (mn == mx)
        return {mn, mx};
    const float range = mx - mn;
    if (n < HISTOGRAM_MIN_VALUES || !std::isfinite(range)) {
        std::copy_n(v, n, s);
        return exact(s, n, k_lo, k_hi);
    }

    // About sixteen values per bin keeps the count tables small next to the
    // data, and the exact selection of one bin's values stays cheap.
    std::size_t bins = 64;
    while (bins < n / 16 && bins < MAX_BINS)
        bins *= 2;
    // (x - mn) * inv lies in [0, bins]: a signed conversion, which vector
    // units have, is exact for it.
    const std::int32_t last = static_cast<std::int32_t>(bins - 1);
    const float inv = static_cast<float>(bins) / range;
    auto bin_of = [&](float x) {
        const std::int32_t b = static_cast<std::int32_t>((x - mn) * inv);
        return static_cast<std::uint32_t>(b < last ? b : last);
    };

    // The bins of a block are found in vector lanes; only the increments (a
    // scatter) go one at a time. A spectrum's values crowd into a few bins,
    // and increments of one counter wait on each other through memory, so
    // neighbouring values go to separate tables, summed afterwards.
    std::uint32_t tables[COUNT_TABLES][MAX_BINS];
    for (auto& t : tables)
        std::fill(t, t + bins, 0u);
    std::size_t i = 0;
    for (; i + BLOCK <= n; i += BLOCK) {
        std::uint32_t b[BLOCK];
        const float* x = v + i;
        for (std::size_t l = 0; l < BLOCK; ++l)
            b[l] = bin_of(x[l]);
        for (std::size_t l = 0; l < BLOCK; l += COUNT_TABLES) {
            for (std::size_t t = 0; t < COUNT_TABLES; ++t)
                ++tables[t][b[l + t]];
        }
    }
    for (; i < n; ++i)
        ++tables[0][bin_of(v[i])];
    std::uint32_t* counts = tables[0];
    for (std::size_t t = 1; t < COUNT_TABLES; ++t) {
        for (std::size_t k = 0; k < bins; ++k)
            counts[k] += tables[t][k];
    }

    std::size_t below = 0;
    std::uint32_t b_lo = 0;
    while (below + counts[b_lo] <= k_lo)
        below += counts[b_lo++];
    std::uint32_t b_hi = b_lo;
    std::size_t through = below + counts[b_hi];
    while (through <= k_hi)
        through += counts[++b_hi];

    // The wanted bins hold a few values in a thousand: a block of the input is
    // tested whole (vectorised) and only a block holding one is copied from,
    // with an unconditional store because a branch per value would be
    // mispredicted inside such a block.
    std::size_t m = 0;
    const std::uint32_t width = b_hi - b_lo;
    i = 0;
    for (; i + BLOCK <= n; i += BLOCK) {
        const float* x = v + i;
        std::uint32_t hits = 0;
        for (std::size_t l = 0; l < BLOCK; ++l)
            hits += (bin_of(x[l]) - b_lo) <= width ? 1u : 0u;
        if (hits == 0)
            continue;
        for (std::size_t l = 0; l < BLOCK; ++l) {
            s[m] = x[l];
            m += (bin_of(x[l]) - b_lo) <= width ? 1 : 0;
        }
    }
    for (; i < n; ++i) {
        s[m] = v[i];
        m += (bin_of(v[i]) - b_lo) <= width ? 1 : 0;
    }
    return exact(s, m, k_lo - below, k_hi - below);
}

}  // namespace

double median(std::span<const float> values, std::vector<float>& scratch) {
    const std::size_t n = values.size();
    if (n == 0)
        return 0.0;
    // NaN has no place in an ordering (and would break nth_element's
    // preconditions); a spectrum holding one has no median.
    const Extremes e = extremes_of(values.data(), n);
    if (e.has_nan)
        return std::numeric_limits<double>::quiet_NaN();
    scratch.resize(n);
    const std::size_t mid = n / 2;
    const std::size_t lo = n % 2 == 1 ? mid : mid - 1;
    const auto [lower, upper] = select_pair(values.data(), scratch.data(), n, lo, mid, e.mn, e.mx);
    if (n % 2 == 1)
        return static_cast<double>(upper);
    return (static_cast<double>(lower) + static_cast<double>(upper)) / 2.0;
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

bool parse_number_text(std::string_view text, double& out) {
    text = trim_view(text);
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

std::optional<long long> parse_signed_integer(std::string_view text) {
    text = trim_view(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // from_chars would read a minus sign that follows the plus.
        if (!text.empty() && text.front() == '-')
            return std::nullopt;
    }
    return parse_bare_integer<long long>(text);
}

std::optional<double> parse_bare_number(std::string_view text) {
    double v = 0.0;
    const char* last = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), last, v);
    if (text.empty() || ec != std::errc() || ptr != last)
        return std::nullopt;
    return v;
}

std::optional<double> parse_strtod_number(std::string_view text) {
    // strtod needs a terminated string and stops at the first character it
    // cannot read; what follows the number is checked here.
    const std::string s(text);
    const char* begin = s.c_str();
    char* end = nullptr;
    const double v = std::strtod(begin, &end);
    if (end == begin)
        return std::nullopt;
    const char* last = begin + s.size();
    while (end != last && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r'))
        ++end;
    if (end != last)
        return std::nullopt;
    return v;
}

double round_decimals(double x, int ndigits) {
    if (!std::isfinite(x))
        return x;
    // Fixed-precision formatting rounds the exact binary value correctly;
    // reading it back gives the nearest double to that decimal.
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, ndigits);
    if (res.ec != std::errc())
        return x;
    double out = x;
    std::from_chars(buf, res.ptr, out);
    return out;
}

double round_decimals_half_away(double x, int ndigits) {
    if (!std::isfinite(x))
        return x;
    const double scale = std::pow(10.0, ndigits);
    const double r = std::round(x * scale) / scale;
    return std::isfinite(r) ? r : x;
}

std::string format_g(double x) {
    return fmt::format("{:g}", x);
}

}  // namespace orvane
