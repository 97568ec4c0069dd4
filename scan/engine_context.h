#pragma once
// What one scan run hands its engine: the frozen settings, the radio, the
// template cache and the three seams, plus the state the engine keeps from
// pass to pass (counters, the restart back-off, the hybrid engine's zoom
// history). The face owns it; the engine runs on one thread and uses it one
// call at a time.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "radio/hackrf_runner.h"
#include "scan/engine_seams.h"
#include "scan/restart_backoff.h"
#include "scan/scan_plan.h"
#include "scan/template_cache.h"

namespace orvane::scan {

// The hybrid engine's memory across passes: the monotonic time of each key's
// last successful zoom, and the keys taught to the baseline in pass 1 (both
// by key_id of the merge-resolution key).
struct HybridState {
    std::unordered_map<std::int64_t, double> last_zoom_mono_sec;
    std::unordered_set<std::int64_t> baseline_keys;
};

struct EngineContext {
    const ScanSettings& settings;
    radio::HackrfRunner& radio;
    TemplateCache& templates;
    EngineEvents& events;
    RunControl& control;
    BlockScheduler& blocks;
    // Where temporary captures go.
    std::string temp_dir = "/tmp";
    // Whether the face keeps the spectra of frames (on_spectrum is called).
    bool dump_spectra = false;

    RunCounters counters{};
    bool first_rf_seen = false;  // the first block (I/Q) or data line (sweep)
    RestartBackoff sweep_restart{};
    HybridState hybrid{};
};

// Engines: one pass (the sweep engines: one tool run, which may span many
// passes). Each returns false when the face's loop must end (a stop, or the
// end of a single pass). Texts are those of the headless service.
bool run_iq_pass(EngineContext& ctx);
bool run_sweep_run(EngineContext& ctx);
bool run_hybrid_pass(EngineContext& ctx);

}  // namespace orvane::scan
