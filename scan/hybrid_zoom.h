#pragma once
// The hybrid engine's zoom decisions, apart from the radio so that they can
// be checked on their own.
#include <cstdint>
#include <vector>

#include "scan/engine_context.h"

namespace orvane::scan {

// A stage-1 candidate: the best bin of one tracking key in this pass.
struct HybridCandidate {
    std::int64_t key_id = 0;
    double freq_mhz = 0.0;
    double snr_db = 0.0;
    double power_db = 0.0;
    double captured_epoch = 0.0;
};

// Centre of the 20 MHz zoom for a candidate at freq_mhz: 2.5 MHz above it (below
// it above 5985 MHz), clamped to 11..5990 MHz, so the candidate sits clear of
// the DC spike and inside the usable band.
double hybrid_zoom_centre_mhz(double freq_mhz);

// The zoom targets: by SNR, then power, both descending (candidates in equal
// standing keep their order); baseline keys skipped when skip_baseline; keys
// zoomed less than cooldown_sec ago skipped when cooldown_sec > 0; at most
// max_zooms.
std::vector<HybridCandidate> select_hybrid_zooms(std::vector<HybridCandidate> candidates,
                                                 const HybridState& st, bool skip_baseline,
                                                 double cooldown_sec, double now_mono,
                                                 int max_zooms);

}  // namespace orvane::scan
