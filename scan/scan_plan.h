#pragma once
// Scan settings and frequency plans. A scan reads every parameter once,
// clamps it and freezes it in a ScanSettings record; engines never read the
// controls or the command line again.
#include <string>
#include <string_view>
#include <vector>

#include "dsp/records.h"

namespace orvane::scan {

enum class ScanEngine { WidebandIq, Sweep20MHz, HybridTrigger, LegacySweep, LegacyStep };

// The service's names: "20mhz-iq", "20mhz-sweep", "hybrid-trigger", "legacy-sweep".
std::string_view service_engine_name(ScanEngine e);
// Trimmed and lower-cased name; empty gives the 20 MHz sweep; anything else
// unknown gives the wideband I/Q engine (the command line only lets the four
// names through).
ScanEngine parse_service_engine(std::string_view name);

// Frozen scan parameters; units in the names.
struct ScanSettings {
    ScanEngine engine = ScanEngine::WidebandIq;
    std::string scope = "full-band";
    double start_mhz = 1.0;
    double stop_mhz = 6000.0;
    double power_thresh_db = -55.0;
    double min_snr_db = 6.0;
    double res_mhz = 0.01;
    double match_thresh_pct = 55.0;
    int lna_db = 40;
    int vga_db = 20;
    bool amp_flag = false;
    bool bias_flag = false;
    std::string hackrf_serial;
    double bw_mhz = 4.0;
    int fft20_size = 40000;
    double slice_step_mhz = 0.5;
    bool peak_center = true;
    double trim_edge_mhz = 2.0;
    bool dump_20mhz = false;
    bool continuous = true;
    bool baseline_enabled = false;
    bool fade = true;
    int fade_passes = 2;
    bool do_sig_match = false;
    int bin_width_hz = 0;
    int max_pending_blocks = 16;
    double stall_timeout = 45.0;
    int hybrid_max_zooms = 4;
    double hybrid_cooldown_sec = 30.0;
};

// First blank-separated word of the trimmed text as a decimal integer, at
// least 2000; 20000 when there is no such integer.
int _parse_fft20_size(std::string_view text);
// First word as a decimal number clamped to 0.1 .. 1.0; 0.5 when not a number.
double _parse_slice_step_mhz(std::string_view text);

// Centre frequencies of the step engines. `targets_mhz` are the two
// recording-tab targets (already parsed; the target scopes only).
std::vector<double> _build_scan_frequencies(std::string_view scope, double start_mhz,
                                            double stop_mhz, double step_bw_mhz,
                                            const std::vector<double>& targets_mhz = {19.0, 39.0});

// The service's wideband I/Q plan, rebuilt every pass: 16 MHz steps when the
// edge trim is at least 1.5 MHz, else 20 MHz; centres start + 10, + step, ...
// while not above stop + 10, clamped to 1 .. 6000 MHz.
double iq_plan_step_mhz(double trim_edge_mhz);
std::vector<double> service_iq_plan(double start_mhz, double stop_mhz, double trim_edge_mhz);

// hackrf_sweep -w for an engine: the 20 MHz sweep follows the FFT size, the
// legacy and hybrid engines the merge resolution; an explicit override (> 0)
// wins, clamped to what the tool accepts.
int sweep_bin_width_hz(ScanEngine engine, int fft20_size, double res_mhz, int override_hz = 0);

// Bins per MHz of a wideband I/Q spectrum: max(16, FFT size / 20 rounded).
int iq_bins_per_mhz(int fft20_size);

}  // namespace orvane::scan
