/*
 * Pins the functions that turn scan settings into numbers: FFT size and slice step from their
 * texts, lists of centre frequencies, sweep bin widths and engine names. The tests share no state
 * and compare results with literal values. Centre lists are compared element by element, so their
 * order and the removal of duplicates are part of what is checked.
 */
#include "scan/scan_plan.h"

#include <gtest/gtest.h>

namespace orvane::scan {
namespace {

using Plan = std::vector<double>;

TEST(ParseControls, FftSizeAndSliceStepTexts) {
    EXPECT_EQ(_parse_fft20_size("40000 (500Hz/bin, 2000/MHz)"), 40000);
    EXPECT_EQ(_parse_fft20_size("  4000 (5kHz/bin, 200/MHz)"), 4000);
    // A readable size below the minimum is raised to 2000. Text that does not start with a whole
    // number, such as 40000.5, gives the default of 20000 instead.
    EXPECT_EQ(_parse_fft20_size("1000"), 2000);
    EXPECT_EQ(_parse_fft20_size("fast (1kHz)"), 20000);
    EXPECT_EQ(_parse_fft20_size("40000.5"), 20000);
    EXPECT_EQ(_parse_fft20_size(""), 20000);

    EXPECT_DOUBLE_EQ(_parse_slice_step_mhz("0.25 MHz (75% overlap)"), 0.25);
    // Steps are held between 0.1 and 1.0 MHz, so 2 becomes 1.0 and 0.05 becomes 0.1; unreadable
    // text gives 0.5.
    EXPECT_DOUBLE_EQ(_parse_slice_step_mhz("2"), 1.0);
    EXPECT_DOUBLE_EQ(_parse_slice_step_mhz("0.05 MHz"), 0.1);
    EXPECT_DOUBLE_EQ(_parse_slice_step_mhz("half"), 0.5);
    EXPECT_DOUBLE_EQ(_parse_slice_step_mhz(""), 0.5);
}

TEST(BuildScanFrequencies, CustomAndFullBandWalks) {
    const Plan full16 = _build_scan_frequencies("Full Band (1-6000 MHz)", 0, 0, 16);
    // The first centre is half a step above the band start, 1 + 8 = 9. Then 374 more steps of 16
    // lead to 9 + 374 * 16 = 5993.
    ASSERT_EQ(full16.size(), 375u);
    EXPECT_DOUBLE_EQ(full16.front(), 9.0);
    EXPECT_DOUBLE_EQ(full16[1], 25.0);
    EXPECT_DOUBLE_EQ(full16.back(), 5993.0);
    // The full-band scope ignores the start and stop passed in, 100 and 200 here.
    const Plan full20 = _build_scan_frequencies("full-band", 100, 200, 20);
    ASSERT_EQ(full20.size(), 300u);
    EXPECT_DOUBLE_EQ(full20.front(), 11.0);
    EXPECT_DOUBLE_EQ(full20.back(), 5991.0);

    // Starts at 88 + 4 / 2 = 90 and goes on while the centre is below stop plus half a step; 110
    // is not below 108 + 2, so 106 is the last.
    EXPECT_EQ(_build_scan_frequencies("custom", 88, 108, 4), (Plan{90, 94, 98, 102, 106}));
    // A range narrower than the step gets a single centre in its middle, (100 + 110) / 2 = 105,
    // and not 100 + 8 = 108.
    EXPECT_EQ(_build_scan_frequencies("custom", 100, 110, 16), (Plan{105}));
    // Fractional steps accumulate as a running double sum, rounded to 4
    // decimals only when stored: the sum lands a hair below 100.9 + 0.15, so
    // a fourth centre follows.
    EXPECT_EQ(_build_scan_frequencies("custom", 100, 100.9, 0.3),
              (Plan{100.15, 100.45, 100.75, 101.05}));
    // One centre is kept inside the band.
    EXPECT_EQ(_build_scan_frequencies("custom", -50, -40, 16), (Plan{1.0}));
}

TEST(BuildScanFrequencies, TargetScopes) {
    // The repeated target is merged. Each of 100, 200 and 300 also brings neighbours one step of 4
    // MHz to either side.
    EXPECT_EQ(_build_scan_frequencies("Targets + Harmonics", 0, 0, 4, {100, 100}),
              (Plan{96, 100, 104, 196, 200, 204, 296, 300, 304}));
    EXPECT_EQ(_build_scan_frequencies("Targets Only", 0, 0, 4, {39, 19}),
              (Plan{15, 19, 23, 35, 39, 43}));
    // At a step of 16 no neighbours are added. The third harmonic of 2500 is 7500, above 6000, and
    // is dropped.
    EXPECT_EQ(_build_scan_frequencies("Targets + Harmonics", 0, 0, 16, {19, 2500}),
              (Plan{19, 38, 57, 2500, 5000}));
    EXPECT_EQ(_build_scan_frequencies("Targets Only", 0, 0, 4, {0, 7000}), Plan{});
    // Centres below 1 MHz are dropped, the target itself stays.
    EXPECT_EQ(_build_scan_frequencies("Targets Only", 0, 0, 4, {2, 2}), (Plan{2, 6}));
}

TEST(ServiceIqPlan, StepsFollowTheTrim) {
    // A trim of 2 MHz on both edges of a 20 MHz slice leaves a step of 16. The first centre is 1 +
    // 10 = 11 and the last 11 + 374 * 16 = 5995.
    const Plan full = service_iq_plan(1, 6000, 2.0);
    ASSERT_EQ(full.size(), 375u);
    EXPECT_DOUBLE_EQ(full.front(), 11.0);
    EXPECT_DOUBLE_EQ(full[1], 27.0);
    EXPECT_DOUBLE_EQ(full.back(), 5995.0);
    EXPECT_EQ(service_iq_plan(100, 110, 2.0), (Plan{110}));
    // Without trim the step is the full 20 MHz, and a centre equal to the stop is still included.
    EXPECT_EQ(service_iq_plan(100, 150, 0.0), (Plan{110, 130, 150}));
    EXPECT_EQ(service_iq_plan(5990, 6000, 2.0), (Plan{6000}));
    EXPECT_TRUE(service_iq_plan(200, 100, 2.0).empty());
}

TEST(SweepBinWidth, PerEngineAndOverride) {
    struct Case {
        ScanEngine engine;
        int fft;
        double res;
        int override_hz;
        int expected;
    };
    // At the same resolution the 20 MHz sweep follows the FFT size: 40000 and 20000 give 5000 Hz,
    // 10000 gives 10000. Legacy and hybrid go by the resolution: 0.25 MHz gives 250000 Hz, while
    // 0.01 is raised to 50000 and 9.0 lowered to 5000000. A non-zero override replaces the result
    // but is kept within 2445 to 5000000, so 100 becomes 2445 and 7000 stays.
    const Case cases[] = {
        {ScanEngine::Sweep20MHz, 40000, 0.01, 0, 5000},
        {ScanEngine::Sweep20MHz, 20000, 0.01, 0, 5000},
        {ScanEngine::Sweep20MHz, 10000, 0.01, 0, 10000},
        {ScanEngine::WidebandIq, 4000, 0.01, 0, 20000},
        {ScanEngine::LegacySweep, 40000, 0.01, 0, 50000},
        {ScanEngine::HybridTrigger, 40000, 0.25, 0, 250000},
        {ScanEngine::LegacySweep, 40000, 9.0, 0, 5000000},
        {ScanEngine::Sweep20MHz, 40000, 0.01, 100, 2445},
        {ScanEngine::LegacySweep, 40000, 0.01, 9000000, 5000000},
        {ScanEngine::HybridTrigger, 40000, 0.01, 7000, 7000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sweep_bin_width_hz(c.engine, c.fft, c.res, c.override_hz), c.expected)
            << service_engine_name(c.engine) << " " << c.fft << " " << c.res << " "
            << c.override_hz;
    }
    // The FFT covers 20 MHz, so 40000 / 20 = 2000. For 100 the quotient is 5, which is raised to
    // the minimum of 16.
    EXPECT_EQ(iq_bins_per_mhz(40000), 2000);
    EXPECT_EQ(iq_bins_per_mhz(4000), 200);
    EXPECT_EQ(iq_bins_per_mhz(100), 16);
    EXPECT_EQ(iq_bins_per_mhz(2010), 100);  // 100.5 rounds to even
}

TEST(ServiceEngineNames, RoundTrip) {
    for (ScanEngine e : {ScanEngine::WidebandIq, ScanEngine::Sweep20MHz, ScanEngine::HybridTrigger,
                         ScanEngine::LegacySweep}) {
        EXPECT_EQ(parse_service_engine(service_engine_name(e)), e);
    }
    // Case and outer spaces do not matter. This name selects the wideband IQ engine, not
    // Sweep20MHz, which is the result for empty text.
    EXPECT_EQ(parse_service_engine("  20MHZ-IQ "), ScanEngine::WidebandIq);
    EXPECT_EQ(parse_service_engine(""), ScanEngine::Sweep20MHz);
}

}  // namespace
}  // namespace orvane::scan
