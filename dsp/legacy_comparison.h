#pragma once
// The older whole-capture path: one plain Hann FFT of a capture's first
// samples, and the comparison of a capture's normalised signature with the
// analysed recordings' signatures by correlation. The legacy step engine, the
// legacy sweep's verification and single-frequency verification use it.
//
// Thread-safety: pure functions; templates are read only.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dsp/records.h"

namespace orvane::dsp {

// One analysed recording as the whole-capture comparison sees it: its name,
// centre and normalised signature (_compute_normalized_signature).
struct LegacyTemplate {
    std::string name;
    double freq_mhz = 0.0;
    std::vector<float> signature;
};

inline constexpr std::size_t LEGACY_STEP_FFT_SIZE = 2048;
inline constexpr std::size_t LEGACY_VERIFY_FFT_SIZE = 4096;

// dB spectrum of the first `fft_size` samples after the mean of the whole
// capture is removed: symmetric Hann window, zero frequency at fft_size / 2,
// magnitude over the window sum, 20·log10(magnitude + 1e-12). The five bins
// around zero frequency hold the spectrum's median instead of the receiver's
// DC spike. Fewer samples than fft_size (or fft_size below 5) give an empty
// spectrum. `out` is reused.
void legacy_fft_spectrum_db(std::span<const cfloat> iq, std::size_t fft_size,
                            std::vector<float>& out);

// The best template by correlation of signatures, in percent; ties keep the
// earlier template. Absent without templates. The tag says whether the
// template's centre lies within max(bw_mhz, 1) MHz of center_mhz; below
// threshold_pct the tag is "No Match" and the result is not matched.
std::optional<MatchInfo> _evaluate_iq_against_templates(std::span<const cfloat> iq,
                                                        double center_mhz, double bw_mhz,
                                                        const std::vector<LegacyTemplate>& templates,
                                                        double threshold_pct);

// The same with the capture's signature already computed.
std::optional<MatchInfo> evaluate_signature_against_templates(
    std::span<const float> live_signature, double center_mhz, double bw_mhz,
    const std::vector<LegacyTemplate>& templates, double threshold_pct);

}  // namespace orvane::dsp
