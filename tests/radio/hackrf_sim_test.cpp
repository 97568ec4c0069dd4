// The simulator against the facts of the real host tools, and against the
// real tools themselves wherever they answer without a board.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "radio/hackrf_capture_file.h"
#include "radio/sweep_assembler.h"
#include "radio/sweep_parser.h"
#include "sim_env.h"

namespace orvane::radio {
namespace {

using platform::RunRequest;
using platform::RunResult;

using test::kSimDir;

using EnvGuard = test::ScopedEnv;

// Common ground for the simulator tests: it checks that the simulator is built, turns off pacing,
// runs tools to completion through sim() and removes the files named through temp_path().
class HackrfSim : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::access((kSimDir + "/hackrf_sweep").c_str(), X_OK), 0)
            << "the simulator is not built in " << kSimDir;
        // env_ is a member, so this holds for the whole test. Guards created inside a test
        // override it and give it back when they end.
        env_.set("HACKRF_SIM_SPEED", "0");  // no pacing: the tests are about content
    }
    static RunResult sim(std::vector<std::string> argv, double timeout_sec = 30.0) {
        // The full path bypasses PATH, so an installed tool of the same name cannot be run by
        // mistake. argv must hold at least the tool name.
        argv[0] = kSimDir + "/" + argv[0];
        RunRequest req;
        req.argv = std::move(argv);
        req.timeout_sec = timeout_sec;
        // 64 MiB, far above what these sweeps print, so that line counts are not cut short by the
        // output limit.
        req.max_output_bytes = 64 << 20;
        return platform::run_capture(req);
    }
    // Only picks the name and books it for removal; the file is not created. Some tests rely on
    // that to get a path that does not exist.
    std::string temp_path(const std::string& name) {
        std::string p = "/tmp/orvane_sim_test_" + std::to_string(::getpid()) + "_" + name;
        cleanup_.push_back(p);
        return p;
    }
    void TearDown() override {
        for (const auto& p : cleanup_)
            remove_capture_file(p);
    }
    EnvGuard env_;
    std::vector<std::string> cleanup_;
};

// A newline at the end adds no empty last line, and empty text gives no lines, so the size is the
// number of lines printed.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto comma = line.find(", ", start);
        // On the last field comma is npos. The count is then still huge after subtracting start,
        // and substr clamps it to the rest of the line. A line without a separator comes back as
        // one field.
        out.push_back(line.substr(start, comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 2;
    }
    return out;
}

TEST_F(HackrfSim, SweepLinesComeInTheFirmwareOrderWithTheDocumentedFields) {
    const RunResult r = sim({"hackrf_sweep", "-f", "2400:2440", "-w", "1000000", "-1"});
    ASSERT_TRUE(r.output.status.ok()) << r.output.err;
    EXPECT_NE(r.output.err.find("Sweeping from 2400 MHz to 2440 MHz"), std::string::npos);
    const auto lines = lines_of(r.output.out);
    // The 40 MHz range is two steps of 20 MHz, and each step gives four 5 MHz lines in the order
    // +0, +10, +5, +15. Lines are therefore not sorted by frequency, and readers must go by the
    // low edge in the line.
    const long long expected_low[] = {2400, 2410, 2405, 2415, 2420, 2430, 2425, 2435};
    ASSERT_EQ(lines.size(), 8u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto f = fields_of(lines[i]);
        // Six leading fields (date, time, low, high, bin width, FFT size) and five 1 MHz bins.
        ASSERT_EQ(f.size(), 11u) << lines[i];
        EXPECT_EQ(f[0].size(), 10u);  // 2026-01-03
        EXPECT_EQ(f[1].size(), 15u);  // 11:57:34.967805
        EXPECT_EQ(f[2], std::to_string(expected_low[i] * 1000000));
        EXPECT_EQ(f[3], std::to_string((expected_low[i] + 5) * 1000000));
        EXPECT_EQ(f[4], "1000000.00");
        EXPECT_EQ(f[5], "20");
        for (std::size_t k = 6; k < f.size(); ++k) {
            const auto dot = f[k].find('.');
            ASSERT_NE(dot, std::string::npos) << f[k];
            // The dot and two digits make three characters.
            EXPECT_EQ(f[k].size() - dot, 3u) << f[k];  // "%.2f"
        }
        EXPECT_TRUE(_parse_hackrf_sweep_csv_line(lines[i]).has_value());
    }
}

// The FFT spans 20 MHz and each line carries a quarter of it. In every case here that quarter is
// an odd number of bins. For a width of 100000, 20 MHz needs 200 points, but 200 / 4 = 50 is even,
// so the size becomes 204: 51 bins of 20000000 / 204 = 98039.22 Hz. The bin width in the output
// can thus be narrower than the one asked for.
TEST_F(HackrfSim, BinsPerLineFollowTheFftSizeRule) {
    const struct {
        const char* w;
        std::size_t bins;
        const char* bin_text;
        const char* fft_size;
    } cases[] = {
        {"1000000", 5, "1000000.00", "20"}, {"100000", 51, "98039.22", "204"},
        {"500000", 11, "454545.45", "44"},  {"5000", 1001, "4995.00", "4004"},
        {"2445", 2045, "2444.99", "8180"},  {"5000000", 1, "5000000.00", "4"},
    };
    for (const auto& c : cases) {
        const RunResult r = sim({"hackrf_sweep", "-f", "100:120", "-w", c.w, "-1"});
        ASSERT_TRUE(r.output.status.ok()) << c.w;
        const auto lines = lines_of(r.output.out);
        // 100 to 120 MHz is a single 20 MHz step, hence four lines whatever the bin width.
        ASSERT_EQ(lines.size(), 4u) << c.w;
        const auto f = fields_of(lines[0]);
        EXPECT_EQ(f.size() - 6, c.bins) << c.w;
        EXPECT_EQ(f[4], c.bin_text) << c.w;
        EXPECT_EQ(f[5], c.fft_size) << c.w;
    }
}

TEST_F(HackrfSim, RangeTopIsRoundedUpAndSweepsRepeatWithN) {
    // 41 MHz does not fill whole 20 MHz steps, so the top moves up to 2400 + 3 * 20 = 2460, and
    // three steps of four lines make 12.
    RunResult r = sim({"hackrf_sweep", "-f", "2400:2441", "-1"});
    EXPECT_NE(r.output.err.find("Sweeping from 2400 MHz to 2460 MHz"), std::string::npos);
    EXPECT_EQ(lines_of(r.output.out).size(), 12u);

    r = sim({"hackrf_sweep", "-f", "2400:2440", "-N", "3"});
    ASSERT_TRUE(r.output.status.ok());
    const auto lines = lines_of(r.output.out);
    // Three sweeps of eight lines: index 8 opens the second sweep and index 23 closes the third.
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_EQ(fields_of(lines[8])[2], "2400000000");  // wraps to the start
    EXPECT_EQ(fields_of(lines[23])[2], "2435000000");
}

TEST_F(HackrfSim, WithoutOneShotItSweepsUntilKilled) {
    platform::SpawnFault fault;
    std::string err;
    platform::ProcessOptions opts;
    // Banner text is dropped, so every line read below is a sweep line.
    opts.stderr_mode = platform::StderrMode::Discard;
    auto child = platform::ChildProcess::start({kSimDir + "/hackrf_sweep", "-f", "100:140"}, opts,
                                               fault, err);
    ASSERT_TRUE(child.has_value()) << err;
    platform::LineReader reader(child->stdout_fd());
    std::string line;
    int n = 0;
    // The count is tested before the read, so exactly 100 lines are taken. At eight lines per
    // sweep that is well past a single pass.
    while (n < 100 && reader.read_line(line, 10.0) == platform::LineReader::Status::Line)
        ++n;
    EXPECT_EQ(n, 100);  // 12 sweeps and more
    EXPECT_TRUE(child->running());
    // Keep reading while it ends: a tool blocked on a full pipe cannot flush
    // its last lines and exit, whatever signal it got.
    child->signal(SIGTERM);
    while (reader.read_line(line, 10.0) == platform::LineReader::Status::Line) {
    }
    // Output has ended by now; the limit keeps a child that closes its pipe but does not exit from
    // hanging the test.
    const auto s = child->wait_for(10.0);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->returncode(), 0);  // the real tool ends cleanly on SIGTERM too
}

TEST_F(HackrfSim, StdoutOnAPipeArrivesIn8KiBBlocks) {
    platform::SpawnFault fault;
    std::string err;
    platform::ProcessOptions opts;
    opts.stderr_mode = platform::StderrMode::Discard;
    auto child = platform::ChildProcess::start({kSimDir + "/hackrf_sweep", "-f", "1:6000"}, opts,
                                               fault, err);
    ASSERT_TRUE(child.has_value());
    std::vector<char> buf(1 << 20);
    std::size_t total = 0;
    int partial_line_ends = 0;
    for (int i = 0; i < 20; ++i) {
        const ssize_t n = ::read(child->stdout_fd(), buf.data(), buf.size());
        ASSERT_GT(n, 0);
        total += static_cast<std::size_t>(n);
        // The running total is checked, not the single read, since one read may return several
        // blocks at once when the tool is ahead.
        EXPECT_EQ(total % 8192, 0u) << "read " << n;
        // n is above 0 here by the assertion before, so the index is valid. A block that does not
        // end in a newline has cut a line in two.
        if (buf[static_cast<std::size_t>(n) - 1] != '\n')
            ++partial_line_ends;
    }
    EXPECT_GT(partial_line_ends, 10);  // readers must cope with lines cut in two
    // The sweep has no -1 or -N and would run on, so the test has to end it.
    child->terminate(2.0);
}

// Argument errors are found before the board is opened, so the real tools
// answer them here exactly as with a board: the simulator must match byte for
// byte, as it must for the no-board case.
TEST_F(HackrfSim, ErrorsMatchTheRealToolsByteForByte) {
    // Both tools must be there, since the cases below use both and a missing one would show up as
    // a false mismatch.
    if (::access("/usr/bin/hackrf_sweep", X_OK) != 0 ||
        ::access("/usr/bin/hackrf_transfer", X_OK) != 0) {
        GTEST_SKIP() << "the hackrf package is not installed (tools/setup.sh installs it)";
    }
    const std::vector<std::vector<std::string>> cases = {
        {"hackrf_sweep", "-w", "100"},
        {"hackrf_sweep", "-w", "6000000"},
        {"hackrf_sweep", "-f", "7300:7400"},
        {"hackrf_sweep", "-f", "100:50"},
        {"hackrf_sweep", "-f", "100"},
        {"hackrf_sweep", "-a", "2"},
        {"hackrf_sweep", "-N", "abc"},
        {"hackrf_sweep", "-h"},
        {"hackrf_sweep", "-f", "2400:2440", "-1"},  // no board
        {"hackrf_sweep", "-f", "1:6000", "-l", "5", "-g", "3", "-N", "1"},
        {"hackrf_transfer", "-r", "x.bin", "-s", "30000000"},
        {"hackrf_transfer", "-r", "x.bin", "-s", "1000000"},
        {"hackrf_transfer", "-f", "100000000"},
        {"hackrf_transfer", "-r", "x.bin", "-f", "8000000000"},
        {"hackrf_transfer", "-r", "x.bin", "-n", "abc"},
        {"hackrf_transfer", "-r", "x.bin", "-a", "2"},
        {"hackrf_transfer", "-h"},
        {"hackrf_transfer", "-r", "x.bin", "-f", "100000000", "-s", "20000000", "-n", "100"},
        {"hackrf_transfer", "-r", "x.bin", "-l", "50"},
        {"hackrf_transfer", "-t", "missing.bin", "-a", "1", "-p", "0", "-f", "19000000", "-x", "47",
         "-s", "4000000", "-n", "20000000"},
    };
    EnvGuard no_board;
    // The real tools find no board because none is attached; the simulator has to be told.
    no_board.set("HACKRF_SIM_NO_BOARD", "1");
    for (const auto& argv : cases) {
        std::string label;
        for (const auto& a : argv)
            label += a + " ";
        RunRequest req;
        req.argv = argv;
        // Only this copy gets the system path. sim() receives the untouched argv and puts in its
        // own directory.
        req.argv[0] = "/usr/bin/" + argv[0];
        const RunResult real = platform::run_capture(req);
        const RunResult ours = sim(argv);
        EXPECT_EQ(ours.output.out, real.output.out) << label;
        EXPECT_EQ(ours.output.err, real.output.err) << label;
        EXPECT_EQ(ours.output.status.returncode(), real.output.status.returncode()) << label;
    }
    // The path is relative, so a stray file would land in the working directory of the test.
    EXPECT_NE(::access("x.bin", F_OK), 0);  // no file is created without a board
}

TEST_F(HackrfSim, ZeroBinWidthCrashesLikeTheRealTool) {
    const RunResult r = sim({"hackrf_sweep", "-w", "0"});
    // Death by a signal is reported in term_signal and not as an exit code.
    EXPECT_EQ(r.output.status.term_signal, SIGFPE);
}

TEST_F(HackrfSim, CaptureHoldsExactlyTwoBytesPerSampleAndIsDeterministic) {
    const std::string a = temp_path("a.bin");
    const std::string b = temp_path("b.bin");
    const struct {
        const char* rate;
        // The last two counts are odd on purpose, down to a single sample of two bytes, to show
        // that nothing is rounded up to a transfer block.
        long n;
    } cases[] = {{"20000000", 1000000}, {"2000000", 65536}, {"8000000", 200001}, {"10000000", 1}};
    for (const auto& c : cases) {
        const RunResult r = sim({"hackrf_transfer", "-r", a, "-f", "433920000", "-s", c.rate, "-n",
                                 std::to_string(c.n), "-l", "16", "-g", "20"});
        ASSERT_TRUE(r.output.status.ok()) << r.output.err;
        struct stat st {};
        ASSERT_EQ(::stat(a.c_str(), &st), 0);
        // The same file is used for each case and mostly shrinks, from 2000000 to 131072 bytes for
        // the first two, so this also proves that an old capture is replaced and not partly kept.
        EXPECT_EQ(st.st_size, 2 * c.n) << c.rate;
    }
    // This run leaves a at 100 MHz, the state that b is compared with below.
    EXPECT_NE(sim({"hackrf_transfer", "-r", a, "-f", "100000000", "-s", "20000000", "-n", "4096"})
                  .output.err.find("call hackrf_set_freq(100000000 Hz/100.000 MHz)"),
              std::string::npos);
    sim({"hackrf_transfer", "-r", b, "-f", "100000000", "-s", "20000000", "-n", "4096"});
    const auto da = read_capture_file(a, 1 << 20);
    const auto db = read_capture_file(b, 1 << 20);
    ASSERT_TRUE(da && db);
    EXPECT_EQ(da.value(), db.value());
    // One hertz away with everything else equal: the content has to follow the tuned frequency.
    sim({"hackrf_transfer", "-r", b, "-f", "100000001", "-s", "20000000", "-n", "4096"});
    EXPECT_NE(da.value(), read_capture_file(b, 1 << 20).value());
}

TEST_F(HackrfSim, CaptureFaults) {
    const std::string f = temp_path("fault.bin");
    const std::vector<std::string> argv = {
        "hackrf_transfer", "-r", f, "-f", "100000000", "-s", "20000000", "-n", "100000"};
    {
        EnvGuard e;
        // Each fault has its own block, so its variables are gone again before the next case
        // starts.
        e.set("HACKRF_SIM_CAPTURE", "short").set("HACKRF_SIM_SHORT_BYTES", "1000");
        EXPECT_TRUE(sim(argv).output.status.ok());
        // A full capture would be 200000 bytes; the tool still exits with 0, so only the size
        // gives the fault away.
        EXPECT_EQ(read_capture_file(f, 1 << 20).value().size(), 1000u);
    }
    {
        EnvGuard e;
        e.set("HACKRF_SIM_CAPTURE", "empty");
        EXPECT_TRUE(sim(argv).output.status.ok());
        // The file exists with no bytes in it, unlike the missing case below where the read itself
        // fails.
        EXPECT_EQ(read_capture_file(f, 1 << 20).value().size(), 0u);
    }
    {
        // The empty file of the case before is still there and would make the read below succeed.
        remove_capture_file(f);
        EnvGuard e;
        e.set("HACKRF_SIM_CAPTURE", "missing");
        EXPECT_TRUE(sim(argv).output.status.ok());
        EXPECT_FALSE(read_capture_file(f, 1 << 20).has_value());
    }
    {
        EnvGuard e;
        e.set("HACKRF_SIM_EXIT_CODE", "3");
        const RunResult r = sim(argv);
        EXPECT_EQ(r.output.status.exit_code, 3);
        EXPECT_NE(r.output.err.find("Couldn't transfer any data for one second."),
                  std::string::npos);
    }
    {
        EnvGuard e;
        e.set("HACKRF_SIM_STALL_AFTER_SEC", "0");
        RunRequest req;
        req.argv = argv;
        req.argv[0] = kSimDir + "/hackrf_transfer";
        req.timeout_sec = 0.5;
        // Stalled from the start, the tool does not exit by itself, so only the 0.5 s limit ends
        // the run.
        EXPECT_TRUE(platform::run_capture(req).output.timed_out);
    }
}

TEST_F(HackrfSim, SweepExitFaultAfterNLines) {
    EnvGuard e;
    e.set("HACKRF_SIM_EXIT_AFTER_LINES", "5").set("HACKRF_SIM_EXIT_CODE", "1");
    const RunResult r = sim({"hackrf_sweep", "-f", "1:6000"});
    EXPECT_EQ(r.output.status.exit_code, 1);
    // Five lines are far less than one 8 KiB block, yet all arrive: a tool that exits flushes its
    // buffer, whereas one that hangs keeps it.
    EXPECT_EQ(lines_of(r.output.out).size(), 5u);
    EXPECT_NE(r.output.err.find("Couldn't transfer any data for one second."), std::string::npos);
}

// Power of the capture at one offset from the tuned frequency, by a direct
// DFT over the whole capture (a tone at an exact bin reads its full power).
double tone_power_db(const std::vector<std::int8_t>& iq, double offset_hz, double rate_hz) {
    // Two bytes make one sample. The capture must hold at least one, or the mean below divides by
    // zero.
    const std::size_t n = iq.size() / 2;
    std::complex<double> acc{0, 0};
    // Phase step per sample in radians. For 2 MHz at 20 MS/s it is -0.2 pi, so the tone turns once
    // in ten samples.
    const double w = -2.0 * std::numbers::pi * offset_hz / rate_hz;
    for (std::size_t k = 0; k < n; ++k) {
        // Dividing by 128 makes full scale 1.0, so results are in dB relative to full scale.
        const std::complex<double> x(iq[2 * k] / 128.0, iq[2 * k + 1] / 128.0);
        // Turning each sample back by the tone's phase brings the tone to a constant, which adds
        // up, while other frequencies go round and cancel.
        acc += x * std::polar(1.0, w * static_cast<double>(k));
    }
    // The mean is the tone's complex amplitude and norm() is its squared magnitude, hence 10 and
    // not 20 times the logarithm. An amplitude of 0.0631 reads -24 dB.
    return 10.0 * std::log10(std::norm(acc / static_cast<double>(n)));
}

// Adds a small known scene to the base fixture, so that levels can be checked against figures
// written down here rather than against the simulator's default signals.
class HackrfSimScene : public HackrfSim {
  protected:
    void SetUp() override {
        HackrfSim::SetUp();
        scene_ = temp_path("scene.json");
        // The frequencies end in .5 so that they fall on the centre of a 1 MHz sweep bin. Of the
        // two carriers only the strong one, at -24, is above the -35 limit for harmonics. The
        // stream closes with this statement, so the file is complete before a tool reads it.
        std::ofstream(scene_) << R"({
          "seed": 7,
          "noise_dbfs_hz": -120,
          "harmonic_min_level_db": -35,
          "harmonic_rel_db": -30,
          "carriers": [ {"name": "strong", "freq_mhz": 915.5, "level_db": -24, "kind": "tone"},
                        {"name": "weak", "freq_mhz": 433.5, "level_db": -50, "kind": "tone"} ],
          "spurs": [ {"freq_mhz": 1250.5, "level_db": -45} ]
        })";
        env_.set("HACKRF_SIM_SCENE", scene_);
    }
    // Level at `mhz` in a capture tuned 2 MHz below it (away from the DC offset).
    double capture_level(double mhz, int lna, bool fifty_ohm = false) {
        EnvGuard e;
        if (fifty_ohm)
            e.set("HACKRF_SIM_50OHM", "1");
        const std::string f = temp_path("level.bin");
        // For 915.5 MHz the tuned frequency is 913500000 Hz, and the signal appears at +2 MHz in
        // the capture.
        const auto tuned = static_cast<long long>((mhz - 2.0) * 1e6);
        const RunResult r =
            sim({"hackrf_transfer", "-r", f, "-f", std::to_string(tuned), "-s", "20000000", "-n",
                 "200000", "-l", std::to_string(lna), "-g", "20"});
        EXPECT_TRUE(r.output.status.ok()) << r.output.err;
        // 200000 samples at 20 MS/s last 10 ms, in which 2 MHz makes exactly 20000 turns, so the
        // tone sits on an exact bin as tone_power_db needs.
        return tone_power_db(read_capture_file(f, 1 << 20).value(), 2e6, 20e6);
    }
    std::string scene_;
};

TEST_F(HackrfSimScene, GainStepSeparatesRealSignalsFromHarmonicsAndSpurs) {
    // Carrier: +1 dB per dB; its second harmonic (1831 MHz): +2 dB per dB;
    // the internal spur: fixed.
    const double carrier16 = capture_level(915.5, 16);
    const double carrier24 = capture_level(915.5, 24);
    // At LNA 16 and VGA 20 the carrier reads the very level written in the scene; other gains are
    // measured from there.
    EXPECT_NEAR(carrier16, -24.0, 0.5);
    EXPECT_NEAR(carrier24 - carrier16, 8.0, 0.5);
    const double harm16 = capture_level(1831.0, 16);
    const double harm24 = capture_level(1831.0, 24);
    // The carrier's -24 dB plus the scene's relative harmonic level of -30 dB.
    EXPECT_NEAR(harm16, -54.0, 1.0);
    // 8 dB more gain moves the harmonic by twice that, 16 dB. This difference in slope is what
    // tells a harmonic from a real signal.
    EXPECT_NEAR(harm24 - harm16, 16.0, 1.0);
    const double spur16 = capture_level(1250.5, 16);
    const double spur24 = capture_level(1250.5, 24);
    EXPECT_NEAR(spur16, -45.0, 1.0);
    EXPECT_NEAR(spur24 - spur16, 0.0, 1.0);
    // The weak carrier makes no harmonic; with the antenna replaced by a load
    // the carriers are gone and the spur stays.
    EXPECT_LT(capture_level(867.0, 16), -75.0);
    // The capture resolves 20 MHz / 200000 = 100 Hz, so noise of -120 dBFS/Hz reads about -100 dB.
    // The limit of -75 leaves room for its fluctuation and is still far below any signal in the
    // scene.
    EXPECT_LT(capture_level(915.5, 16, true), -75.0);
    EXPECT_NEAR(capture_level(1250.5, 16, true), -45.0, 1.0);
}

TEST_F(HackrfSimScene, SweepLevelsAgreeWithCaptures) {
    // With a Hann window a tone at a bin centre reads 6.02 dB below its power.
    const auto value_at = [&](const std::string& range, double mhz, int lna) {
        const RunResult r =
            sim({"hackrf_sweep", "-f", range, "-w", "1000000", "-l", std::to_string(lna), "-1"});
        for (const auto& l : lines_of(r.output.out)) {
            const auto seg = _parse_hackrf_sweep_csv_line(l);
            if (!seg)
                continue;
            for (std::size_t k = 0; k < seg->values.size(); ++k) {
                // Bin k covers one bin width from the low edge, so its centre lies half a bin
                // further. In the 915 to 920 MHz line, k = 0 gives 915.5 MHz. The 1 Hz tolerance
                // below absorbs floating point error only.
                const double c = seg->hz_low + (static_cast<double>(k) + 0.5) * seg->hz_bin;
                if (std::fabs(c - mhz * 1e6) < 1.0)
                    return static_cast<double>(seg->values[k]);
            }
        }
        // An ASSERT cannot be used in a lambda that returns a value. The 0.0 is far from every
        // expected level, so the caller's check fails as well.
        ADD_FAILURE() << "no bin at " << mhz;
        return 0.0;
    };
    // -24 - 6.02 = -30.02 at LNA 16. Gain 32 adds 16 dB and gain 0 takes 16 dB away, which gives
    // the next two figures.
    EXPECT_NEAR(value_at("900:920", 915.5, 16), -30.02, 0.3);
    EXPECT_NEAR(value_at("900:920", 915.5, 32), -14.02, 0.3);
    EXPECT_NEAR(value_at("900:920", 915.5, 0), -46.02, 0.3);
    EXPECT_NEAR(value_at("1240:1260", 1250.5, 0), -51.02, 0.3);  // a spur ignores the gain
    EXPECT_NEAR(value_at("1240:1260", 1250.5, 8), -51.02, 0.3);
    // The floor at 1 MHz bins: -120 dBFS/Hz + 60 dB + 10 log10(3/8), fluctuating.
    const RunResult r = sim({"hackrf_sweep", "-f", "3000:3200", "-w", "1000000", "-N", "4"});
    double sum = 0;
    int n = 0;
    for (const auto& l : lines_of(r.output.out)) {
        const auto seg = _parse_hackrf_sweep_csv_line(l);
        for (float v : seg->values) {
            // Averaged as power and not in dB: the mean of fluctuating dB values would come out
            // below the true noise power.
            sum += std::pow(10.0, static_cast<double>(v) / 10.0);
            ++n;
        }
    }
    // A 1 MHz bin collects 60 dB more than 1 Hz, and the Hann window takes off 4.26 dB, so about
    // -64.26 is expected over 800 values: 40 lines of five bins, four times.
    EXPECT_NEAR(10.0 * std::log10(sum / n), -120.0 + 60.0 - 4.26, 0.5);
}

TEST_F(HackrfSim, ReferenceRecordingOfOneSceneSignal) {
    const std::string f = temp_path("ref.iq");
    RunRequest req;
    req.argv = {kSimDir + "/hackrf_sim",
                "record",
                "--signal",
                "strong-915",
                "--rate",
                "2000000",
                "--samples",
                "100000",
                "--out",
                f};
    const RunResult r = platform::run_capture(req);
    ASSERT_TRUE(r.output.status.ok()) << r.output.err;
    const auto data = read_capture_file(f, 1 << 20).value();
    ASSERT_EQ(data.size(), 200000u);
    // The offset is 0 because the recording is tuned to the signal itself, not 2 MHz below it as
    // in the scene captures.
    EXPECT_NEAR(tone_power_db(data, 0.0, 2e6), -24.0, 0.5);  // centred on the signal

    // Index 3 is the signal name. An unknown one has to be refused with its own exit code instead
    // of giving an empty recording.
    req.argv[3] = "no-such-signal";
    EXPECT_EQ(platform::run_capture(req).output.status.exit_code, 2);
}

TEST_F(HackrfSim, ContinuousFullRangeSweepAssemblesIntoThreeHundredFramesPerPass) {
    platform::SpawnFault fault;
    std::string err;
    platform::ProcessOptions opts;
    // Banner and data share one pipe here, so the loop has to sort out the lines that are not
    // sweep data.
    opts.stderr_mode = platform::StderrMode::MergeIntoStdout;
    auto child = platform::ChildProcess::start(
        {kSimDir + "/hackrf_sweep", "-f", "1:6000", "-w", "100000"}, opts, fault, err);
    ASSERT_TRUE(child.has_value());
    platform::LineReader reader(child->stdout_fd());
    // 1e6 is the low edge of the range; the frames are laid out in 20 MHz steps from there.
    Sweep20MHzAssembler assembler(1e6);
    std::vector<double> starts;
    std::string line;
    SweepSegment seg;
    while (starts.size() < 600 &&
           reader.read_line(line, 10.0) == platform::LineReader::Status::Line) {
        // This overload fills seg in place, so one segment is reused for all the lines read.
        if (!_parse_hackrf_sweep_csv_line(line, seg))
            continue;
        for (auto& frame : assembler.add_segment(seg.hz_low, seg.hz_high, seg.values)) {
            starts.push_back(frame.f_start_hz);
            EXPECT_DOUBLE_EQ(frame.f_stop_hz - frame.f_start_hz, 20e6);
            // Four lines of 51 bins, as a width of 100000 gives, make the 204 values of one 20 MHz
            // frame.
            EXPECT_EQ(frame.values.size(), 4u * 51u);
        }
    }
    // Ended before the assertions, so a failed one does not return with the sweep still going.
    child->terminate(2.0);
    ASSERT_EQ(starts.size(), 600u);  // two full passes, every frame complete
    for (std::size_t i = 0; i < starts.size(); ++i) {
        // Frame 299 starts at 5981 MHz and frame 300 is back at 1 MHz. A lost, doubled or
        // misplaced frame shifts all the later ones and shows up here.
        EXPECT_DOUBLE_EQ(starts[i], 1e6 + static_cast<double>(i % 300) * 20e6) << i;
    }
}

// What the replay tab relies on: a transmission sends the file at the sample
// rate for the sample count, stops at the file's end (or repeats it with -R),
// and fails as the real tool does.
TEST_F(HackrfSim, TransmitSendsTheFileAndSaysWhatTheRealToolSays) {
    const std::string f = temp_path("tx.bin");
    {
        // The block closes the stream, so all 100000 bytes are on disk before the tool opens the
        // file.
        std::ofstream out(f, std::ios::binary);
        out << std::string(2 * 50000, '\x05');
    }
    const RunResult r = sim({"hackrf_transfer", "-t", f, "-a", "1", "-p", "0", "-f", "19000000",
                             "-x", "47", "-s", "2000000", "-n", "50000"});
    ASSERT_TRUE(r.output.status.ok()) << r.output.err;
    const auto lines = lines_of(r.output.err);
    for (const char* want :
         {"call hackrf_set_sample_rate(2000000 Hz/2.000 MHz)",
          "call hackrf_set_freq(19000000 Hz/19.000 MHz)", "hackrf_close() done", "exit"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
    // A transmission writes its log to stderr and nothing to stdout.
    EXPECT_EQ(r.output.out, "");
    // The file is read, never written.
    EXPECT_EQ(read_capture_file(f, 1 << 20).value().size(), 100000u);

    // Named but not created, to make the open fail.
    const std::string gone = temp_path("gone.bin");
    const RunResult missing =
        sim({"hackrf_transfer", "-t", gone, "-f", "19000000", "-s", "2000000", "-n", "10"});
    EXPECT_EQ(missing.output.status.exit_code, 1);
    EXPECT_NE(missing.output.err.find("Failed to open file: " + gone), std::string::npos);

    // Without a board the board is what fails, before the file is looked at.
    EnvGuard e;
    e.set("HACKRF_SIM_NO_BOARD", "1");
    const RunResult no_board =
        sim({"hackrf_transfer", "-t", gone, "-f", "19000000", "-s", "2000000", "-n", "10"});
    EXPECT_EQ(no_board.output.status.exit_code, 1);
    EXPECT_EQ(no_board.output.err, "hackrf_open() failed: HackRF not found (-5)\n");
    // rfind with position 0 can match only at the very start, so this says that stdout begins with
    // the usage text.
    EXPECT_EQ(no_board.output.out.rfind("Usage:", 0), 0u);
}

TEST_F(HackrfSim, TransmitIsPacedAtTheSampleRateAndEndsWithTheFileOrTheCount) {
    EnvGuard paced;
    // Overrides the fixture's 0 with real-time pacing, since durations are what is measured here.
    paced.set("HACKRF_SIM_SPEED", "1");
    const std::string f = temp_path("paced.bin");
    {
        std::ofstream out(f, std::ios::binary);
        // The odd byte is half a sample; the tool has to cope with it and still end normally.
        out << std::string(2 * 2000000, '\x01') << 'x';  // 1 s at 2 MS/s and an odd byte
    }
    const auto timed = [&](std::vector<std::string> argv) {
        // The time includes starting the process, so the upper limits in the cases are loose and
        // the lower ones sit just under the pure sending time.
        const auto t0 = std::chrono::steady_clock::now();
        const RunResult r = sim(std::move(argv));
        EXPECT_TRUE(r.output.status.ok()) << r.output.err;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        double min_sec, max_sec;
    };
    // At 2 MS/s, 20000000 samples would take 10 s, so less than 5 s shows the stop at the file's
    // end. 100000 samples take 0.05 s, and less than 0.6 s shows that the 1 s file was not sent
    // whole. 2400000 samples take 1.2 s, and more than 1.15 s needs a second pass through the
    // file.
    const Case cases[] = {
        {"the whole file when -n asks for more", {"-n", "20000000"}, 0.95, 5.0},
        {"-n when the file holds more", {"-n", "100000"}, 0.045, 0.6},
        {"-R repeats the file up to -n", {"-R", "-n", "2400000"}, 1.15, 6.0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"hackrf_transfer", "-t", f,        "-f",
                                         "19000000",        "-s", "2000000"};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        const double sec = timed(argv);
        EXPECT_GE(sec, c.min_sec) << c.what;
        EXPECT_LE(sec, c.max_sec) << c.what;
    }
}

TEST_F(HackrfSim, TransmitEndsAtOnceOnSigterm) {
    EnvGuard paced;
    paced.set("HACKRF_SIM_SPEED", "1");
    const std::string f = temp_path("long.bin");
    {
        std::ofstream out(f, std::ios::binary);
        out << std::string(2 * 2000000, '\x02');
    }
    platform::SpawnFault fault{};
    std::string error;
    // -R without -n repeats the file without end, so only the signal can finish this run.
    auto child = platform::ChildProcess::start(
        {kSimDir + "/hackrf_transfer", "-t", f, "-f", "19000000", "-s", "2000000", "-R"},
        {platform::StderrMode::MergeIntoStdout, true}, fault, error);
    ASSERT_TRUE(child) << error;
    platform::LineReader reader(child->stdout_fd());
    std::string line;
    bool started = false;
    // Waiting for this line puts the signal into the transmission and not into the start-up.
    // Merging stderr into stdout lets one reader see it wherever it is printed.
    while (!started && reader.read_line(line, 5.0) == platform::LineReader::Status::Line)
        started = line == "Stop with Ctrl-C";
    ASSERT_TRUE(started);
    child->signal(SIGTERM);
    // The limit of 2 s is what "at once" means here; an empty result says that the child is still
    // running.
    const auto st = child->wait_for(2.0);
    ASSERT_TRUE(st.has_value()) << "still transmitting after SIGTERM";
    // A normal exit with 0, not death by the signal: the tool catches SIGTERM and shuts down
    // itself.
    EXPECT_EQ(st->exit_code, 0);
}

}  // namespace
}  // namespace orvane::radio
