#pragma once
// The desktop's 20 MHz sweep engine: hackrf_sweep at the FFT size's bin width,
// its 5 MHz lines assembled into 20 MHz frames that are analysed as block jobs
// on the scheduler while the sweep goes on. In continuous mode one tool run
// spans many passes, delimited by the wrap rule; a tool that fails or stalls
// is restarted after a delay of 2 s doubling to 30 s.
//
// Thread-safety: the loop runs on the scan worker's thread; its frame jobs on
// the scheduler's threads, and the stall line on the tool's watchdog thread.
#include "scan/desktop_pass_common.h"
#include "scan/engine_context.h"

namespace orvane::scan {

// Runs the tool until the run is stopped, a single pass completes, a failing
// tool ends a single pass, the tool is missing or an error occurs. Every
// message goes to ctx.events.
DesktopScanEnd run_desktop_sweep_scan(EngineContext& ctx);

}  // namespace orvane::scan
