/*
 * Exercises the list of a receiver's own false signals: looking up frequencies in it, reading and
 * writing it as JSON, and building it from a hackrf_sweep run. A capture turns a requested range
 * into whole MHz, runs the tool, filters the bins of its output lines and merges them into a
 * sorted list of spurs. Saving or loading such a list installs it in an analyzer, and a failed
 * load or save must leave the previous mask in force. The capture tests use scripted tool runs
 * first and a simulator after that.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diag/rf_diagnostic_analyzer.h"
#include "diag/spur_mask.h"
#include "radio/hackrf_runner.h"
#include "sim_env.h"
#include "temp_dir.h"

namespace orvane::diag {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as given, which the malformed inputs need. The temporary stream
// closes at the end of the statement, so the text is on disk before a test loads it.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string, and parsing that as JSON then fails the
// test.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

TEST(SpurMask, BinarySearchWithinTolerance) {
    // The lookup is a binary search, so the list has to be in ascending order.
    const std::vector<double> mask{100.0, 200.0};
    struct Case {
        double f;
        bool masked;
    };
    // The tolerance is inclusive on both sides: 99.5 and 100.5 are masked with 0.5 MHz, 100.51 is
    // not.
    const Case cases[] = {{100.5, true},  {100.51, false}, {150.0, false},
                          {199.5, true},  {99.5, true},    {200.5, true},
                          {200.6, false}, {0.0, false},    {6000.0, false}};
    for (const auto& c : cases)
        EXPECT_EQ(spur_list_contains(mask, 0.5, c.f), c.masked) << c.f;
    EXPECT_FALSE(spur_list_contains({}, 0.5, 100.0));

    // Many spurs: the answer agrees with a plain scan everywhere.
    std::vector<double> many;
    // Spurs 3.7 MHz apart, from 1.0 to 3686.2, so with a tolerance of 0.6 the masked windows never
    // overlap.
    for (int i = 0; i < 997; ++i)
        many.push_back(1.0 + i * 3.7);
    // Starts below the first spur and ends above the last, so both ends of the search are covered
    // as well as the gaps.
    for (double f = 0.0; f < 3700.0; f += 0.37) {
        bool scan = false;
        for (double s : many)
            scan = scan || std::fabs(s - f) <= 0.6;
        ASSERT_EQ(spur_list_contains(many, 0.6, f), scan) << f;
    }
}

TEST(SpurMask, LoadDeduplicatesAndReadsTolerance) {
    test::TempDir dir;
    const fs::path p = dir.path() / "mask.json";
    // Entries may be bare numbers or objects with freq_mhz; the object without a frequency, the
    // text, the null and the array are skipped without failing the load. The three forms of 433.92
    // round to the same four decimals and count once, and 100.00004 becomes 100.0, which leaves
    // three.
    write_file(p, R"({"tolerance_mhz": 0.01, "spurs": [
        {"freq_mhz": 433.92, "power_db": -60}, 433.92, {"freq_mhz": 433.9200001},
        {"power_db": -3}, "text", null, [1], 100.00004, {"freq_mhz": 50}]})");
    RFDiagnosticAnalyzer a(true, "tag", 0.5);
    auto n = a.load_spur_mask(p.string());
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(a.spur_freqs(), (std::vector<double>{50.0, 100.0, 433.92}));
    // The file's 0.01 replaces the constructor's 0.5 but is raised to the 0.05 floor.
    EXPECT_DOUBLE_EQ(a.spur_tol_mhz(), 0.05);
    EXPECT_EQ(a.spur_mask_path(), fs::absolute(p).string());
    // 433.965 is 0.045 MHz away and inside the 0.05 tolerance; 433.975 is 0.055 away and outside.
    EXPECT_TRUE(a.is_masked_spur(433.965));
    EXPECT_FALSE(a.is_masked_spur(433.975));
}

TEST(SpurMask, ToleranceFromFile) {
    struct Case {
        // Carries its own trailing comma so that it can be spliced in front of "spurs"; the empty
        // one leaves the member out altogether.
        const char* member;
        double want;
    };
    const Case
        cases[] =
            {
                {R"("tolerance_mhz": 1.25,)", 1.25},
                {R"("tolerance_mhz": "0.8",)", 0.8},   // text that reads as a number
                {R"("tolerance_mhz": "wide",)", 0.3},  // unreadable: kept
                {R"("tolerance_mhz": null,)", 0.3},
                {R"("tolerance_mhz": -4,)", 0.05},
                {"", 0.3},
            };
    test::TempDir dir;
    const fs::path p = dir.path() / "mask.json";
    for (const auto& c : cases) {
        write_file(p, std::string("{") + c.member + R"("spurs": [375.0]})");
        // 0.3 is in none of the files, so reading it back means that the analyzer's own tolerance
        // was kept. A negative number is readable and therefore raised to 0.05, not ignored.
        RFDiagnosticAnalyzer a(true, "tag", 0.3);
        ASSERT_TRUE(a.load_spur_mask(p.string())) << c.member;
        EXPECT_DOUBLE_EQ(a.spur_tol_mhz(), c.want) << c.member;
    }
}

TEST(SpurMask, BadFilesAreRefusedAndKeepThePreviousMask) {
    test::TempDir dir;
    const fs::path good = dir.path() / "good.json";
    write_file(good, R"({"spurs": [375.0, 1250.0], "tolerance_mhz": 0.7})");
    // Covers broken JSON, a top level that is not an object, "spurs" that is not an array, and
    // arrays without a usable frequency. A number given as text is accepted for the tolerance but
    // not for a frequency.
    const char* bad_texts[] = {
        "",
        "not json at all",
        "{\"spurs\": [375.0,",
        "[375.0, 1250.0]",
        "\"a string\"",
        "42",
        R"({"spurs": "375.0"})",
        R"({"spurs": {"freq_mhz": 375.0}})",
        R"({"spurs": [{"freq_mhz": "375.0"}]})",
        R"({"spurs": [{"freq_mhz": true}]})",
        R"({"spurs": [{"freq_mhz": 1e308}]})",
        "\xff\xfe{}",
    };
    for (const char* text : bad_texts) {
        // Each text meets an analyzer that already holds a good mask, so a load that changes
        // something before it fails is noticed.
        RFDiagnosticAnalyzer a;
        ASSERT_TRUE(a.load_spur_mask(good.string()));
        const fs::path bad = dir.path() / "bad.json";
        write_file(bad, text);
        const auto r = a.load_spur_mask(bad.string());
        EXPECT_FALSE(r) << text;
        EXPECT_FALSE(r.error().empty()) << text;
        // Frequencies, path and tolerance must stay together: a partial update would apply the old
        // spurs with the wrong tolerance or name the wrong file as their source.
        EXPECT_EQ(a.spur_freqs(), (std::vector<double>{375.0, 1250.0})) << text;
        EXPECT_EQ(a.spur_mask_path(), fs::absolute(good).string()) << text;
        EXPECT_DOUBLE_EQ(a.spur_tol_mhz(), 0.7) << text;
    }
    RFDiagnosticAnalyzer a;
    EXPECT_FALSE(a.load_spur_mask((dir.path() / "missing.json").string()));
    EXPECT_FALSE(a.load_spur_mask(dir.path().string()));  // a directory
    EXPECT_TRUE(a.spur_freqs().empty());
}

TEST(SpurMask, SaveWritesTheFileAndInstallsTheMask) {
    test::TempDir dir;
    const fs::path p = dir.path() / "sub" / "dir" / "mask.json";  // created on save
    RFDiagnosticAnalyzer a(true, "filter", 0.5);
    // Unsorted and with surplus decimals. The installed list is ascending and rounded to four:
    // 2500.00004 becomes 2500.0 and 1250.12345 becomes 1250.1234.
    const std::vector<SpurPoint> spurs{
        {2500.00004, -60.123}, {375.0, -58.005}, {1250.12345, -62.0}};
    // The last argument is the tolerance to store, here raised from 0.01 to 0.05 both in the
    // analyzer and in the file.
    auto n = a.save_spur_mask(p.string(), spurs, 1.0, 3000.0, 16, 20, true, 0.01);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(a.spur_freqs(), (std::vector<double>{375.0, 1250.1234, 2500.0}));
    EXPECT_DOUBLE_EQ(a.spur_tol_mhz(), 0.05);
    EXPECT_EQ(a.spur_mask_path(), fs::absolute(p).string());
    // 0.04 MHz off, so it matches only if the new mask is active with its tolerance of 0.05.
    EXPECT_TRUE(a.is_masked_spur(375.04));
    EXPECT_EQ(a.spur_mask_mode(), "filter");

    const std::string text = read_file(p);
    // The ordered type keeps members as they stand in the file; the plain json type sorts them by
    // name and would hide a change in their order.
    const auto doc = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items())
        keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"version", "created_at", "range_mhz", "lna_db", "vga_db",
                                        "amp", "tolerance_mhz", "spur_count", "spurs"}));
    EXPECT_EQ(doc["version"], "Orvane-Client V3");
    EXPECT_EQ(doc["created_at"].get<std::string>().size(), 24u);
    EXPECT_EQ(doc["range_mhz"], nlohmann::json::parse("[1.0, 3000.0]"));
    EXPECT_TRUE(doc["lna_db"].is_number_integer());
    EXPECT_EQ(doc["vga_db"], 20);
    EXPECT_EQ(doc["amp"], true);
    EXPECT_EQ(doc["tolerance_mhz"], 0.05);
    EXPECT_EQ(doc["spur_count"], 3);
    EXPECT_EQ(doc["spurs"][0]["freq_mhz"], 375.0);
    EXPECT_EQ(doc["spurs"][0]["power_db"], -58.0);  // -58.005 to two decimals, half to even
    EXPECT_EQ(doc["spurs"][1]["freq_mhz"], 1250.1234);
    // Powers move with their frequencies when the list is sorted: this one belongs to 2500 MHz,
    // which was given first.
    EXPECT_EQ(doc["spurs"][2]["power_db"], -60.12);
    EXPECT_NE(text.find("\n  \"version\""), std::string::npos);  // two-space indentation
    // No temporary file may remain beside the mask once the save has succeeded.
    EXPECT_FALSE(fs::exists(p.string() + ".tmp"));

    // Round trip into another analyzer, with the tolerance from the file.
    RFDiagnosticAnalyzer b(true, "tag", 2.0);
    ASSERT_TRUE(b.load_spur_mask(p.string()));
    EXPECT_EQ(b.spur_freqs(), a.spur_freqs());
    EXPECT_DOUBLE_EQ(b.spur_tol_mhz(), 0.05);
    // The analyzer keeps the whole document, not just the spurs. Both sides are parsed, so spacing
    // and member order do not matter.
    EXPECT_EQ(nlohmann::json::parse(b.spur_meta_json()), nlohmann::json::parse(text));

    // Without a tolerance the analyzer's own is written; a save replaces the file.
    RFDiagnosticAnalyzer c(true, "tag", 0.9);
    ASSERT_TRUE(c.save_spur_mask(p.string(), {{100.0, -50.0}}, 1.0, 200.0, 0, 0, false));
    EXPECT_EQ(nlohmann::json::parse(read_file(p))["tolerance_mhz"], 0.9);
    EXPECT_EQ(nlohmann::json::parse(read_file(p))["spur_count"], 1);
}

TEST(SpurMask, SaveFailureLeavesTheMaskAlone) {
    test::TempDir dir;
    // A plain file where the save will need a directory, so the path cannot be created whatever
    // the user's permissions are.
    write_file(dir.path() / "file", "x");
    RFDiagnosticAnalyzer a;
    ASSERT_TRUE(
        a.save_spur_mask((dir.path() / "m.json").string(), {{375.0, -58}}, 1, 6000, 16, 20, false));
    // The parent "directory" is a plain file.
    const auto r = a.save_spur_mask((dir.path() / "file" / "m.json").string(), {{1.0, -1}}, 1, 6000,
                                    16, 20, false);
    EXPECT_FALSE(r);
    // The mask is replaced only after writing has worked. Otherwise the analyzer would use a list
    // that exists in no file.
    EXPECT_EQ(a.spur_freqs(), std::vector<double>{375.0});
}

// Clearing drops the frequencies, the path and the stored document, while mode and tolerance are
// settings that hold for the next mask too. Clearing the runtime state is separate and does not
// touch the mask.
TEST(SpurMask, ClearKeepsModeAndTolerance) {
    test::TempDir dir;
    RFDiagnosticAnalyzer a(true, "filter", 0.8);
    ASSERT_TRUE(
        a.save_spur_mask((dir.path() / "m.json").string(), {{375.0, -58}}, 1, 6000, 16, 20, false));
    a.clear_runtime_state();  // the mask survives this
    EXPECT_TRUE(a.is_masked_spur(375.0));
    a.clear_spur_mask();
    EXPECT_FALSE(a.is_masked_spur(375.0));
    EXPECT_EQ(a.spur_mask_path(), "");
    EXPECT_EQ(a.spur_meta_json(), "");
    EXPECT_EQ(a.spur_mask_mode(), "filter");
    EXPECT_DOUBLE_EQ(a.spur_tol_mhz(), 0.8);
}

// ---------------------------------------------------------------- capture

TEST(SpurCapture, SweepRange) {
    struct Case {
        double start, stop;
        int lo, hi;
    };
    // Start is rounded down and stop up, within 1 to 6000 MHz: 100.2 to 200.1 becomes 100 to 201.
    // Equal ends are widened by 20 MHz, so 2400 gives 2400 to 2420 and 0.5 gives 1 to 21. The
    // upper limit wins over the widening, which leaves 6000 to 6000 with no width.
    const Case cases[] = {
        {0.5, 0.5, 1, 21},          {100.2, 200.1, 100, 201}, {2400, 2400, 2400, 2420},
        {5990.5, 7000, 5990, 6000}, {6000, 6000, 6000, 6000}, {-50, 30, 1, 30},
    };
    for (const auto& c : cases) {
        const auto r = spur_capture_range(c.start, c.stop);
        EXPECT_EQ(r.low_mhz, c.lo) << c.start << ":" << c.stop;
        EXPECT_EQ(r.high_mhz, c.hi) << c.start << ":" << c.stop;
    }
}

// Builds one line as hackrf_sweep prints it: date, time, low and high edge in Hz, bin width,
// sample count, then one power per bin. The high edge follows from the number of values, so it
// agrees with the bins given.
std::string sweep_line(double hz_low, double hz_bin, const std::vector<double>& values) {
    std::string s = "2026-12-16, 07:30:00.000000, " +
                    std::to_string(static_cast<long long>(hz_low)) + ", " +
                    std::to_string(static_cast<long long>(hz_low + hz_bin * values.size())) + ", " +
                    std::to_string(hz_bin) + ", 40";
    for (double v : values)
        s += ", " + std::to_string(v);
    return s;
}

TEST(SpurCapture, BinsAgainstThresholdAndLineMedian) {
    // A bin has to pass both tests: at least -55 dB, and at least 6 dB above the median of its own
    // line.
    SpurCaptureParams params;
    params.power_thresh_db = -55.0;
    params.min_snr_db = 6.0;
    params.merge_res_mhz = 1.0;
    // The range limits bin centres, not line edges: a line starting at 200 MHz has its second bin
    // at 200.75 and is ignored.
    SpurBinCollector c(params, {100, 200});
    // Median -70: -50 is kept, -58 is under the threshold, -56 at 14 dB SNR too.
    c.add_line(sweep_line(100e6, 500e3, {-70, -70, -50, -70, -58, -70, -56, -70, -70}));
    // Median -52: a -50 bin is strong enough but stands only 2 dB out.
    c.add_line(sweep_line(150e6, 500e3, {-52, -52, -50, -52, -52}));
    // Outside [100, 200] MHz.
    c.add_line(sweep_line(200e6, 500e3, {-70, -40, -70, -70, -70}));
    // The tool's banner and empty lines carry no bins and must be passed over without an error.
    c.add_line("hackrf_sweep version 2022.09.1");
    c.add_line("");
    // The same key seen twice keeps its strongest reading: bin 2 above is at
    // 101.25 MHz, key 101; 100.75 MHz rounds to 101 too.
    c.add_line(sweep_line(100e6, 500e3, {-70, -45, -70, -70, -70}));
    const auto r = c.result();
    // Bins that round to the same MHz merge into one entry, so the -50 and -45 readings give a
    // single spur with the stronger power.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_DOUBLE_EQ(r[0].freq_mhz, 101.0);
    EXPECT_DOUBLE_EQ(r[0].power_db, -45.0);
}

TEST(SpurCapture, MergeResolutionRoundsHalfToEven) {
    SpurCaptureParams params;
    params.power_thresh_db = -60;
    params.min_snr_db = 6;
    // Keys are whole steps of this size. Rounding halves up would put 100.25 (200.5 steps) at
    // 100.5, beside 101.0; half to even puts the two neighbouring bins 1 MHz apart.
    params.merge_res_mhz = 0.5;
    SpurBinCollector c(params, {1, 6000});
    // Bin centres 100.25, 100.75, 101.25, ...: with 0.5 MHz resolution 100.25
    // is 200.5 steps and goes to 200 (100.0), 100.75 to 202 (101.0).
    c.add_line(sweep_line(100e6, 500e3, {-40, -40, -80, -80, -80, -80, -80}));
    const auto r = c.result();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_DOUBLE_EQ(r[0].freq_mhz, 100.0);
    EXPECT_DOUBLE_EQ(r[1].freq_mhz, 101.0);
}

TEST(SpurCapture, CommandAndToolFailures) {
    // Plays back the outcomes in runs in order, one per call, and records each command line in
    // calls, so the captures below depend on the order of the pushes.
    radio::FakeHackrfRunner fake;
    radio::RunOutcome fail;
    fail.started = true;
    fail.status.exit_code = 1;
    // The error message takes the last line with text, not the banner at the top or the empty line
    // at the end.
    fail.output = "hackrf_sweep version 2022.09.1\nhackrf_open() failed: HackRF not found (-5)\n\n";
    fake.runs.push_back(fail);
    // No output at all: the message has to fall back to the exit code.
    radio::RunOutcome silent;
    silent.started = true;
    silent.status.exit_code = 3;
    fake.runs.push_back(silent);
    radio::RunOutcome late;
    late.started = true;
    late.timed_out = true;
    late.status.term_signal = 9;
    fake.runs.push_back(late);

    SpurCaptureParams params;
    params.start_mhz = 0.5;
    params.stop_mhz = 0.5;
    // HackRF's LNA gain moves in 8 dB steps and its VGA gain in 2 dB steps, so odd values are
    // lowered to the next step: 13 to 8 and 21 to 20.
    params.lna_db = 13;  // used as 8
    params.vga_db = 21;  // used as 20
    params.amp = true;
    auto r = capture_spur_mask_sweep(params, fake);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "hackrf_sweep failed: hackrf_open() failed: HackRF not found (-5)");
    ASSERT_EQ(fake.calls.size(), 1u);
    // Fixes the whole command line, including the range 1:21 that comes from equal ends of 0.5
    // MHz, and -N 1 for a single sweep.
    EXPECT_EQ(fake.calls[0],
              (std::vector<std::string>{"hackrf_sweep", "-f", "1:21", "-l", "8", "-g", "20", "-a",
                                        "1", "-p", "0", "-w", "500000", "-N", "1"}));
    EXPECT_EQ(capture_spur_mask_sweep(params, fake).error(), "hackrf_sweep failed: exit 3");
    EXPECT_FALSE(capture_spur_mask_sweep(params, fake));  // timed out
    // Script exhausted: the tool is not on PATH.
    EXPECT_EQ(capture_spur_mask_sweep(params, fake).error().rfind("hackrf_sweep failed: ", 0), 0u);

    // Bin frequencies are divided by this resolution to find their key, so zero cannot be used and
    // is refused up front.
    params.merge_res_mhz = 0.0;
    const std::size_t calls = fake.calls.size();
    EXPECT_FALSE(capture_spur_mask_sweep(params, fake));
    EXPECT_EQ(fake.calls.size(), calls);  // refused before running anything
}

// googletest builds a new fixture for each test, so a variable set through env_ in one test does
// not rely on the object of another.
class SpurCaptureSim : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes first because a fatal failure in SetUp skips the test body; without the simulator
        // the captures would only fail with less telling errors.
        ASSERT_TRUE(test::simulator_built()) << "the simulator is not built in " << test::kSimDir;
        test::use_simulator(env_);
    }
    test::ScopedEnv env_;
    radio::ProcessHackrfRunner runner_;
};

TEST_F(SpurCaptureSim, FiftyOhmSweepFindsTheInternalSpurs) {
    // Has to be set before the capture starts the simulator, which takes its setup from the
    // environment.
    env_.set("HACKRF_SIM_50OHM", "1");
    SpurCaptureParams params;
    params.start_mhz = 1.0;
    params.stop_mhz = 3000.0;
    // Lowest gains: the noise drops to the converter floor while the spurs,
    // which do not follow the gain, stand out.
    params.lna_db = 0;
    params.vga_db = 0;
    params.power_thresh_db = -70.0;
    // The spurs stand about 10 dB above the floor at these gains, so 8 leaves them some 2 dB of
    // room while most of the noise is cut off.
    params.min_snr_db = 8.0;
    auto r = capture_spur_mask_sweep(params, runner_);
    ASSERT_TRUE(r) << r.error();
    std::vector<double> freqs;
    for (const auto& s : *r)
        freqs.push_back(s.freq_mhz);
    for (double spur : {375.0, 1250.0, 2500.0})
        EXPECT_TRUE(spur_list_contains(freqs, 0.5, spur)) << spur;
    // With the antenna off no carrier may enter the mask.
    for (double carrier : {98.0, 433.92, 915.0, 2437.0})
        EXPECT_FALSE(spur_list_contains(freqs, 0.5, carrier)) << carrier;
    // A single sweep's noise peaks pass now and then (the spurs stand only
    // about 10 dB above the converter floor), but of the ~6600 bins only a
    // handful may.
    EXPECT_LE(freqs.size(), 25u);
    // Strictly ascending order also rules out duplicates, and the lookups above depend on it
    // because they use a binary search.
    for (std::size_t i = 1; i < freqs.size(); ++i)
        EXPECT_LT(freqs[i - 1], freqs[i]);
}

TEST_F(SpurCaptureSim, WithTheAntennaTheCarriersShowUp) {
    SpurCaptureParams params;
    // The range surrounds the 915 MHz carrier that has to be found, now that the 50 ohm setting is
    // not used.
    params.start_mhz = 900.0;
    params.stop_mhz = 930.0;
    params.power_thresh_db = -55.0;
    params.min_snr_db = 6.0;
    auto r = capture_spur_mask_sweep(params, runner_);
    ASSERT_TRUE(r) << r.error();
    std::vector<double> freqs;
    for (const auto& s : *r)
        freqs.push_back(s.freq_mhz);
    EXPECT_TRUE(spur_list_contains(freqs, 0.5, 915.0));
    // hackrf_sweep tunes in 20 MHz steps and can report bins past the end of a 30 MHz range, so
    // the result must be held to the range asked for.
    for (double f : freqs) {
        EXPECT_GE(f, 900.0);
        EXPECT_LE(f, 930.0);
    }
}

TEST_F(SpurCaptureSim, NoBoardIsAnError) {
    env_.set("HACKRF_SIM_NO_BOARD", "1");
    auto r = capture_spur_mask_sweep({}, runner_);
    ASSERT_FALSE(r);
    // Only the prefix is compared, since the rest of the message comes from the tool's own output.
    EXPECT_EQ(r.error().rfind("hackrf_sweep failed: ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace orvane::diag
