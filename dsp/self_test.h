#pragma once
// Offline proof of the whole 20 MHz -> 1 MHz chain on synthetic signals: two
// reference recordings at 4 MSPS, one 20 MSPS capture with clones of both, a
// decoy and a DC offset, analysed as I/Q and as assembled sweep segments.
//
// Thread-safety: shares nothing but the window cache; may run on any thread.
#include <ostream>
#include <string>
#include <vector>

#include "dsp/records.h"

namespace orvane::dsp {

// n_samples of a synthetic signature at offset center_offset_hz. kind is
// "target_a", "target_b" or anything else for the multi-carrier decoy, whose
// carrier phases come from `seed`.
std::vector<cfloat> _synth_signature_iq(int n_samples, double sr_hz, double center_offset_hz,
                                        const std::string& kind = "target_a",
                                        double amp_scale = 1.0, unsigned seed = 42);

struct SelfTestParams {
    int fft20_size = 20000;
    double slice_step_mhz = 0.5;
    double trim_edge_mhz = 2.0;
    bool peak_center = true;
    double match_thresh_pct = 70.0;
    double min_snr_db = 6.0;
};

struct SelfTestResult {
    bool passed = false;
    std::vector<SliceDetection> iq_detections;
    std::vector<SliceDetection> sweep_detections;
    int iq_bins_per_mhz = 0;
    int sweep_bins_per_mhz = 0;  // 0 when no frame was assembled
    double iq_elapsed_ms = 0.0;
    std::vector<std::string> summary_lines;
};

// Runs the benchmark; with `report` given ("verbose") the printed report goes
// there. Everything but the elapsed time is identical from run to run.
SelfTestResult run_synthetic_20mhz_benchmark(const SelfTestParams& params = {},
                                             std::ostream* report = nullptr);

// The command-line self-test: defaults, report to `out`; true when all checks
// passed (exit status 0), false otherwise (exit status 1).
bool run_self_test(std::ostream& out);

}  // namespace orvane::dsp
