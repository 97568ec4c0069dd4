/*
 * Checks the steps that compare reference sources: reducing a capture to a signature, correlating
 * two signatures, and scoring the pairs of a list. The inputs are computed tones, sines and bell
 * curves, so the expected figures follow from simple arithmetic.
 */
#include "dsp/reference_sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <utility>

namespace orvane::dsp {
namespace {

TEST(NormalizedSignature, ShapeSizeAndStandardisation) {
    std::vector<cfloat> iq(20000);
    for (std::size_t k = 0; k < iq.size(); ++k) {
        const double ph = 2.0 * std::numbers::pi * 0.1 * static_cast<double>(k);
        iq[k] = cfloat(static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph))) +
                cfloat(0.5f, 0.0f);
    }
    const auto sig = _compute_normalized_signature(iq);
    ASSERT_EQ(sig.size(), 4096u);
    double m = 0, ss = 0;
    for (float v : sig)
        m += static_cast<double>(v);
    m /= 4096.0;
    for (float v : sig)
        ss += (static_cast<double>(v) - m) * (static_cast<double>(v) - m);
    EXPECT_NEAR(m, 0.0, 1e-5);
    // The squares are divided by the full count, 4096, not by one less, so this is the population
    // deviation.
    EXPECT_NEAR(std::sqrt(ss / 4096.0), 1.0, 1e-4);
    const auto peak = std::max_element(sig.begin(), sig.end()) - sig.begin();
    // The tone lies 409.6 bins above zero frequency, at 2457.6, so a neighbouring bin may hold the
    // maximum. The constant offset of 0.5 in the input must not win with a peak at 2048.
    EXPECT_NEAR(static_cast<double>(peak), 2048 + 0.1 * 4096, 1.0);
    // Short captures shrink the size; very short ones still give 64 values.
    EXPECT_EQ(_compute_normalized_signature(std::span(iq).first(3000)).size(), 2048u);
    EXPECT_EQ(_compute_normalized_signature(std::span(iq).first(10)).size(), 64u);
    EXPECT_EQ(_compute_normalized_signature({}).size(), 64u);
}

TEST(SafeCorrelation, PrefixConstantsAndClamp) {
    std::vector<float> a(4096), b(2048);
    for (std::size_t i = 0; i < a.size(); ++i)
        a[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = 2.0f * a[i] + 1.0f;
    // The lengths differ, so only the first 2048 values of a take part. Over that prefix b is 2a +
    // 1, and a correlation ignores gain and offset, which gives 1.
    EXPECT_NEAR(_safe_correlation(a, b), 1.0, 1e-6);
    std::vector<float> neg(b);
    for (float& v : neg)
        v = -v;
    EXPECT_NEAR(_safe_correlation(a, neg), -1.0, 1e-6);
    // A constant has no spread, so the plain formula would divide zero by zero. A single value
    // below is the same case, and a NaN in the data must also end as 0.
    EXPECT_EQ(_safe_correlation(a, std::vector<float>(100, 3.0f)), 0.0);
    EXPECT_EQ(_safe_correlation(std::vector<float>{1.0f}, std::vector<float>{2.0f}), 0.0);
    EXPECT_EQ(_safe_correlation(std::vector<float>{1.0f, NAN}, std::vector<float>{2.0f, 3.0f}),
              0.0);
}

TEST(CrossCompareSources, EveryPairOnceInLoadOrder) {
    // Peaks at different places; peak-centring lines them up, so the shape
    // around the peak is what separates a twin from a stranger.
    auto shape = [](std::size_t peak, double width) {
        std::vector<float> t(1000, -90.0f);
        for (std::size_t i = 0; i < t.size(); ++i) {
            // Both indices become doubles before the subtraction, because left of the peak an
            // unsigned difference would wrap: 399 - 400 has to be -1.
            const double d = (static_cast<double>(i) - static_cast<double>(peak)) / width;
            t[i] += static_cast<float>(40.0 * std::exp(-d * d));
        }
        return t;
    };
    std::vector<HeadlessReferenceSource> sources(3);
    sources[0].name = "a";
    sources[0].template_1mhz_db = shape(400, 10.0);
    sources[1].name = "b";
    sources[1].template_1mhz_db = shape(400, 10.0);
    sources[2].name = "c";
    sources[2].template_1mhz_db = shape(600, 120.0);
    const auto cmp = cross_compare_sources(sources);
    ASSERT_EQ(cmp.size(), 3u);
    const std::pair<std::string, std::string> order[] = {{"a", "b"}, {"a", "c"}, {"b", "c"}};
    for (std::size_t k = 0; k < cmp.size(); ++k) {
        EXPECT_EQ(cmp[k].name1, order[k].first);
        EXPECT_EQ(cmp[k].name2, order[k].second);
    }
    // The twins must beat a stranger by more than 5 points. As a and b are identical, each has to
    // score the same against c.
    EXPECT_GT(cmp[0].score.composite_pct, cmp[1].score.composite_pct + 5.0);
    EXPECT_NEAR(cmp[1].score.composite_pct, cmp[2].score.composite_pct, 1e-9);
    // A lone source has no partner and is not compared with itself.
    EXPECT_TRUE(cross_compare_sources({sources[0]}).empty());
}

}  // namespace
}  // namespace orvane::dsp
