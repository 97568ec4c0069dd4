// The wideband I/Q engine against scripted captures, on a clock that only
// moves when the engine waits: the back-off, the end of a pass after three
// failures, time-outs and stops, without waiting real seconds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_harness.h"
#include "sweep_fixtures.h"
#include "temp_dir.h"

namespace orvane::service {
namespace {

using scan::run_iq_pass;
using test::capture_failed;
using test::capture_ok;
using test::EngineHarness;
using test::tone_iq;

// A failed capture whose standard error tells why.
radio::CaptureOutcome failed_with(int rc, std::string err) {
    radio::CaptureOutcome c = capture_failed(rc);
    c.err = std::move(err);
    return c;
}

class IqEngineTest : public ::testing::Test {
  protected:
    IqEngineTest() {
        auto& sc = h.settings.scan;
        sc.engine = scan::ScanEngine::WidebandIq;
        sc.start_mhz = 420;  // centres 430, 446, 462, 478 MHz
        sc.stop_mhz = 480;
        sc.fft20_size = 20000;
        sc.stall_timeout = 5;
        sc.fade_passes = 1;
    }
    scan::EngineContext& make() {
        auto& ctx = h.make(fake);
        ctx.temp_dir = tmp.path().string();
        return ctx;
    }
    // The failure lines, from "[!]" on.
    std::vector<std::string> failures() const {
        std::vector<std::string> out;
        for (const auto& l : h.console.matching("] [!] hackrf_transfer failed @ "))
            out.push_back(l.substr(l.find("[!]")));
        return out;
    }
    EngineHarness h;
    radio::FakeHackrfRunner fake;
    test::TempDir tmp;
};

TEST_F(IqEngineTest, ThreeFailuresInARowBackOffDoublingAndEndThePass) {
    for (int i = 0; i < 4; ++i)
        fake.captures.push_back(failed_with(3, "call hackrf_set_freq\nCouldn't transfer any data"));
    auto& ctx = make();

    EXPECT_TRUE(run_iq_pass(ctx));
    // The fourth centre is not tried in this pass.
    EXPECT_EQ(fake.calls.size(), 3u);
    EXPECT_EQ(h.control.sleeps(), (std::vector<double>{2, 4, 8}));
    EXPECT_EQ(ctx.counters.pass_num, 2);
    EXPECT_EQ(ctx.counters.total_blocks, 0);
    // No housekeeping after a failed capture.
    EXPECT_EQ(h.housekeeping_calls, 0);

    // The next pass starts over at the first centre with the first delay.
    h.stop_on("(retry in 2s)");
    EXPECT_FALSE(run_iq_pass(ctx));
    const std::string tail = "(rc=3): call hackrf_set_freq | Couldn't transfer any data";
    EXPECT_EQ(failures(), (std::vector<std::string>{
                              "[!] hackrf_transfer failed @ 430 MHz " + tail + " (retry in 2s)",
                              "[!] hackrf_transfer failed @ 446 MHz " + tail + " (retry in 4s)",
                              "[!] hackrf_transfer failed @ 462 MHz " + tail + " (retry in 8s)",
                              "[!] hackrf_transfer failed @ 430 MHz " + tail + " (retry in 2s)"}));
    EXPECT_EQ(h.console.matching("@ 478 MHz").size(), 0u);
}

TEST_F(IqEngineTest, ASuccessResetsTheBackOffAndTheCountOfFailures) {
    h.settings.scan.continuous = false;
    fake.captures.push_back(capture_failed(1));
    fake.captures.push_back(capture_failed(1));
    fake.captures.push_back(capture_ok(tone_iq(3.92)));  // 465.92 MHz at 462
    fake.captures.push_back(capture_failed(1));
    auto& ctx = make();

    EXPECT_FALSE(run_iq_pass(ctx));  // single pass: done
    EXPECT_EQ(fake.calls.size(), 4u);
    EXPECT_EQ(h.control.sleeps(), (std::vector<double>{2, 4, 2}));
    // Without any output the exit code stands in for the tail.
    ASSERT_EQ(failures().size(), 3u);
    EXPECT_EQ(failures()[0], "[!] hackrf_transfer failed @ 430 MHz (rc=1): exit code 1 (retry in 2s)");
    EXPECT_EQ(failures()[2], "[!] hackrf_transfer failed @ 478 MHz (rc=1): exit code 1 (retry in 2s)");
    EXPECT_EQ(ctx.counters.total_blocks, 1);
    EXPECT_EQ(h.housekeeping_calls, 1);
    const auto active = h.console.matching("[+] HackRF IQ active: first 20 MHz block captured @ ");
    ASSERT_EQ(active.size(), 1u);
    EXPECT_TRUE(active[0].ends_with("@ 462 MHz")) << active[0];
    const auto e = h.entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_NEAR(e[0].freq_mhz, 465.92, 0.01);
}

// The run's transform length is planned before its first capture, so the
// first burst's spectrum never waits for planning; here no burst gives one.
TEST_F(IqEngineTest, TheTransformLengthIsPlannedBeforeTheFirstCapture) {
    h.settings.scan.continuous = false;
    h.settings.scan.fft20_size = 12348;  // a length nothing else in this program plans
    for (int i = 0; i < 3; ++i)
        fake.captures.push_back(capture_failed(1));
    auto& ctx = make();
    test::PlanningRecorder rec(fake);
    EXPECT_FALSE(run_iq_pass(ctx));
    EXPECT_EQ(fake.calls.size(), 3u);
    EXPECT_EQ(rec.planned, (std::vector<std::pair<std::size_t, std::size_t>>{{12348, 0}}));
}

TEST_F(IqEngineTest, TimeOutsAndMissingFilesAreTreatedByTheirOwnRules) {
    h.settings.scan.continuous = false;
    radio::CaptureOutcome timed_out = capture_failed(-9);
    timed_out.status.exit_code = -1;
    timed_out.status.term_signal = 9;
    timed_out.timed_out = true;
    radio::CaptureOutcome missing = capture_ok({});
    missing.file_present = false;
    fake.captures.push_back(timed_out);
    fake.captures.push_back(missing);
    fake.captures.push_back(timed_out);
    fake.captures.push_back(capture_ok(std::vector<std::int8_t>(1000, 1)));  // too short
    auto& ctx = make();

    EXPECT_FALSE(run_iq_pass(ctx));
    EXPECT_EQ(fake.calls.size(), 4u);
    // A time-out is a step warning with no back-off; a missing or short file
    // is a failure that waits.
    EXPECT_EQ(h.console.matching("] [!] IQ step warning (430 MHz): hackrf_transfer timed out after 5s")
                  .size(),
              1u);
    EXPECT_EQ(h.console.matching("] [!] IQ step warning (462 MHz): hackrf_transfer timed out after 5s")
                  .size(),
              1u);
    EXPECT_EQ(failures(),
              (std::vector<std::string>{
                  "[!] hackrf_transfer failed @ 446 MHz (rc=0): exit code 0 (retry in 2s)",
                  "[!] hackrf_transfer failed @ 478 MHz (rc=0): exit code 0 (retry in 4s)"}));
    EXPECT_EQ(h.control.sleeps(), (std::vector<double>{2, 4}));
    EXPECT_EQ(h.housekeeping_calls, 2);  // after each step warning
}

TEST_F(IqEngineTest, MissingToolWaitsTheBackOffAndEndsThePass) {
    auto& ctx = make();  // the fake has no capture scripted: "not found"
    EXPECT_TRUE(run_iq_pass(ctx));
    EXPECT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(h.control.sleeps(), (std::vector<double>{2}));
    const auto msg = h.console.matching("hackrf_transfer binary not found in PATH=");
    ASSERT_EQ(msg.size(), 1u);
    // The message carries its own time stamp; the console adds none.
    EXPECT_EQ(msg[0].rfind("[", 0), 0u) << msg[0];
    EXPECT_EQ(msg[0].substr(msg[0].find("] ") + 2).rfind("[!] hackrf_transfer binary", 0), 0u)
        << msg[0];
    EXPECT_TRUE(msg[0].ends_with(" (retry in 2s)")) << msg[0];
    EXPECT_EQ(ctx.counters.pass_num, 2);
}

// A radio whose capture is ended by a stop that arrives while it runs.
class StoppedWhileCapturing final : public radio::HackrfRunner {
  public:
    explicit StoppedWhileCapturing(test::SteppedRunControl& control) : control_(control) {}
    radio::CaptureOutcome capture(const radio::CaptureRequest& req) override {
        ++captures;
        control_.stop();
        radio::CaptureOutcome c = capture_failed(0);
        c.stopped = req.stop_check && req.stop_check();
        return c;
    }
    radio::StreamOutcome stream_lines(const radio::StreamRequest&,
                                      const std::function<radio::LineUse(const std::string&)>&) override {
        return {};
    }
    radio::RunOutcome run(const radio::HackrfInvocation&, const std::function<bool()>&) override {
        return {};
    }
    int captures = 0;

  private:
    test::SteppedRunControl& control_;
};

TEST_F(IqEngineTest, ACaptureEndedByAStopEndsThePassQuietly) {
    StoppedWhileCapturing radio(h.control);
    auto& ctx = h.make(radio);
    ctx.temp_dir = tmp.path().string();
    EXPECT_FALSE(run_iq_pass(ctx));
    EXPECT_EQ(radio.captures, 1);
    // No failure line and no back-off for a capture the stop ended.
    EXPECT_TRUE(h.console.matching("[!]").empty());
    EXPECT_TRUE(h.control.sleeps().empty());
    EXPECT_EQ(ctx.counters.pass_num, 1);
}

}  // namespace
}  // namespace orvane::service
