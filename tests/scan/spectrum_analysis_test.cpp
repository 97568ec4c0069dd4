// The analysis of one spectrum as a plain function: detections inside the
// band and outside the trimmed edges, and the batch they travel in.
#include "scan/spectrum_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace orvane::scan {
namespace {

// With the span and bin count below, bin k starts at 420 + 0.01·k MHz, so 430 MHz is bin 1000.
constexpr double kStartMhz = 420.0;
constexpr double kSpanMhz = 20.0;
constexpr std::size_t kBins = 2000;  // 10 kHz per bin

// A flat floor with narrow carriers (one bin each) at the given frequencies.
std::vector<float> spectrum_with(const std::vector<std::pair<double, float>>& carriers) {
    std::vector<float> psd(kBins, -90.0f);
    for (const auto& [mhz, db] : carriers) {
        // The cast rounds down, so a frequency on a bin boundary may land one bin low through
        // floating-point error; the tests allow 0.011 MHz, slightly more than a bin. A carrier
        // outside the span makes at() throw instead of writing out of range.
        const auto k = static_cast<std::size_t>((mhz - kStartMhz) / kSpanMhz * kBins);
        psd.at(k) = db;
    }
    return psd;
}

ScanSettings band(double start_mhz, double stop_mhz) {
    ScanSettings sc;
    sc.start_mhz = start_mhz;
    sc.stop_mhz = stop_mhz;
    // A carrier has to pass both limits, the absolute level and the height above the floor.
    // Matching is switched off, so an empty template cache is enough.
    sc.power_thresh_db = -55.0;
    sc.min_snr_db = 6.0;
    sc.do_sig_match = false;
    return sc;
}

TEST(AnalyseSpectrumTest, FindsCarriersInsideTheBandAndTheTrimmedSpan) {
    TemplateCache none({});
    const auto psd =
        spectrum_with({{421.0, -30.0f}, {430.0, -30.0f}, {433.92, -40.0f}, {437.5, -30.0f}});
    struct Case {
        const char* name;
        double band_start;
        double band_stop;
        double trim_mhz;
        std::vector<double> expected_mhz;
    };
    // Trimming 2 MHz from each edge leaves 422 to 438 MHz, which drops 421 but keeps 437.5. The
    // cut band of 425 to 435 MHz drops both outer carriers with no trimming at all.
    const std::vector<Case> cases = {
        {"whole span", 400, 500, 0.0, {421.0, 430.0, 433.92, 437.5}},
        {"edges trimmed", 400, 500, 2.0, {430.0, 433.92, 437.5}},
        {"band cut", 425, 435, 0.0, {430.0, 433.92}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found =
            analyse_spectrum(psd, {kStartMhz * 1e6, (kStartMhz + kSpanMhz) * 1e6, c.trim_mhz},
                             band(c.band_start, c.band_stop), none, 1797411600.0);
        // The counts must agree before the loop uses one index for both lists.
        ASSERT_EQ(found.size(), c.expected_mhz.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_NEAR(found[i].freq_mhz, c.expected_mhz[i], 0.011) << i;
            // The weakest carrier, at -40 dB, stands 50 dB above the floor of -90 dB.
            EXPECT_GT(found[i].snr_db, 40.0) << i;
            EXPECT_FALSE(found[i].match_info.has_value());
            EXPECT_DOUBLE_EQ(found[i].captured_epoch, 1797411600.0);
        }
    }
}

TEST(AnalyseSpectrumTest, QuietSpectrumGivesNothing) {
    TemplateCache none({});
    // This carrier is 30 dB above the floor and would pass the SNR limit of 6 dB; it is refused
    // because -60 dB is below the level limit of -55 dB.
    const auto found = analyse_spectrum(spectrum_with({{433.92, -60.0f}}),
                                        {kStartMhz * 1e6, (kStartMhz + kSpanMhz) * 1e6, 0.0},
                                        band(400, 500), none, 1797411600.0);
    EXPECT_TRUE(found.empty());
}

TEST(BatchOfTest, CarriesEveryDetectionWithItsSnrMatchAndTimeUnderThePass) {
    dsp::SliceDetection a;
    a.freq_mhz = 433.92;
    a.power_db = -40.0;
    a.snr_db = 50.0;
    a.captured_epoch = 100.0;
    // Copied before a match is attached, so the batch has one item without a match and one with,
    // and a mix-up between them would show.
    dsp::SliceDetection b = a;
    b.freq_mhz = 437.5;
    b.match_info = dsp::MatchInfo{};
    b.match_info->ref = "beacon";
    const DetectionBatch batch = batch_of({a, b}, 7);
    EXPECT_EQ(batch.pass_num, 7);
    EXPECT_FALSE(batch.bypass_baseline);
    ASSERT_EQ(batch.items.size(), 2u);
    EXPECT_DOUBLE_EQ(batch.items[0].freq_mhz, 433.92);
    EXPECT_DOUBLE_EQ(batch.items[0].power_db, -40.0);
    EXPECT_DOUBLE_EQ(batch.items[0].snr_db, 50.0);
    EXPECT_EQ(batch.items[0].captured_epoch, 100.0);
    EXPECT_FALSE(batch.items[0].match_info.has_value());
    // The optional must hold a value before it is dereferenced on the next line.
    ASSERT_TRUE(batch.items[1].match_info.has_value());
    EXPECT_EQ(batch.items[1].match_info->ref, "beacon");
}

}  // namespace
}  // namespace orvane::scan
