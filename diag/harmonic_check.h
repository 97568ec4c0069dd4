#pragma once
// The gain-step harmonic check: the same frequency captured at the configured
// gains and at 6 to 16 dB less. Real RF drops about 1 dB per dB of gain;
// second harmonics and mixer products drop about twice as fast or vanish;
// internal spurs and a saturated front end drop less.
//
// Thread-safety: pure functions except the runner calls, which need the
// runner to themselves.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "radio/hackrf_command.h"
#include "radio/hackrf_runner.h"

namespace orvane::diag {

struct HarmonicCheckResult {
    double freq_mhz = 0.0;
    int lna_hi = 0;
    int vga_hi = 0;
    int lna_lo = 0;
    int vga_lo = 0;
    double gain_delta_db = 0.0;
    double peak_hi_db = 0.0;
    double snr_hi_db = 0.0;
    double peak_lo_db = 0.0;
    double snr_lo_db = 0.0;
    double power_delta_db = 0.0;
    double ratio = 0.0;
    std::string verdict;
    std::string summary;
};

// The two gain settings: high = the requested gains floored to the radio's
// steps; low = 16 or 8 dB less LNA, else 12 or 6 dB less VGA.
struct GainStepPlan {
    radio::HackrfGains hi;
    radio::HackrfGains lo;
    double gain_delta_db = 0.0;
};
Result<GainStepPlan> plan_gain_step(double lna_db, double vga_db);

// Tuned 2 MHz above the target (below it near the top of the range) so the
// target stays clear of the DC spike.
double harmonic_check_centre_mhz(double target_mhz);

struct GainStepVerdict {
    double ratio = 0.0;
    std::string verdict;
    std::string summary;
};
GainStepVerdict classify_gain_step(double snr_hi_db, double snr_lo_db, double power_delta_db,
                                   double gain_delta_db);

// Peak within 0.5 MHz of the target, noise = median of the whole spectrum, of
// one capture tuned to centre_mhz at 20 MS/s (Welch, 20000 points, Blackman).
struct CapturePeak {
    double peak_db = 0.0;
    double snr_db = 0.0;
};
Result<CapturePeak> measure_capture_peak(std::span<const std::int8_t> raw_iq, double centre_mhz,
                                         double target_mhz);

// The two captures and the verdict. The temporary file is removed afterwards
// whatever happened.
Result<HarmonicCheckResult> verify_harmonic_gain_step(
    double freq_mhz, double lna_db, double vga_db, bool amp, bool bias, radio::HackrfRunner& runner,
    const std::string& temp_file = radio::HARMONIC_VERIFY_FILE,
    const std::function<bool()>& stop_check = {});

}  // namespace orvane::diag
