#pragma once
// Child processes, started without a shell. Every child is reaped: a
// ChildProcess that goes out of scope while its program still runs sends
// SIGTERM, then SIGKILL after a short grace, and waits for it. Pipes are opened
// close-on-exec and the child gets no descriptor but its standard three.
//
// No caller is blocked beyond the grace plus KILL_WAIT_SEC: a child still
// there that long after SIGKILL (a tool in uninterruptible USB I/O ends only
// when the I/O returns) is handed to a process-wide list of abandoned children.
// That list is polled without blocking (waitpid WNOHANG, no SIGCHLD handler)
// at every start() and terminate() and by reap_abandoned_children(); it holds
// at most MAX_ABANDONED_CHILDREN, and beyond that the oldest is given up (it
// stays a zombie until the program exits).
//
// Thread-safety: a ChildProcess belongs to one thread at a time (reading its
// pipes, moving it, destroying it). signal(), running(), try_wait(),
// wait_for() and pid() may also be called from another thread, as the stall
// watchdog does: reaping and signalling share one lock, so a signal never
// reaches a process id that has been reaped and possibly reused.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvane::platform {

// Full path of an executable found on PATH (or the name itself when it holds a
// slash and is executable); nullopt when there is none.
std::optional<std::string> find_on_path(const std::string& name);

// How long terminate() waits for a child after SIGKILL.
inline constexpr double KILL_WAIT_SEC = 0.5;
inline constexpr std::size_t MAX_ABANDONED_CHILDREN = 64;

// Reaps whichever abandoned children have ended since; never blocks. The
// number still waiting.
std::size_t reap_abandoned_children();

enum class StderrMode { Pipe, MergeIntoStdout, Discard };

struct ProcessOptions {
    StderrMode stderr_mode = StderrMode::Pipe;
    bool capture_stdout = true;  // false: the child's stdout goes to /dev/null
};

enum class SpawnFault { None, NotFound, Failed };

struct ExitStatus {
    int exit_code = -1;   // valid when term_signal == 0
    int term_signal = 0;  // the signal that ended the child, 0 when it exited
    // Still there KILL_WAIT_SEC after SIGKILL (term_signal is then SIGKILL):
    // reaped later from the list of abandoned children.
    bool abandoned = false;
    bool ok() const { return term_signal == 0 && exit_code == 0; }
    // The exit code, or minus the signal number for a child ended by a signal
    // (the convention of the tools' callers: -15 after SIGTERM).
    int returncode() const { return term_signal != 0 ? -term_signal : exit_code; }
};

class ChildProcess {
  public:
    // Starts argv[0] (looked up on PATH) with argv[1..]. On failure returns an
    // empty optional and fills fault/error: NotFound when the program is not on
    // PATH, Failed for any other reason.
    static std::optional<ChildProcess> start(const std::vector<std::string>& argv,
                                             const ProcessOptions& opts, SpawnFault& fault,
                                             std::string& error);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    int pid() const { return pid_; }
    int stdout_fd() const { return out_fd_; }  // -1 when not captured or closed
    int stderr_fd() const { return err_fd_; }  // -1 unless StderrMode::Pipe
    void close_stdout();
    void close_stderr();

    // Non-blocking: the exit status once the child has ended (and is reaped).
    std::optional<ExitStatus> try_wait();
    // Waits up to timeout_sec (negative: forever).
    std::optional<ExitStatus> wait_for(double timeout_sec);
    // SIGTERM, then SIGKILL when the child has not ended after grace_sec, then
    // at most KILL_WAIT_SEC for it to go; reaps, or abandons it (see above).
    // A grace of zero or less sends SIGKILL at once.
    ExitStatus terminate(double grace_sec = 1.0);
    // Sends a signal unless the child has been reaped already.
    void signal(int sig) const;
    // False once the child was reaped or abandoned.
    bool running() const;

    // How signals reach the child; ::kill unless replaced. Tests stand in a
    // child the kernel cannot end at once (one in uninterruptible sleep in
    // USB I/O ignores even SIGKILL until the I/O returns).
    using SignalSender = std::function<int(int pid, int sig)>;
    void set_signal_sender(SignalSender sender) { send_signal_ = std::move(sender); }

  private:
    ChildProcess(int pid, int out_fd, int err_fd)
        : pid_(pid), out_fd_(out_fd), err_fd_(err_fd), mu_(std::make_unique<std::mutex>()) {}
    void release();

    int pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::optional<ExitStatus> status_;  // guarded by *mu_
    std::unique_ptr<std::mutex> mu_;    // a pointer so that the object stays movable
    SignalSender send_signal_;          // empty: ::kill
};

// Splits a pipe's byte stream into lines as they arrive, whatever the chunking
// (hackrf_sweep writes 8 KiB blocks that end in the middle of a line). A line
// longer than max_line_bytes is delivered in pieces of that size, so a child
// that never writes a newline cannot grow the buffer without bound. A trailing
// carriage return is removed. The reader does not own the descriptor.
class LineReader {
  public:
    enum class Status { Line, Timeout, Eof };

    explicit LineReader(int fd, std::size_t max_line_bytes = 1 << 20);
    // Waits up to timeout_sec (negative: forever) for the next complete line.
    // At end of stream a last unterminated line is still delivered, then Eof.
    Status read_line(std::string& line, double timeout_sec);

  private:
    bool take_line(std::string& line);

    int fd_;
    std::size_t max_line_bytes_;
    std::string buf_;
    std::size_t pos_ = 0;  // start of the unread part of buf_
    bool eof_ = false;
};

struct RunOutput {
    ExitStatus status;
    std::string out;
    std::string err;
    bool timed_out = false;  // the child was ended at the time limit
    bool stopped = false;    // the child was ended because stop_check said so
    bool truncated = false;  // output beyond max_output_bytes was dropped
};

struct RunRequest {
    std::vector<std::string> argv;
    double timeout_sec = 10.0;  // negative: no limit
    StderrMode stderr_mode = StderrMode::Pipe;
    std::size_t max_output_bytes = 4 << 20;  // per stream
    // At the limit: SIGTERM, then SIGKILL after this grace; zero or less sends
    // SIGKILL at once.
    double kill_grace_sec = 1.0;
    // After the child was ended, what it still left in the pipes is collected
    // for at most this long (a grandchild may hold them open).
    double drain_after_kill_sec = 3.0;
    // Polled about every 100 ms; true sends SIGTERM (the owner is stopping).
    std::function<bool()> stop_check;
};

struct RunResult {
    SpawnFault fault = SpawnFault::None;
    std::string error;  // spawn failure text
    RunOutput output;
    bool started() const { return fault == SpawnFault::None; }
};

// Runs a program to its end or to the time limit, collecting its output.
RunResult run_capture(const RunRequest& req);

}  // namespace orvane::platform
