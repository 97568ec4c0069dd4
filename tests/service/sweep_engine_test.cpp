/*
 * Runs the sweep engines on scripted hackrf_sweep output and checks what they record, print and
 * wait for. A test fills in the settings and queues tool runs on the fake runner, then h.make
 * builds the runtime, and a call of run_sweep_run plays one queued run. The harness gathers
 * console lines, discovery events, entries and sleeps. Pass number and restart delay live in the
 * runtime, so they carry over from one call to the next. The call returns true when the caller
 * should run the tool again, and false after a single pass or a stop.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "sweep_fixtures.h"

namespace orvane::service {
namespace {

using scan::run_sweep_run;

using test::bins_with;
using test::EngineHarness;
using test::scripted;
using test::sweep_line;

// ---- the engines against scripted tool runs ----

constexpr std::size_t kSweepBins = 250;  // 20 kHz bins per 5 MHz line
// Far below the -55 dB threshold, so a bin left at this level is not recorded.
constexpr float kFloor = -90.0f;

// One 20 MHz tuning of 100-120 MHz in the tool's segment order.
std::vector<std::string> block_lines(const std::vector<std::pair<double, float>>& carriers = {}) {
    // The low edges are out of frequency order, so the engine has to put the frame together from
    // its four parts. A line that starts at 100 MHz again marks the beginning of the next pass in
    // continuous mode.
    std::vector<std::string> out;
    for (double low : {100.0, 110.0, 105.0, 115.0})
        out.push_back(
            sweep_line(low, low + 5, bins_with(low, low + 5, kSweepBins, kFloor, carriers)));
    return out;
}

// The range is exactly one 20 MHz frame, so four 5 MHz lines complete a block. With no run queued,
// the fake behaves as if the tool were not installed.
class SweepEngineTest : public ::testing::Test {
  protected:
    SweepEngineTest() {
        auto& sc = h.settings.scan;
        sc.engine = scan::ScanEngine::Sweep20MHz;
        sc.start_mhz = 100;
        sc.stop_mhz = 120;
        sc.bin_width_hz = 20000;
        // One pass without the signal is enough to turn an entry inactive, which keeps the scripts
        // short.
        sc.fade_passes = 1;
    }
    EngineHarness h;
    radio::FakeHackrfRunner fake;
};

// Ten lines are played: a banner, four with the carrier, four without it and one that begins a
// third pass. The banner is not data, which leaves the nine counted below.
TEST_F(SweepEngineTest, ContinuousRunCountsPassesRecordsFramesAndAges) {
    std::vector<std::string> lines = {"Sweeping from 100 MHz to 120 MHz"};
    for (const auto& l : block_lines({{110.31, -30.0f}}))
        lines.push_back(l);
    for (const auto& l : block_lines())  // pass 2: the carrier is gone
        lines.push_back(l);
    lines.push_back(block_lines()[0]);  // wraps into pass 3
    fake.streams.push_back(scripted(lines, 0));
    // Continuous mode would go on restarting the tool; the stop is raised when this text is
    // printed, after the output has been handled.
    h.stop_on("restarting in");
    auto& rt = h.make(fake);

    EXPECT_FALSE(run_sweep_run(rt));  // the stop event ended the restart wait

    // The count starts at 1 and rises when 100 MHz comes round again, at the fifth and the ninth
    // data line.
    EXPECT_EQ(rt.counters.pass_num, 3);
    // The ninth line alone does not fill a frame, so pass 3 adds no block.
    EXPECT_EQ(rt.counters.total_blocks, 2);
    EXPECT_EQ(h.housekeeping_calls, 9);  // data lines only
    ASSERT_EQ(h.events.size(), 2u);
    EXPECT_EQ(h.events[0].first, "NEW");
    // Bins are 5 MHz / 250 = 0.02 MHz wide, and the carrier lies in the one from 110.30 to 110.32,
    // so the tolerance is one bin.
    EXPECT_NEAR(h.events[0].second.freq_mhz, 110.31, 0.02);
    EXPECT_EQ(h.events[0].second.first_pass, 1);
    EXPECT_EQ(h.events[1].first, "INACTIVE");  // aged after pass 2
    EXPECT_TRUE(h.entries().empty());

    ASSERT_EQ(fake.calls.size(), 1u);
    // This is the one-shot switch of hackrf_sweep; a continuous run must leave it out.
    EXPECT_FALSE(test::has_arg(fake.calls[0], "-1"));
    const auto started = h.console.matching("[+] RF Engine started: hackrf_sweep ");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_NE(started[0].find("-f 100:120"), std::string::npos) << started[0];
    EXPECT_EQ(h.console
                  .matching("] [+] HackRF sweep active: first RF data received "
                            "(100.0-105.0 MHz, 250 bins)")
                  .size(),
              1u);
    const auto restart = h.console.matching("[!] hackrf_sweep exited");
    ASSERT_EQ(restart.size(), 1u);
    // Clean exit after data: no diagnostic detail, delay back at 2 s.
    EXPECT_NE(restart[0].find("] [!] hackrf_sweep exited (rc=0, lines=9); restarting in 2s..."),
              std::string::npos)
        << restart[0];
    // The value read here is for the next wait: 2 s were used, then doubled.
    EXPECT_DOUBLE_EQ(rt.sweep_restart.delay_sec(), 4.0);
}

TEST_F(SweepEngineTest, TrimEdgesKeepsFrameEdgesOutOfTheAnalysis) {
    // A single pass ends by itself, so no stop has to be arranged.
    h.settings.scan.continuous = false;
    // 101 MHz lies in the first 2 MHz of the frame, 110.31 in its middle.
    fake.streams.push_back(scripted(block_lines({{101.01, -30.0f}, {110.31, -30.0f}}), 0));
    auto& rt = h.make(fake);
    EXPECT_FALSE(run_sweep_run(rt));
    const auto e = h.entries();
    // Both carriers are equally strong, so the position in the frame alone decides which one is
    // kept.
    ASSERT_EQ(e.size(), 1u);
    EXPECT_NEAR(e[0].freq_mhz, 110.31, 0.02);
}

TEST_F(SweepEngineTest, SinglePassLooksForNoWrapAndDropsHeldFrames) {
    h.settings.scan.continuous = false;
    std::vector<std::string> lines = block_lines({{110.31, -30.0f}});
    // Back at the start: in single-pass mode just more data of the same pass;
    // this half block is still held when the tool ends.
    lines.push_back(
        sweep_line(100, 105, bins_with(100, 105, kSweepBins, kFloor, {{103.01, -30.0f}})));
    fake.streams.push_back(scripted(lines, 0));
    auto& rt = h.make(fake);

    EXPECT_FALSE(run_sweep_run(rt));

    EXPECT_EQ(rt.counters.pass_num, 1);
    // The first four lines make the block. The fifth stays held, and its carrier at 103.01 MHz
    // would show up as a second entry if the rest were analysed at the end.
    EXPECT_EQ(rt.counters.total_blocks, 1);
    ASSERT_EQ(h.entries().size(), 1u);
    EXPECT_EQ(h.events.size(), 1u);  // NEW only: the pass is not aged
    EXPECT_TRUE(test::has_arg(fake.calls.at(0), "-1"));
    EXPECT_TRUE(h.console.matching("hackrf_sweep exited").empty());
}

// The hook runs during the first of four data lines, so the stop arrives in the middle of a frame.
// The run must then end without the exit message or a wait.
TEST_F(SweepEngineTest, StopEventEndsTheRunWithoutRestart) {
    std::vector<std::string> lines = block_lines();
    fake.streams.push_back(scripted(lines, 0));
    auto& rt = h.make(fake);
    h.housekeeping = [&] { h.control.stop(); };  // stop after the first data line
    EXPECT_FALSE(run_sweep_run(rt));
    EXPECT_TRUE(h.console.matching("restarting").empty());
    EXPECT_EQ(rt.counters.pass_num, 1);
}

// One row of the table. The message is compared whole, and the two delays are the back-off before
// the run and the one left for the run after it.
struct RestartCase {
    const char* name;
    std::vector<std::string> lines;
    int rc;
    // A signal takes the place of the exit code and is printed negative: 15 appears as rc=-15.
    int term_signal;
    double delay_before;
    std::string expected;  // the message after "] "
    double delay_after;
};

// Any data line brings the wait back to 2 s, whatever the exit code; without data the current
// delay is used. It then doubles up to 30 s, so 8 becomes 16 and 20 becomes 30. The detail is left
// out only for a clean exit with data or when no lines were kept.
TEST_F(SweepEngineTest, RestartLineAndBackOffTable) {
    const std::string data = block_lines()[0];
    // The failure row plays all four of these, one more than the message has room for, so the
    // oldest drops out.
    const std::vector<std::string> diag = {"call hackrf_sample_rate_set(20.000 MHz)", "alpha",
                                           "beta", "gamma"};
    const std::vector<RestartCase> cases = {
        {"data, clean exit: no detail, delay reset",
         {diag[0], data},
         0,
         0,
         16.0,
         "[!] hackrf_sweep exited (rc=0, lines=1); restarting in 2s...",
         4.0},
        {"data, failure: last three kept lines",
         {diag[0], diag[1], data, diag[2], diag[3]},
         1,
         0,
         8.0,
         "[!] hackrf_sweep exited (rc=1, lines=1) | alpha ; beta ; gamma; restarting in 2s...",
         4.0},
        {"no data, clean exit: detail, delay keeps growing",
         {diag[1]},
         0,
         0,
         8.0,
         "[!] hackrf_sweep exited (rc=0, lines=0) | alpha; restarting in 8s...",
         16.0},
        {"no data, no kept lines",
         {},
         1,
         0,
         20.0,
         "[!] hackrf_sweep exited (rc=1, lines=0); restarting in 20s...",
         30.0},
        {"killed by a signal",
         {diag[1], data},
         -1,
         15,
         30.0,
         "[!] hackrf_sweep exited (rc=-15, lines=1) | alpha; restarting in 2s...",
         4.0},
        {"delay capped at 30 s",
         {},
         1,
         0,
         30.0,
         "[!] hackrf_sweep exited (rc=1, lines=0); restarting in 30s...",
         30.0},
    };
    // A new harness and runner for each row keep console lines, pass count and delay from reaching
    // the next one.
    for (const auto& c : cases) {
        EngineHarness hh;
        hh.settings = h.settings;
        radio::FakeHackrfRunner f;
        f.streams.push_back(scripted(c.lines, c.rc, c.term_signal));
        hh.stop_on("restarting in");
        auto& rt = hh.make(f);
        // The back-off belongs to the runtime, so it can only be set once make has built it.
        rt.sweep_restart.set_delay_sec(c.delay_before);
        run_sweep_run(rt);
        const auto msg = hh.console.matching("hackrf_sweep exited");
        ASSERT_EQ(msg.size(), 1u) << c.name;
        // The first "] " closes the time stamp, so cutting after it leaves the message with its
        // own "[!]" intact.
        const auto at = msg[0].find("] ");
        ASSERT_NE(at, std::string::npos) << c.name;
        EXPECT_EQ(msg[0].substr(at + 2), c.expected) << c.name;
        EXPECT_DOUBLE_EQ(rt.sweep_restart.delay_sec(), c.delay_after) << c.name;
        EXPECT_EQ(rt.counters.pass_num, 1) << c.name;
    }
}

// The start line is printed before the launch is tried, so it appears although nothing runs.
TEST_F(SweepEngineTest, MissingToolBacksOffAndPrintsStartLineEachTry) {
    h.stop_on("not found");
    auto& rt = h.make(fake);  // no scripted run: the tool is missing
    rt.sweep_restart.set_delay_sec(16.0);
    EXPECT_FALSE(run_sweep_run(rt));
    const auto lines = h.console.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[+] RF Engine started: hackrf_sweep"), std::string::npos);
    EXPECT_EQ(lines[1].rfind("[", 0), 0u);
    EXPECT_NE(lines[1].find("] [!] hackrf_sweep binary not found in PATH="), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[1].find("; retrying in 16s..."), std::string::npos) << lines[1];
    // Doubling 16 would give 32, which the 30 s cap cuts down.
    EXPECT_DOUBLE_EQ(rt.sweep_restart.delay_sec(), 30.0);
}

// Runs that end without data wait 2, 4, 8 s; data brings the delay back to
// 2 s; a missing tool then waits on from there. The clock only moves when the
// engine waits, so the sequence costs no real time.
TEST_F(SweepEngineTest, RestartsBackOffAcrossRunsUntilDataComes) {
    const std::vector<std::string> no_board = {"hackrf_open() failed: HackRF not found (-5)",
                                               "Usage:", "\t[-h] # this help"};
    // Three runs without data, then one with data; the fifth call finds the queue empty.
    for (int i = 0; i < 3; ++i)
        fake.streams.push_back(scripted(no_board, 1));
    fake.streams.push_back(scripted(block_lines(), 1));
    auto& rt = h.make(fake);
    // No stop is raised here, so each call sits out its wait on the harness clock and asks to be
    // called again.
    for (int run = 0; run < 5; ++run)
        EXPECT_TRUE(run_sweep_run(rt)) << run;  // the fifth finds no tool

    EXPECT_EQ(h.control.sleeps(), (std::vector<double>{2, 4, 8, 2, 4}));
    std::vector<std::string> ends;
    for (const auto& l : h.console.lines()) {
        // Picks the warnings and cuts off their time stamps, so that they can be compared as plain
        // text.
        if (l.find("] [!] ") != std::string::npos)
            ends.push_back(l.substr(l.find("[!] ")));
    }
    // The usage lines are filtered out, not crowded out: all three lines of the script would have
    // fitted in the detail.
    const std::string no_board_end =
        "[!] hackrf_sweep exited (rc=1, lines=0) | hackrf_open() failed: HackRF not found (-5)";
    ASSERT_EQ(ends.size(), 5u) << h.console.lines().size();
    EXPECT_EQ(ends[0], no_board_end + "; restarting in 2s...");
    EXPECT_EQ(ends[1], no_board_end + "; restarting in 4s...");
    EXPECT_EQ(ends[2], no_board_end + "; restarting in 8s...");
    // This run failed too, but its output was data alone, so there is nothing to add as detail.
    EXPECT_EQ(ends[3], "[!] hackrf_sweep exited (rc=1, lines=4); restarting in 2s...");
    EXPECT_EQ(ends[4].rfind("[!] hackrf_sweep binary not found in PATH=", 0), 0u) << ends[4];
    EXPECT_TRUE(ends[4].ends_with("; retrying in 4s...")) << ends[4];
    // Every try prints its start line; restarts never count a pass.
    EXPECT_EQ(h.console.matching("[+] RF Engine started: hackrf_sweep").size(), 5u);
    EXPECT_EQ(rt.counters.pass_num, 1);
}

TEST_F(SweepEngineTest, StallIsReportedAndRestartsWithTheSamePass) {
    h.settings.scan.stall_timeout = 12.0;
    // The script itself reports the stall, so no time has to pass; the timeout set above shows up
    // as the 12 s in the message.
    fake.streams.push_back(scripted(block_lines(), -1, 15, /*stalled=*/true));
    h.stop_on("restarting in");
    auto& rt = h.make(fake);
    // Starting at 7 would reveal both a reset to 1 and an extra count.
    rt.counters.pass_num = 7;
    run_sweep_run(rt);
    const auto stall = h.console.matching("Watchdog:");
    ASSERT_EQ(stall.size(), 1u);
    EXPECT_NE(stall[0].find("] Watchdog: hackrf_sweep stalled (12s) \u2014 restarting..."),
              std::string::npos)
        << stall[0];
    EXPECT_EQ(h.console.matching("(rc=-15, lines=4)").size(), 1u);
    EXPECT_EQ(rt.counters.pass_num, 7);
}

// ---- legacy-sweep bins ----

class LegacySweepTest : public SweepEngineTest {
  protected:
    // The base constructor has already set the range of 100-120 MHz and the fading; only what
    // differs is changed here. At 100 kHz a 5 MHz line holds 50 values.
    LegacySweepTest() {
        h.settings.scan.engine = scan::ScanEngine::LegacySweep;
        h.settings.scan.continuous = false;
        h.settings.scan.bin_width_hz = 100000;
    }
};

TEST_F(LegacySweepTest, EveryHotBinInRangeIsRecordedWithItsSnrAgainstTheLineMedian) {
    h.settings.scan.start_mhz = 100.0;
    // The upper limit equals the centre of the fifth bin, which shows that the end of the range is
    // included.
    h.settings.scan.stop_mhz = 100.45;
    // Every bin is hot: the median is -50, so SNRs are tiny and still recorded.
    std::vector<float> v(50, -50.0f);
    // Bin 2 has its centre at 100.25 MHz. One raised value does not move the median, so its SNR is
    // 0.1 dB.
    v[2] = -49.9f;
    fake.streams.push_back(scripted({sweep_line(100, 105, v)}, 0));
    auto& rt = h.make(fake);
    EXPECT_FALSE(run_sweep_run(rt));

    const auto e = h.entries();
    ASSERT_EQ(e.size(), 5u);  // 100.05 .. 100.45; 100.55 is out of range
    for (std::size_t k = 0; k < e.size(); ++k) {
        EXPECT_NEAR(e[k].freq_mhz, 100.05 + 0.1 * static_cast<double>(k), 1e-9);
        EXPECT_NEAR(e[k].snr_db, k == 2 ? 0.1 : 0.0, 1e-4) << k;
        EXPECT_FALSE(e[k].match_sim.has_value());  // no match result
        EXPECT_EQ(e[k].hits, 1);
    }
}

// Frequencies are bin centres: bin 10 lies at 100 + 10.5 * 0.1 = 101.05 MHz.
TEST_F(LegacySweepTest, ThresholdIsInclusiveAndNothingIsMerged) {
    std::vector<float> v(50, -90.0f);
    v[10] = -55.0f;   // 101.05: exactly the threshold
    v[11] = -55.01f;  // just below
    v[30] = -40.0f;   // 103.05
    v[31] = -41.0f;   // 103.15: a neighbour, its own entry (res 0.01 MHz)
    fake.streams.push_back(scripted({sweep_line(100, 105, v)}, 0));
    auto& rt = h.make(fake);
    run_sweep_run(rt);
    const auto e = h.entries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_NEAR(e[0].freq_mhz, 101.05, 1e-9);
    // The line median stays at the floor, so the SNR is -55 - (-90) = 35 dB.
    EXPECT_NEAR(e[0].snr_db, 35.0, 1e-4);
    EXPECT_NEAR(e[1].freq_mhz, 103.05, 1e-9);
    EXPECT_NEAR(e[2].freq_mhz, 103.15, 1e-9);
    EXPECT_NEAR(e[2].power_db, -41.0, 1e-4);
}

TEST_F(LegacySweepTest, ContinuousWrapAgesThePass) {
    h.settings.scan.continuous = true;
    std::vector<float> hot(250, kFloor);
    // The position follows from the line's own 0.02 MHz bins, not the 100 kHz setting: 100 + 15.5
    // * 0.02 = 100.31 MHz.
    hot[15] = -30.0f;
    const std::vector<float> quiet(250, kFloor);
    // Lines one to four are pass 1 with the signal, five to eight are pass 2 without it. The ninth
    // returns to 100 MHz and so closes pass 2, which makes the entry inactive.
    fake.streams.push_back(scripted(
        {sweep_line(100, 105, hot), sweep_line(110, 115, quiet), sweep_line(105, 110, quiet),
         sweep_line(115, 120, quiet), sweep_line(100, 105, quiet), sweep_line(110, 115, quiet),
         sweep_line(105, 110, quiet), sweep_line(115, 120, quiet), sweep_line(100, 105, quiet)},
        0));
    h.stop_on("restarting in");
    auto& rt = h.make(fake);
    run_sweep_run(rt);
    EXPECT_EQ(rt.counters.pass_num, 3);
    EXPECT_EQ(rt.counters.total_blocks, 0);  // no frames in the legacy engine
    ASSERT_EQ(h.events.size(), 2u);
    EXPECT_EQ(h.events[1].first, "INACTIVE");
    EXPECT_NEAR(h.events[1].second.freq_mhz, 100.31, 1e-9);
}

}  // namespace
}  // namespace orvane::service
