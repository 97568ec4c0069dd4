#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "compute/dsp_pool.h"
#include "dsp/engine.h"
#include "reversed_for.h"

namespace orvane::dsp {
namespace {

using E = Orvane20MHzEngine;

SliceAnalysisParams at_epoch(SliceAnalysisParams p = {}) {
    p.captured_epoch = 1700000000.5;
    return p;
}

// Flat -90 dB with a little deterministic ripple so medians are well defined.
std::vector<float> floor_spectrum(std::size_t m) {
    std::vector<float> v(m);
    for (std::size_t i = 0; i < m; ++i)
        v[i] = -90.0f + 0.5f * static_cast<float>((i * 37) % 7) / 7.0f;
    return v;
}

// A 1000-bin template shape: a peak at its middle falling `slope` dB a bin
// on both sides for half_width bins, on a -90 dB floor.
std::vector<float> hump(int half_width, float slope) {
    std::vector<float> v(1000, -90.0f);
    for (int i = -half_width; i <= half_width; ++i)
        v[static_cast<std::size_t>(500 + i)] = -40.0f - slope * static_cast<float>(std::abs(i));
    return v;
}

void add_peak(std::vector<float>& v, std::size_t at, float level, std::size_t half_width = 0) {
    for (std::size_t i = at - half_width; i <= at + half_width; ++i)
        v[i] = level;
}

TEST(Slicing, SliceLayoutFollowsBinCountTrimAndStep) {
    struct Case {
        std::size_t bins;
        double span_hz;
        double trim_mhz;
        double step_mhz;
        int expect_slices;
        int expect_bins_per_mhz;
    };
    const Case cases[] = {
        {20000, 20e6, 2.0, 0.5, 31, 1000},  // usable 2000..17999, starts 2000..17000
        {40000, 20e6, 2.0, 0.5, 31, 2000},
        {20000, 20e6, 0.0, 0.5, 39, 1000},
        {4096, 20e6, 0.0, 0.5, 40, 205},     // step 102 and the added last start 3891
        {4000, 4e6, 2.0, 0.5, 7, 1000},      // 4 MHz < 2*2+1: not trimmed
        {950, 0.95e6, 0.0, 0.5, 0, 1000},    // narrower than one slice
        {20000, 20e6, 0.0, 0.0, 191, 1000},  // step 0 counts as 0.1 MHz
        {20000, 20e6, 0.0, 1.0, 20, 1000},
        {5000, 5e6, 2.2, 0.5, 9, 1000},          // 5 MHz < 2*2.2+1: not trimmed
        {5403, 5.403e6, 2.2015, 0.5, 10, 1000},  // trim rounds to 2202 bins: window of 999 <
                                                 // 1000, so the whole span is used
    };
    for (const Case& c : cases) {
        SliceAnalysisParams p = at_epoch();
        p.trim_edge_mhz = c.trim_mhz;
        p.slice_step_mhz = c.step_mhz;
        const auto r =
            E::analyze_20mhz_dump_per_1mhz(floor_spectrum(c.bins), 90e6, 90e6 + c.span_hz, p);
        EXPECT_EQ(r.diagnostics.slices_total, c.expect_slices) << c.bins << " " << c.span_hz;
        EXPECT_EQ(r.diagnostics.bins_per_mhz, c.expect_bins_per_mhz) << c.bins;
        EXPECT_TRUE(r.detections.empty());
    }
}

TEST(Slicing, TooSmallInputGivesZeroDiagnosticsWithoutBinWidth) {
    for (auto [bins, span] : {std::pair<std::size_t, double>{15, 20e6}, {1000, 0.8e6}, {0, 20e6}}) {
        const auto r =
            E::analyze_20mhz_dump_per_1mhz(floor_spectrum(bins), 100e6, 100e6 + span, at_epoch());
        EXPECT_EQ(r.diagnostics.slices_total, 0);
        EXPECT_EQ(r.diagnostics.slices_active, 0);
        EXPECT_EQ(r.diagnostics.bins_per_mhz, 0);
        EXPECT_FALSE(r.diagnostics.hz_per_bin.has_value());
    }
}

TEST(Slicing, OnePeakSeenByOverlappingSlicesIsReportedOnce) {
    auto psd = floor_spectrum(20000);
    add_peak(psd, 9300, -30.0f);  // 99.3005 MHz: inside slices starting 8500 and 9000
    const auto r = E::analyze_20mhz_dump_per_1mhz(psd, 90e6, 110e6, at_epoch());
    EXPECT_EQ(r.diagnostics.slices_active, 2);
    ASSERT_EQ(r.detections.size(), 1u);
    const auto& d = r.detections[0];
    EXPECT_DOUBLE_EQ(d.freq_mhz, 99.3005);
    EXPECT_DOUBLE_EQ(d.slice_start_mhz, 98.5);
    EXPECT_DOUBLE_EQ(d.slice_end_mhz, 99.5);
    EXPECT_EQ(d.power_db, -30.0);
    EXPECT_NEAR(d.snr_db, d.power_db - d.noise_floor_db, 1e-12);
    EXPECT_FALSE(d.match_info.has_value());
    EXPECT_EQ(d.captured_epoch, 1700000000.5);
    EXPECT_EQ(d.captured_at, "2023-11-14T22:13:20.500Z");
    ASSERT_TRUE(r.diagnostics.hz_per_bin.has_value());
    EXPECT_EQ(*r.diagnostics.hz_per_bin, 1000.0);
}

TEST(Slicing, WholeMegahertzStepDoesNotMerge) {
    auto psd = floor_spectrum(20000);
    add_peak(psd, 9999, -30.0f);   // last bin of slice 9000..9999
    add_peak(psd, 10000, -31.0f);  // first bin of slice 10000..10999
    SliceAnalysisParams p = at_epoch();
    p.slice_step_mhz = 1.0;
    EXPECT_EQ(E::analyze_20mhz_dump_per_1mhz(psd, 90e6, 110e6, p).detections.size(), 2u);
    p.slice_step_mhz = 0.5;
    EXPECT_EQ(E::analyze_20mhz_dump_per_1mhz(psd, 90e6, 110e6, p).detections.size(), 1u);
}

TEST(Slicing, PowerSnrAndBandGates) {
    SliceAnalysisParams p = at_epoch();
    p.trim_edge_mhz = 0.0;
    // Strong everywhere: high power, no SNR.
    const std::vector<float> loud(20000, -20.0f);
    auto r = E::analyze_20mhz_dump_per_1mhz(loud, 90e6, 110e6, p);
    EXPECT_EQ(r.diagnostics.slices_active, 0);
    // High SNR below the power threshold.
    auto quiet = floor_spectrum(20000);
    add_peak(quiet, 5000, -50.0f);
    EXPECT_EQ(E::analyze_20mhz_dump_per_1mhz(quiet, 90e6, 110e6, p).diagnostics.slices_active, 0);
    p.power_thresh_db = -60.0;
    EXPECT_GT(E::analyze_20mhz_dump_per_1mhz(quiet, 90e6, 110e6, p).diagnostics.slices_active, 0);
    // Outside the band: examined, not active.
    p.band_max_mhz = 94.0;
    r = E::analyze_20mhz_dump_per_1mhz(quiet, 90e6, 110e6, p);
    EXPECT_EQ(r.diagnostics.slices_active, 0);
    EXPECT_EQ(r.diagnostics.slices_total, 39);
    EXPECT_TRUE(r.detections.empty());
}

// The SNR gate on slices whose median lies on either side of the peak less
// the minimum SNR, by a whole decibel or by one float step, with the middle
// pair of an even slice straddling the level or not.
TEST(Slicing, SnrGateAtTheBorderOfTheMedian) {
    constexpr float PEAK = -40.0f;
    constexpr float LEVEL = -46.0f;  // PEAK less the 6 dB minimum
    const float just_above = std::nextafter(LEVEL, 0.0f);
    struct Case {
        const char* what;
        std::size_t low_count;  // of the 999 bins beside the peak, these at `low`
        float low;
        float high;
        bool active;
    };
    const Case cases[] = {
        {"every bin on the level", 999, LEVEL, LEVEL, true},
        {"every bin one step above", 999, just_above, just_above, false},
        {"middle pair straddles, mean on the level", 500, -50.0f, -42.0f, true},
        {"middle pair straddles, mean above", 500, -50.0f, -41.99f, false},
        {"middle pair straddles, mean below", 500, -50.0f, -42.01f, true},
        {"lower middle above the level", 499, -50.0f, -42.0f, false},
        {"well below", 999, -60.0f, -60.0f, true},
        {"well above", 0, -60.0f, -44.0f, false},
    };
    SliceAnalysisParams p = at_epoch();
    p.trim_edge_mhz = 0.0;
    p.slice_step_mhz = 1.0;
    p.power_thresh_db = -60.0;
    for (const Case& c : cases) {
        // The first 1 MHz slice (1000 bins) carries the case; the rest stays
        // below the power threshold.
        std::vector<float> psd(20000, -90.0f);
        for (std::size_t i = 0; i < 999; ++i)
            psd[i] = i < c.low_count ? c.low : c.high;
        psd[999] = PEAK;
        const auto r = E::analyze_20mhz_dump_per_1mhz(psd, 90e6, 110e6, p);
        ASSERT_EQ(r.diagnostics.slices_total, 20) << c.what;
        EXPECT_EQ(r.diagnostics.slices_active, c.active ? 1 : 0) << c.what;
        if (c.active) {
            ASSERT_EQ(r.detections.size(), 1u) << c.what;
            EXPECT_GE(r.detections[0].snr_db, 6.0) << c.what;
            EXPECT_DOUBLE_EQ(r.detections[0].power_db, PEAK) << c.what;
        }
    }
}

TEST(Slicing, NonNumbersNeverMakeASliceActive) {
    auto psd = floor_spectrum(4096);
    psd[1000] = NAN;
    psd[2000] = -INFINITY;
    psd[3000] = INFINITY;
    SliceAnalysisParams p = at_epoch();
    p.trim_edge_mhz = 0.0;
    const auto r = E::analyze_20mhz_dump_per_1mhz(psd, 90e6, 110e6, p);
    for (const auto& d : r.detections) {
        EXPECT_FALSE(std::isnan(d.power_db));
        EXPECT_FALSE(std::isnan(d.snr_db));
    }
    EXPECT_EQ(r.diagnostics.slices_total, 40);
}

// A spectrum holding copies of one shape: the tag rule decides by the distance
// between the peak and the reference's own frequency, 1.0 MHz inclusive.
TEST(Slicing, TagsByDistanceToTheReferenceFrequency) {
    std::vector<float> shape(1000, -90.0f);
    for (int i = -40; i <= 40; ++i)
        shape[static_cast<std::size_t>(500 + i)] = -30.0f - 0.2f * static_cast<float>(std::abs(i));
    struct Case {
        double peak_mhz;
        double ref_mhz;
        const char* tag;
    };
    const Case cases[] = {{40.0005, 39.0005, TAG_PRIMARY},
                          {40.0005, 41.0005, TAG_PRIMARY},
                          {40.0105, 39.0005, TAG_DUPLICATE}};
    for (const Case& c : cases) {
        // 20 MHz at 1 kHz per bin starting at 30 MHz; bin k is centred at 30 MHz + (k + 0.5) kHz.
        std::vector<float> psd(20000, -90.0f);
        const std::size_t centre =
            static_cast<std::size_t>(std::lround((c.peak_mhz - 30.0) * 1000 - 0.5));
        for (std::size_t i = 0; i < 1000; ++i)
            psd[centre - 500 + i] = shape[i];
        const std::vector<ReferenceSource> refs = {{"ref", c.ref_mhz, shape}};
        SliceAnalysisParams p = at_epoch();
        p.raw_sources = &refs;
        const auto r = E::analyze_20mhz_dump_per_1mhz(psd, 30e6, 50e6, p);
        ASSERT_EQ(r.detections.size(), 1u);
        const auto& d = r.detections[0];
        EXPECT_NEAR(d.freq_mhz, c.peak_mhz, 1e-9);
        ASSERT_TRUE(d.match_info.has_value());
        EXPECT_TRUE(d.match_info->matched);
        EXPECT_EQ(d.match_info->tag, c.tag) << c.peak_mhz << " vs " << c.ref_mhz;
        EXPECT_EQ(d.match_info->snr_db, d.snr_db);
        EXPECT_TRUE(d.match_info->has_metrics);
    }
}

TEST(Slicing, ThresholdAndTiesDecideTheMatch) {
    std::vector<float> shape(1000, -90.0f);
    for (int i = -30; i <= 30; ++i)
        shape[static_cast<std::size_t>(500 + i)] = -40.0f - 0.3f * static_cast<float>(std::abs(i));
    std::vector<float> psd(20000, -90.0f);
    for (std::size_t i = 0; i < 1000; ++i)
        psd[9000 + i] = shape[i];
    const std::vector<ReferenceSource> twins = {{"first", 99.5, shape}, {"second", 99.5, shape}};
    SliceAnalysisParams p = at_epoch();
    p.raw_sources = &twins;
    auto r = E::analyze_20mhz_dump_per_1mhz(psd, 90e6, 110e6, p);
    ASSERT_FALSE(r.detections.empty());
    EXPECT_EQ(r.detections[0].match_info->ref, "first");
    p.match_thresh_pct = 101.0;
    r = E::analyze_20mhz_dump_per_1mhz(psd, 90e6, 110e6, p);
    ASSERT_FALSE(r.detections.empty());
    EXPECT_FALSE(r.detections[0].match_info->matched);
    EXPECT_EQ(r.detections[0].match_info->tag, TAG_NO_MATCH);
}

TEST(Slicing, PreparedSourcesAreUsedOrReplacedByBinCount) {
    std::vector<float> shape(1000, -90.0f);
    for (int i = -30; i <= 30; ++i)
        shape[static_cast<std::size_t>(500 + i)] = -40.0f - 0.3f * static_cast<float>(std::abs(i));
    std::vector<float> psd(20000, -90.0f);
    for (std::size_t i = 0; i < 1000; ++i)
        psd[9000 + i] = shape[i];
    const std::vector<ReferenceSource> raw = {{"raw", 99.5, shape}};
    // Prepared at the wrong bin count and under another name: replaced from raw.
    const auto stale = E::prepare_sources_for_bin_count({{"stale", 99.5, shape}}, 205);
    SliceAnalysisParams p = at_epoch();
    p.raw_sources = &raw;
    p.prepared_sources = &stale;
    auto r = E::analyze_20mhz_dump_per_1mhz(psd, 90e6, 110e6, p);
    ASSERT_FALSE(r.detections.empty());
    EXPECT_EQ(r.detections[0].match_info->ref, "raw");
    // Prepared at the right bin count: used as given.
    const auto fresh = E::prepare_sources_for_bin_count({{"fresh", 99.5, shape}}, 1000);
    p.prepared_sources = &fresh;
    r = E::analyze_20mhz_dump_per_1mhz(psd, 90e6, 110e6, p);
    EXPECT_EQ(r.detections[0].match_info->ref, "fresh");
    // An empty prepared list means no matching even with raw sources around.
    const std::vector<PreparedSource> none;
    p.prepared_sources = &none;
    r = E::analyze_20mhz_dump_per_1mhz(psd, 90e6, 110e6, p);
    EXPECT_FALSE(r.detections[0].match_info.has_value());
}

// A prepared list as a caller may hand it: a template without any shape
// (degenerate against every slice) and one of another bin count among real
// ones. Each detection's match is the best of the templates scored one by one
// against the vectors of its own slice, to the last bit.
TEST(Slicing, EachMatchIsTheBestOfItsTemplatesScoredOneByOne) {
    std::vector<float> psd = floor_spectrum(20000);
    const auto wide = hump(60, 0.3f);
    const auto narrow = hump(12, 1.5f);
    for (std::size_t i = 0; i < 1000; ++i) {
        psd[3000 + i] = std::max(psd[3000 + i], wide[i]);
        psd[12400 + i] = std::max(psd[12400 + i], narrow[i]);
    }
    std::vector<PreparedSource> sources;
    for (const auto& [name, shape, bins] :
         {std::tuple{"flat", std::vector<float>(1000, -90.0f), 1000},
          std::tuple{"coarse", wide, 500}, std::tuple{"wide", wide, 1000},
          std::tuple{"narrow", narrow, 1000}}) {
        auto one = E::prepare_sources_for_bin_count({{name, 100.0, shape}}, bins);
        sources.push_back(std::move(one.front()));
    }
    SliceAnalysisParams p = at_epoch();
    p.prepared_sources = &sources;
    p.slice_step_mhz = 0.5;
    const auto r = E::analyze_20mhz_dump_per_1mhz(psd, 90e6, 110e6, p);
    ASSERT_GE(r.detections.size(), 2u);
    std::set<std::string> winners;
    for (const auto& d : r.detections) {
        const auto a = static_cast<std::size_t>(std::lround((d.slice_start_mhz - 90.0) * 1000.0));
        const auto vecs = E::prepare_slice_vectors(std::span<const float>(psd).subspan(a, 1000));
        const PreparedSource* best_src = nullptr;
        ScoreResult best;
        for (const auto& src : sources) {
            const ScoreResult sc = E::score_vectors(vecs, src.vecs);
            if (best_src == nullptr || sc.composite_pct > best.composite_pct) {
                best = sc;
                best_src = &src;
            }
        }
        ASSERT_TRUE(d.match_info.has_value());
        EXPECT_EQ(d.noise_floor_db, vecs.noise_floor_db) << d.freq_mhz;
        EXPECT_EQ(d.match_info->ref, best_src->name) << d.freq_mhz;
        EXPECT_EQ(d.match_info->sim, best.composite_pct) << d.freq_mhz;
        EXPECT_EQ(d.match_info->kl_div, best.kl_div) << d.freq_mhz;
        EXPECT_EQ(d.match_info->euc_dist, best.euc_dist) << d.freq_mhz;
        winners.insert(d.match_info->ref);
    }
    // Both real shapes win somewhere, so the test compares real scores.
    EXPECT_EQ(winners, (std::set<std::string>{"narrow", "wide"}));
}

// Templates close to each other and to the slice, the closest neither first
// nor last and one exact copy after it: the divergence part of the score
// decides between them, so a template left unscored on a wrong bound, or a
// tie not given to the first, shows as another winner or another score.
TEST(Slicing, CloseTemplatesAreRankedByTheirWholeScore) {
    std::vector<float> psd = floor_spectrum(20000);
    const auto shape = hump(20, 1.2f);
    for (std::size_t i = 0; i < 1000; ++i)
        psd[7000 + i] = std::max(psd[7000 + i], shape[i]);
    std::vector<PreparedSource> sources;
    for (const auto& [name, half_width, slope] :
         {std::tuple{"w16", 16, 1.5f}, std::tuple{"w24", 24, 1.0f}, std::tuple{"w20", 20, 1.25f},
          std::tuple{"w20 copy", 20, 1.25f}, std::tuple{"w22", 22, 1.1f},
          std::tuple{"w18", 18, 1.3f}}) {
        auto one = E::prepare_sources_for_bin_count({{name, 100.0, hump(half_width, slope)}}, 1000);
        sources.push_back(std::move(one.front()));
    }
    SliceAnalysisParams p = at_epoch();
    p.prepared_sources = &sources;
    p.slice_step_mhz = 0.25;
    const auto r = E::analyze_20mhz_dump_per_1mhz(psd, 90e6, 110e6, p);
    ASSERT_FALSE(r.detections.empty());
    int close_contests = 0;
    for (const auto& d : r.detections) {
        const auto a = static_cast<std::size_t>(std::lround((d.slice_start_mhz - 90.0) * 1000.0));
        const auto vecs = E::prepare_slice_vectors(std::span<const float>(psd).subspan(a, 1000));
        std::vector<double> scores;
        std::size_t best = 0;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            scores.push_back(E::score_vectors(vecs, sources[i].vecs).composite_pct);
            if (scores[i] > scores[best])
                best = i;
        }
        ASSERT_TRUE(d.match_info.has_value());
        EXPECT_EQ(d.match_info->ref, sources[best].name) << d.freq_mhz;
        EXPECT_EQ(d.match_info->sim, scores[best]) << d.freq_mhz;
        std::vector<double> sorted = scores;
        std::sort(sorted.rbegin(), sorted.rend());
        // The runner-up after the copy of the best within 3 points of it
        // (the divergence part alone spans 20).
        close_contests += sorted[0] - sorted[2] < 3.0 ? 1 : 0;
    }
    EXPECT_GT(close_contests, 0);
}

// Slices examined on several threads, or in reverse order on one: the same
// detections in the same order, with the same scores, as one after the
// other. Steps that merge, that land short of the last slice, and whole
// megahertz; templates that match in some slices and not in others.
TEST(Slicing, ConcurrentSlicesGiveTheDetectionsOfOneThread) {
    std::vector<float> psd = floor_spectrum(20000);
    const auto wide = hump(60, 0.3f);
    const auto narrow = hump(12, 1.5f);
    for (std::size_t i = 0; i < 1000; ++i) {
        psd[1500 + i] = std::max(psd[1500 + i], wide[i]);
        psd[7400 + i] = std::max(psd[7400 + i], narrow[i]);
        psd[13100 + i] = std::max(psd[13100 + i], wide[(i * 7) % 1000]);
    }
    add_peak(psd, 17777, -35.0f, 3);
    add_peak(psd, 19420, -50.0f);
    const std::vector<PreparedSource> sources =
        E::prepare_sources_for_bin_count({{"wide", 91.9, wide}, {"narrow", 97.9, narrow}}, 1000);

    auto pool2 = std::make_shared<compute::DspPool>(2, "slicing_test");
    auto pool3 = std::make_shared<compute::DspPool>(3, "slicing_test");
    compute::DspPoolParallelFor two(compute::DspExecutor{pool2, 2});
    compute::DspPoolParallelFor three(compute::DspExecutor{pool3, 3});
    test::ReversedFor reversed(2);
    for (const double step_mhz : {0.25, 0.3, 0.5, 1.0}) {
        for (const double trim_mhz : {0.0, 2.0}) {
            SliceAnalysisParams p = at_epoch();
            p.prepared_sources = &sources;
            p.slice_step_mhz = step_mhz;
            p.trim_edge_mhz = trim_mhz;
            p.match_thresh_pct = 60.0;
            const SliceAnalysis alone = E::analyze_20mhz_dump_per_1mhz(psd, 90e6, 110e6, p);
            ASSERT_GE(alone.detections.size(), 3u) << step_mhz;
            for (compute::ParallelFor* runner : {static_cast<compute::ParallelFor*>(&two),
                                                 static_cast<compute::ParallelFor*>(&three),
                                                 static_cast<compute::ParallelFor*>(&reversed)}) {
                SCOPED_TRACE(::testing::Message()
                             << "step " << step_mhz << " MHz, trim " << trim_mhz << " MHz, "
                             << runner->lanes() << " lanes");
                p.parallel = runner;
                const SliceAnalysis spread = E::analyze_20mhz_dump_per_1mhz(psd, 90e6, 110e6, p);
                EXPECT_EQ(spread.diagnostics.slices_total, alone.diagnostics.slices_total);
                EXPECT_EQ(spread.diagnostics.slices_active, alone.diagnostics.slices_active);
                ASSERT_EQ(spread.detections.size(), alone.detections.size());
                for (std::size_t i = 0; i < alone.detections.size(); ++i) {
                    const SliceDetection& a = alone.detections[i];
                    const SliceDetection& b = spread.detections[i];
                    EXPECT_EQ(b.freq_mhz, a.freq_mhz) << i;
                    EXPECT_EQ(b.slice_start_mhz, a.slice_start_mhz) << i;
                    EXPECT_EQ(b.power_db, a.power_db) << i;
                    EXPECT_EQ(b.noise_floor_db, a.noise_floor_db) << i;
                    EXPECT_EQ(b.captured_at, a.captured_at) << i;
                    ASSERT_TRUE(a.match_info && b.match_info) << i;
                    EXPECT_EQ(b.match_info->ref, a.match_info->ref) << i;
                    EXPECT_EQ(b.match_info->tag, a.match_info->tag) << i;
                    EXPECT_EQ(b.match_info->sim, a.match_info->sim) << i;
                    EXPECT_EQ(b.match_info->js_pct, a.match_info->js_pct) << i;
                }
            }
        }
    }
}

}  // namespace
}  // namespace orvane::dsp
