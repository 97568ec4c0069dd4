#pragma once
// The desktop's analysed signatures: each of the record tab's two recordings
// reduced to its statistics, plot spectrum, normalised whole-capture signature
// and 1 MHz template, and the templates compared pairwise. A recording that is
// not there becomes a synthetic test model and an empty one random noise, so
// that scans and graphs always have two signatures to work with.
//
// Thread-safety: the functions share nothing but the engine's window cache and
// the process-wide FFT backend, both safe from any thread; a slot analysis may
// run on any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dsp/legacy_comparison.h"
#include "dsp/records.h"
#include "dsp/reference_sources.h"

namespace orvane::scan {

// One recording of the record tab.
struct SignatureSlot {
    std::string file;
    std::string name;  // "Capture 1 (19 MHz)" or "Custom 1 (a.bin @ 19 MHz)"
    std::int64_t freq = 0;  // Hz
    double freq_mhz = 0.0;
    double bw_mhz = 4.0;  // = sample rate in MHz
    bool is_custom = false;
};

// The record tab's entries as typed.
struct RecordTabEntries {
    std::string freq1_mhz = "19";
    std::string freq2_mhz = "39";
    std::string bw_mhz = "4";
    std::string duration_sec = "5";
    std::string custom1;
    std::string custom2;
};

struct RecordSlotPlan {
    std::vector<SignatureSlot> slots;
    std::int64_t sample_rate_hz = 0;
    std::int64_t total_samples = 0;
};

inline constexpr const char* INVALID_INPUT_TITLE = "Invalid Input";
inline constexpr const char* INVALID_INPUT_TEXT = "Please enter valid positive numerical values.";

// The two slots of the entries, or nothing when a number does not read or is
// not above 0 (the caller shows INVALID_INPUT_TEXT).
std::optional<RecordSlotPlan> record_slot_plan(const RecordTabEntries& entries);
// What the analysis uses when the record tab's entries are invalid.
std::vector<SignatureSlot> fallback_signature_slots();

inline constexpr std::size_t SIGNATURE_READ_BYTES = 1'000'000;
inline constexpr std::size_t SYNTHETIC_MODEL_SAMPLES = 400'000;
inline constexpr std::size_t NOISE_FALLBACK_SAMPLES = 100'000;
inline constexpr std::size_t IQ_PREVIEW_SAMPLES = 2000;
inline constexpr std::size_t PLOT_FFT_MAX_POINTS = 65536;
inline constexpr std::size_t PLOT_FFT_SHOWN_POINTS = 2048;
inline constexpr int NORMALIZED_SIGNATURE_POINTS = 4096;

struct AnalyzedSignature {
    std::string file;
    std::string name;
    double freq_mhz = 0.0;
    double bw_mhz = 4.0;
    std::vector<float> iq_amp_preview;  // |sample| of the first samples, raw scale
    double power = 0.0;                 // mean |sample|², raw scale
    double peak_amp = 0.0;
    double std = 0.0;
    std::vector<float> fft_db;  // decimated plot spectrum
    std::vector<float> norm_template;
    std::vector<float> template_1mhz_db;
    double template_1mhz_peak_off = 0.0;  // MHz
    double template_1mhz_snr = 0.0;       // dB
    double centroid = 0.0;                // FFT bins
};

struct SlotAnalysis {
    std::string key;  // "slot{n}::{file}"
    bool missing = false;
    // Set when the file exists but could not be read; noise stands in for it.
    std::string read_error;
    AnalyzedSignature signature;
};

// In slot order; keys are unique by their slot number.
using SignatureMap = std::vector<std::pair<std::string, AnalyzedSignature>>;

// The stand-in for a missing recording of slot idx (0 or 1), raw scale: three
// tones around +0.35 MHz (slot 1) or -0.45 MHz (slot 2) in seeded noise.
std::vector<dsp::cfloat> synthetic_test_model(int idx, double bw_mhz);

// Everything but the file's own fields, from raw-scale samples (not empty).
AnalyzedSignature analyze_signature_samples(std::span<const dsp::cfloat> raw_iq,
                                            const SignatureSlot& slot);

SlotAnalysis _analyze_single_signature_file(int idx, const SignatureSlot& slot);

// The tab's lines for one analysed slot.
std::vector<std::string> signature_log_lines(const SlotAnalysis& a);

struct SignatureComparison {
    std::vector<std::vector<double>> matrix;  // percent, 100 on the diagonal
    std::vector<dsp::SourceComparison> pairs;
    std::vector<std::string> lines;  // header and one line per pair
};
SignatureComparison compare_signatures(const SignatureMap& map);

// What the scan engines match against.
std::vector<dsp::ReferenceSource> reference_sources_of(const SignatureMap& map);
std::vector<dsp::LegacyTemplate> legacy_templates_of(const SignatureMap& map);

}  // namespace orvane::scan
