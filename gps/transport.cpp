/*
 * Opens TCP and serial descriptors in non-blocking mode and moves bytes through them, with poll()
 * bounding the waits of connect, send and read. Those waits run through wait_fd, which turns a
 * deadline and a stop token into a small result code that its callers translate into their own
 * status or error text. A new descriptor goes straight into an FdHandle, so early returns close
 * it. Bytes gathered by read_some can be fed to a LineSplitter, which is then drained with
 * next_line until that returns false.
 */
#include "gps/transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/utc_time.h"

namespace orvane::gps {
namespace {

// Waits are cut into slices this long so a stop request is seen promptly.
constexpr double STOP_POLL_SLICE_SEC = 0.1;

std::string errno_text(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

// Polls for `events` until ready, the deadline, or a stop request.
// Returns 1 ready, 0 time-out, -1 error (errno kept), -2 stopped.
int wait_fd(int fd, short events, double deadline, const std::stop_token& stop,
            short* revents = nullptr) {
    // The stop request is tested before the deadline, so it wins when both hold. An interrupted or
    // empty poll comes back here and the time left is worked out anew from the fixed deadline, so
    // retries do not stretch the wait.
    while (true) {
        if (stop.stop_requested())
            return -2;
        const double left = deadline - monotonic_sec();
        if (left <= 0.0)
            return 0;
        // The added millisecond keeps a short remainder from truncating to a zero wait and
        // spinning: 0.0004 s left gives 0 + 1 = 1 ms, while 5 s left gives a slice of 101 ms.
        const int ms = static_cast<int>(std::min(left, STOP_POLL_SLICE_SEC) * 1000.0) + 1;
        pollfd pfd{fd, events, 0};
        const int r = ::poll(&pfd, 1, ms);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // poll() reports POLLERR, POLLHUP and POLLNVAL even when not asked for, so 1 means that
        // the descriptor needs attention, not that it works.
        if (r > 0) {
            if (revents)
                *revents = pfd.revents;
            return 1;
        }
    }
}

speed_t baud_constant(int baud) {
    switch (baud) {
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        case 921600:
            return B921600;
        default:
            // Zero equals B0, which is no usable line speed, so open_serial_port can take it as
            // the mark of an unsupported rate.
            return 0;
    }
}

}  // namespace

FdHandle& FdHandle::operator=(FdHandle&& other) noexcept {
    // Without this test a self-assignment would close the descriptor and then lose its number.
    if (this != &other) {
        reset();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void FdHandle::reset() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

Result<FdHandle> connect_tcp(const std::string& host, int port, double timeout_sec,
                             const std::stop_token& stop) {
    if (port <= 0 || port > 65535)
        return Result<FdHandle>::fail("invalid port " + std::to_string(port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (gai != 0)
        return Result<FdHandle>::fail(std::string("cannot resolve ") + host + ": " +
                                      ::gai_strerror(gai));
    const double deadline = monotonic_sec() + timeout_sec;
    std::string last_error = "no address for " + host;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        // Non-blocking from creation, so connect() can return EINPROGRESS and leave the waiting to
        // wait_fd. A failed attempt's descriptor closes when the handle leaves the loop body.
        FdHandle fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                             ai->ai_protocol));
        if (!fd.valid()) {
            last_error = errno_text("socket", errno);
            continue;
        }
        if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
            ::freeaddrinfo(res);
            return Result<FdHandle>::ok(std::move(fd));
        }
        if (errno != EINPROGRESS) {
            last_error = errno_text("connect", errno);
            continue;
        }
        const int w = wait_fd(fd.get(), POLLOUT, deadline, stop);
        if (w == -2) {
            last_error = "stopped";
            break;
        }
        // A time-out ends the whole loop, not just this address: the deadline is shared, so the
        // next one would have no time left. Socket, connect and poll errors move on to the next
        // address instead.
        if (w == 0) {
            last_error = "connect timed out";
            break;
        }
        if (w < 0) {
            last_error = errno_text("poll", errno);
            continue;
        }
        // Writability only says that the attempt is over; SO_ERROR tells whether it succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        if (err == 0) {
            ::freeaddrinfo(res);
            return Result<FdHandle>::ok(std::move(fd));
        }
        last_error = errno_text("connect", err);
    }
    ::freeaddrinfo(res);
    return Result<FdHandle>::fail(last_error);
}

Status send_all(int fd, std::string_view data, double timeout_sec, const std::stop_token& stop) {
    const double deadline = monotonic_sec() + timeout_sec;
    while (!data.empty()) {
        // Sends first and waits only when nothing was taken. A partial send trims the view: if 6
        // of 10 bytes go out, the next round offers the last 4. MSG_NOSIGNAL turns a closed peer
        // into an EPIPE error instead of a SIGPIPE that could end the process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return Status::fail(errno_text("send", errno));
        const int w = wait_fd(fd, POLLOUT, deadline, stop);
        if (w == 0)
            return Status::fail("send timed out");
        if (w == -2)
            return Status::fail("stopped");
        if (w < 0)
            return Status::fail(errno_text("poll", errno));
    }
    return Status::ok();
}

Result<FdHandle> open_serial_port(const std::string& device, int baud) {
    const speed_t speed = baud_constant(baud);
    if (speed == 0)
        return Result<FdHandle>::fail("unsupported baud rate " + std::to_string(baud));
    // O_NOCTTY keeps the device from becoming the controlling terminal, and O_NONBLOCK keeps
    // open() from waiting for a carrier signal.
    FdHandle fd(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
        return Result<FdHandle>::fail(errno_text(device.c_str(), errno));
    termios tio{};
    if (::tcgetattr(fd.get(), &tio) != 0)
        return Result<FdHandle>::fail(errno_text("tcgetattr", errno));
    ::cfmakeraw(&tio);
    // cfmakeraw does not touch the stop-bit and hardware flow-control flags, so settings left by
    // an earlier user of the port are cleared here. CLOCAL ignores the modem lines and CREAD
    // enables the receiver.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // Reads never block in the kernel: poll() bounds every wait.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0)
        return Result<FdHandle>::fail(errno_text("cfsetspeed", errno));
    if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0)
        return Result<FdHandle>::fail(errno_text("tcsetattr", errno));
    return Result<FdHandle>::ok(std::move(fd));
}

ReadStatus read_some(int fd, std::string& out, double timeout_sec, const std::stop_token& stop,
                     std::string& error) {
    const double deadline = monotonic_sec() + timeout_sec;
    short revents = 0;
    const int w = wait_fd(fd, POLLIN, deadline, stop, &revents);
    if (w == -2)
        return ReadStatus::Stopped;
    if (w == 0)
        return ReadStatus::Timeout;
    if (w < 0) {
        error = errno_text("poll", errno);
        return ReadStatus::Error;
    }
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            return ReadStatus::Data;
        }
        if (n == 0) {
            // A device that reports readiness and gives nothing has gone away
            // (a pseudo-terminal whose other side closed, a pulled USB
            // adapter); for a socket this is the peer's orderly close.
            return ReadStatus::Eof;
        }
        if (errno == EINTR)
            continue;
        // Ready but nothing to read: with a hang-up or error flag the device is lost, otherwise it
        // was a false wake-up, reported as Timeout although timeout_sec may not have passed.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
                error = "device hung up";
                return ReadStatus::Error;
            }
            return ReadStatus::Timeout;
        }
        error = errno_text("read", errno);
        return ReadStatus::Error;
    }
}

void LineSplitter::feed(std::string_view bytes) {
    // Consumed bytes are erased only once they make up half the buffer, so the cost of moving the
    // rest stays in proportion to what was read: with 100 bytes held and pos_ at 60, 40 are moved.
    if (pos_ > 0 && pos_ >= buf_.size() / 2) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    buf_.append(bytes);
}

bool LineSplitter::next_line(std::string& line) {
    while (true) {
        const std::size_t nl = buf_.find('\n', pos_);
        if (nl == std::string::npos) {
            // Bound the unfinished line: past the limit it is dropped and the
            // rest of it skipped up to its line feed.
            if (buf_.size() - pos_ > max_line_bytes_) {
                // With a limit of 4, feeding "abcdef" ends here with an empty buffer. Feeding
                // "gh\nok\n" next skips "gh" as the tail of the dropped line, clears the flag, and
                // returns "ok".
                dropping_ = true;
                buf_.clear();
                pos_ = 0;
            }
            return false;
        }
        const std::size_t len = nl - pos_;
        // The length is tested here too, since an overlong line can arrive together with its line
        // feed and never pass through the branch above.
        const bool drop = dropping_ || len > max_line_bytes_;
        if (!drop)
            line.assign(buf_, pos_, len);
        pos_ = nl + 1;
        dropping_ = false;
        if (!drop)
            return true;
    }
}

}  // namespace orvane::gps
