#pragma once
// The desktop's wideband I/Q engine: hackrf_transfer bursts of
// max(262144, FFT size × 8) samples at 20 MS/s into "hackrf_unified_step.bin"
// in the working directory, stepped across the desktop plan, each burst
// analysed as a block job on the scheduler while the next one is captured.
//
// Thread-safety: the loop runs on the scan worker's thread; its block jobs on
// the scheduler's threads, where they touch only the context's events,
// templates (their own lock) and run control.
#include <string_view>
#include <vector>

#include "scan/desktop_pass_common.h"
#include "scan/engine_context.h"
#include "scan/scan_plan.h"

namespace orvane::scan {

// The centres one pass visits and the band a detection must lie in.
struct DesktopIqPlan {
    std::vector<double> centres_mhz;
    double band_min_mhz = 1.0;
    double band_max_mhz = 6000.0;
};

bool is_desktop_target_scope(std::string_view scope);

// 16 MHz steps when the edge trim is at least 1.5 MHz, else 20; target scopes
// take their centres from `targets_mhz` and keep detections anywhere in
// 1..6000 MHz, other scopes only within start..stop.
DesktopIqPlan desktop_iq_plan(const ScanSettings& settings,
                              const std::vector<double>& targets_mhz = {19.0, 39.0});

// Passes over `plan` until the run is stopped, a single pass completes, a
// failing capture ends a single pass, the tool is missing or an error occurs.
// Every message goes to ctx.events; the capture file is gone on return.
// Needs a non-empty plan.
DesktopScanEnd run_desktop_iq_scan(EngineContext& ctx, const DesktopIqPlan& plan);

}  // namespace orvane::scan
