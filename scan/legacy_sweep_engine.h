#pragma once
// The desktop's legacy sweep engine: hackrf_sweep at a coarse bin width, every
// bin at or above the power threshold (no SNR test) merged by tracking key and
// posted in small batches; with verification on, one sweep per pass followed
// by an I/Q capture and comparison of every entry still waiting for one.
//
// Thread-safety: runs on the scan worker's thread.
#include "scan/engine_context.h"
#include "scan/legacy_scan_inputs.h"

namespace orvane::scan {

// The result every detection carries while it waits for its I/Q comparison.
dsp::MatchInfo pending_iq_placeholder();

// Whether each pass ends with the verification captures: matching on, the
// option ticked and legacy templates loaded.
bool legacy_sweep_verifies(const ScanSettings& sc, const LegacyScanInputs& in);

// Tool runs until the run is stopped, a single pass completes, the tool fails
// or an error ends it. Reports through ctx.events (the single pass through
// on_single_pass_done, a continuous pass end through on_pass_complete) and
// removes the verification's temporary capture at the end. Never throws.
void run_legacy_sweep_scan(EngineContext& ctx, const LegacyScanInputs& in);

}  // namespace orvane::scan
