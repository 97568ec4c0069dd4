#pragma once
// The scanner tab's on-demand checks without the toolkit: the tab's texts read
// as the numbers each check needs, and the feed lines, labels and file names
// the checks produce. The tab shows the boxes and runs the workers; everything
// worth getting right about what they say lives here.
//
// Thread-safety: pure functions.
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "diag/harmonic_check.h"
#include "diag/spur_mask.h"
#include "dsp/records.h"
#include "dsp/self_test.h"
#include "scan/detection_batch.h"

namespace orvane::scan {

// ---- "Verify Selected (IQ Match)" ----

inline constexpr const char* VERIFY_INVALID_TEXT =
    "Check Bandwidth, Match Threshold, LNA, and VGA settings.";

struct VerifyNumbers {
    double bw_mhz = 4.0;
    double match_thresh_pct = 55.0;
    int lna_db = 40;
    int vga_db = 20;
};
// The bandwidth and match threshold as numbers, LNA and VGA as integers;
// absent when any of them does not read.
std::optional<VerifyNumbers> parse_verify_numbers(std::string_view input_bw,
                                                  std::string_view match_thresh,
                                                  std::string_view lna, std::string_view vga);

std::string verify_activity_text(double freq_k_mhz);
std::string verify_failed_line(double freq_k_mhz, std::string_view err);
// "[✓] Verified {f} MHz -> {tag} ({ref}, {sim:.1f}% | Peak {pk:.1f} dBFS)"
// and the metric text when the match carries metrics.
std::string verified_line(double freq_k_mhz, const dsp::MatchInfo& match, double peak_db);

// ---- "Verify Real vs. Harmonic" ----

inline constexpr const char* HARMONIC_INVALID_TEXT = "Check LNA and VGA gain settings.";

struct GainNumbers {
    double lna_db = 40.0;
    double vga_db = 20.0;
};
std::optional<GainNumbers> parse_gain_numbers(std::string_view lna, std::string_view vga);

std::string harmonic_activity_text(double freq_k_mhz);
std::string harmonic_failed_line(double freq_k_mhz, std::string_view err);
// The "[RF CHECK]" line with both gain settings, levels and the ratio.
std::string rf_check_line(double freq_k_mhz, const diag::HarmonicCheckResult& r);

// ---- the spur mask ----

inline constexpr const char* SPUR_CAPTURE_INVALID_TEXT =
    "Check Start/Stop MHz, LNA, VGA, Threshold, SNR, and Merge Res.";

struct SpurCaptureTexts {
    std::string start;
    std::string stop;
    std::string lna;
    std::string vga;
    std::string power_thresh;
    std::string min_snr;
    std::string merge_res;
    bool amp = false;
    bool bias = false;
};
// Every text must read as a finite number and the merge resolution must be
// above 0 (the bins are keyed to multiples of it); the error is
// SPUR_CAPTURE_INVALID_TEXT.
Result<diag::SpurCaptureParams> parse_spur_capture(const SpurCaptureTexts& t);

std::string spur_capture_activity_text(double start_mhz, double stop_mhz);
// "spur_mask_{%Y%m%d_%H%M%S}.json" of a local time.
std::string spur_mask_file_name(const std::tm& local);
std::string spur_captured_line(std::size_t count, std::string_view out_json);
std::string spur_capture_failed_line(std::string_view err);
std::string spur_loaded_line(std::size_t count, std::string_view path);

// The mode box's choice as the analyzer's mode: "filter" for any text holding
// "Suppress", else "tag".
std::string spur_mode_of_choice(std::string_view choice);

struct SpurMaskLabel {
    std::string text;
    std::string colour;
};
// "Spur Mask: None" without frequencies, else
// "Spur Mask: {n} spurs ({Suppress|Tag}) [{file name or memory}]".
SpurMaskLabel spur_mask_label(std::size_t count, std::string_view mode, std::string_view path);

// ---- "Run 20MHz->1MHz Self-Test (Offline)" ----

struct SelfTestTexts {
    std::string fft_res;
    std::string slice_step;
    bool peak_center = true;
    bool trim_edges = true;
    std::string match_thresh;
    std::string min_snr;
};
// The tab's settings for the benchmark; the match threshold and minimum SNR
// fall back to 70 and 6 together when either does not read.
dsp::SelfTestParams self_test_params(const SelfTestTexts& t);

// The "[SELF-TEST]" line followed by the five check lines, indented.
std::vector<std::string> self_test_feed_lines(const dsp::SelfTestResult& r);
// The I/Q detections as tracking takes them, captured at `now_epoch`.
std::vector<DetectionItem> self_test_items(const dsp::SelfTestResult& r, double now_epoch);

}  // namespace orvane::scan
