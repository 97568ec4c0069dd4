/*
 * Checks the gain-step test, which captures one frequency at a high and a low gain and compares
 * the drop in power with the change in gain to tell a real carrier from a harmonic or an internal
 * spur. The pure steps come first: the gain plan, the centre frequency, the verdict and the peak
 * search. The whole check then runs against a fake runner, which plays scripted outcomes and
 * records the command lines, and against a simulator run as a real process. The one-shot modes are
 * judged by their return code, their printed text and the files they leave.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "diag/harmonic_check.h"
#include "diag/one_shot_modes.h"
#include "diag/rf_diagnostic_analyzer.h"
#include "radio/hackrf_runner.h"
#include "sim_env.h"
#include "temp_dir.h"

namespace orvane::diag {
namespace {

namespace fs = std::filesystem;

// The step is taken from the LNA where it can be, and from the VGA only when the LNA is already at
// 0. Out-of-range gains are clamped, as 99 and -5 become 40 and 0.
TEST(GainStep, Plans) {
    struct Case {
        double lna, vga;
        int lna_hi, vga_hi, lna_lo, vga_lo;
        double delta;
    };
    // LNA 13 is rounded down to 8 and can only drop to 0, a step of 8 dB. LNA 7 rounds to 0, so
    // the VGA steps instead: 63 becomes 62, then 50, a step of 12 dB. VGA 10 is too low for 12 dB
    // and drops by 6.
    const Case cases[] = {
        {40, 20, 40, 20, 24, 20, 16}, {16, 20, 16, 20, 0, 20, 16}, {13, 20, 8, 20, 0, 20, 8},
        {0, 10, 0, 10, 0, 4, 6},      {0, 12, 0, 12, 0, 0, 12},    {7, 63, 0, 62, 0, 50, 12},
        {99, -5, 40, 0, 24, 0, 16},
    };
    for (const auto& c : cases) {
        auto p = plan_gain_step(c.lna, c.vga);
        ASSERT_TRUE(p) << c.lna << "/" << c.vga;
        // The extra parentheses keep the macro from splitting its arguments at the comma inside
        // the braces.
        EXPECT_EQ(p->hi, (radio::HackrfGains{c.lna_hi, c.vga_hi})) << c.lna << "/" << c.vga;
        EXPECT_EQ(p->lo, (radio::HackrfGains{c.lna_lo, c.vga_lo})) << c.lna << "/" << c.vga;
        EXPECT_DOUBLE_EQ(p->gain_delta_db, c.delta) << c.lna << "/" << c.vga;
    }
    // 5.9 must be refused like 4.0 and not be rounded up to 6, the smallest VGA gain that still
    // leaves a step.
    for (double vga : {4.0, 5.9, 0.0}) {
        auto p = plan_gain_step(0, vga);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error(),
                  "Gain is too low (LNA=0, VGA<6) to perform a gain-step harmonic check.");
    }
}

// The centre normally lies 2 MHz above the target. A 20 MHz wide capture reaches 10 MHz to each
// side, so 5988 just fits with its top at 6000 MHz, while 5995 would go past it and gets its
// centre 2 MHz below.
TEST(GainStep, CentreStaysClearOfTheDcSpike) {
    EXPECT_DOUBLE_EQ(harmonic_check_centre_mhz(915.0), 917.0);
    EXPECT_DOUBLE_EQ(harmonic_check_centre_mhz(5988.0), 5990.0);
    EXPECT_DOUBLE_EQ(harmonic_check_centre_mhz(5995.0), 5993.0);
}

// The ratio is the power drop divided by the gain step. A real signal follows the gain and stays
// near 1, a second-order product falls about twice as fast in dB, and something made behind the
// gain stages hardly moves.
TEST(GainStep, Verdicts) {
    struct Case {
        double snr_hi, snr_lo, dp, dg;
        const char* verdict;
        const char* summary;
        double ratio;
    };
    // A high-gain SNR of 3.9 gives NO_SIGNAL before the ratio is looked at, even at 2.5. A
    // low-gain SNR of 2.9 means the signal vanished with the step, which counts as a harmonic
    // although the ratio is 1.0. A ratio of 1.4375 lies between the two bands and stays undecided.
    const Case cases[] = {
        {20, 10, 16.5, 16, "REAL_RF", "REAL_RF (dP 16.5/16dB)", 1.03125},
        {20, 10, 30.0, 16, "LIKELY_2ND_HARM", "LIKELY_2ND_HARM (dP 30.0/16dB)", 1.875},
        {20, 10, 4.0, 16, "INTERNAL_SPUR_OR_SAT", "SPUR/SAT (dP 4.0/16dB)", 0.25},
        {20, 10, 23.0, 16, "INCONCLUSIVE", "CHECK (dP 23.0/16dB)", 1.4375},
        {3.9, 10, 16.0, 16, "NO_SIGNAL", "NO_SIGNAL (Hi SNR 3.9 dB)", 1.0},
        {3.9, 1, 40.0, 16, "NO_SIGNAL", "NO_SIGNAL (Hi SNR 3.9 dB)", 2.5},
        {20, 2.9, 16.0, 16, "LIKELY_2ND_HARM", "LIKELY_2ND_HARM (dP 16.0/16dB)", 1.0},
        // Edges of the bands.
        {20, 10, 24.8, 16, "LIKELY_2ND_HARM", "LIKELY_2ND_HARM (dP 24.8/16dB)", 1.55},
        {20, 10, 21.6, 16, "REAL_RF", "REAL_RF (dP 21.6/16dB)", 1.35},
        {20, 10, 10.4, 16, "REAL_RF", "REAL_RF (dP 10.4/16dB)", 0.65},
        {20, 10, -3.0, 6, "INTERNAL_SPUR_OR_SAT", "SPUR/SAT (dP -3.0/6dB)", -0.5},
    };
    for (const auto& c : cases) {
        const auto v = classify_gain_step(c.snr_hi, c.snr_lo, c.dp, c.dg);
        EXPECT_EQ(v.verdict, c.verdict) << c.summary;
        EXPECT_EQ(v.summary, c.summary);
        // The ratio comes from a division such as 24.8 / 16, which is not exact in binary, so it
        // gets a tiny tolerance while the texts must match exactly.
        EXPECT_NEAR(v.ratio, c.ratio, 1e-12) << c.summary;
    }
}

// A capture holding one tone: the peak is found at the target, not at the
// stronger tone outside the 0.5 MHz window.
TEST(GainStep, PeakWithinHalfAMegahertzOfTheTarget) {
    const double centre = 917.0;
    const int n = 400000;
    std::vector<std::int8_t> raw(2 * n);
    // The fixed seed gives the same noise on every run, so the limits below cannot fail by chance.
    std::minstd_rand rng(7);
    std::uniform_real_distribution<double> noise(-3.0, 3.0);
    // Offsets are relative to the centre of 917 MHz, so -2 MHz is the tone at 915 and -1 MHz the
    // one at 916.
    auto put_tones = [&](double off1_hz, double a1, double off2_hz, double a2) {
        for (int i = 0; i < n; ++i) {
            const double t = i / 20e6;
            const std::complex<double> s =
                a1 * std::polar(1.0, 2 * std::numbers::pi * off1_hz * t) +
                a2 * std::polar(1.0, 2 * std::numbers::pi * off2_hz * t) +
                std::complex<double>(noise(rng), noise(rng));
            // The largest possible value is 20 + 60 + 3 = 83, which fits a signed byte, so the
            // cast does not wrap.
            raw[2 * i] = static_cast<std::int8_t>(std::lround(s.real()));
            raw[2 * i + 1] = static_cast<std::int8_t>(std::lround(s.imag()));
        }
    };
    put_tones(-2.0e6, 20.0, -1.0e6, 60.0);  // target tone at 915, a stronger one at 916
    auto near = measure_capture_peak(raw, centre, 915.0);
    ASSERT_TRUE(near) << near.error();
    auto strong = measure_capture_peak(raw, centre, 916.0);
    ASSERT_TRUE(strong);
    // The amplitudes 60 and 20 differ by a factor of 3, about 9.5 dB. If the search at 915 reached
    // the tone at 916, both peaks would be the same and the difference 0.
    EXPECT_NEAR(strong->peak_db - near->peak_db, 20 * std::log10(3.0), 0.5);
    EXPECT_GT(near->snr_db, 20.0);

    // 930 is 13 MHz from the centre, and the capture covers only 10.
    auto outside = measure_capture_peak(raw, centre, 930.0);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "Target frequency outside capture window.");
}

radio::CaptureOutcome good_capture(std::size_t bytes) {
    radio::CaptureOutcome c;
    c.started = true;
    c.status.exit_code = 0;
    c.file_present = true;
    c.iq.assign(bytes, 1);
    return c;
}

// Covers a failure of the first capture, of the second one, and a run that reports success but
// leaves no file. The error must carry the tool's last output line and not its version banner.
TEST(GainStep, CaptureFailuresEndTheCheckAndRemoveTheFile) {
    test::TempDir dir;
    const std::string tmp = (dir.path() / "harm.bin").string();
    struct Case {
        const char* name;
        std::vector<radio::CaptureOutcome> captures;
        const char* error;
        std::size_t calls;
    };
    radio::CaptureOutcome failed;
    failed.started = true;
    failed.status.exit_code = 1;
    failed.output =
        "hackrf_transfer version 2022.09.1\nhackrf_open() failed: HackRF not found (-5)\n";
    // The exit code is still 0, so the number of bytes alone must make this capture fail.
    radio::CaptureOutcome short_file = good_capture(65535);
    short_file.output =
        "Stop with Ctrl-C\nExiting... [ hackrf_is_streaming() result: streaming terminated (-1004) "
        "]\n";
    radio::CaptureOutcome missing = good_capture(0);
    missing.file_present = false;
    // The missing file comes with no output at all, so the message falls back to the exit code,
    // "exit 0".
    const Case cases[] = {
        {"first fails",
         {failed},
         "hackrf_transfer failed: hackrf_open() failed: HackRF not found (-5)",
         1},
        {"second short",
         {good_capture(800000), short_file},
         "hackrf_transfer failed: Exiting... [ hackrf_is_streaming() result: streaming terminated "
         "(-1004) ]",
         2},
        {"no file", {missing}, "hackrf_transfer failed: exit 0", 1},
    };
    for (const auto& c : cases) {
        // A fresh runner for each case, so that its call count starts at 0 and no scripted capture
        // is left from the case before.
        radio::FakeHackrfRunner fake;
        for (const auto& cap : c.captures)
            fake.captures.push_back(cap);
        { std::ofstream(tmp) << "left over"; }
        auto r = verify_harmonic_gain_step(915.0, 16, 20, false, true, fake, tmp);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        // One call where the first capture fails: the second must not be started, as there is
        // nothing left to compare it with.
        EXPECT_EQ(fake.calls.size(), c.calls) << c.name;
        // The file was created before the call, so this cannot pass just because the fake runner
        // wrote nothing.
        EXPECT_FALSE(fs::exists(tmp)) << c.name;
    }

    radio::FakeHackrfRunner fake;
    ASSERT_FALSE(verify_harmonic_gain_step(915.0, 0, 4, false, false, fake, tmp));
    EXPECT_TRUE(fake.calls.empty());  // refused before any capture
}

// Uses inputs that are each changed on the way: 5995 MHz is tuned as 5993, LNA 13 becomes 8, and
// the two switches appear as -a 1 and -p 0. The 400000 samples match the 800000 bytes of each
// scripted capture.
TEST(GainStep, CommandLinesOfBothCaptures) {
    radio::FakeHackrfRunner fake;
    fake.captures.push_back(good_capture(800000));
    fake.captures.push_back(good_capture(800000));
    auto r = verify_harmonic_gain_step(5995.0, 13, 30, true, false, fake, "my_tmp.bin");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(fake.calls.size(), 2u);
    const std::vector<std::string> hi{
        "hackrf_transfer", "-r", "my_tmp.bin", "-a", "1",  "-p", "0",        "-f",
        "5993000000",      "-l", "8",          "-g", "30", "-s", "20000000", "-n",
        "400000"};
    EXPECT_EQ(fake.calls[0], hi);
    auto lo = hi;
    // Index 10 is the value after -l. Only the LNA gain may differ between the two captures; any
    // other change would make their powers incomparable.
    lo[10] = "0";
    EXPECT_EQ(fake.calls[1], lo);
    EXPECT_EQ(r->lna_hi, 8);
    EXPECT_EQ(r->lna_lo, 0);
    EXPECT_DOUBLE_EQ(r->gain_delta_db, 8.0);
    // A constant capture has no signal.
    EXPECT_EQ(r->verdict, "NO_SIGNAL");
}

// Runs the check through real processes, with env_ pointing the runner at the simulator. If the
// simulator is not built, the assertion in SetUp fails the test before its body runs.
class GainStepSim : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::simulator_built()) << "the simulator is not built in " << test::kSimDir;
        test::use_simulator(env_);
        tmp_ = (dir_.path() / "harm.bin").string();
    }
    // Goes through the analyzer's own function, where the tests above call the free one. LNA 16
    // and VGA 20 give the full step of 16 dB, with the low capture at LNA 0.
    Result<HarmonicCheckResult> check(double f) {
        return RFDiagnosticAnalyzer::verify_harmonic_gain_step(f, 16, 20, false, false, runner_,
                                                               tmp_);
    }
    test::ScopedEnv env_;
    test::TempDir dir_;
    std::string tmp_;
    radio::ProcessHackrfRunner runner_;
};

TEST_F(GainStepSim, TellsRealCarrierHarmonicAndSpurApart) {
    struct Case {
        double freq_mhz;
        const char* verdict;
        const char* summary_head;
    };
    // The built-in scene: a strong 915 MHz tone, its receiver-made harmonic
    // at 1830 MHz, and an internal spur at 375 MHz.
    const Case cases[] = {
        {915.0, "REAL_RF", "REAL_RF (dP "},
        {1830.0, "LIKELY_2ND_HARM", "LIKELY_2ND_HARM (dP "},
        {375.0, "INTERNAL_SPUR_OR_SAT", "SPUR/SAT (dP "},
    };
    // Only the start of the summary is compared, because the measured drop depends on the
    // simulated signal. The reported drop must still be exactly the difference of the two reported
    // peaks.
    for (const auto& c : cases) {
        auto r = check(c.freq_mhz);
        ASSERT_TRUE(r) << c.freq_mhz << ": " << r.error();
        EXPECT_EQ(r->verdict, c.verdict) << c.freq_mhz << " " << r->summary;
        EXPECT_EQ(r->summary.rfind(c.summary_head, 0), 0u) << r->summary;
        EXPECT_EQ(r->lna_hi, 16);
        EXPECT_EQ(r->lna_lo, 0);
        EXPECT_DOUBLE_EQ(r->gain_delta_db, 16.0);
        EXPECT_DOUBLE_EQ(r->power_delta_db, r->peak_hi_db - r->peak_lo_db);
        // 4.0 is needed for a verdict at all, as the 3.9 rows above end in NO_SIGNAL.
        EXPECT_GE(r->snr_hi_db, 4.0) << c.freq_mhz;
        EXPECT_FALSE(fs::exists(tmp_));
    }
}

// The simulator cuts the capture short, so the failure comes from a real file and a real exit.
// Just the prefix is compared, since the rest is the tool's own text.
TEST_F(GainStepSim, ShortCaptureFails) {
    env_.set("HACKRF_SIM_CAPTURE", "short");
    auto r = check(915.0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("hackrf_transfer failed: ", 0), 0u) << r.error();
    EXPECT_FALSE(fs::exists(tmp_));
}

// ---------------------------------------------------------------- one-shot modes

TEST_F(GainStepSim, VerifyModePrintsTheReport) {
    // The mode uses its fixed file name in the working directory.
    const fs::path old_cwd = fs::current_path();
    // The working directory belongs to the whole process. It is put back before the first
    // assertion, since a failing ASSERT would return at once and leave later tests in a directory
    // that is about to be removed.
    fs::current_path(dir_.path());
    std::ostringstream out;
    const int rc = run_verify_harmonic_mode(915.0, 16, 20, false, false, runner_, out);
    const bool left = fs::exists(dir_.path() / "hackrf_harm_verify.bin");
    fs::current_path(old_cwd);
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(left);
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    // Must be an ASSERT: the checks below index the lines, and a shorter report would read past
    // the end of the vector.
    ASSERT_EQ(lines.size(), 5u) << out.str();
    EXPECT_EQ(lines[0], "[Orvane-Client V3] Gain-Step Harmonic Check @ 915 MHz");
    EXPECT_EQ(lines[1].rfind("  Verdict : REAL_RF (REAL_RF (dP ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("  High    : LNA=16 dB, VGA=20 dB -> Peak ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("  Low     : LNA=0 dB, VGA=20 dB -> Peak ", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4].rfind("  Delta   : \u0394P=", 0), 0u) << lines[4];
    EXPECT_NE(lines[4].find(" dB vs \u0394G=16 dB (ratio "), std::string::npos) << lines[4];
}

// The gains are refused before any capture, so the empty fake runner is not asked for one. The
// mode reports this on the same stream as a result and returns 1.
TEST(OneShotModes, ReportLinesAreFormattedFromTheResult) {
    radio::FakeHackrfRunner fake;  // no scripted captures: the tool is missing
    std::ostringstream out;
    EXPECT_EQ(run_verify_harmonic_mode(915.0, 0, 4, false, false, fake, out), 1);
    EXPECT_EQ(out.str(),
              "[!] Harmonic verification failed: Gain is too low (LNA=0, VGA<6) to perform a "
              "gain-step harmonic check.\n");
}

// A failed sweep must end with one line that holds the tool's own message and must not leave a
// mask file behind.
TEST(OneShotModes, CaptureModeFailureLine) {
    radio::FakeHackrfRunner fake;
    radio::RunOutcome fail;
    fail.started = true;
    fail.status.exit_code = 1;
    fail.output = "hackrf_open() failed: HackRF not found (-5)\n";
    fake.runs.push_back(fail);
    test::TempDir dir;
    const std::string path = (dir.path() / "m.json").string();
    std::ostringstream out;
    EXPECT_EQ(run_capture_spur_mask_mode(path, {}, 0.5, fake, out), 1);
    EXPECT_EQ(out.str(),
              "[!] Spur mask capture failed: hackrf_sweep failed: hackrf_open() failed: HackRF not "
              "found (-5)\n");
    EXPECT_FALSE(fs::exists(path));
}

// The first row starts at 370 MHz in steps of 0.5 MHz, so its tenth value, -50.0, covers 374.5 to
// 375 MHz and stands about 20 dB above the rest. The second row is flat and ends in CRLF, and the
// closing "Sweep done" is not a row; neither may add a spur.
TEST(OneShotModes, CaptureModeParsesTheSweepAndReportsASaveFailure) {
    radio::RunOutcome sweep;
    sweep.started = true;
    sweep.status.exit_code = 0;
    sweep.output =
        "2026-12-16, 07:30:00.000000, 370000000, 375000000, 500000.00, 40, -70.1, -70.3, -69.8, "
        "-70.0, -70.2, -70.0, -70.1, -70.4, -69.9, -50.0\n"
        "2026-12-16, 07:30:00.000000, 380000000, 385000000, 500000.00, 40, -70.1, -70.3, -69.8, "
        "-70.0, -70.2, -70.0, -70.1, -70.4, -69.9, -70.0\r\n"
        "Sweep done\n";
    test::TempDir dir;
    { std::ofstream(dir.path() / "file") << "x"; }

    radio::FakeHackrfRunner ok_runner;
    ok_runner.runs.push_back(sweep);
    const std::string good = (dir.path() / "m.json").string();
    std::ostringstream out;
    EXPECT_EQ(run_capture_spur_mask_mode(good, {}, 0.5, ok_runner, out), 0);
    EXPECT_EQ(out.str(), "[Orvane-Client V3] Saved 1 internal spurs to " + good + "\n");
    RFDiagnosticAnalyzer a;
    // The mask is read back with the loader, which shows that the saved file is in the form the
    // analyzer accepts.
    ASSERT_TRUE(a.load_spur_mask(good));
    EXPECT_EQ(a.spur_freqs(), std::vector<double>{375.0});  // 374.75 MHz merged to 1 MHz

    radio::FakeHackrfRunner bad_runner;
    bad_runner.runs.push_back(sweep);
    // "file" is a regular file, so no directory can be created in its place, and the save fails
    // after a good sweep.
    const std::string bad = (dir.path() / "file" / "m.json").string();
    std::ostringstream out2;
    EXPECT_EQ(run_capture_spur_mask_mode(bad, {}, 0.5, bad_runner, out2), 1);
    EXPECT_EQ(out2.str().rfind("[!] Spur mask capture failed: cannot create ", 0), 0u)
        << out2.str();
}

// Runs sweep, save and load against the simulator. The "masks" directory does not exist yet, so
// the mode has to create it.
TEST_F(GainStepSim, CaptureModeSavesTheMask) {
    env_.set("HACKRF_SIM_50OHM", "1");
    SpurCaptureParams params;
    params.start_mhz = 360.5;
    params.stop_mhz = 390.0;
    params.lna_db = 0;
    params.vga_db = 0;
    params.power_thresh_db = -70.0;
    params.min_snr_db = 8.0;
    const std::string path = (dir_.path() / "masks" / "spur.json").string();
    std::ostringstream out;
    ASSERT_EQ(run_capture_spur_mask_mode(path, params, 0.02, runner_, out), 0) << out.str();
    RFDiagnosticAnalyzer a(true, "tag", 3.0);
    auto n = a.load_spur_mask(path);
    ASSERT_TRUE(n) << n.error();
    // The number printed must be the number of spurs the loader finds in the file.
    EXPECT_EQ(out.str(), "[Orvane-Client V3] Saved " + std::to_string(*n) + " internal spurs to " +
                             path + "\n");
    EXPECT_TRUE(a.is_masked_spur(375.0));
    EXPECT_DOUBLE_EQ(a.spur_tol_mhz(), 0.05);  // the fresh analyzer's tolerance, raised
    const auto meta = a.spur_meta_json();
    // The range is stored as it was asked for, with the half megahertz of the start kept.
    EXPECT_NE(meta.find("\"range_mhz\":[360.5,390.0]"), std::string::npos) << meta;
}

}  // namespace
}  // namespace orvane::diag
