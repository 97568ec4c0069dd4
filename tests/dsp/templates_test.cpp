/*
 * Checks the building blocks that turn a spectrum or IQ samples into a comparable shape and score
 * one shape against another. The same chain runs through the tests: a dB vector is resampled to a
 * bin count, optionally shifted so its peak sits in the middle, normalised into three parallel
 * vectors, and a pair of such sets is scored with an optional search for a small lag. Inputs are
 * synthetic and deterministic, so expected values come from arithmetic or from a plain
 * recomputation inside the test. The tests share no state beyond the bump generator and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/engine.h"

namespace orvane::dsp {
namespace {

using E = Orvane20MHzEngine;

// A Gaussian drawn directly in dB on a flat floor. With the defaults the peak is -50 dB, and one
// width away it has dropped to -90 + 40/e, about -75.3 dB. The centre may be fractional or off the
// middle, which lets callers place known shifts.
std::vector<float> bump(std::size_t n, double centre, double width, float floor_db = -90.0f,
                        float height_db = 40.0f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double d = (static_cast<double>(i) - centre) / width;
        v[i] = floor_db + height_db * static_cast<float>(std::exp(-d * d));
    }
    return v;
}

// Averaging must happen in linear power: -100 dB is 1e-10 and 0 dB is 1, so one strong bin
// dominates its pool, whereas a mean of the dB values would bury it.
TEST(Resample, PoolsLinearPowerSoANarrowPeakSurvives) {
    std::vector<float> in(1000, -100.0f);
    in[503] = 0.0f;
    const auto out = E::resample_1d(in, 205);
    ASSERT_EQ(out.size(), 205u);
    // Output bin j covers inputs floor(j*1000/205) .. ceil((j+1)*1000/205) - 1.
    const std::size_t j = 503 * 205 / 1000;
    const std::size_t lo = j * 1000 / 205;
    // Adding 204 before dividing by 205 rounds up. For j = 103 the range is 502 up to but
    // excluding 508, so six inputs are pooled and the expected level is 10*log10(1/6), about -7.8
    // dB.
    const std::size_t hi = ((j + 1) * 1000 + 204) / 205;
    ASSERT_TRUE(lo <= 503 && 503 < hi);
    const double covered = static_cast<double>(hi - lo);
    EXPECT_TRUE(covered == 5 || covered == 6);
    const double expected = 10 * std::log10((1.0 + (covered - 1) * 1e-10) / covered);
    EXPECT_NEAR(out[j], expected, 1e-3);
    EXPECT_EQ(std::max_element(out.begin(), out.end()) - out.begin(), static_cast<long>(j));
    // Output bin 0 pools five floor bins and must stay at -100 dB; a sum in place of a mean would
    // lift it to about -93 dB.
    EXPECT_NEAR(out[0], -100.0f, 1e-3f);
}

TEST(Resample, InterpolatesUpwardAndKeepsTheEnds) {
    std::vector<float> in(800);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = -50.0f + 0.1f * static_cast<float>(i);
    // End points map onto end points, so output i reads input position i * 799 / 999; bin 500
    // falls near 399.9 and gives about -10.01 dB.
    const auto out = E::resample_1d(in, 1000);
    ASSERT_EQ(out.size(), 1000u);
    EXPECT_EQ(out.front(), in.front());
    EXPECT_EQ(out.back(), in.back());
    // A straight line stays a straight line.
    EXPECT_NEAR(out[500], -50.0 + 0.1 * 799.0 * 500.0 / 999.0, 1e-4);
    // A request for 3 bins yields 8, so callers must take the length from the result and not from
    // what they asked for. A single input value is repeated, and an equal bin count returns the
    // input unchanged.
    EXPECT_EQ(E::resample_1d(in, 3).size(), 8u);
    EXPECT_EQ(E::resample_1d(std::vector<float>{-7.0f}, 10), std::vector<float>(10, -7.0f));
    EXPECT_EQ(E::resample_1d(in, 800), in);
}

TEST(CenterOnPeak, ShiftsWithoutWrapping) {
    // The target index is n / 2, here 2, so the peak at 1 moves one place right, the last value
    // drops off and the gap is filled.
    EXPECT_EQ(E::center_on_peak(std::vector<float>{1, 5, 2, 0}), (std::vector<float>{0, 1, 5, 2}));
    EXPECT_EQ(E::center_on_peak(std::vector<float>{5, 1, 0, 0, 0}),
              (std::vector<float>{0, 0, 5, 1, 0}));
    // Moving left by two leaves two free places at the end, which take the caller's fill value.
    EXPECT_EQ(E::center_on_peak(std::vector<float>{0, 0, 0, 1, 9}, -1.0f),
              (std::vector<float>{0, 1, 9, -1, -1}));
    EXPECT_EQ(E::center_on_peak(std::vector<float>{3, 9}), (std::vector<float>{3, 9}));
    // Of two equal maxima the first counts: it is already at index 1, the middle of three, so
    // nothing moves. Taking the last would shift the vector.
    EXPECT_EQ(E::center_on_peak(std::vector<float>{1, 7, 7}), (std::vector<float>{1, 7, 7}));
}

TEST(Template, ToneOffCentreLandsInTheMiddle) {
    const std::size_t n = 200000;
    std::vector<cfloat> iq(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double ph = 2.0 * std::numbers::pi * 0.62e6 * static_cast<double>(k) / 4e6;
        // The small repeating offset added to the tone keeps the rest of the spectrum from being
        // pure rounding noise.
        iq[k] = 0.3f * cfloat(static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph))) +
                cfloat(0.01f * static_cast<float>((k * 7919) % 13) / 13.0f, 0.0f);
    }
    const auto t = E::extract_1mhz_template_from_iq(iq, 4.0, 1000);
    ASSERT_EQ(t.template_1mhz_db.size(), 1000u);
    EXPECT_NEAR(t.peak_offset_mhz, 0.62, 0.002);
    EXPECT_EQ(t.hz_per_bin, 1000.0);
    EXPECT_GT(t.snr_db, 30.0);
    const auto peak = std::max_element(t.template_1mhz_db.begin(), t.template_1mhz_db.end());
    EXPECT_EQ(peak - t.template_1mhz_db.begin(), 500);
}

TEST(Template, DegenerateInputs) {
    const std::vector<cfloat> few(63, cfloat(0.1f, 0.0f));
    // With 63 samples no spectrum is formed: the template is all zeros at the requested length,
    // yet the bin width is still filled in.
    const auto t = E::extract_1mhz_template_from_iq(few, 4.0, 1000);
    EXPECT_EQ(t.template_1mhz_db, std::vector<float>(1000, 0.0f));
    EXPECT_EQ(t.peak_offset_mhz, 0.0);
    EXPECT_EQ(t.snr_db, 0.0);
    EXPECT_EQ(t.hz_per_bin, 1000.0);
    // Below 0.5 MHz the bandwidth is raised to 0.5: 2000 points of 250 Hz.
    std::vector<cfloat> iq(20000);
    for (std::size_t k = 0; k < iq.size(); ++k) {
        iq[k] = cfloat(static_cast<float>((k * 31) % 17) / 17.0f, 0.0f);
    }
    const auto narrow = E::extract_1mhz_template_from_iq(iq, 0.2, 1000);
    EXPECT_EQ(narrow.bw_mhz, 0.5);
    EXPECT_EQ(narrow.hz_per_bin, 250.0);
    EXPECT_EQ(narrow.template_1mhz_db.size(), 1000u);
}

TEST(Score, TemplateAgainstItselfIsPerfect) {
    const auto v = E::prepare_slice_vectors(bump(1000, 420, 30));
    const auto s = E::score_vectors(v, v);
    EXPECT_NEAR(s.composite_pct, 100.0, 1e-6);
    EXPECT_EQ(s.best_lag, 0);
    EXPECT_NEAR(s.kl_div, 0.0, 1e-12);
    EXPECT_NEAR(s.euc_dist, 0.0, 1e-6);
}

TEST(Score, OneBinShiftIsRecoveredByTheLagSearch) {
    // Bin count 0 keeps the input length, and the last argument turns peak centring off. With
    // centring on, both bumps would land on the same bin and there would be no lag to find.
    const auto ref = E::prepare_slice_vectors(bump(200, 100, 6), 0, false);
    const auto moved = E::prepare_slice_vectors(bump(200, 101, 6), 0, false);
    const auto aligned = E::score_vectors(moved, ref, true);
    const auto plain = E::score_vectors(moved, ref, false);
    // A positive lag means the slice lies to the right of the template, a negative one to the
    // left.
    EXPECT_EQ(aligned.best_lag, 1);
    EXPECT_GT(aligned.composite_pct, plain.composite_pct);
    EXPECT_GT(aligned.composite_pct, 99.9);
    const auto down = E::score_vectors(E::prepare_slice_vectors(bump(200, 98, 6), 0, false), ref);
    EXPECT_EQ(down.best_lag, -2);
    // Short vectors never search.
    const auto short_ref = E::prepare_slice_vectors(bump(31, 15, 3), 0, false);
    const auto short_moved = E::prepare_slice_vectors(bump(31, 16, 3), 0, false);
    EXPECT_EQ(E::score_vectors(short_moved, short_ref).best_lag, 0);
}

TEST(Score, FlatAndMismatchedInputsScoreTheDegenerateResult) {
    const auto flat = E::prepare_slice_vectors(std::vector<float>(100, -80.0f));
    EXPECT_TRUE(
        std::all_of(flat.cos_vec.begin(), flat.cos_vec.end(), [](float x) { return x == 0; }));
    const auto other = E::prepare_slice_vectors(bump(100, 50, 5));
    // Flatness on either side, or unequal bin counts (100 against 50), leads to the same fixed
    // result, so callers can compare scores without checking for an error first.
    for (const auto& s : {E::score_vectors(flat, other), E::score_vectors(other, flat),
                          E::score_vectors(other, E::prepare_slice_vectors(bump(50, 25, 5)))}) {
        EXPECT_EQ(s.composite_pct, 0.0);
        EXPECT_EQ(s.cos_pct, 0.0);
        EXPECT_EQ(s.kl_div, 99.0);
        EXPECT_EQ(s.euc_dist, E::SQRT2);
        EXPECT_EQ(s.best_lag, 0);
    }
}

// The divergence parts (a logarithm per bin, four bins per vector where the
// processor allows) against the textbook sums in double precision with
// std::log, over lengths with every remainder of four and with the lag
// search cutting and renormalising both vectors.
TEST(Score, DivergencePartsMatchTheTextbookSums) {
    struct Case {
        std::size_t bins;
        double shift;  // of the slice's bump against the template's
    };
    for (const Case c : {Case{16, 0.0}, Case{17, 0.0}, Case{18, 0.0}, Case{19, 0.0},
                         Case{2000, 0.0}, Case{2001, 0.0}, Case{203, 1.0}, Case{402, -2.0}}) {
        SCOPED_TRACE(testing::Message() << c.bins << " bins, shift " << c.shift);
        const double mid = static_cast<double>(c.bins) / 2.0;
        const double width = static_cast<double>(c.bins) / 12.0;
        // Rising to both ends, so the last bins (left to the scalar end of a
        // vector loop) and the bins the lag search cuts off carry weight.
        auto edges = [&](double at) {
            const double x = (at - mid) / mid;
            return static_cast<float>(10.0 * x * x);
        };
        auto slice_db = bump(c.bins, mid + c.shift, width);
        auto ref_db = bump(c.bins, mid, width * 1.3);
        // A second, smaller bump keeps the two shapes apart.
        const auto extra = bump(c.bins, mid / 2.0, width / 3.0, 0.0f, 9.0f);
        for (std::size_t i = 0; i < c.bins; ++i) {
            const double at = static_cast<double>(i);
            // The edge rise moves with the bump, so the whole slice is displaced by the shift and
            // the lag search has one consistent answer.
            slice_db[i] += extra[i] + edges(at - c.shift);
            ref_db[i] += 0.4f * edges(at);
        }
        const auto s = E::prepare_slice_vectors(slice_db, 0, false);
        const auto r = E::prepare_slice_vectors(ref_db, 0, false);
        const auto got = E::score_vectors(s, r, true);
        EXPECT_EQ(got.best_lag, static_cast<int>(c.shift));

        // Only the overlap is compared. For 402 bins and lag -2 the slice starts at 0, the
        // template at 2, and 400 bins remain.
        const std::size_t k = static_cast<std::size_t>(std::abs(got.best_lag));
        const std::size_t m = c.bins - k;
        const std::size_t s0 = got.best_lag > 0 ? k : 0;
        const std::size_t r0 = got.best_lag < 0 ? k : 0;
        // Cutting bins removes probability mass, so both parts must be scaled back to a sum of 1
        // before the divergences are taken.
        double s_sum = 0.0, r_sum = 0.0;
        for (std::size_t i = 0; i < m; ++i) {
            s_sum += s.prob_vec[s0 + i];
            r_sum += r.prob_vec[r0 + i];
        }
        double js = 0.0, kl = 0.0;
        for (std::size_t i = 0; i < m; ++i) {
            const double sp = s.prob_vec[s0 + i] / s_sum;
            const double rp = r.prob_vec[r0 + i] / r_sum;
            const double mix = (sp + rp) / 2.0;
            js += 0.5 * sp * std::log(sp / mix) + 0.5 * rp * std::log(rp / mix);
            kl += sp * std::log(sp / rp);
        }
        // The Jensen-Shannon divergence in natural logarithms is at most ln 2, so dividing by it
        // maps identical shapes to 100 and disjoint ones to 0.
        const double js_pct = 100.0 * std::clamp(1.0 - js / std::numbers::ln2, 0.0, 1.0);
        // The shapes must really differ, otherwise the relative tolerance below would shrink
        // towards zero and the comparison would prove little.
        ASSERT_GT(kl, 1e-3);
        EXPECT_NEAR(got.kl_div, kl, 1e-9 * kl);
        EXPECT_NEAR(got.js_pct, js_pct, 1e-9);
        EXPECT_LT(got.js_pct, 99.9);
    }
}

TEST(Score, AntiCorrelatedShapesNeverGoNegative) {
    // Peak-centred narrow spike against a broad plateau with a notch in the middle.
    std::vector<float> a(100, -90.0f);
    a[50] = -10.0f;
    std::vector<float> b(100, -90.0f);
    for (std::size_t i = 0; i < 100; ++i) {
        if (i < 45 || i > 55)
            b[i] = -40.0f;
    }
    b[0] = -39.0f;
    const auto s = E::score_vectors(E::prepare_slice_vectors(a, 0, false),
                                    E::prepare_slice_vectors(b, 0, false));
    // The spike sits in the notch, so the raw correlation is negative; it has to be cut to exactly
    // 0 so that it cannot pull the composite down.
    EXPECT_EQ(s.corr_pct, 0.0);
    EXPECT_GE(s.cos_pct, 0.0);
    EXPECT_GE(s.js_pct, 0.0);
    EXPECT_GE(s.composite_pct, 0.0);
}

TEST(Vectors, NormalisedThreeWays) {
    const auto v = E::prepare_slice_vectors(bump(300, 120, 12), 1000, true);
    EXPECT_EQ(v.bins, 1000);
    double ss = 0, zs = 0, zz = 0, ps = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(v.bins); ++i) {
        const double c = static_cast<double>(v.cos_vec[i]);
        const double z = static_cast<double>(v.z_vec[i]);
        ss += c * c;
        zs += z;
        zz += z * z;
        ps += v.prob_vec[i];
        ASSERT_GT(v.prob_vec[i], 0.0);
    }
    EXPECT_NEAR(ss, 1.0, 1e-5);
    EXPECT_NEAR(zs / v.bins, 0.0, 1e-5);
    // Dividing by n - 1 in the deviation would give 0.999 here, outside the tolerance.
    EXPECT_NEAR(zz / v.bins, 1.0, 1e-4);  // population deviation
    EXPECT_NEAR(ps, 1.0, 1e-12);
    EXPECT_NEAR(v.noise_floor_db, -90.0, 0.01);
    // The bump at 120 of 300 would be near 400 after resampling to 1000; finding it at 500 shows
    // that centring was applied.
    EXPECT_EQ(std::max_element(v.cos_vec.begin(), v.cos_vec.end()) - v.cos_vec.begin(), 500);
}

TEST(Vectors, SourcesArePreparedInOrderAtTheGivenBinCount) {
    const std::vector<ReferenceSource> raw = {{"one", 39.0, bump(1000, 300, 20)},
                                              {"two", 79.5, bump(1000, 700, 40)}};
    const auto prepared = E::prepare_sources_for_bin_count(raw, 205);
    ASSERT_EQ(prepared.size(), 2u);
    EXPECT_EQ(prepared[0].name, "one");
    EXPECT_EQ(prepared[1].freq_mhz, 79.5);
    EXPECT_EQ(prepared[1].vecs.bins, 205);
}

}  // namespace
}  // namespace orvane::dsp
