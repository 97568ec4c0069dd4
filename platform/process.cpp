/*
 * Starts programs with posix_spawn, collects what they write and sees to their end. A child's exit
 * status is cached under its lock; try_wait() fills that cache by reaping, and waiting, signalling
 * and termination consult it first. run_capture() ties the steps together: spawn, read both pipes,
 * wait for the exit, signal at a limit or stop, then drain what is left. LineReader instead works
 * on a bare descriptor and hands out lines. Children that survive SIGKILL move to a process-wide
 * list with a lock of its own.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

extern char** environ;

namespace orvane::platform {

namespace {

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Steady clock, so a change of the system time cannot shorten or stretch a timeout. Values only
// make sense compared with each other.
double now_sec() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// An exit with code 3 gives exit_code 3; a death by SIGTERM gives term_signal 15 and leaves
// exit_code at -1.
ExitStatus decode_status(int wstatus) {
    ExitStatus s;
    if (WIFEXITED(wstatus)) {
        s.exit_code = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        s.term_signal = WTERMSIG(wstatus);
    }
    return s;
}

// Resetting to -1 turns a second call into a no-op; closing the old number again could hit a
// descriptor opened since.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Children that outlived SIGKILL; their ids stay ours (never reused) until reaped.
std::mutex abandoned_mu;
std::deque<pid_t> abandoned_children;

// Makes room before adding, so the list never exceeds its cap. terminate() calls this while
// holding the child's lock, so code holding abandoned_mu must not take a child's lock, or the two
// could deadlock.
void abandon_child(pid_t pid) {
    std::lock_guard lock(abandoned_mu);
    if (abandoned_children.size() >= MAX_ABANDONED_CHILDREN)
        abandoned_children.pop_front();
    abandoned_children.push_back(pid);
}

}  // namespace

std::size_t reap_abandoned_children() {
    std::lock_guard lock(abandoned_mu);
    std::erase_if(abandoned_children, [](pid_t pid) {
        int ws = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &ws, WNOHANG);
        } while (r < 0 && errno == EINTR);
        // Zero means the child still runs and stays listed; its pid means it was just reaped, and
        // -1 drops an entry that can no longer be waited for.
        return r != 0;  // reaped, or no longer ours
    });
    return abandoned_children.size();
}

std::optional<std::string> find_on_path(const std::string& name) {
    if (name.empty())
        return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (is_executable_file(name))
            return name;
        return std::nullopt;
    }
    const char* path_env = std::getenv("PATH");
    std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // The <= lets a trailing colon count as an empty entry: for "/bin:" start becomes 5, equal to
    // the size, and "." is tried last.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        // An empty PATH entry means the current directory, as for the shell.
        const std::string dir = end > start ? path.substr(start, end - start) : std::string(".");
        const std::string candidate = dir + "/" + name;
        if (is_executable_file(candidate))
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                const ProcessOptions& opts, SpawnFault& fault,
                                                std::string& error) {
    fault = SpawnFault::None;
    error.clear();
    reap_abandoned_children();
    if (argv.empty() || argv[0].empty()) {
        fault = SpawnFault::Failed;
        error = "no program given";
        return std::nullopt;
    }
    // Resolved before any pipe exists, so this exit has nothing to clean up. The child still sees
    // the caller's argv[0], not the full path.
    const auto exe = find_on_path(argv[0]);
    if (!exe) {
        fault = SpawnFault::NotFound;
        error = argv[0] + ": not found in PATH";
        return std::nullopt;
    }

    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    auto fail = [&](const char* what) {
        int e = errno;
        for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]})
            close_fd(*fd);
        fault = SpawnFault::Failed;
        error = std::string(what) + ": " + std::strerror(e);
        return std::nullopt;
    };
    // Close-on-exec keeps children spawned by other threads from inheriting a write end, which
    // would hold off end of file here. The dup2 copies made in the child do not carry the flag.
    if (opts.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0)
        return fail("pipe");
    if (opts.stderr_mode == StderrMode::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0)
        return fail("pipe");

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (opts.capture_stdout) {
        posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    switch (opts.stderr_mode) {
        case StderrMode::Pipe:
            posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
            break;
        case StderrMode::MergeIntoStdout:
            if (opts.capture_stdout) {
                posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 2);
            } else {
                posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
            }
            break;
        case StderrMode::Discard:
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
            break;
    }
    // Nothing of ours beyond the standard three reaches the child, even a
    // descriptor some library opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Ignored signals and the signal mask survive exec. Without these resets a child could start
    // with SIGTERM blocked or ignored, and terminate() would have to go on to SIGKILL.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (const auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe->c_str(), &fa, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // posix_spawn() returns its error instead of setting errno, which fail() reads. fail()
        // also sets fault to Failed, so the ENOENT case must come after it.
        errno = rc;
        auto r = fail("spawn");
        if (rc == ENOENT)
            fault = SpawnFault::NotFound;
        error = argv[0] + ": " + std::strerror(rc);
        return r;
    }
    // The parent's write ends must go: while one is open, reading never reaches end of file, even
    // after the child's exit.
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    return ChildProcess(pid, out_pipe[0], err_pipe[0]);
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_),
      out_fd_(o.out_fd_),
      err_fd_(o.err_fd_),
      status_(o.status_),
      mu_(std::move(o.mu_)),
      send_signal_(std::move(o.send_signal_)) {
    // The source is left without pid, descriptors and mutex; the pid_ and mu_ checks in the other
    // methods make it inert, and its destructor signals nobody.
    o.pid_ = -1;
    o.out_fd_ = -1;
    o.err_fd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        release();
        pid_ = o.pid_;
        out_fd_ = o.out_fd_;
        err_fd_ = o.err_fd_;
        status_ = o.status_;
        mu_ = std::move(o.mu_);
        send_signal_ = std::move(o.send_signal_);
        o.pid_ = -1;
        o.out_fd_ = -1;
        o.err_fd_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    release();
}

void ChildProcess::release() {
    // Pipes close first, so a child stuck writing to a full pipe is woken by the error. running()
    // looks only at the cached status, so a child that has exited but was not yet reaped still
    // goes to terminate(), which reaps it.
    close_stdout();
    close_stderr();
    if (pid_ > 0 && mu_ && running())
        terminate(1.0);
    pid_ = -1;
}

void ChildProcess::close_stdout() {
    close_fd(out_fd_);
}
void ChildProcess::close_stderr() {
    close_fd(err_fd_);
}

std::optional<ExitStatus> ChildProcess::try_wait() {
    if (!mu_ || pid_ <= 0)
        return std::nullopt;
    // The lock spans waitpid() and the store to status_, so signal() cannot slip in between
    // reaping the child and recording it.
    std::lock_guard lock(*mu_);
    if (status_)
        return status_;
    int ws = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &ws, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        status_ = decode_status(ws);
    } else if (r < 0) {
        status_ = ExitStatus{};  // not our child any more: treat as gone
    }
    return status_;
}

bool ChildProcess::running() const {
    if (!mu_ || pid_ <= 0)
        return false;
    std::lock_guard lock(*mu_);
    return !status_;
}

std::optional<ExitStatus> ChildProcess::wait_for(double timeout_sec) {
    const double deadline = now_sec() + timeout_sec;
    // Pauses double from 0.2 ms up to 25.6 ms (12.8 is still below 20, so it doubles once more).
    // Quick exits are noticed early and long waits cost little. The sleep holds no lock, so other
    // threads can signal meanwhile.
    auto pause = std::chrono::microseconds(200);
    while (true) {
        if (auto s = try_wait())
            return s;
        if (pid_ <= 0)
            return std::nullopt;
        // Checked after try_wait(), so a timeout of zero still makes one attempt to reap.
        if (timeout_sec >= 0 && now_sec() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(20))
            pause *= 2;
    }
}

ExitStatus ChildProcess::terminate(double grace_sec) {
    reap_abandoned_children();
    if (auto s = try_wait())
        return *s;
    if (pid_ <= 0)
        return ExitStatus{};
    if (grace_sec > 0) {
        signal(SIGTERM);
        if (auto s = wait_for(grace_sec))
            return *s;
    }
    signal(SIGKILL);
    if (auto s = wait_for(KILL_WAIT_SEC))
        return *s;
    // Give it up under the lock, so no try_wait() of another thread reaps it
    // at the same time and no later signal() reaches it.
    std::lock_guard lock(*mu_);
    // Another thread's try_wait() may have reaped the child between the last wait and this lock;
    // its real status wins.
    if (status_)
        return *status_;
    ExitStatus gone;
    gone.term_signal = SIGKILL;
    gone.abandoned = true;
    status_ = gone;
    abandon_child(pid_);
    return gone;
}

void ChildProcess::signal(int sig) const {
    if (!mu_ || pid_ <= 0)
        return;
    std::lock_guard lock(*mu_);
    if (status_)
        return;
    if (send_signal_) {
        send_signal_(pid_, sig);
    } else {
        ::kill(pid_, sig);
    }
}

// A limit of zero would let take_line() succeed forever with empty pieces, hence at least 1.
LineReader::LineReader(int fd, std::size_t max_line_bytes)
    : fd_(fd), max_line_bytes_(max_line_bytes > 0 ? max_line_bytes : 1) {}

// With a limit of 4 and "abcdef\n" buffered, the newline is 6 away, so "abcd" goes out first; then
// it is 2 away, and "ef" follows with the newline consumed. A shorter unterminated rest waits
// until eof_ is set.
bool LineReader::take_line(std::string& line) {
    const std::size_t avail = buf_.size() - pos_;
    const std::size_t nl = buf_.find('\n', pos_);
    std::size_t len;
    std::size_t consumed;
    if (nl != std::string::npos && nl - pos_ <= max_line_bytes_) {
        len = nl - pos_;
        consumed = len + 1;
    } else if (avail >= max_line_bytes_) {
        len = consumed = max_line_bytes_;
    } else if (eof_ && avail > 0) {
        len = consumed = avail;
    } else {
        return false;
    }
    line.assign(buf_, pos_, len);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    pos_ += consumed;
    // Compact once the consumed prefix dominates, so the buffer stays near the
    // size of one read plus one partial line.
    if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    return true;
}

LineReader::Status LineReader::read_line(std::string& line, double timeout_sec) {
    const double deadline = now_sec() + timeout_sec;
    char chunk[65536];
    while (true) {
        // Buffered lines come first, so they are delivered even with a zero timeout or after the
        // end of the stream.
        if (take_line(line))
            return Status::Line;
        if (eof_ || fd_ < 0)
            return Status::Eof;
        int wait_ms = -1;
        if (timeout_sec >= 0) {
            const double left = deadline - now_sec();
            if (left <= 0)
                return Status::Timeout;
            // Rounded up: 0.4 ms left would otherwise truncate to 0 and spin through poll()
            // without waiting.
            wait_ms = static_cast<int>(left * 1000.0) + 1;
        }
        pollfd pfd{fd_, POLLIN, 0};
        const int pr = ::poll(&pfd, 1, wait_ms);
        if (pr < 0) {
            if (errno == EINTR)
                continue;
            // Not returned at once: the next pass lets take_line() hand out a last unterminated
            // line before Eof.
            eof_ = true;
            continue;
        }
        if (pr == 0)
            continue;  // the deadline check above decides
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            eof_ = true;
            continue;
        }
        buf_.append(chunk, static_cast<std::size_t>(n));
    }
}

RunResult run_capture(const RunRequest& req) {
    RunResult result;
    ProcessOptions opts;
    opts.stderr_mode = req.stderr_mode;
    auto child = ChildProcess::start(req.argv, opts, result.fault, result.error);
    if (!child)
        return result;

    RunOutput& out = result.output;
    const bool limited = req.timeout_sec >= 0;
    const double deadline = now_sec() + req.timeout_sec;
    std::vector<char> buf(65536);
    auto drain = [&](int fd, std::string& sink) -> bool {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return true;
        if (n <= 0)
            return false;
        // Beyond the cap the output is read and dropped, so the child is never
        // blocked on a full pipe and still ends by itself.
        const std::size_t room =
            req.max_output_bytes > sink.size() ? req.max_output_bytes - sink.size() : 0;
        // With a cap of 10, 8 bytes held and 5 read, room is 2: two bytes are kept and truncated
        // is set.
        if (static_cast<std::size_t>(n) > room)
            out.truncated = true;
        sink.append(buf.data(), std::min<std::size_t>(room, static_cast<std::size_t>(n)));
        return true;
    };
    // Reads both pipes until they close or until `until` (monotonic seconds).
    // Returns false when the time ran out with a pipe still open.
    auto pump = [&](double until, bool watch_stop) -> bool {
        while (child->stdout_fd() >= 0 || child->stderr_fd() >= 0) {
            double left = until - now_sec();
            if (left <= 0)
                return false;
            if (watch_stop && req.stop_check && req.stop_check()) {
                out.stopped = true;
                return false;
            }
            // Without output poll() would sleep up to the deadline; the cap of 0.1 s gets
            // stop_check asked again in time.
            if (watch_stop && req.stop_check)
                left = std::min(left, 0.1);
            pollfd fds[2];
            int nfds = 0;
            if (child->stdout_fd() >= 0)
                fds[nfds++] = {child->stdout_fd(), POLLIN, 0};
            if (child->stderr_fd() >= 0)
                fds[nfds++] = {child->stderr_fd(), POLLIN, 0};
            const int pr =
                ::poll(fds, static_cast<nfds_t>(nfds), static_cast<int>(left * 1000) + 1);
            if (pr < 0 && errno != EINTR)
                return true;
            for (int i = 0; i < nfds && pr > 0; ++i) {
                // A hangup must be read too: that read returns remaining bytes, or the zero that
                // makes the pipe close here.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const bool is_out = fds[i].fd == child->stdout_fd();
                if (!drain(fds[i].fd, is_out ? out.out : out.err)) {
                    if (is_out) {
                        child->close_stdout();
                    } else {
                        child->close_stderr();
                    }
                }
            }
        }
        return true;
    };

    constexpr double kForever = 1e18;
    const double until = limited ? deadline : now_sec() + kForever;
    bool finished = pump(until, true);
    if (finished) {
        // Pipes closed: wait for the exit within what is left of the limit,
        // still honouring the owner's stop.
        while (true) {
            // Asked before the limit, so a child that has already ended is reported with its own
            // status, not as timed out.
            if (auto s = child->try_wait()) {
                out.status = *s;
                return result;
            }
            if (limited && now_sec() >= deadline)
                break;
            if (req.stop_check && req.stop_check()) {
                out.stopped = true;
                break;
            }
            // The result can be dropped: a status found here is cached, and the next try_wait()
            // returns it.
            child->wait_for(0.02);
        }
    }
    if (out.stopped) {
        child->signal(SIGTERM);
        // Unlike at the time limit, a stop with no grace configured still gives the child one
        // second after SIGTERM.
        if (!child->wait_for(req.kill_grace_sec > 0 ? req.kill_grace_sec : 1.0)) {
            child->signal(SIGKILL);
        }
    } else {
        out.timed_out = true;
        if (req.kill_grace_sec > 0) {
            child->signal(SIGTERM);
            if (!child->wait_for(req.kill_grace_sec))
                child->signal(SIGKILL);
        } else {
            child->signal(SIGKILL);
        }
    }
    // stop_check is ignored here, as one that still returns true would end the drain at once. A
    // negative drain time counts as zero and reads nothing more.
    pump(now_sec() + std::max(0.0, req.drain_after_kill_sec), false);
    child->close_stdout();
    child->close_stderr();
    // If a wait above already reaped the child, this returns the cached status; if the child is
    // still there, SIGKILL goes out again and the wait is limited by KILL_WAIT_SEC.
    out.status = child->terminate(0.0);
    return result;
}

}  // namespace orvane::platform
