/*
 * Chooses tick positions for an axis range and turns them into text. nice_ticks tries steps from
 * small to large and keeps the first that gives few enough ticks, storing the decimals that step
 * needs beside the values. tick_labels passes those decimals to format_tick, so one set shares one
 * precision. decimals_for finds the precision from the values themselves when there is no step to
 * take it from.
 */
#include "chart/ticks.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace orvane::chart {

TickSet nice_ticks(double lo, double hi, int max_ticks) {
    TickSet out;
    if (!std::isfinite(lo) || !std::isfinite(hi) || lo == hi || max_ticks < 1)
        return out;
    if (hi < lo)
        std::swap(lo, hi);
    // Mantissas with the extra decimal each needs over its power of ten.
    static constexpr double MANTISSAS[] = {1.0, 2.0, 2.5, 5.0};
    static constexpr int EXTRA_DECIMALS[] = {0, 0, 1, 0};
    const double span = hi - lo;
    // Starts a decade below the ideal spacing, so steps that are too fine are rejected first and
    // the first fit is the smallest. For 0 to 10 with 5 ticks, step 2 gives 6 and fails, then 2.5
    // gives 5 and needs one decimal.
    int exponent = static_cast<int>(std::floor(std::log10(span / max_ticks))) - 1;
    for (int guard = 0; guard < 8; ++guard, ++exponent) {
        const double power = std::pow(10.0, exponent);
        for (int m = 0; m < 4; ++m) {
            const double step = MANTISSAS[m] * power;
            // A tick exactly at an end must not be lost to rounding.
            const double eps = step * 1e-9;
            const double first = std::ceil((lo - eps) / step);
            const double last = std::floor((hi + eps) / step);
            const double count = last - first + 1.0;
            if (count > max_ticks)
                continue;
            out.step = step;
            out.decimals = std::max(0, -exponent + EXTRA_DECIMALS[m]);
            for (double i = first; i <= last; i += 1.0) {
                // Computing i * step as one product keeps each tick as close to
                // its decimal value as a double allows.
                double v = i * step;
                // Also turns the negative zero that ceil can return into plain zero.
                if (std::abs(v) < eps)
                    v = 0.0;
                out.values.push_back(v);
            }
            return out;
        }
    }
    return out;
}

std::string format_tick(double value, int decimals) {
    std::string s = fmt::format("{:.{}f}", value, std::clamp(decimals, 0, 12));
    // A small negative can round to zero: -0.04 with one decimal prints "-0.0" and becomes "0.0".
    if (!s.empty() && s.front() == '-' && s.find_first_not_of("-0.") == std::string::npos)
        s.erase(0, 1);
    return s;
}

int decimals_for(const std::vector<double>& values) {
    double largest = 0.0;
    for (double v : values) {
        if (std::isfinite(v))
            largest = std::max(largest, std::abs(v));
    }
    // The floor of 1 keeps the tolerance at 1e-9 or more when all values are tiny.
    const double tolerance = std::max(largest, 1.0) * 1e-9;
    for (int d = 0; d < 9; ++d) {
        const double scale = std::pow(10.0, d);
        const bool exact = std::all_of(values.begin(), values.end(), [&](double v) {
            // Non-finite values pass at any precision, so they cannot force extra decimals.
            return !std::isfinite(v) || std::abs(std::round(v * scale) / scale - v) <= tolerance;
        });
        if (exact)
            return d;
    }
    return 9;
}

std::vector<std::string> tick_labels(const TickSet& ticks) {
    std::vector<std::string> out;
    out.reserve(ticks.values.size());
    for (double v : ticks.values)
        out.push_back(format_tick(v, ticks.decimals));
    return out;
}

}  // namespace orvane::chart
