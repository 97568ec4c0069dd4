/*
 * Exercises process handling with real programs such as sh, sleep and seq. run_capture runs a
 * program to its end and returns its output and status, or a fault if it could not start;
 * ChildProcess is used where a test must signal, poll or read while the child is alive. LineReader
 * cuts the bytes of a descriptor into lines. Several tests finish by asking the kernel whether
 * this binary still has a child, so a process left behind by one test can fail the check of a
 * later one.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "loopback.h"

namespace orvane::platform {
namespace {

// The steady clock does not jump when the system time is set, so the bounds below measure real
// waiting.
double elapsed_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// No child of this test binary may be left unreaped.
bool has_unreaped_child() {
    int ws = 0;
    // With no children left, waitpid returns -1. A positive result is a child that had already
    // exited and that this very call has now reaped, so a second call would not report it again.
    const pid_t r = ::waitpid(-1, &ws, WNOHANG);
    return r > 0 || (r == 0);  // r == 0: a child exists and is still running
}

TEST(FindOnPath, FindsShellToolsAndRejectsMissingOnes) {
    const auto sh = find_on_path("sh");
    ASSERT_TRUE(sh.has_value());
    // The directory of sh differs between systems, so just the last letter is compared.
    EXPECT_EQ(sh->back(), 'h');
    EXPECT_FALSE(find_on_path("orvane-no-such-tool-xyz").has_value());
    EXPECT_FALSE(find_on_path("").has_value());
    // A name that already holds a path comes back unchanged if it can be executed.
    EXPECT_EQ(find_on_path("/bin/sh").value_or(""), "/bin/sh");
    EXPECT_FALSE(find_on_path("/etc/passwd").has_value());  // exists, not executable
}

TEST(RunCapture, MissingProgramIsANotFoundFault) {
    RunRequest req;
    req.argv = {"orvane-no-such-tool-xyz", "-x"};
    const RunResult r = run_capture(req);
    // The failed start has its own fault value and is not passed off as an exit code, such as the
    // 127 a shell would give.
    EXPECT_EQ(r.fault, SpawnFault::NotFound);
    EXPECT_FALSE(r.started());
    EXPECT_NE(r.error.find("not found"), std::string::npos);
}

TEST(RunCapture, SeparatesOrMergesTheStreamsAndKeepsTheExitCode) {
    RunRequest req;
    req.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"};
    RunResult r = run_capture(req);
    ASSERT_TRUE(r.started());
    EXPECT_EQ(r.output.out, "out\n");
    EXPECT_EQ(r.output.err, "err\n");
    EXPECT_EQ(r.output.status.exit_code, 3);
    EXPECT_EQ(r.output.status.returncode(), 3);
    EXPECT_FALSE(r.output.timed_out);

    // Merging keeps the order in which the child wrote, so out comes before err, and the separate
    // error text stays empty.
    req.stderr_mode = StderrMode::MergeIntoStdout;
    r = run_capture(req);
    EXPECT_EQ(r.output.out, "out\nerr\n");
    EXPECT_EQ(r.output.err, "");
}

TEST(RunCapture, TimeLimitEndsAChildThatNeverExitsAndKeepsWhatItWrote) {
    // An ignored signal stays ignored across exec, so the sleep that replaces the shell resists
    // SIGTERM too. Because exec keeps the pid, the kill reaches the sleep itself and no grandchild
    // survives it.
    RunRequest req;
    // Ignores SIGTERM, so only the SIGKILL after the grace ends it.
    req.argv = {"sh", "-c", "trap '' TERM; echo started; exec sleep 30"};
    req.timeout_sec = 0.3;
    req.kill_grace_sec = 0.2;
    const auto t0 = std::chrono::steady_clock::now();
    const RunResult r = run_capture(req);
    // The limit and the grace add up to 0.5 s. The bound of 5 s leaves room for a loaded machine
    // and is still far below the 30 s of the sleep.
    EXPECT_LT(elapsed_since(t0), 5.0);
    EXPECT_TRUE(r.output.timed_out);
    EXPECT_EQ(r.output.out, "started\n");
    EXPECT_NE(r.output.status.term_signal, 0);
    EXPECT_FALSE(has_unreaped_child());
}

TEST(RunCapture, ZeroGraceKillsAtOnce) {
    RunRequest req;
    req.argv = {"sleep", "30"};
    req.timeout_sec = 0.1;
    // sleep dies of SIGTERM as well, so a polite signal sent first would probably show in
    // term_signal in place of SIGKILL.
    req.kill_grace_sec = 0.0;
    const RunResult r = run_capture(req);
    EXPECT_TRUE(r.output.timed_out);
    EXPECT_EQ(r.output.status.term_signal, SIGKILL);
    // Death by a signal is reported as the negated signal number, here -9, which cannot collide
    // with an exit code from 0 to 255.
    EXPECT_EQ(r.output.status.returncode(), -SIGKILL);
}

TEST(RunCapture, ChildThatClosesItsPipesButKeepsRunningStillHitsTheLimit) {
    RunRequest req;
    // Both pipes reach end of file almost at once while the shell lives on. End of output must
    // therefore not be taken for the end of the child: an unlimited wait after it would last the
    // full 30 s.
    req.argv = {"sh", "-c", "exec >/dev/null 2>&1; sleep 30"};
    req.timeout_sec = 0.3;
    const RunResult r = run_capture(req);
    EXPECT_TRUE(r.output.timed_out);
    EXPECT_FALSE(has_unreaped_child());
}

TEST(RunCapture, HugeOutputIsCappedAndTheChildStillEnds) {
    RunRequest req;
    req.argv = {"sh", "-c", "head -c 20000000 /dev/zero; echo done >&2"};
    // Reading has to go on past the cap and drop the excess. If it stopped at 100000 bytes with
    // the pipe still open, head would block on the full pipe and the run would end in the timeout.
    // The text done and the good status show that the script reached its end.
    req.max_output_bytes = 100000;
    req.timeout_sec = 30;
    const RunResult r = run_capture(req);
    EXPECT_FALSE(r.output.timed_out);
    EXPECT_TRUE(r.output.truncated);
    EXPECT_EQ(r.output.out.size(), 100000u);
    EXPECT_EQ(r.output.err, "done\n");
    EXPECT_TRUE(r.output.status.ok());
}

TEST(RunCapture, StopCheckEndsTheChild) {
    RunRequest req;
    req.argv = {"sleep", "30"};
    // A negative limit means no time limit, which leaves the stop check to end the run.
    req.timeout_sec = -1;
    const auto t0 = std::chrono::steady_clock::now();
    req.stop_check = [t0] { return elapsed_since(t0) > 0.2; };
    const RunResult r = run_capture(req);
    EXPECT_TRUE(r.output.stopped);
    EXPECT_FALSE(r.output.timed_out);
    EXPECT_EQ(r.output.status.term_signal, SIGTERM);
    EXPECT_LT(elapsed_since(t0), 5.0);
}

TEST(ChildProcess, NoDescriptorOfOursLeaksIntoTheChild) {
    // A descriptor opened without close-on-exec, as a careless library would.
    const int leaky = ::open("/dev/null", O_RDONLY);
    // Numbers 0 to 2 are the standard streams the child has anyway, so a leak can be recognised
    // from 3 upwards.
    ASSERT_GE(leaky, 3);
    RunRequest req;
    // The shell replaces $$ with its own pid, so the listing shows the descriptors of the spawned
    // process. This relies on the /proc of Linux.
    req.argv = {"sh", "-c", "ls /proc/$$/fd"};
    const RunResult r = run_capture(req);
    ::close(leaky);
    ASSERT_TRUE(r.output.status.ok()) << r.output.err;
    std::set<int> fds;
    std::istringstream in(r.output.out);
    for (int fd; in >> fd;)
        fds.insert(fd);
    EXPECT_EQ(fds.count(leaky), 0u) << r.output.out;
    EXPECT_EQ(fds.count(0), 1u);
    EXPECT_EQ(fds.count(2), 1u);
}

TEST(ChildProcess, DestructorTerminatesAndReapsARunningChild) {
    int pid = -1;
    {
        SpawnFault fault;
        std::string err;
        auto child = ChildProcess::start({"sleep", "30"}, {}, fault, err);
        ASSERT_TRUE(child.has_value()) << err;
        pid = child->pid();
        EXPECT_TRUE(child->running());
        // Two destructors run at the end of the block. The new object goes first and ends the
        // process, so the emptied one in child must leave that pid alone.
        ChildProcess moved = std::move(*child);  // ownership moves with the object
        EXPECT_TRUE(moved.running());
    }
    // Reaped: the pid is no longer our child.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_FALSE(has_unreaped_child());
}

TEST(ChildProcess, SignalFromAnotherThreadWhileTheOwnerWaits) {
    SpawnFault fault;
    std::string err;
    auto child = ChildProcess::start({"sleep", "30"}, {}, fault, err);
    ASSERT_TRUE(child.has_value());
    // signal() and wait_for() run on the same object at the same time. If the wait kept signal()
    // out until its 10 s were over, no status would arrive.
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        child->signal(SIGTERM);
    });
    const auto s = child->wait_for(10.0);
    // The join comes before the ASSERT, which returns from the test on failure: destroying a
    // thread that is still joinable ends the whole program.
    killer.join();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->term_signal, SIGTERM);
    EXPECT_FALSE(child->running());
    child->signal(SIGKILL);  // after reaping: a no-op, never a stray kill
}

// A child that even SIGKILL cannot end at once (in the field: a tool stuck in
// uninterruptible USB I/O). The signals the test lets through are recorded; the
// child ends only when the test says the "I/O" has returned.
TEST(ChildProcess, TerminateOfAnUnkillableChildReturnsWithinItsBound) {
    SpawnFault fault;
    std::string err;
    auto child = ChildProcess::start({"sleep", "30"}, {}, fault, err);
    ASSERT_TRUE(child.has_value()) << err;
    const int pid = child->pid();
    std::atomic<int> swallowed{0};
    // The replacement returns 0, as kill does on success, so terminate takes both signals as
    // delivered while the sleep runs on. The counter is atomic because the call happens on another
    // thread.
    child->set_signal_sender([&](int, int) {
        ++swallowed;
        return 0;
    });

    const auto t0 = std::chrono::steady_clock::now();
    // terminate gets its own thread so that a call that hangs cannot hang the test. After 5 s the
    // real kill below releases it, and get() can then return.
    auto ended = std::async(std::launch::async, [&] { return child->terminate(1.0); });
    const bool returned = ended.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "terminate still waiting after 5 s";
    if (!returned)
        ::kill(pid, SIGKILL);  // let the stuck call finish so the test can end
    const ExitStatus s = ended.get();
    EXPECT_EQ(swallowed.load(), 2);  // SIGTERM, then SIGKILL
    if (returned) {
        EXPECT_LT(elapsed_since(t0), 3.0);
    }
    EXPECT_TRUE(s.abandoned);
    // An abandoned child is reported as if killed, with -9, although its process still exists; the
    // abandoned flag tells the two apart.
    EXPECT_EQ(s.returncode(), -SIGKILL);
    EXPECT_FALSE(child->running());
    EXPECT_EQ(child->terminate(1.0).abandoned, true);  // given up once, not waited for again
    EXPECT_EQ(swallowed.load(), 2);

    // The "I/O" returns: the kill takes effect and the next poll reaps the child.
    EXPECT_GE(reap_abandoned_children(), 1u);
    ::kill(pid, SIGKILL);
    // The return value counts the children still outstanding: at least 1 while the sleep lives, 0
    // once it is reaped. A kill takes effect a little later, hence the polling.
    EXPECT_TRUE(test::wait_until([] { return reap_abandoned_children() == 0; }, 5.0));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_FALSE(has_unreaped_child());
}

TEST(LineReader, AssemblesLinesFromPartialChunksAndDeliversTheLastUnterminatedOne) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The cap of 16 bytes is small enough for the long line further down to exceed it.
    LineReader reader(p[0], 16);
    std::string line;
    EXPECT_EQ(reader.read_line(line, 0.05), LineReader::Status::Timeout);

    ASSERT_EQ(::write(p[1], "2400, 24", 8), 8);
    EXPECT_EQ(reader.read_line(line, 0.05), LineReader::Status::Timeout);
    ASSERT_EQ(::write(p[1], "10\r\nsecond\nthird", 16), 16);
    // The eight bytes received before the timeout are still held, and with the next two they give
    // "2400, 2410". The carriage return is dropped with the newline.
    ASSERT_EQ(reader.read_line(line, 1.0), LineReader::Status::Line);
    EXPECT_EQ(line, "2400, 2410");
    ASSERT_EQ(reader.read_line(line, 1.0), LineReader::Status::Line);
    EXPECT_EQ(line, "second");
    EXPECT_EQ(reader.read_line(line, 0.05), LineReader::Status::Timeout);

    // A line beyond the cap comes in pieces of the cap.
    ASSERT_EQ(::write(p[1], "-abcdefghijklmnopqrstuvwxyz\n", 28), 28);
    // third was still waiting without a newline. Its 5 bytes and the next 11 fill the first piece
    // of 16.
    ASSERT_EQ(reader.read_line(line, 1.0), LineReader::Status::Line);
    EXPECT_EQ(line, "third-abcdefghij");
    // The letters k to z are 16 bytes, a full piece again. The newline behind them must not show
    // up as an empty line before tail.
    ASSERT_EQ(reader.read_line(line, 1.0), LineReader::Status::Line);
    EXPECT_EQ(line, "klmnopqrstuvwxyz");  // exactly the cap, newline included

    ASSERT_EQ(::write(p[1], "tail", 4), 4);
    ::close(p[1]);
    // Text left over at end of input is delivered as a line first, and Eof follows on the next
    // call, so a loop that stops at Eof loses nothing.
    ASSERT_EQ(reader.read_line(line, 1.0), LineReader::Status::Line);
    EXPECT_EQ(line, "tail");
    EXPECT_EQ(reader.read_line(line, 1.0), LineReader::Status::Eof);
    ::close(p[0]);
}

TEST(LineReader, StreamsManyLinesFromAChild) {
    SpawnFault fault;
    std::string err;
    ProcessOptions opts;
    opts.stderr_mode = StderrMode::MergeIntoStdout;
    auto child = ChildProcess::start({"seq", "1", "50000"}, opts, fault, err);
    ASSERT_TRUE(child.has_value());
    LineReader reader(child->stdout_fd());
    std::string line;
    long expected = 1;
    // The output is read to its end before the wait below. seq writes about 289 kB, more than the
    // 64 KiB a Linux pipe holds by default, so waiting first would leave it blocked on a full
    // pipe.
    while (reader.read_line(line, 10.0) == LineReader::Status::Line) {
        ASSERT_EQ(line, std::to_string(expected));
        ++expected;
    }
    EXPECT_EQ(expected, 50001);
    // The reader merely borrows the descriptor, so it is closed through its owner, after the last
    // read.
    child->close_stdout();
    const auto s = child->wait_for(5.0);
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->ok());
}

}  // namespace
}  // namespace orvane::platform
