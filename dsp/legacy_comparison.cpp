/*
 * Turns raw IQ into a single-frame dB spectrum and ranks a capture's normalised signature against
 * stored template signatures. The two jobs are independent: the spectrum function fills a buffer
 * owned by the caller, while the IQ comparison computes a signature and passes it to the signature
 * comparison, which picks and tags the best template.
 */
#include "dsp/legacy_comparison.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "base/numeric.h"
#include "compute/hardware_resources.h"
#include "dsp/engine.h"
#include "dsp/reference_sources.h"

namespace orvane::dsp {

namespace {

// Half the width of the band around zero frequency that holds the receiver's
// DC spike: five bins in all.
constexpr std::size_t DC_HALF_WIDTH = 2;
// Keeps the logarithm finite: a bin of magnitude zero becomes 20 * log10(1e-12) = -240 dB instead
// of minus infinity.
constexpr double MAGNITUDE_FLOOR = 1e-12;
constexpr int SIGNATURE_SIZE = 4096;

}  // namespace

void legacy_fft_spectrum_db(std::span<const cfloat> iq, std::size_t fft_size,
                            std::vector<float>& out) {
    out.clear();
    // Five bins are the least that keep c - 2 and c + 2 inside the spectrum: with fft_size 5, c is
    // 2 and the band runs from 0 to 4. The buffer is already cleared, so a rejected capture leaves
    // no old spectrum behind.
    if (fft_size <= 2 * DC_HALF_WIDTH || iq.size() < fft_size)
        return;
    std::complex<double> sum(0.0, 0.0);
    for (const cfloat& s : iq)
        sum += std::complex<double>(static_cast<double>(s.real()), static_cast<double>(s.imag()));
    const double n = static_cast<double>(iq.size());
    const cfloat mean(static_cast<float>(sum.real() / n), static_cast<float>(sum.imag() / n));

    // "Hanning" is the symmetric Hann window with zeros at both ends.
    const Window window = Orvane20MHzEngine::get_window("Hanning", fft_size);
    const std::vector<float>& w = *window;
    double w_sum = 0.0;
    for (float v : w)
        w_sum += static_cast<double>(v);

    std::vector<cfloat> frame(fft_size);
    for (std::size_t i = 0; i < fft_size; ++i)
        frame[i] = (iq[i] - mean) * w[i];
    out.resize(fft_size);
    compute::AutoHardwareResources::get_global().fft_mag_2d(
        frame.data(), 1, fft_size, out.data(), static_cast<float>(1.0 / w_sum));
    for (float& v : out)
        v = static_cast<float>(20.0 * std::log10(static_cast<double>(v) + MAGNITUDE_FLOOR));

    // Taken before the overwrite, so the spike's bins still count; five outliers barely move the
    // median of thousands of bins.
    const double med = median(std::span<const float>(out));
    const std::size_t c = fft_size / 2;
    for (std::size_t i = c - DC_HALF_WIDTH; i <= c + DC_HALF_WIDTH; ++i)
        out[i] = static_cast<float>(med);
}

std::optional<MatchInfo> evaluate_signature_against_templates(
    std::span<const float> live_signature, double center_mhz, double bw_mhz,
    const std::vector<LegacyTemplate>& templates, double threshold_pct) {
    if (templates.empty())
        return std::nullopt;
    const LegacyTemplate* best = nullptr;
    double best_sim = 0.0;
    for (const LegacyTemplate& t : templates) {
        const double sim = _safe_correlation(live_signature, t.signature) * 100.0;
        // The null test admits the first template even with a negative correlation, so best is set
        // after the loop and a top similarity of -20 is reported as -20, not 0.
        if (best == nullptr || sim > best_sim) {
            best = &t;
            best_sim = sim;
        }
    }
    MatchInfo m;
    m.ref = best->name;
    m.sim = best_sim;
    m.matched = best_sim >= threshold_pct;
    // The threshold comes first, so a weak result is never tagged by frequency. With bw_mhz 0.2
    // the tolerance is 1 MHz: for a centre of 100.0, a template at 100.8 is primary and one at
    // 101.5 a duplicate.
    if (!m.matched)
        m.tag = TAG_NO_MATCH;
    else if (std::abs(center_mhz - best->freq_mhz) <= std::max(bw_mhz, 1.0))
        m.tag = TAG_PRIMARY;
    else
        m.tag = TAG_DUPLICATE;
    return m;
}

std::optional<MatchInfo> _evaluate_iq_against_templates(std::span<const cfloat> iq,
                                                        double center_mhz, double bw_mhz,
                                                        const std::vector<LegacyTemplate>& templates,
                                                        double threshold_pct) {
    // Tested here too, which saves computing a signature that nothing would be compared with.
    if (templates.empty())
        return std::nullopt;
    const std::vector<float> live = _compute_normalized_signature(iq, SIGNATURE_SIZE);
    return evaluate_signature_against_templates(live, center_mhz, bw_mhz, templates,
                                                threshold_pct);
}

}  // namespace orvane::dsp
