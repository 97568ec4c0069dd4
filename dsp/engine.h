#pragma once
// The wideband DSP engine: I/Q conversion, Welch spectra, 1 MHz templates and
// their similarity scores, and the 1 MHz slicing of a wideband spectrum.
//
// Thread-safety: every operation is a pure function of its arguments and may be
// called from any number of threads at once. The only shared state is the
// window cache, which is internally locked; a window it hands out stays valid
// after the cache is cleared. Prepared sources may be shared read-only.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/records.h"

namespace orvane::dsp {

using Window = std::shared_ptr<const std::vector<float>>;

class Orvane20MHzEngine {
  public:
    static constexpr double LN2 = std::numbers::ln2;
    static constexpr double SQRT2 = std::numbers::sqrt2;
    static constexpr std::size_t WINDOW_CACHE_CAPACITY = 64;

    Orvane20MHzEngine() = delete;

    // ---- I/Q samples and Welch spectrum ----

    // Interleaved signed 8-bit I/Q to complex samples; an odd final byte is
    // ignored, and fewer than two bytes give no samples.
    static std::vector<cfloat> int8_to_iq(std::span<const std::int8_t> raw, bool normalize = true);
    static void int8_to_iq(std::span<const std::int8_t> raw, bool normalize,
                           std::vector<cfloat>& out);

    // Symmetric window of `size` points, built once per (name, size). Names are
    // case-sensitive; an unknown name gives the Hann window. Size 0 gives an
    // empty window.
    static Window get_window(std::string_view window_name, std::size_t size);
    static void clear_window_cache();
    static std::size_t window_cache_size();

    static WelchSpectrum compute_welch_psd_db(std::span<const cfloat> iq_data,
                                              double sample_rate_hz = 20'000'000.0,
                                              int fft_size = 20000,
                                              std::string_view window_name = "Blackman",
                                              int max_frames = 8, bool dc_remove = true);
    // The same into a caller-owned spectrum whose buffer is reused; returns
    // hz_per_bin (0.0 with an empty spectrum). With `parallel` of more than
    // one lane the frames are transformed on its threads, for the same
    // spectrum to the last bit: for one block whose latency matters, never
    // from inside a task of the pool `parallel` runs on.
    static double compute_welch_psd_db_into(std::span<const cfloat> iq_data, double sample_rate_hz,
                                            int fft_size, std::string_view window_name,
                                            int max_frames, bool dc_remove,
                                            std::vector<float>& psd_db,
                                            compute::ParallelFor* parallel = nullptr);
    // The same straight from interleaved signed 8-bit I/Q bytes (an odd final
    // byte ignored), equal to int8_to_iq(raw, normalize) followed by
    // compute_welch_psd_db_into, without the converted copy of the capture:
    // the mean comes from integer sums of the bytes and only the frames'
    // samples are ever converted.
    static double compute_welch_psd_db_from_int8(std::span<const std::int8_t> raw, bool normalize,
                                                 double sample_rate_hz, int fft_size,
                                                 std::string_view window_name, int max_frames,
                                                 bool dc_remove, std::vector<float>& psd_db,
                                                 compute::ParallelFor* parallel = nullptr);

    // ---- Spectral templates and similarity scoring ----

    static std::vector<float> resample_1d(std::span<const float> arr, int target_bins);
    static std::vector<float> center_on_peak(std::span<const float> arr, float fill_value = 0.0f);

    static TemplateExtraction extract_1mhz_template_from_iq(
        std::span<const cfloat> iq_data, double bw_mhz = 4.0, int target_bins = 1000,
        std::string_view window_name = "Blackman", bool dc_remove = true);

    // target_bins <= 0 means no resampling.
    static FeatureVectors prepare_slice_vectors(std::span<const float> slice_db,
                                                int target_bins = 0, bool peak_center = true);
    static void prepare_slice_vectors_into(std::span<const float> slice_db, int target_bins,
                                           bool peak_center, FeatureVectors& out);

    // The same without resampling for a slice whose median the caller has
    // already found: `floor_db` must be median(slice_db).
    static void prepare_slice_vectors_with_floor_into(std::span<const float> slice_db,
                                                      double floor_db, bool peak_center,
                                                      FeatureVectors& out);

    static ScoreResult score_vectors(const FeatureVectors& slice_vecs,
                                     const FeatureVectors& src_vecs, bool micro_shift = true);

    static std::vector<PreparedSource> prepare_sources_for_bin_count(
        const std::vector<ReferenceSource>& raw_sources, int target_bins, bool peak_center = true);

    // ---- Wideband capture slicing ----

    static SliceAnalysis analyze_20mhz_dump_per_1mhz(std::span<const float> psd_db,
                                                     double f_start_hz, double f_stop_hz,
                                                     const SliceAnalysisParams& params = {});
};

}  // namespace orvane::dsp
