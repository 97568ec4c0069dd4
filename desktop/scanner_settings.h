#pragma once
// What the scanner tab hands to a scan start: the texts and ticks of its
// controls, read once on the GUI thread, checked and frozen into the scan
// settings the engine worker gets. No toolkit here.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dsp/legacy_comparison.h"
#include "dsp/records.h"
#include "scan/legacy_scan_inputs.h"
#include "scan/scan_plan.h"

namespace orvane::desktop {

// Choices of the tab's combo boxes, in their order.
inline constexpr std::array<const char*, 4> SCAN_SCOPES{
    "Custom Range (Start-Stop MHz)", "Targets + Harmonics", "Targets Only",
    "Full Band (1-6000 MHz)"};
inline constexpr const char* SCOPE_CUSTOM = "Custom Range (Start-Stop MHz)";
inline constexpr const char* SCOPE_FULL_BAND = "Full Band (1-6000 MHz)";
inline constexpr std::array<const char*, 5> SCAN_ENGINES{
    "20MHz IQ -> 1MHz FFT Match (TEST)", "20MHz Sweep -> 1MHz FFT Match (TEST)",
    "Hybrid Sweep -> 20MHz IQ Trigger", "hackrf_transfer (Legacy Step + Match)",
    "hackrf_sweep (Legacy Fast + Verify)"};
inline constexpr std::array<const char*, 6> LNA_CHOICES{"0", "8", "16", "24", "32", "40"};
inline constexpr std::array<const char*, 4> FFT_RES_CHOICES{
    "40000 (500Hz/bin, 2000/MHz)", "20000 (1kHz/bin, 1000/MHz)", "10000 (2kHz/bin, 500/MHz)",
    "4000 (5kHz/bin, 200/MHz)"};
inline constexpr std::array<const char*, 3> SLICE_STEP_CHOICES{
    "0.5 MHz (50% overlap)", "1.0 MHz (exact 1MHz)", "0.25 MHz (75% overlap)"};
inline constexpr std::array<const char*, 2> SPUR_MODE_CHOICES{"Tag INTERNAL_SPUR",
                                                               "Suppress Spurs"};

inline constexpr const char* INVALID_PARAMETERS_TITLE = "Invalid Parameters";
inline constexpr const char* INVALID_PARAMETERS_TEXT =
    "Check Start/Stop (1-6000 MHz, Start < Stop), positive Bandwidth/Merge Res, Min SNR (>=0), "
    "Match Threshold (1-100%), LNA (0-40), and VGA (0-62).";

// The controls as the tab holds them.
struct ScanTabValues {
    std::string scope = SCOPE_FULL_BAND;
    std::string start = "1";
    std::string stop = "6000";
    std::string engine = SCAN_ENGINES[0];
    std::string power_thresh = "-55";
    std::string merge_res = "0.01";
    std::string match_thresh = "55";
    std::string lna = "40";
    std::string vga = "20";
    bool amp = false;
    bool bias_tee = false;
    std::string input_bw = "4";  // the recording tab's input-source bandwidth
    std::string fft_res = FFT_RES_CHOICES[0];
    std::string slice_step = SLICE_STEP_CHOICES[0];
    std::string min_snr = "6.0";
    bool peak_center = true;
    bool trim_edges = true;
    bool dump_20mhz = false;
    bool continuous = true;
    bool baseline = false;
    bool sig_match = false;
    bool legacy_verify = true;
    bool fade = true;
    std::string fade_passes = "2";
};

// Tab 3's analysed recordings as the scanner compares with them.
struct AnalysedRecordings {
    // Name, centre and normalised signature of every analysed recording.
    std::vector<dsp::LegacyTemplate> legacy_templates;
    // The recordings that carry a 1 MHz template.
    std::vector<dsp::ReferenceSource> sources_1mhz;
};

// The engine an entry of the "Engine:" box runs, recognised by the start of
// its text; anything unrecognised is the legacy step engine (nullopt here:
// the shared engine layer has no such engine).
std::optional<scan::ScanEngine> desktop_engine_of(std::string_view engine_text);
bool is_target_scope(std::string_view scope_text);

// Checks and freezes the values. The error is INVALID_PARAMETERS_TEXT.
Result<scan::ScanSettings> desktop_scan_settings(const ScanTabValues& v);

// What the legacy engines take from the tab besides the settings: the "Legacy
// Sweep IQ Verify" tick, and the analysed recordings' `templates` only while
// matching is on. The unverified-keys question is the caller's: it needs the
// GUI thread.
scan::LegacyScanInputs desktop_legacy_inputs(const ScanTabValues& v, const scan::ScanSettings& s,
                                             std::vector<dsp::LegacyTemplate> templates = {});

// "--- Starting Scan | Engine: ... ---" and, for the 20 MHz engines, the
// "[TEST-ENGINE] ..." line; the baseline note when it applies.
std::vector<std::string> scan_start_lines(const ScanTabValues& v, const scan::ScanSettings& s,
                                          std::size_t sources_1mhz);

// "Input Source BW: {bw} MHz -> Resampled to 1 MHz Scanner Slices", the
// trimmed text or "?" when empty.
std::string scan_step_label_text(std::string_view input_bw);

}  // namespace orvane::desktop
