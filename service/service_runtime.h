#pragma once
// What the service's scan engines share during one run: the frozen settings,
// the radio, tracking, the stop event, the console, the template cache and
// the run's counters. The runner owns it; the engines run on the runner's
// thread and use it one at a time.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dsp/records.h"
#include "radio/hackrf_runner.h"
#include "scan/service_tracker.h"
#include "scan/template_cache.h"
#include "service/service_console.h"
#include "service/service_settings.h"
#include "service/stop_event.h"

namespace orvane::service {

struct ServiceRuntime {
    const ServiceSettings& settings;
    radio::HackrfRunner& runner;
    scan::ServiceTracker& tracker;
    StopEvent& stop;
    ServiceConsole& console;
    scan::TemplateCache& templates;
    // The service fix and the server clock offset at this moment.
    std::function<scan::FixSnapshot()> current_fix{};
    std::function<double()> clock_offset_sec{};
    // Status line and memory relief, run by the engines at their pace.
    std::function<void()> housekeeping{};

    std::int64_t pass_num = 1;
    std::int64_t total_blocks = 0;
    bool first_rf_seen = false;  // the first block (I/Q) or data line (sweep)
    double sweep_restart_delay_sec = 2.0;
    // Where temporary captures go: the log directory, or /tmp without disk logs.
    std::string temp_dir{};
    // Directory for the sweep's 20 MHz dumps; empty: no dumps.
    std::string dump_dir{};

    // Hybrid engine state kept across its passes for the whole run: the
    // monotonic time of each key's last successful zoom, and the keys taught
    // to the baseline in pass 1 (both by key_id of the merge-resolution key).
    struct HybridState {
        std::unordered_map<std::int64_t, double> last_zoom_mono_sec;
        std::unordered_set<std::int64_t> baseline_keys;
    };
    HybridState hybrid{};

    // Hands the detections of one analysed spectrum to tracking.
    void record_slices(const std::vector<dsp::SliceDetection>& detections);
    // The 1 MHz slice analysis of one spectrum with the run's settings.
    std::vector<dsp::SliceDetection> analyse_spectrum(const std::vector<float>& psd_db,
                                                      double f_start_hz, double f_stop_hz,
                                                      double trim_edge_mhz);
};

// Engines: one pass (the sweep engines: one tool run, which may span many
// passes). Each returns false when the runner's loop must end (stop event or
// the end of a single pass).
bool run_iq_pass(ServiceRuntime& rt);
bool run_sweep_run(ServiceRuntime& rt);
bool run_hybrid_pass(ServiceRuntime& rt);

}  // namespace orvane::service
