#pragma once
// One hackrf_transfer capture centred on a frequency and its comparison with
// the reference recordings: the 1 MHz slice analysis when 1 MHz templates are
// loaded, else the whole-capture comparison. Serves "Verify Selected (IQ
// Match)" and the legacy sweep's verification pass. Failures come back as
// text; the caller decides whether to report them.
//
// Thread-safety: runs on the caller's thread; the template cache locks itself.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compute/parallel_for.h"
#include "dsp/legacy_comparison.h"
#include "dsp/records.h"
#include "radio/hackrf_runner.h"
#include "scan/template_cache.h"

namespace orvane::scan {

struct VerifyMatchParams {
    double freq_mhz = 0.0;
    // The input-source bandwidth as entered; the capture and the 1 MHz path
    // clamp it to 2..20 MHz, the whole-capture PRIMARY test does not.
    double bw_mhz = 4.0;
    const std::vector<dsp::LegacyTemplate>* legacy_templates = nullptr;
    // Null or empty: no 1 MHz templates.
    TemplateCache* templates_1mhz = nullptr;
    double match_thresh_pct = 55.0;
    bool peak_center = true;
    // Threads the 1 MHz path may spread its spectrum's frames and its slices
    // over (null: the caller's thread alone). Never one whose pool runs the
    // caller.
    compute::ParallelFor* parallel = nullptr;
};

struct VerifyCaptureParams {
    VerifyMatchParams match;
    int lna_db = 40;
    int vga_db = 20;
    bool amp = false;
    bool bias = false;
    std::string file = radio::DESKTOP_STEP_FILE;
    // A capture has no time limit; this ends it (SIGTERM) when the user stops.
    std::function<bool()> stop_check;
};

struct VerifyOutcome {
    std::optional<double> peak_db;
    std::optional<dsp::MatchInfo> match_info;
    std::optional<std::string> error;
};

VerifyOutcome _capture_and_match_single_freq(radio::HackrfRunner& radio,
                                             const VerifyCaptureParams& p);

VerifyOutcome _process_verify_raw_iq(std::span<const std::int8_t> raw, const VerifyMatchParams& p);

}  // namespace orvane::scan
