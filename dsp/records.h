#pragma once
// Plain records that cross module boundaries. Field names are the JSON keys and
// CSV sources used downstream, so they stay in lower snake case as written.
#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::compute {
class ParallelFor;
}

namespace orvane::dsp {

using cfloat = std::complex<float>;

// A power spectrum in dB; index floor(N/2) is the tuned frequency.
struct WelchSpectrum {
    std::vector<float> psd_db;
    double hz_per_bin = 0.0;
};

struct TemplateExtraction {
    std::vector<float> template_1mhz_db;
    double peak_offset_mhz = 0.0;  // peak position relative to the recording's centre
    double snr_db = 0.0;           // peak above the recording's median
    double bw_mhz = 0.0;           // bandwidth actually used, after clamping
    double hz_per_bin = 0.0;
};

// What the matcher reads from a reference recording; loaders may carry more.
struct ReferenceSource {
    std::string name;
    double freq_mhz = 0.0;
    std::vector<float> template_1mhz_db;
};

// Feature vectors of one spectrum at one bin count. `log_prob_vec` holds
// ln(prob_vec) so scoring needs one logarithm per bin instead of three.
struct FeatureVectors {
    std::vector<float> cos_vec;
    std::vector<float> z_vec;
    std::vector<double> prob_vec;
    std::vector<double> log_prob_vec;
    int bins = 0;
    double noise_floor_db = 0.0;
};

struct PreparedSource {
    std::string name;
    double freq_mhz = 0.0;
    FeatureVectors vecs;
};

struct ScoreResult {
    double composite_pct = 0.0;
    double cos_pct = 0.0;
    double corr_pct = 0.0;
    double js_pct = 0.0;
    double kl_div = 99.0;
    double euc_dist = 0.0;
    int best_lag = 0;
};

inline constexpr const char* TAG_PRIMARY = "PRIMARY";
inline constexpr const char* TAG_DUPLICATE = "DUPLICATE/HARMONIC";
inline constexpr const char* TAG_NO_MATCH = "No Match";

// Best reference of a slice. The whole-capture comparison fills only the first
// four fields; `has_metrics` tells readers whether the rest is meaningful.
struct MatchInfo {
    std::string ref;
    double sim = 0.0;
    std::string tag;
    bool matched = false;
    bool has_metrics = false;
    double cos_pct = 0.0;
    double corr_pct = 0.0;
    double js_pct = 0.0;
    double kl_div = 0.0;
    double euc_dist = 0.0;
    double snr_db = 0.0;
};

struct SliceDetection {
    double freq_mhz = 0.0;
    double slice_start_mhz = 0.0;
    double slice_end_mhz = 0.0;
    double power_db = 0.0;
    double noise_floor_db = 0.0;
    double snr_db = 0.0;
    std::optional<MatchInfo> match_info;  // absent without reference sources
    double captured_epoch = 0.0;
    std::string captured_at;
};

// `hz_per_bin` is absent when the spectrum was too small to slice.
struct SliceDiagnostics {
    int slices_total = 0;
    int slices_active = 0;
    int bins_per_mhz = 0;
    std::optional<double> hz_per_bin;
};

struct SliceAnalysis {
    std::vector<SliceDetection> detections;
    SliceDiagnostics diagnostics;
};

// Options of the 1 MHz slicing. The source lists are borrowed: they must outlive
// the call. A null pointer means "absent", which differs from an empty list.
struct SliceAnalysisParams {
    const std::vector<ReferenceSource>* raw_sources = nullptr;
    const std::vector<PreparedSource>* prepared_sources = nullptr;
    double power_thresh_db = -45.0;
    double min_snr_db = 6.0;
    double slice_step_mhz = 0.5;
    double trim_edge_mhz = 2.0;
    bool peak_center = true;
    double match_thresh_pct = 70.0;
    double band_min_mhz = 1.0;
    double band_max_mhz = 6000.0;
    std::optional<double> captured_epoch;  // absent: now
    // Threads the slices may be examined on (null: the caller's alone), for
    // the same detections; never one whose pool runs the caller.
    compute::ParallelFor* parallel = nullptr;
};

}  // namespace orvane::dsp
