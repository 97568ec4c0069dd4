// The service as a user runs it: the program, the simulated radio first on
// PATH, and what reaches the console and the log directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "program_run.h"
#include "temp_dir.h"

namespace orvane::service {
namespace {

namespace fs = std::filesystem;

using test::files_with_prefix;
using test::read_all;

class HeadlessRun : public ::testing::Test {
  protected:
    // Must stay declared before the simulator, whose initializer uses its path: members are built
    // in declaration order and destroyed in reverse.
    test::TempDir dir;
    test::SimulatorOnPath sim{dir.path() / "cache"};

    static std::vector<std::string> program(const std::vector<std::string>& args) {
        return test::program_argv(args);
    }
    // This just names the path; the tests leave it to the service to create the directory given
    // with --log-dir.
    fs::path logs() const { return dir.path() / "logs"; }
};

TEST_F(HeadlessRun, SinglePassIqScanFindsTheSceneCarrier) {
    platform::RunRequest req;
    // The manual position gives the location columns known values, and --single-pass makes the
    // program end by itself, so the timeout matters just when it hangs.
    req.argv = program({"--headless",  "--single-pass", "--silent",   "--scope",   "custom",
                        "--start-mhz", "420",           "--stop-mhz", "445",       "--lna",
                        "16",          "--vga",         "20",         "--log-dir", logs().string(),
                        "--gps-mode",  "manual",        "--gps-lat",  "52.355",    "--gps-lon",
                        "4.9"});
    req.timeout_sec = 120;
    const auto r = platform::run_capture(req);
    ASSERT_TRUE(r.started()) << r.error;
    EXPECT_EQ(r.output.status.exit_code, 0) << r.output.out << r.output.err;
    const std::string& out = r.output.out;
    EXPECT_NE(out.find("[Orvane-Client V3] Upstream: DISABLED"), std::string::npos) << out;
    // Centres start 10 MHz above the lower edge and lie 16 MHz apart. For 420-445 that gives 430
    // and 446, whose 20 MHz blocks cover 420-440 and 436-456, hence two steps.
    EXPECT_NE(
        out.find("[+] RF Engine started: hackrf_transfer (20mhz-iq) | Band: 420-445 MHz (2 steps"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("[+] HackRF IQ active: first 20 MHz block captured @ 430 MHz"),
              std::string::npos);
    // Being the very last output, this line also shows that nothing was printed after the shutdown
    // finished.
    EXPECT_TRUE(out.ends_with("[Orvane-Client V3] Stopped cleanly.\n")) << out;
    EXPECT_EQ(out.find("Service/Headless"), std::string::npos);  // --silent

    const auto events = files_with_prefix(logs(), "signal_events_");
    const auto summary = files_with_prefix(logs(), "signal_all_found_");
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(summary.size(), 1u);
    const std::string ev = read_all(events[0]);
    // A find from the back limited to position 0 tests for a prefix: the header has to open the
    // file.
    EXPECT_EQ(ev.rfind("Event,Event_Time,Captured_At_UTC,", 0), 0u);
    // The line break before NEW ties it to the start of a row, so the word inside another column
    // would not pass.
    EXPECT_NE(ev.find("\r\nNEW,"), std::string::npos);
    // The commas on both sides demand the whole column: a value such as 433.921 would not match.
    EXPECT_NE(ev.find(",433.92,"), std::string::npos) << ev;
    EXPECT_NE(ev.find(",1,1,1,52.355000,4.900000,5.0\r\n"), std::string::npos)
        << ev;  // the manual fix
    // The DC spike of each capture centre (430 and 446 MHz) is never a signal.
    EXPECT_EQ(ev.find(",430,"), std::string::npos) << ev;
    EXPECT_NE(read_all(summary[0]).find("\r\n433.92,Active,"), std::string::npos);
    // The temporary capture is gone.
    EXPECT_TRUE(files_with_prefix(logs(), "headless_iq_").empty());
}

TEST_F(HeadlessRun, UncreatableLogDirectoryLeavesTheScanRunning) {
    platform::RunRequest req;
    // Directories cannot be created under /proc, not even by root, so this path fails whichever
    // user runs the tests.
    req.argv =
        program({"--headless", "--single-pass", "--silent", "--scope", "custom", "--start-mhz",
                 "425", "--stop-mhz", "430", "--log-dir", "/proc/no-such/dir"});
    req.timeout_sec = 120;
    const auto r = platform::run_capture(req);
    ASSERT_TRUE(r.started());
    EXPECT_EQ(r.output.status.exit_code, 0);
    // The check stops at the colon because the system's reason follows it and its wording may
    // differ.
    EXPECT_NE(r.output.out.find("[!] Could not initialize log dir '/proc/no-such/dir': "),
              std::string::npos)
        << r.output.out;
    EXPECT_NE(r.output.out.find("Stopped cleanly."), std::string::npos);
}

TEST_F(HeadlessRun, MissingToolBacksOffAndEndsThePass) {
    ::setenv("PATH", (dir.path() / "empty").c_str(), 1);
    // The child inherits the PATH set above, which names a directory the test does not create, so
    // neither the simulator nor an installed tool can be found.
    platform::RunRequest req;
    req.argv = program({"--headless", "--single-pass", "--silent", "--no-disk-logs", "--scope",
                        "custom", "--start-mhz", "425", "--stop-mhz", "430"});
    req.timeout_sec = 60;
    const auto r = platform::run_capture(req);
    ASSERT_TRUE(r.started());
    EXPECT_EQ(r.output.status.exit_code, 0);
    // The text quotes the PATH that was searched. Although it announces a retry, the single pass
    // still has to end with exit code 0 within the 60 s allowed.
    EXPECT_NE(r.output.out.find("[!] hackrf_transfer binary not found in PATH=" +
                                (dir.path() / "empty").string() + " (retry in 2s)"),
              std::string::npos)
        << r.output.out;
}

TEST_F(HeadlessRun, SigtermEndsAContinuousScanCleanly) {
    platform::ProcessOptions opts;
    // With both streams in one pipe, the single read loop at the end sees everything the service
    // printed.
    opts.stderr_mode = platform::StderrMode::MergeIntoStdout;
    platform::SpawnFault fault;
    std::string error;
    // Started as a child and not through run_capture, because the test has to signal the service
    // while it is still scanning.
    auto child = platform::ChildProcess::start(
        program({"--headless", "--silent", "--scope", "custom", "--start-mhz", "425", "--stop-mhz",
                 "440", "--log-dir", logs().string()}),
        opts, fault, error);
    ASSERT_TRUE(child) << error;
    // Wait for the first detection, then ask the service to stop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // Running into the deadline does not fail here. The signal is sent anyway, and the summary
    // check at the end then reports the carrier that was not found.
    while (std::chrono::steady_clock::now() < deadline) {
        const auto ev = files_with_prefix(logs(), "signal_events_");
        // The event file may exist with nothing but its header, so the loop waits for a NEW row
        // and not just for the file.
        if (!ev.empty() && read_all(ev[0]).find("NEW,") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    child->signal(SIGTERM);
    // The pipe is not read until the child has ended, so the output must fit in the pipe's buffer;
    // --silent helps to keep it short.
    const auto status = child->wait_for(30);
    ASSERT_TRUE(status.has_value()) << "the service did not stop";
    EXPECT_EQ(status->exit_code, 0);
    std::string out;
    char buf[4096];
    ssize_t n;
    // The child has exited, so read returns what is left in the pipe and then 0 at its end, which
    // stops the loop.
    while ((n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    EXPECT_NE(out.find("] Received signal 15 — shutting down cleanly..."), std::string::npos)
        << out;
    EXPECT_NE(out.find("[Orvane-Client V3] Stopped cleanly."), std::string::npos);
    const auto summary = files_with_prefix(logs(), "signal_all_found_");
    ASSERT_EQ(summary.size(), 1u);
    // The summary is written after a signalled stop too, and stopping does not turn a carrier that
    // is still present inactive.
    EXPECT_NE(read_all(summary[0]).find("\r\n433.92,Active,"), std::string::npos);
}

}  // namespace
}  // namespace orvane::service

namespace orvane::service {
namespace {

// The real hackrf_transfer with no board attached: its own error text reaches
// the failure lines, three failures end the pass, and a single pass still
// ends cleanly.
TEST(HeadlessRealTools, NoBoardEndsThePassAfterThreeFailures) {
    // Outside the fixture no simulator is put on PATH, so this finds the installed tool or skips
    // the test.
    if (!platform::find_on_path("hackrf_transfer"))
        GTEST_SKIP() << "hackrf tools not installed";
    platform::RunRequest req;
    // The directory macro is a string literal joined to the file name at compile time.
    req.argv = {ORVANE_BINARY_DIR "/orvane-client-v3.bin",
                "--headless",
                "--single-pass",
                "--silent",
                "--no-disk-logs",
                "--scope",
                "custom",
                "--start-mhz",
                "100",
                "--stop-mhz",
                "200"};
    req.timeout_sec = 120;
    const auto r = platform::run_capture(req);
    ASSERT_TRUE(r.started());
    EXPECT_EQ(r.output.status.exit_code, 0);
    const std::string& out = r.output.out;
    // The first centre is 100 + 10 = 110 MHz, and each failure moves on by 16 MHz while the delay
    // doubles: 110 with 2 s, 126 with 4 s, 142 with 8 s.
    EXPECT_NE(out.find("[!] hackrf_transfer failed @ 110 MHz (rc=1): hackrf_open() failed: HackRF "
                       "not found (-5) "
                       "(retry in 2s)"),
              std::string::npos)
        << out;
    EXPECT_NE(
        out.find("@ 126 MHz (rc=1): hackrf_open() failed: HackRF not found (-5) (retry in 4s)"),
        std::string::npos);
    EXPECT_NE(
        out.find("@ 142 MHz (rc=1): hackrf_open() failed: HackRF not found (-5) (retry in 8s)"),
        std::string::npos);
    // The band reaches to 200 MHz, so 158 would be the next centre if the pass went on.
    EXPECT_EQ(out.find("@ 158 MHz"), std::string::npos);  // the pass ended after three
    EXPECT_TRUE(out.ends_with("[Orvane-Client V3] Stopped cleanly.\n"));
}

}  // namespace
}  // namespace orvane::service
