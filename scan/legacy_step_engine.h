#pragma once
// The desktop's legacy step engine: hackrf_transfer bursts of the input-source
// bandwidth stepped across the plan, one 2048-point Hann spectrum per burst, a
// fixed power threshold per bin (no SNR test) and the whole-capture
// comparison with the legacy templates.
//
// Thread-safety: runs on the scan worker's thread; step jobs run on the block
// scheduler and touch only the events sink and their own buffers.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dsp/records.h"
#include "scan/detection_batch.h"
#include "scan/engine_context.h"
#include "scan/legacy_scan_inputs.h"

namespace orvane::scan {

// The bandwidth a legacy step captures: min(20, max(2, bw_mhz)).
double legacy_step_bandwidth_mhz(double bw_mhz);

// Centres of one pass: the plan with a step of the entered bandwidth (a 1 MHz
// entry plans 1 MHz steps and still captures 2 MHz).
std::vector<double> legacy_step_plan(const ScanSettings& sc, const LegacyScanInputs& in);

// What one burst gives: its spectrum's maximum and the batch to post (empty
// when nothing is hot and nothing matched). A function of its inputs.
struct LegacyStepResult {
    double max_db = 0.0;
    DetectionBatch batch;
};
std::optional<LegacyStepResult> legacy_step_detections(std::span<const dsp::cfloat> iq,
                                                       double center_mhz, std::int64_t pass_num,
                                                       const ScanSettings& sc,
                                                       const LegacyScanInputs& in);

// Passes until the run is stopped, a single pass completes, a capture fails
// or an error ends it. Reports through ctx.events (the single pass through
// on_single_pass_done, a continuous pass end through on_pass_complete) and
// removes the temporary capture at the end. Never throws.
void run_legacy_step_scan(EngineContext& ctx, const LegacyScanInputs& in);

}  // namespace orvane::scan
