// The tool runner against the real host tools (no board attached), the
// simulator, and tools that misbehave.
#include "radio/hackrf_runner.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "base/utc_time.h"
#include "radio/hackrf_capture_file.h"
#include "radio/sweep_parser.h"
#include "sim_env.h"

namespace orvane::radio {
namespace {

using test::kSimDir;

// Sets one environment variable of this process for the guard's lifetime, so that child tools
// started meanwhile inherit it. Guards on the same name must end in reverse order of creation, as
// locals in one scope do, or an older value is put back too early.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied into a string before setenv, since the pointer from getenv may
        // not survive the change. An unset variable leaves old_ empty, which the destructor keeps
        // apart from one set to "".
        if (const char* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    // Holds the pointer and not a copy, so the name must outlive the guard; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// A line counts as data exactly when the sweep parser accepts it. Stop is not returned here; a
// test that wants it wraps this function.
LineUse classify(const std::string& line) {
    return _parse_hackrf_sweep_csv_line(line) ? LineUse::Data : LineUse::Diagnostic;
}

class RunnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test binaries running side by side out of each other's directory.
        dir_ = "/tmp/orvane_runner_test_" + std::to_string(::getpid());
        ::mkdir(dir_.c_str(), 0700);
    }
    void TearDown() override {
        // rmdir works on an empty directory only, so a test that writes a file under a new name
        // has to add it to this list.
        for (const char* n : {"hackrf_transfer", "hackrf_sweep", "cap.bin"}) {
            remove_capture_file(dir_ + "/" + n);
        }
        ::rmdir(dir_.c_str());
        int ws;
        // With WNOHANG, waitpid gives a process id for an exited child nobody waited for, 0 while
        // children still run, and -1 when there are none. The two checks together accept only -1,
        // so each test also proves that the runner cleaned up after itself.
        EXPECT_LE(::waitpid(-1, &ws, WNOHANG), 0) << "a child was left unreaped";
        EXPECT_NE(::waitpid(-1, &ws, WNOHANG), 0) << "a child is still running";
    }
    // A stand-in tool (shell script) under the given name, alone on PATH with
    // the basic commands it needs.
    void fake_tool(const char* name, const std::string& body) {
        const std::string path = dir_ + "/" + name;
        // The temporary stream is closed at the end of this statement. A script still open for
        // writing could not be executed. Opening it truncates, so a second call under the same
        // name replaces the first tool.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }
    std::string cap() const { return dir_ + "/cap.bin"; }
    CaptureRequest desktop_capture() const {
        CaptureRequest req;
        req.inv = desktop_iq_step_cmd(433.92, {16, 20}, false, false, 4096);
        // argv[2] is the output path of the command. It is pointed into dir_ and must equal
        // req.file, or the runner would look for a file the tool did not write.
        req.inv.argv[2] = cap();
        req.file = cap();
        req.max_read_bytes = MAX_IQ_READ_BYTES;
        return req;
    }
    std::string dir_;
    ProcessHackrfRunner runner_;
};

TEST_F(RunnerTest, ToolsMissingFromPathAreReportedAsNotFound) {
    // dir_ is freshly made and holds no tools yet, so the lookup fails for both commands.
    ScopedEnv path("PATH", dir_);
    const CaptureOutcome c = runner_.capture(desktop_capture());
    EXPECT_FALSE(c.started);
    EXPECT_TRUE(c.not_found);
    StreamRequest sreq;
    sreq.inv = desktop_sweep_cmd({1, 6000}, 5000, {16, 20}, false, true);
    const StreamOutcome s = runner_.stream_lines(sreq, classify);
    EXPECT_TRUE(s.not_found);
    EXPECT_EQ(hackrf_not_found_message(HackrfNotFoundCaller::DesktopIqScan),
              "[!] 'hackrf_transfer' not found in PATH.");
    EXPECT_EQ(hackrf_not_found_message(HackrfNotFoundCaller::ServiceSweep,
                                       "2026-01-01T00:00:00.000Z", dir_, 5.0),
              "[2026-01-01T00:00:00.000Z] [!] hackrf_sweep binary not found in PATH=" + dir_ +
                  "; retrying in 5s...");
    // A wait of 2.5 is printed as 2s: the message shows whole seconds.
    EXPECT_EQ(hackrf_not_found_message(HackrfNotFoundCaller::ServiceIqStep, "T", "/bin", 2.5),
              "[T] [!] hackrf_transfer binary not found in PATH=/bin (retry in 2s)");
}

// The real tools, installed by tools/setup.sh, with no board attached.
TEST_F(RunnerTest, RealToolsWithoutABoardGiveOneClearLine) {
    if (::access("/usr/bin/hackrf_transfer", X_OK) != 0)
        GTEST_SKIP() << "hackrf not installed";
    ScopedEnv path("PATH", "/usr/bin:/bin");
    const CaptureOutcome c = runner_.capture(desktop_capture());
    ASSERT_TRUE(c.started);
    EXPECT_EQ(c.status.exit_code, 1);
    EXPECT_FALSE(c.file_present);
    EXPECT_FALSE(c.ok(1));
    // The desktop command has its error text in output, while the service command below keeps it
    // apart in err and leaves the usage text in output.
    EXPECT_EQ(_extract_hackrf_error(c.output, c.status.returncode()),
              "hackrf_open() failed: HackRF not found (-5)");

    CaptureRequest service;
    service.inv = service_iq_step_cmd(cap(), 433.92, {16, 20}, false, false, " ", 20.0);
    service.file = cap();
    service.remove_before = true;
    const CaptureOutcome sc = runner_.capture(service);
    EXPECT_EQ(sc.status.exit_code, 1);
    EXPECT_EQ(service_transfer_tail_text(sc.err), "hackrf_open() failed: HackRF not found (-5)");
    EXPECT_NE(sc.output.find("Usage:"), std::string::npos);  // the usage went to stdout

    StreamRequest sreq;
    sreq.inv = desktop_sweep_cmd({2400, 2483.5}, 5000, {16, 20}, true, false);
    const StreamOutcome s = runner_.stream_lines(sreq, classify);
    ASSERT_TRUE(s.started);
    EXPECT_EQ(s.status.exit_code, 1);
    EXPECT_FALSE(s.stalled);
    // diag collects the lines that classify marked as Diagnostic, which is where the tool's error
    // ends up.
    EXPECT_EQ(_extract_hackrf_error(s.diag.joined(), s.status.returncode()),
              "hackrf_open() failed: HackRF not found (-5)");

    const RunOutcome spur = runner_.run(spur_mask_sweep_cmd({1, 6000}, {16, 20}, false, false), {});
    EXPECT_EQ(spur.status.exit_code, 1);
    EXPECT_EQ(tool_failure_text("hackrf_sweep", spur.output, spur.status.returncode()),
              "hackrf_sweep failed: hackrf_open() failed: HackRF not found (-5)");
}

TEST_F(RunnerTest, SimulatedCaptureIsReadWithTheCap) {
    ScopedEnv path("PATH", kSimDir);
    ScopedEnv speed("HACKRF_SIM_SPEED", "0");
    CaptureRequest req;
    req.inv = service_iq_step_cmd(cap(), 915.0, {16, 20}, true, false, "", 20.0);
    req.file = cap();
    req.max_read_bytes = SERVICE_IQ_READ_BYTES;
    req.remove_before = true;
    CaptureOutcome c = runner_.capture(req);
    ASSERT_TRUE(c.ok(SERVICE_MIN_CAPTURE_BYTES)) << c.err;
    EXPECT_EQ(c.iq.size(), 2000000u);
    EXPECT_NE(c.err.find("call hackrf_set_freq(915000000 Hz/915.000 MHz)"), std::string::npos);
    req.max_read_bytes = 4096;
    c = runner_.capture(req);
    EXPECT_EQ(c.iq.size(), 4096u);

    // Declared after the good captures, so the fault touches only the run below.
    ScopedEnv fault("HACKRF_SIM_CAPTURE", "short");
    req.max_read_bytes = SERVICE_IQ_READ_BYTES;
    c = runner_.capture(req);
    // Exit status 0 is not enough: ok() also compares the size with the given minimum, so a short
    // file from a successful tool is refused.
    EXPECT_TRUE(c.status.ok());
    EXPECT_FALSE(c.ok(SERVICE_MIN_CAPTURE_BYTES));  // 1000 bytes: below the service minimum
}

TEST_F(RunnerTest, StalledSweepIsEndedByTheWatchdog) {
    ScopedEnv path("PATH", kSimDir);
    ScopedEnv stall("HACKRF_SIM_STALL_AFTER_LINES", "40");
    StreamRequest req;
    req.inv = service_sweep_cmd({1, 6000}, 1000000, {16, 20}, false, "", false, 0.4);
    req.watchdog_timing = {0.1, 0.5};
    int stalls = 0;
    req.on_stall = [&](double idle) {
        ++stalls;
        // The idle time reported must reach the 0.4 given as the last argument of
        // service_sweep_cmd.
        EXPECT_GE(idle, 0.4);
    };
    std::uint64_t data = 0;
    const StreamOutcome s = runner_.stream_lines(req, [&](const std::string& l) {
        const LineUse u = classify(l);
        if (u == LineUse::Data)
            ++data;
        return u;
    });
    EXPECT_TRUE(s.stalled);
    // One stall gives one callback, although the watchdog keeps its own timing while it ends the
    // tool.
    EXPECT_EQ(stalls, 1);
    // 40 lines were produced, but what sat in the tool's 8 KiB buffer when it
    // hung never arrives: only whole flushed blocks do.
    EXPECT_LT(data, 40u);
    EXPECT_FALSE(s.diag.tail_text().empty());  // the banner lines
}

TEST_F(RunnerTest, ConsumerOrOwnerStopEndsTheSweep) {
    ScopedEnv path("PATH", kSimDir);
    StreamRequest req;
    req.inv = desktop_sweep_cmd({1, 6000}, 5000, {16, 20}, false, false);
    int n = 0;
    StreamOutcome s = runner_.stream_lines(req, [&](const std::string& l) {
        // n counts banner lines too, so the stop falls on the first data line from the third line
        // on.
        return ++n >= 3 && classify(l) == LineUse::Data ? LineUse::Stop : classify(l);
    });
    EXPECT_TRUE(s.stopped);
    EXPECT_EQ(s.status.returncode(), 0);  // the tool ends cleanly on SIGTERM

    const double t0 = monotonic_sec();
    // The second way to stop: the owner's check turns true after 0.3 s, without any help from the
    // line consumer.
    req.stop_check = [t0] { return monotonic_sec() - t0 > 0.3; };
    s = runner_.stream_lines(req, classify);
    EXPECT_TRUE(s.stopped);
    EXPECT_GT(s.lines, 0u);
}

TEST_F(RunnerTest, MisbehavingToolsNeverHangTheCaller) {
    // dir_ comes first, so the fake tools hide installed ones, while sleep, head and tr are still
    // found in the system directories.
    ScopedEnv path("PATH", dir_ + ":/usr/bin:/bin");
    // Exits at once with nothing to say.
    fake_tool("hackrf_transfer", "exit 3");
    CaptureOutcome c = runner_.capture(desktop_capture());
    // With no output to quote, the text falls back to the exit code.
    EXPECT_EQ(_extract_hackrf_error(c.output, c.status.returncode()), "Exit code 3");
    EXPECT_FALSE(c.file_present);

    // Never exits: killed at the limit, what it printed is kept.
    fake_tool("hackrf_transfer",
              "echo 'call hackrf_set_freq(433920000 Hz/433.920 MHz)'\nexec sleep 30");
    CaptureRequest req = desktop_capture();
    req.inv.timeout_sec = 0.3;
    c = runner_.capture(req);
    EXPECT_TRUE(c.timed_out);
    // The script used exec, so sleep took over the shell's process and the kill hits it directly.
    // Without exec, sleep could outlive the shell and hold the pipe open.
    EXPECT_EQ(c.status.term_signal, SIGKILL);
    EXPECT_EQ(_extract_hackrf_error(c.output, c.status.returncode()),
              "call hackrf_set_freq(433920000 Hz/433.920 MHz)");

    // A runaway capture: only the cap is read.
    fake_tool("hackrf_transfer", "head -c 20000000 /dev/zero > \"$2\"");
    // The script's $2 is argv[2], the path set in desktop_capture. The file has 20000000 bytes,
    // and iq must stop at the cap.
    c = runner_.capture(desktop_capture());
    EXPECT_TRUE(c.ok(1));
    EXPECT_EQ(c.iq.size(), MAX_IQ_READ_BYTES);

    // Garbage, binary noise and a 3 MB line without a newline: all diagnostic,
    // each piece bounded by the line cap.
    fake_tool("hackrf_sweep",
              "echo 'garbage, 1, 2'\nhead -c 3000000 /dev/zero | tr '\\0' x\necho\n"
              "printf '\\001\\377\\n'\necho 'error: bad things'\nexit 0");
    StreamRequest sreq;
    sreq.inv = desktop_sweep_cmd({1, 6000}, 5000, {16, 20}, false, true);
    const StreamOutcome s = runner_.stream_lines(sreq, classify);
    EXPECT_TRUE(s.status.ok());
    // The script ends only four lines with a newline: the garbage, the long run of x, the two
    // noise bytes and the error. A fifth can come only from the long line being cut into pieces.
    EXPECT_GE(s.lines, 5u);
    EXPECT_EQ(_extract_hackrf_error(s.diag.joined(), 0), "error: bad things");

    // A sweep tool that closes its output but lingers is ended.
    fake_tool("hackrf_sweep", "exec >/dev/null 2>&1\nexec sleep 30");
    const StreamOutcome linger = runner_.stream_lines(sreq, classify);
    // End of output is not the end of the process: the runner has to signal the sleep, or this
    // call would last 30 s.
    EXPECT_NE(linger.status.term_signal, 0);
}

// The fake hands out queued results in order and starts no process, so this test needs no fixture,
// PATH or files.
TEST(FakeHackrfRunnerTest, PlaysBackScriptedResults) {
    FakeHackrfRunner fake;
    CaptureOutcome c;
    c.started = true;
    c.status.exit_code = 0;
    c.file_present = true;
    c.iq.assign(5000, 1);
    fake.captures.push_back(c);
    // Each stream entry is a list of lines to play, then the outcome to finish with, filled in
    // through end below.
    fake.streams.push_back({{"x", "2024-01-01, 00:00:00.0, 100, 105, 1.00, 20, -50.00"}, {}});
    fake.streams.back().end.started = true;
    fake.streams.back().end.status.exit_code = 0;

    CaptureRequest req;
    req.inv = harmonic_check_cmd(100, {8, 20}, false, false);
    req.max_read_bytes = 4000;
    const CaptureOutcome got = fake.capture(req);
    // The fake applies max_read_bytes as well: 5000 queued bytes come back as 4000.
    EXPECT_EQ(got.iq.size(), 4000u);
    EXPECT_TRUE(fake.capture(req).not_found);  // script exhausted

    StreamRequest sreq;
    int data = 0;
    const StreamOutcome s = fake.stream_lines(sreq, [&](const std::string& l) {
        const LineUse u = classify(l);
        data += u == LineUse::Data;
        return u;
    });
    EXPECT_EQ(data, 1);
    EXPECT_EQ(s.diag.joined(), "x");
    // Two captures and one stream make three. The capture that found the script exhausted is
    // recorded too.
    ASSERT_EQ(fake.calls.size(), 3u);
    EXPECT_EQ(fake.calls[0][2], "hackrf_harm_verify.bin");
}

}  // namespace
}  // namespace orvane::radio
