/*
 * Prepares reference recordings for comparison and compares spectra in two ways. Recording bytes
 * become IQ and then a 1 MHz template through the engine, and the templates of loaded sources are
 * scored pair by pair as feature vectors. Separately, a whole capture is reduced to a signature of
 * zero mean and unit deviation, and two signatures are compared by Pearson correlation.
 */
#include "dsp/reference_sources.h"

#include <algorithm>
#include <cmath>

#include "base/numeric.h"
#include "compute/hardware_resources.h"
#include "dsp/engine.h"

namespace orvane::dsp {

namespace {

constexpr int TEMPLATE_BINS = 1000;
constexpr int SIGNATURE_MAX_FRAMES = 16;
// Frames transformed per FFT call. The buffers hold this many rows whatever the frame count, so 16
// frames take four calls.
constexpr std::size_t SIGNATURE_GROUP = 4;
constexpr std::size_t SIGNATURE_MIN_SIZE = 64;

}  // namespace

TemplateExtraction reference_template_from_bytes(std::span<const std::int8_t> bytes,
                                                 double bw_mhz) {
    using E = Orvane20MHzEngine;
    std::vector<cfloat> iq;
    E::int8_to_iq(bytes, true, iq);
    return E::extract_1mhz_template_from_iq(iq, bw_mhz, TEMPLATE_BINS);
}

std::vector<SourceComparison> cross_compare_sources(
    const std::vector<HeadlessReferenceSource>& sources) {
    using E = Orvane20MHzEngine;
    std::vector<FeatureVectors> vecs;
    vecs.reserve(sources.size());
    // vecs[i] belongs to sources[i]. Preparing once per source keeps the pair loop to scoring
    // alone: four sources need 4 preparations for 6 scores.
    for (const auto& s : sources)
        vecs.push_back(E::prepare_slice_vectors(s.template_1mhz_db, 0, true));
    std::vector<SourceComparison> out;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        for (std::size_t j = i + 1; j < sources.size(); ++j) {
            out.push_back(
                {sources[i].name, sources[j].name, E::score_vectors(vecs[i], vecs[j], true)});
        }
    }
    return out;
}

std::vector<ReferenceSource> as_reference_sources(
    const std::vector<HeadlessReferenceSource>& sources) {
    std::vector<ReferenceSource> out;
    out.reserve(sources.size());
    // The braces fill ReferenceSource by position, so their order must follow its field order.
    for (const auto& s : sources)
        out.push_back({s.name, s.freq_mhz, s.template_1mhz_db});
    return out;
}

std::vector<float> _compute_normalized_signature(std::span<const cfloat> iq_data, int fft_size) {
    const std::size_t n = iq_data.size();
    std::size_t size = static_cast<std::size_t>(std::max(1, fft_size));
    if (n < size) {
        size = SIGNATURE_MIN_SIZE;
        // Doubles while the next size still fits: 1000 samples go 64, 128, 256, 512 and stop, as
        // 1024 is too many; 40 samples stay at 64.
        while (size * 2 <= n)
            size *= 2;
    }
    std::vector<float> out(size, 0.0f);
    // An empty capture gives 64 zeros, which _safe_correlation scores as 0.0. Returning here also
    // avoids dividing by n below.
    if (n == 0)
        return out;

    std::complex<double> sum(0.0, 0.0);
    for (const cfloat& s : iq_data)
        sum += std::complex<double>(static_cast<double>(s.real()), static_cast<double>(s.imag()));
    const cfloat mean(static_cast<float>(sum.real() / static_cast<double>(n)),
                      static_cast<float>(sum.imag() / static_cast<double>(n)));

    const Window window = Orvane20MHzEngine::get_window("Blackman", size);
    const std::vector<float>& w = *window;
    // Only whole frames count: at size 4096, 10000 samples give 2 frames, and the last 1808
    // samples affect only the mean. From 65536 samples up the count stays at 16.
    const std::size_t frames =
        std::min<std::size_t>(SIGNATURE_MAX_FRAMES, std::max<std::size_t>(1, n / size));
    std::vector<double> avg(size, 0.0);
    std::vector<cfloat> buf(SIGNATURE_GROUP * size);
    std::vector<float> mags(SIGNATURE_GROUP * size);
    auto& fft = compute::AutoHardwareResources::get_global();
    for (std::size_t g0 = 0; g0 < frames; g0 += SIGNATURE_GROUP) {
        // The last group may be short: 6 frames run as 4 and 2 rows, and rows left over from the
        // previous group are not transformed.
        const std::size_t rows = std::min(SIGNATURE_GROUP, frames - g0);
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t base = (g0 + r) * size;
            for (std::size_t i = 0; i < size; ++i) {
                // A capture shorter than the smallest size is zero-padded.
                const cfloat s = base + i < n ? iq_data[base + i] - mean : cfloat(0.0f, 0.0f);
                buf[r * size + i] = s * w[i];
            }
        }
        fft.fft_mag_2d(buf.data(), rows, size, mags.data(), 1.0f);
        // k % size folds every row onto the same bins. Magnitudes are summed, not complex values,
        // so phase differences between frames cannot cancel a signal.
        for (std::size_t k = 0; k < rows * size; ++k)
            avg[k % size] += static_cast<double>(mags[k]);
    }
    for (double& v : avg)
        v /= static_cast<double>(frames);

    const double med = median(std::span<const double>(avg));
    const std::size_t c = size / 2;
    // Below size 4 the unsigned c - 2 wraps to a huge value and the loop does not run; at size 4
    // the second test ends it at bin 3.
    for (std::size_t i = c - 2; i <= c + 2 && i < size; ++i)
        avg[i] = med;

    double mu = 0.0;
    for (double v : avg)
        mu += v;
    mu /= static_cast<double>(size);
    double ss = 0.0;
    for (double v : avg)
        ss += (v - mu) * (v - mu);
    const double sd = std::sqrt(ss / static_cast<double>(size));
    // A flat spectrum has no deviation to divide by, so the zeros already in out are the answer.
    if (sd == 0.0 || !std::isfinite(sd))
        return out;
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<float>((avg[i] - mu) / sd);
    return out;
}

double _safe_correlation(std::span<const float> sig1, std::span<const float> sig2) {
    const std::size_t m = std::min(sig1.size(), sig2.size());
    if (m < 2)
        return 0.0;
    const std::span<const float> a = sig1.first(m);
    const std::span<const float> b = sig2.first(m);
    // Mean and deviation are taken afresh over the shared prefix, because a signature standardised
    // over its full length need not be so over a part of it.
    const double sa = pstdev(a);
    const double sb = pstdev(b);
    if (sa == 0.0 || sb == 0.0)
        return 0.0;
    const double ma = mean(a);
    const double mb = mean(b);
    double acc = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        acc += (static_cast<double>(a[i]) - ma) * (static_cast<double>(b[i]) - mb);
    }
    const double r = acc / (static_cast<double>(m) * sa * sb);
    // Tested before the clamp, which would pass NaN through; the clamp then removes rounding that
    // lands just outside the range.
    if (std::isnan(r))
        return 0.0;
    return std::clamp(r, -1.0, 1.0);
}

}  // namespace orvane::dsp
