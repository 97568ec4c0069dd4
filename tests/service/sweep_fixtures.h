#pragma once
// Sweep lines, captures and scripted tool runs for the engine tests.
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "capture_outcomes.h"
#include "radio/hackrf_runner.h"

namespace orvane::test {

// One hackrf_sweep CSV line over [low, high] MHz with the given bin values.
inline std::string sweep_line(double low_mhz, double high_mhz, const std::vector<float>& values) {
    const double bin_hz = (high_mhz - low_mhz) * 1e6 / static_cast<double>(values.size());
    std::string s = fmt::format("2026-12-16, 07:00:00.000000, {:.0f}, {:.0f}, {:.2f}, {}",
                                low_mhz * 1e6, high_mhz * 1e6, bin_hz, values.size() * 4);
    for (float v : values)
        s += fmt::format(", {:.2f}", v);
    return s;
}

// n bins at floor_db with the bins holding the given frequencies set to level_db.
inline std::vector<float> bins_with(double low_mhz, double high_mhz, std::size_t n, float floor_db,
                                    const std::vector<std::pair<double, float>>& carriers = {}) {
    std::vector<float> v(n, floor_db);
    const double bin_mhz = (high_mhz - low_mhz) / static_cast<double>(n);
    for (const auto& [f, level] : carriers) {
        const auto k = static_cast<std::size_t>(std::floor((f - low_mhz) / bin_mhz));
        if (k < n)
            v[k] = level;
    }
    return v;
}

inline radio::FakeHackrfRunner::ScriptedStream scripted(std::vector<std::string> lines, int rc,
                                                        int term_signal = 0, bool stalled = false) {
    radio::FakeHackrfRunner::ScriptedStream s;
    s.lines = std::move(lines);
    s.end.started = true;
    s.end.status.exit_code = rc;
    s.end.status.term_signal = term_signal;
    s.end.stalled = stalled;
    return s;
}

inline bool has_arg(const std::vector<std::string>& argv, const std::string& a) {
    for (const auto& x : argv)
        if (x == a)
            return true;
    return false;
}

// Interleaved int8 I/Q at 20 MS/s: a tone offset_mhz from the centre over a
// little noise.
inline std::vector<std::int8_t> tone_iq(double offset_mhz, std::size_t samples = 200000) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(-2, 2);
    std::vector<std::int8_t> out;
    out.reserve(samples * 2);
    for (std::size_t n = 0; n < samples; ++n) {
        const double ph = 2.0 * std::numbers::pi * offset_mhz * 1e6 * static_cast<double>(n) / 20e6;
        out.push_back(static_cast<std::int8_t>(std::lround(60.0 * std::cos(ph)) + noise(rng)));
        out.push_back(static_cast<std::int8_t>(std::lround(60.0 * std::sin(ph)) + noise(rng)));
    }
    return out;
}

inline radio::CaptureOutcome capture_failed(int rc) {
    radio::CaptureOutcome c;
    c.started = true;
    c.status.exit_code = rc;
    c.file_present = true;
    return c;
}

}  // namespace orvane::test
