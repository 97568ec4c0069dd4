/*
 * Checks the legacy spectrum and the template matching on synthetic captures. The spectrum is
 * computed a second time with a plain double-precision DFT, and the largest difference in dB is
 * bounded. For the matching, captures become signatures, and the tests look at which template
 * wins, which tag its frequency earns and whether the threshold accepts it. Captures are
 * repeatable: a new seed changes the noise and leaves the tones alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "dsp/legacy_comparison.h"
#include "dsp/reference_sources.h"

namespace orvane::dsp {
namespace {

// A capture of tones (offset in cycles per sample, amplitude), Gaussian noise
// and a constant offset, so the mean removal, the window and the DC fill all
// have something to do.
std::vector<cfloat> capture(std::size_t n, std::vector<std::pair<double, double>> tones,
                            double noise_amp, cfloat dc, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, static_cast<float>(noise_amp));
    std::vector<cfloat> v(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> s(0.0, 0.0);
        // The phase is worked out from k each time instead of being accumulated, so rounding does
        // not build up over a long capture. An empty list leaves just noise and offset.
        for (const auto& [cyc, amp] : tones)
            s += amp * std::polar(1.0, 2.0 * std::numbers::pi * cyc * static_cast<double>(k));
        v[k] = cfloat(static_cast<float>(s.real()), static_cast<float>(s.imag())) +
               cfloat(g(rng), g(rng)) + dc;
    }
    return v;
}

// The formula written out in double precision with a plain DFT.
std::vector<double> reference_spectrum(const std::vector<cfloat>& iq, std::size_t n) {
    // The mean covers the whole capture, although only the first n samples are transformed. The
    // capture must hold at least n samples, since the loops below index it unchecked.
    std::complex<double> mean(0.0, 0.0);
    for (const auto& s : iq)
        mean += std::complex<double>(s.real(), s.imag());
    mean /= static_cast<double>(iq.size());
    std::vector<double> w(n);
    double w_sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        // The symmetric Hann window: dividing by n - 1 brings both the first and the last weight
        // to zero. Dividing by n would leave the last one above zero and give slightly different
        // levels.
        w[k] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) /
                                    static_cast<double>(n - 1));
        w_sum += w[k];
    }
    // One turn of n twiddle factors serves all n * n products, because the factor for m * k
    // repeats every n steps and can be looked up modulo n.
    std::vector<std::complex<double>> x(n), twiddle(n);
    for (std::size_t k = 0; k < n; ++k) {
        x[k] = (std::complex<double>(iq[k].real(), iq[k].imag()) - mean) * w[k];
        twiddle[k] = std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k) /
                                         static_cast<double>(n));
    }
    // Dividing by the window sum makes a tone centred on a bin read its own amplitude. The added
    // 1e-12 keeps an exactly zero bin at -240 dB instead of minus infinity.
    std::vector<double> db(n);
    for (std::size_t m = 0; m < n; ++m) {
        std::complex<double> acc(0.0, 0.0);
        for (std::size_t k = 0; k < n; ++k)
            acc += x[k] * twiddle[m * k % n];
        // Shifted: zero frequency at n / 2.
        db[(m + n / 2) % n] = 20.0 * std::log10(std::abs(acc) / w_sum + 1e-12);
    }
    // Sorting works on a copy because db must stay in frequency order. The median is taken before
    // the fill, so the bins around zero frequency still count in it.
    std::vector<double> sorted = db;
    std::sort(sorted.begin(), sorted.end());
    const double med = (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
    // Five bins are replaced, for n = 2048 those from 1022 to 1026, so what is left of the
    // constant offset there cannot pass for a signal.
    for (std::size_t i = n / 2 - 2; i <= n / 2 + 2; ++i)
        db[i] = med;
    return db;
}

TEST(LegacySpectrum, MatchesTheFormulaInDoublePrecision) {
    for (const std::size_t n : {LEGACY_STEP_FFT_SIZE, LEGACY_VERIFY_FFT_SIZE}) {
        SCOPED_TRACE(n);
        // Longer than one frame: the mean comes from the whole capture, and
        // the offset that only the later samples carry moves it.
        std::vector<cfloat> iq =
            capture(3 * n, {{0.1234, 0.5}, {-0.31, 0.05}}, 0.01, cfloat(0.2f, -0.1f), 7);
        for (std::size_t k = n; k < iq.size(); ++k)
            iq[k] += cfloat(0.3f, 0.3f);
        std::vector<float> got;
        legacy_fft_spectrum_db(iq, n, got);
        const std::vector<double> want = reference_spectrum(iq, n);
        ASSERT_EQ(got.size(), n);
        double worst = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            worst = std::max(worst, std::abs(static_cast<double>(got[i]) - want[i]));
        EXPECT_LT(worst, 0.02) << "largest difference in dB";
        // The tone reads its amplitude (-6.02 dB) within the Hann window's scalloping.
        const auto peak = std::max_element(got.begin(), got.end());
        EXPECT_NEAR(*peak, 20.0 * std::log10(0.5), 1.5);
        // For n = 2048 the expected place is 1024 + 252.7 = 1276.7, between two bins, hence the
        // tolerance of one bin.
        EXPECT_NEAR(static_cast<double>(peak - got.begin()), n / 2 + 0.1234 * n, 1.0);
    }
}

TEST(LegacySpectrum, TooFewSamplesGiveNoSpectrum) {
    // Starts with contents, so an empty result proves that the call cleared them. One sample then
    // decides: 2047 are too few and 2048 are enough.
    std::vector<float> out{1.0f, 2.0f};
    legacy_fft_spectrum_db(capture(2047, {}, 0.1, {}, 1), LEGACY_STEP_FFT_SIZE, out);
    EXPECT_TRUE(out.empty());
    legacy_fft_spectrum_db(capture(2048, {}, 0.1, {}, 1), LEGACY_STEP_FFT_SIZE, out);
    EXPECT_EQ(out.size(), LEGACY_STEP_FFT_SIZE);
}

LegacyTemplate templ(std::string name, double freq_mhz, const std::vector<cfloat>& iq) {
    return {std::move(name), freq_mhz, _compute_normalized_signature(iq, 4096)};
}

TEST(LegacyComparison, NoTemplatesGiveNoResult) {
    // Having nothing to compare makes the result itself false, unlike a poor match, which gives a
    // result whose matched field is false.
    EXPECT_FALSE(_evaluate_iq_against_templates(capture(8192, {{0.1, 0.5}}, 0.01, {}, 1), 100.0,
                                                4.0, {}, 55.0));
}

TEST(LegacyComparison, BestTemplateAndItsTag) {
    const auto live = capture(8192, {{0.1, 0.5}, {-0.2, 0.2}}, 0.01, {}, 1);
    // The same signal recorded again (other noise) and a signal of another shape.
    const auto same = capture(8192, {{0.1, 0.5}, {-0.2, 0.2}}, 0.01, {}, 2);
    const auto other = capture(8192, {{0.35, 0.5}}, 0.01, {}, 3);
    // ref names the best template even when it stays below the threshold, so matched must be read
    // along with it.
    struct Case {
        const char* what;
        std::vector<LegacyTemplate> templates;
        double center_mhz;
        double bw_mhz;
        double threshold;
        const char* ref;
        const char* tag;
        bool matched;
    };
    // The tag compares the frequency offset with the full bandwidth, but at least 1 MHz: 1.5
    // against 2 is PRIMARY, 2.01 against 2 is DUPLICATE/HARMONIC, and 0.9 passes with a bandwidth
    // of 0.5. Similarity comes first: "other" lies exactly on the centre and still gets No Match.
    // In the last case both templates carry the same signature, and the earlier one wins although
    // the later is on frequency.
    const std::vector<Case> cases = {
        {"near its centre", {templ("other", 100, other), templ("same", 101.5, same)}, 100, 2,
         55, "same", "PRIMARY", true},
        {"just outside the bandwidth",
         {templ("other", 100, other), templ("same", 102.01, same)}, 100, 2, 55, "same",
         "DUPLICATE/HARMONIC", true},
        {"a narrow bandwidth still allows 1 MHz", {templ("same", 100.9, same)}, 100, 0.5, 55,
         "same", "PRIMARY", true},
        {"an unclamped 30 MHz bandwidth", {templ("same", 125, same)}, 100, 30, 55, "same",
         "PRIMARY", true},
        {"below the threshold", {templ("other", 100, other)}, 100, 4, 55, "other", "No Match",
         false},
        {"equal similarity keeps the first",
         {templ("first", 500, same), templ("second", 100, same)}, 100, 4, 55, "first",
         "DUPLICATE/HARMONIC", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto m = _evaluate_iq_against_templates(live, c.center_mhz, c.bw_mhz, c.templates,
                                                      c.threshold);
        // Has to stop the test on failure, because the lines below dereference the result.
        ASSERT_TRUE(m);
        EXPECT_EQ(m->ref, c.ref);
        EXPECT_EQ(m->tag, c.tag);
        EXPECT_EQ(m->matched, c.matched);
        EXPECT_FALSE(m->has_metrics);
    }
    // The similarity is the correlation of the signatures in percent.
    const auto m = _evaluate_iq_against_templates(live, 100, 4, {templ("same", 100, same)}, 55);
    const auto sig = _compute_normalized_signature(live, 4096);
    EXPECT_NEAR(m->sim, 100.0 * _safe_correlation(sig, templ("", 0, same).signature), 1e-9);
    EXPECT_GT(m->sim, 90.0);
    const auto low = _evaluate_iq_against_templates(live, 100, 4, {templ("o", 100, other)}, 55);
    EXPECT_LT(low->sim, 55.0);
}

}  // namespace
}  // namespace orvane::dsp
