#pragma once
// Child processes, started without a shell. Every child is reaped: a
// ChildProcess that goes out of scope while its program still runs sends
// SIGTERM, then SIGKILL after a short grace, and waits for it. Pipes are opened
// close-on-exec and the child gets no descriptor but its standard three.
//
// Thread-safety: a ChildProcess belongs to one thread at a time; signal() and
// pid() may be called from another thread (the stall watchdog does).
#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace orvane::platform {

// Full path of an executable found on PATH (or the name itself when it holds a
// slash and is executable); nullopt when there is none.
std::optional<std::string> find_on_path(const std::string& name);

enum class StderrMode { Pipe, MergeIntoStdout, Discard };

struct ProcessOptions {
    StderrMode stderr_mode = StderrMode::Pipe;
    bool capture_stdout = true;  // false: the child's stdout goes to /dev/null
};

enum class SpawnFault { None, NotFound, Failed };

struct ExitStatus {
    int exit_code = -1;    // valid when term_signal == 0
    int term_signal = 0;   // the signal that ended the child, 0 when it exited
    bool ok() const { return term_signal == 0 && exit_code == 0; }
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
    int stdout_fd() const { return out_fd_; }  // -1 when not captured
    int stderr_fd() const { return err_fd_; }  // -1 unless StderrMode::Pipe
    void close_stdout();
    void close_stderr();

    // Non-blocking: the exit status once the child has ended (and is reaped).
    std::optional<ExitStatus> try_wait();
    // Waits up to timeout_sec (negative: forever).
    std::optional<ExitStatus> wait_for(double timeout_sec);
    // SIGTERM, then SIGKILL when the child has not ended after grace_sec; reaps.
    ExitStatus terminate(double grace_sec = 1.0);
    // Sends a signal unless the child has been reaped already.
    void signal(int sig) const;
    bool running() const { return pid_ > 0 && !status_; }

private:
    ChildProcess(int pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
    void release();

    int pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::optional<ExitStatus> status_;
};

struct RunOutput {
    ExitStatus status;
    std::string out;
    std::string err;
    bool timed_out = false;     // the child was terminated at the time limit
    bool truncated = false;     // output beyond max_output_bytes was dropped
};

struct RunRequest {
    std::vector<std::string> argv;
    double timeout_sec = 10.0;
    StderrMode stderr_mode = StderrMode::Pipe;
    std::size_t max_output_bytes = 4 << 20;  // per stream
    double kill_grace_sec = 1.0;
};

struct RunResult {
    SpawnFault fault = SpawnFault::None;
    std::string error;          // spawn failure text
    RunOutput output;
    bool started() const { return fault == SpawnFault::None; }
};

// Runs a program to its end or to the time limit, collecting its output.
RunResult run_capture(const RunRequest& req);

}  // namespace orvane::platform
