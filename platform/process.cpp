#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace orvane::platform {

namespace {

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

double now_sec() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

ExitStatus decode_status(int wstatus) {
    ExitStatus s;
    if (WIFEXITED(wstatus)) {
        s.exit_code = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        s.term_signal = WTERMSIG(wstatus);
    }
    return s;
}

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

std::optional<std::string> find_on_path(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (is_executable_file(name)) return name;
        return std::nullopt;
    }
    const char* path_env = std::getenv("PATH");
    std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        // An empty PATH entry means the current directory, as for the shell.
        const std::string dir = end > start ? path.substr(start, end - start) : std::string(".");
        const std::string candidate = dir + "/" + name;
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                const ProcessOptions& opts, SpawnFault& fault,
                                                std::string& error) {
    fault = SpawnFault::None;
    error.clear();
    if (argv.empty() || argv[0].empty()) {
        fault = SpawnFault::Failed;
        error = "no program given";
        return std::nullopt;
    }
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
        for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
        fault = SpawnFault::Failed;
        error = std::string(what) + ": " + std::strerror(e);
        return std::nullopt;
    };
    if (opts.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) return fail("pipe");
    if (opts.stderr_mode == StderrMode::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) return fail("pipe");

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (opts.capture_stdout) {
        posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    switch (opts.stderr_mode) {
        case StderrMode::Pipe: posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2); break;
        case StderrMode::MergeIntoStdout:
            if (opts.capture_stdout) {
                posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 2);
            } else {
                posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
            }
            break;
        case StderrMode::Discard: posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0); break;
    }
    // Nothing of ours beyond the standard three reaches the child, even a
    // descriptor some library opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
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
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe->c_str(), &fa, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        auto r = fail("spawn");
        if (rc == ENOENT) fault = SpawnFault::NotFound;
        error = argv[0] + ": " + std::strerror(rc);
        return r;
    }
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    return ChildProcess(pid, out_pipe[0], err_pipe[0]);
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), out_fd_(o.out_fd_), err_fd_(o.err_fd_), status_(o.status_) {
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
        o.pid_ = -1;
        o.out_fd_ = -1;
        o.err_fd_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
    close_stdout();
    close_stderr();
    if (pid_ > 0 && !status_) terminate(1.0);
    pid_ = -1;
}

void ChildProcess::close_stdout() { close_fd(out_fd_); }
void ChildProcess::close_stderr() { close_fd(err_fd_); }

std::optional<ExitStatus> ChildProcess::try_wait() {
    if (status_ || pid_ <= 0) return status_;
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

std::optional<ExitStatus> ChildProcess::wait_for(double timeout_sec) {
    const double deadline = now_sec() + timeout_sec;
    auto pause = std::chrono::milliseconds(1);
    while (true) {
        if (auto s = try_wait()) return s;
        if (timeout_sec >= 0 && now_sec() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
}

ExitStatus ChildProcess::terminate(double grace_sec) {
    if (auto s = try_wait()) return *s;
    signal(SIGTERM);
    if (auto s = wait_for(grace_sec)) return *s;
    signal(SIGKILL);
    return *wait_for(-1);
}

void ChildProcess::signal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

RunResult run_capture(const RunRequest& req) {
    RunResult result;
    ProcessOptions opts;
    opts.stderr_mode = req.stderr_mode;
    auto child = ChildProcess::start(req.argv, opts, result.fault, result.error);
    if (!child) return result;

    RunOutput& out = result.output;
    const double deadline = now_sec() + req.timeout_sec;
    char buf[8192];
    auto drain = [&](int fd, std::string& sink) -> bool {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        if (n <= 0) return false;
        std::size_t room = req.max_output_bytes > sink.size() ? req.max_output_bytes - sink.size() : 0;
        if (static_cast<std::size_t>(n) > room) out.truncated = true;
        sink.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
        return true;
    };

    while (child->stdout_fd() >= 0 || child->stderr_fd() >= 0) {
        double left = deadline - now_sec();
        if (left <= 0) {
            out.timed_out = true;
            break;
        }
        pollfd fds[2];
        int nfds = 0;
        if (child->stdout_fd() >= 0) fds[nfds++] = {child->stdout_fd(), POLLIN, 0};
        if (child->stderr_fd() >= 0) fds[nfds++] = {child->stderr_fd(), POLLIN, 0};
        int pr = ::poll(fds, static_cast<nfds_t>(nfds), static_cast<int>(left * 1000) + 1);
        if (pr < 0 && errno != EINTR) break;
        for (int i = 0; i < nfds && pr > 0; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            bool is_out = fds[i].fd == child->stdout_fd();
            if (!drain(fds[i].fd, is_out ? out.out : out.err)) {
                if (is_out) {
                    child->close_stdout();
                } else {
                    child->close_stderr();
                }
            }
        }
    }
    if (out.timed_out) {
        out.status = child->terminate(req.kill_grace_sec);
    } else {
        double left = deadline - now_sec();
        auto s = child->wait_for(left > 0 ? left : 0.0);
        if (s) {
            out.status = *s;
        } else {
            out.timed_out = true;
            out.status = child->terminate(req.kill_grace_sec);
        }
    }
    return result;
}

}  // namespace orvane::platform
