/*
 * Runs the synthetic 20 MHz benchmark and checks both the result it returns and the report it
 * writes. The default run must pass its five checks, and further runs change one setting at a time
 * to show which figures move with it. Report lines are compared as literal text, so a change of
 * wording or column spacing has to be repeated here.
 */
#include "dsp/self_test.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvane::dsp {
namespace {

// The elapsed time is the one figure allowed to differ between two runs.
std::string without_time(const std::string& report) {
    // Cuts from "Time=" up to the unit, so "Time=12.3 ms |" becomes " ms |". Only the first
    // occurrence goes, and " ms" has to follow it.
    const std::size_t at = report.find("Time=");
    if (at == std::string::npos)
        return report;
    const std::size_t end = report.find(" ms", at);
    return report.substr(0, at) + report.substr(end);
}

TEST(SelfTest, DefaultsPassWithTheExpectedFigures) {
    std::ostringstream out;
    const SelfTestResult r = run_synthetic_20mhz_benchmark({}, &out);
    const std::string report = out.str();
    EXPECT_TRUE(r.passed) << report;
    EXPECT_EQ(r.iq_bins_per_mhz, 1000);
    EXPECT_EQ(r.sweep_bins_per_mhz, 205);
    // 20000 points over 20 MHz make 1000 bins per MHz, each 1000 Hz wide.
    EXPECT_NE(
        report.find("20 MHz IQ Dump: FFT=20000 pts | 1000 bins/MHz (1000.0 Hz/bin) | Slices=31 |"),
        std::string::npos)
        << report;
    EXPECT_NE(report.find("20 MHz Sweep Assembler: 1 frame(s) | 205 bins/MHz"), std::string::npos);
    EXPECT_NE(report.find("OVERALL RESULT: ALL CHECKS PASSED"), std::string::npos);
    // Must hold before the lines are indexed below.
    ASSERT_EQ(r.summary_lines.size(), 5u);
    for (const std::string& line : r.summary_lines)
        EXPECT_TRUE(line.ends_with("PASS")) << line;
    EXPECT_EQ(r.summary_lines[3],
              "Check 4 (Strong HackRF DC LO spike @ 100.00 MHz cleanly nulled):      PASS");
    EXPECT_EQ(r.summary_lines[4],
              "Check 5 (hackrf_sweep 4x5MHz interleaved assembler -> 1MHz Match):    PASS");
    EXPECT_TRUE(run_self_test(out));
}

TEST(SelfTest, ReportIsIdenticalFromRunToRun) {
    std::ostringstream a, b;
    run_synthetic_20mhz_benchmark({}, &a);
    run_synthetic_20mhz_benchmark({}, &b);
    EXPECT_EQ(without_time(a.str()), without_time(b.str()));
}

TEST(SelfTest, UnreachableThresholdFailsTheMatchingChecksOnly) {
    SelfTestParams p;
    // The threshold is a percentage, so no match can reach 101. Checks 1, 2 and 5 need a match and
    // fail, while 3 and 4 pass regardless.
    p.match_thresh_pct = 101.0;
    std::ostringstream out;
    const SelfTestResult r = run_synthetic_20mhz_benchmark(p, &out);
    EXPECT_FALSE(r.passed);
    ASSERT_EQ(r.summary_lines.size(), 5u);
    const bool expect_pass[5] = {false, false, true, true, false};
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(r.summary_lines[i].ends_with(expect_pass[i] ? "PASS" : "FAIL"))
            << r.summary_lines[i];
    }
    EXPECT_NE(out.str().find("OVERALL RESULT: SOME CHECKS FAILED"), std::string::npos);
}

TEST(SelfTest, FinerFftAndNoTrimChangeTheSlicing) {
    SelfTestParams fine;
    // Twice the points halve the bin width to 500 Hz and double the bins per MHz. The slice count
    // stays at 31, as it does not depend on the resolution.
    fine.fft20_size = 40000;
    std::ostringstream out;
    const SelfTestResult r = run_synthetic_20mhz_benchmark(fine, &out);
    EXPECT_EQ(r.iq_bins_per_mhz, 2000);
    EXPECT_NE(out.str().find("| 2000 bins/MHz (500.0 Hz/bin) | Slices=31 |"), std::string::npos)
        << out.str();

    SelfTestParams untrimmed;
    // With no trim the band edges are sliced too, which raises the count from 31 to 39.
    untrimmed.trim_edge_mhz = 0.0;
    std::ostringstream out2;
    run_synthetic_20mhz_benchmark(untrimmed, &out2);
    EXPECT_NE(out2.str().find("| Slices=39 |"), std::string::npos) << out2.str();
}

TEST(SelfTest, QuietRunWritesNothingButStillReports) {
    // A null stream turns off the text alone: the detections and the timing must still be filled
    // in.
    const SelfTestResult r = run_synthetic_20mhz_benchmark({}, nullptr);
    EXPECT_TRUE(r.passed);
    EXPECT_FALSE(r.iq_detections.empty());
    EXPECT_GT(r.iq_elapsed_ms, 0.0);
}

}  // namespace
}  // namespace orvane::dsp
