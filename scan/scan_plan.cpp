/*
 * Turns option text and numbers into the values a scan runs on: engine, FFT size, slice step, bin
 * widths and centre frequencies. The parsers fall back to a default instead of reporting an error.
 * Centre frequencies are held to 1 .. 6000 MHz in two ways: the target scopes drop what lies
 * outside, while the range walks clamp it. The functions share only constants and small helpers,
 * so they can be called in any order.
 */
#include "scan/scan_plan.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/numeric.h"
#include "base/text.h"

namespace orvane::scan {

namespace {

constexpr double MIN_MHZ = 1.0;
constexpr double MAX_MHZ = 6000.0;
// In Hz, and applied to the override only; the computed widths already lie between these limits.
constexpr int SWEEP_MIN_BIN_HZ = 2445;
constexpr int SWEEP_MAX_BIN_HZ = 5000000;
// With a step this wide one 20 MHz capture spans a target, so the target
// itself is the only centre needed.
constexpr double WIDE_STEP_MHZ = 14.0;

double clamp_mhz(double f) {
    return std::clamp(f, MIN_MHZ, MAX_MHZ);
}
// Four decimals of a MHz are 100 Hz. Rounding also makes centres that differ only by
// floating-point noise equal, so the set in the target scopes merges them.
double round4(double f) {
    return round_decimals(f, 4);
}

// Returns a view into the caller's text, which must outlive it. "40000 bins" gives "40000"; blank
// text gives an empty view.
std::string_view first_word(std::string_view text) {
    text = trim_view(text);
    std::size_t end = 0;
    while (end < text.size() && !is_blank(text[end]))
        ++end;
    return text.substr(0, end);
}

}  // namespace

std::string_view service_engine_name(ScanEngine e) {
    switch (e) {
        case ScanEngine::WidebandIq:
            return "20mhz-iq";
        case ScanEngine::Sweep20MHz:
            return "20mhz-sweep";
        case ScanEngine::HybridTrigger:
            return "hybrid-trigger";
        case ScanEngine::LegacySweep:
            return "legacy-sweep";
        case ScanEngine::LegacyStep:
            return "legacy-step";
    }
    return "20mhz-iq";
}

ScanEngine parse_service_engine(std::string_view name) {
    const std::string n = ascii_lower(trim_copy(name));
    if (n.empty() || n == "20mhz-sweep")
        return ScanEngine::Sweep20MHz;
    if (n == "hybrid-trigger")
        return ScanEngine::HybridTrigger;
    if (n == "legacy-sweep")
        return ScanEngine::LegacySweep;
    // "20mhz-iq" has no test of its own and arrives here together with the unknown names.
    return ScanEngine::WidebandIq;
}

int _parse_fft20_size(std::string_view text) {
    const std::optional<long long> v = parse_bare_integer<long long>(first_word(text));
    if (!v)
        return 20000;
    // Clamped while still a long long, so the cast to int cannot overflow: 500 becomes 2000 and
    // 3000000000 becomes 1073741824.
    return static_cast<int>(std::clamp<long long>(*v, 2000, 1 << 30));
}

double _parse_slice_step_mhz(std::string_view text) {
    double v = 0.0;
    // NaN is rejected here because std::clamp would pass it through unchanged.
    if (!parse_number_text(first_word(text), v) || std::isnan(v))
        return 0.5;
    return std::clamp(v, 0.1, 1.0);
}

std::vector<double> _build_scan_frequencies(std::string_view scope, double start_mhz,
                                            double stop_mhz, double step_bw_mhz,
                                            const std::vector<double>& targets_mhz) {
    std::vector<double> plan;
    const bool harmonics = scope == "Targets + Harmonics";
    if (harmonics || scope == "Targets Only") {
        std::set<double> targets;
        for (double t : targets_mhz) {
            if (t >= MIN_MHZ && t <= MAX_MHZ)
                targets.insert(t);
        }
        std::set<double> centres;
        for (double t : targets) {
            for (int mult = 1; mult <= (harmonics ? 3 : 1); ++mult) {
                const double m = t * mult;
                // Drops single harmonics, not the target: 2500 keeps 2500 and 5000 and loses 7500.
                if (m < MIN_MHZ || m > MAX_MHZ)
                    continue;
                if (step_bw_mhz >= WIDE_STEP_MHZ) {
                    centres.insert(round4(m));
                    continue;
                }
                // Target 19 with a step of 5 gives 14, 19 and 24. Neighbours outside the range are
                // dropped, and centres shared by two targets are kept once.
                for (double f : {m - step_bw_mhz, m, m + step_bw_mhz}) {
                    const double r = round4(f);
                    if (r >= MIN_MHZ && r <= MAX_MHZ)
                        centres.insert(r);
                }
            }
        }
        // Ascending, and empty when no target lies within the range; the range walk below returns
        // at least one centre.
        return {centres.begin(), centres.end()};
    }
    // A prefix test, so text after "Full Band" does not matter. The caller's start and stop are
    // replaced.
    if (scope == "full-band" || scope.substr(0, 9) == "Full Band") {
        start_mhz = MIN_MHZ;
        stop_mhz = MAX_MHZ;
    }
    // With a positive step an inverted range ends here too, since its span is negative. 100 .. 110
    // with a step of 20 gives the single centre 105.
    if (stop_mhz - start_mhz <= step_bw_mhz) {
        return {clamp_mhz(round4((start_mhz + stop_mhz) / 2.0))};
    }
    // A step that cannot advance would never end the walk.
    if (!(step_bw_mhz > 0.0))
        return {clamp_mhz(start_mhz)};
    // Runs while a step's lower edge is below stop, so the last centre may lie above it: 100 ..
    // 145 with a step of 20 gives 110, 130 and 150.
    for (double f = start_mhz + step_bw_mhz / 2.0; f - step_bw_mhz / 2.0 < stop_mhz;
         f += step_bw_mhz) {
        plan.push_back(clamp_mhz(round4(f)));
    }
    if (plan.empty())
        plan.push_back(clamp_mhz(start_mhz));
    return plan;
}

double iq_plan_step_mhz(double trim_edge_mhz) {
    return trim_edge_mhz >= 1.5 ? 16.0 : 20.0;
}

std::vector<double> service_iq_plan(double start_mhz, double stop_mhz, double trim_edge_mhz) {
    const double step = iq_plan_step_mhz(trim_edge_mhz);
    std::vector<double> plan;
    // Only the stored value is clamped, so the walk itself keeps advancing. 100 .. 120 with a step
    // of 16 gives 110 and 126; a start above stop gives an empty plan.
    for (double f = start_mhz + 10.0; f <= stop_mhz + 10.0; f += step)
        plan.push_back(clamp_mhz(f));
    return plan;
}

int sweep_bin_width_hz(ScanEngine engine, int fft20_size, double res_mhz, int override_hz) {
    if (override_hz > 0)
        return std::clamp(override_hz, SWEEP_MIN_BIN_HZ, SWEEP_MAX_BIN_HZ);
    if (engine == ScanEngine::LegacySweep || engine == ScanEngine::HybridTrigger) {
        // A resolution of 0.01 MHz is 10000 Hz and is raised to 50000.
        const double hz = std::min(5000000.0, std::max(50000.0, res_mhz * 1000000.0));
        return static_cast<int>(hz);
    }
    if (fft20_size >= 20000)
        return 5000;
    if (fft20_size >= 10000)
        return 10000;
    return 20000;
}

int iq_bins_per_mhz(int fft20_size) {
    // 40000 gives 2000 bins. Ties round to even, so 2010 / 20 = 100.5 gives 100.
    return static_cast<int>(std::max<std::int64_t>(16, round_half_even_int(fft20_size / 20.0)));
}

}  // namespace orvane::scan
