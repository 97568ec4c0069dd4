/*
 * Hands real child processes to RadioProcesses and asks the kernel whether they are gone after a
 * stop. Ownership moves with adopt, so the tests note each pid first and use it for the check
 * afterwards. They cover stopping everything at once, the step from SIGTERM to SIGKILL, and a
 * second tool adopted for the same activity.
 */
#include "desktop/radio_processes.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace orvane::desktop {
namespace {

// Throws if the tool cannot be started, which fails the test at once. With capture, stdout can be
// read through stdout_fd() and stderr is merged into it; otherwise stderr is discarded.
platform::ChildProcess start(const std::vector<std::string>& argv, bool capture = false) {
    platform::ProcessOptions opts;
    opts.capture_stdout = capture;
    opts.stderr_mode = platform::StderrMode::MergeIntoStdout;
    if (!capture)
        opts.stderr_mode = platform::StderrMode::Discard;
    platform::SpawnFault fault{};
    std::string error;
    auto p = platform::ChildProcess::start(argv, opts, fault, error);
    if (!p)
        throw std::runtime_error(error);
    return std::move(*p);
}

// Signal 0 delivers nothing and just tests whether the pid exists. An ended child that nobody has
// waited for still exists, so true also shows that it was reaped.
bool gone(int pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(RadioProcesses, StopAllEndsEveryToolAndLeavesNoneBehind) {
    RadioProcesses procs;
    auto scan = start({"sleep", "60"});
    auto sa = start({"sleep", "60"});
    const int scan_pid = scan.pid();
    const int sa_pid = sa.pid();
    procs.adopt(RadioActivity::Scan, std::move(scan));
    procs.adopt(RadioActivity::SpectrumAnalyzer, std::move(sa));
    EXPECT_TRUE(procs.running(RadioActivity::Scan));
    // An activity that never adopted a tool reports as not running.
    EXPECT_FALSE(procs.running(RadioActivity::Recording));
    procs.stop_all();
    EXPECT_TRUE(gone(scan_pid));
    EXPECT_TRUE(gone(sa_pid));
    EXPECT_FALSE(procs.running(RadioActivity::Scan));
    procs.stop_all();  // nothing left: harmless
}

TEST(RadioProcesses, AToolIgnoringSigtermIsKilledAfterItsWait) {
    RadioProcesses procs;
    // Output is captured here because the test waits for the "ready" line. Python buffers output
    // to a pipe, so without the flush that line would not arrive during the sleep.
    auto stubborn = start({"python3", "-c",
                           "import signal, sys, time\n"
                           "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                           "print('ready', flush=True)\n"
                           "time.sleep(60)\n"},
                          true);
    const int pid = stubborn.pid();
    // Only once the handler is in place does SIGTERM go unheard.
    platform::LineReader reader(stubborn.stdout_fd());
    std::string line;
    // Without this wait SIGTERM could arrive before Python ignores it; the tool would end early
    // and the lower time bound below would fail.
    ASSERT_EQ(reader.read_line(line, 30.0), platform::LineReader::Status::Line);
    ASSERT_EQ(line, "ready");
    procs.adopt(RadioActivity::Recording, std::move(stubborn));
    const auto t0 = std::chrono::steady_clock::now();
    procs.stop(RadioActivity::Recording);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(gone(pid));
    // SIGTERM was ignored, so the stop waited out its second before SIGKILL.
    EXPECT_GE(took, RadioProcesses::TERM_WAIT_SEC);
    // One second of slack on top of both waits allows for a busy machine.
    EXPECT_LT(took, RadioProcesses::TERM_WAIT_SEC + RadioProcesses::KILL_WAIT_SEC + 1.0);
}

TEST(RadioProcesses, AdoptingAgainStopsTheEarlierTool) {
    RadioProcesses procs;
    auto first = start({"sleep", "60"});
    const int first_pid = first.pid();
    procs.adopt(RadioActivity::Replay, std::move(first));
    // The earlier tool must be gone by the time adopt returns, as its pid is checked right after.
    procs.adopt(RadioActivity::Replay, start({"sleep", "60"}));
    EXPECT_TRUE(gone(first_pid));
    EXPECT_TRUE(procs.running(RadioActivity::Replay));
    procs.stop_all();
}

}  // namespace
}  // namespace orvane::desktop
