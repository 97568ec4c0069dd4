#pragma once
// Real GPS peers for the reader tests, each started by the test on loopback
// with its files in the test's temporary directory and stopped at the end:
// gpsd fed by gpsfake, and a socat pseudo-terminal pair standing in for a
// serial receiver.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gps/nmea_sentences.h"
#include "loopback.h"
#include "platform/process.h"

namespace orvane::test {

inline std::optional<platform::ChildProcess> start_quiet(const std::vector<std::string>& argv) {
    platform::ProcessOptions opts;
    opts.capture_stdout = false;
    opts.stderr_mode = platform::StderrMode::Discard;
    platform::SpawnFault fault = platform::SpawnFault::None;
    std::string error;
    return platform::ChildProcess::start(argv, opts, fault, error);
}

// Five seconds of a receiver with a 3D fix at one position: a GGA and an RMC
// sentence per second, CR LF ended, as gpsfake replays them.
inline std::string nmea_fix_log(const std::string& lat, const std::string& ns,
                                const std::string& lon, const std::string& ew,
                                const std::string& alt) {
    std::string out;
    for (int s = 0; s < 5; ++s) {
        const std::string t = "12000" + std::to_string(s) + ".00";
        out += nmea("GPGGA," + t + "," + lat + "," + ns + "," + lon + "," + ew + ",1,08,0.9," +
                    alt + ",M,46.9,M,,") +
               "\r\n";
        out += nmea("GPRMC," + t + ",A," + lat + "," + ns + "," + lon + "," + ew +
                    ",0.0,0.0,161226,,") +
               "\r\n";
    }
    return out;
}

// A private gpsd on 127.0.0.1:port replaying `nmea_text` in a loop.
class GpsFake {
  public:
    static bool available() { return platform::find_on_path("gpsfake").has_value(); }

    GpsFake(const std::filesystem::path& dir, int port, const std::string& nmea_text,
            const std::string& log_name = "fix.nmea") {
        const auto log = dir / log_name;
        std::ofstream(log, std::ios::binary) << nmea_text;
        // TMPDIR puts gpsfake's control socket in the test's directory, so it
        // goes away with it even when gpsfake is killed.
        proc_ = start_quiet({"env", "TMPDIR=" + dir.string(), "gpsfake", "-q", "-n", "-c", "0.2",
                             "-P", std::to_string(port), log.string()});
        ready_ = proc_ && wait_until([&] { return port_accepts(port); }, 15.0);
    }
    ~GpsFake() { stop(); }
    GpsFake(const GpsFake&) = delete;
    GpsFake& operator=(const GpsFake&) = delete;

    bool ready() const { return ready_; }
    void stop() {
        if (proc_)
            proc_->terminate(2.0);
        proc_.reset();
    }

  private:
    std::optional<platform::ChildProcess> proc_;
    bool ready_ = false;
};

// socat pty pair: the reader opens `device()`, the test writes into the other
// side, which it opens once in raw mode and keeps open (closing it, or a
// canonical-mode open, loses what was written).
class PtyPair {
  public:
    static bool available() { return platform::find_on_path("socat").has_value(); }

    explicit PtyPair(const std::filesystem::path& dir)
        : device_(dir / "gps-dev"), feed_path_(dir / "gps-feed") {
        proc_ = start_quiet({"socat", "pty,rawer,link=" + device_.string(),
                             "pty,rawer,link=" + feed_path_.string()});
        const bool linked = proc_ && wait_until(
                                         [&] {
                                             return std::filesystem::exists(device_) &&
                                                    std::filesystem::exists(feed_path_);
                                         },
                                         10.0);
        if (!linked)
            return;
        feed_fd_ = ::open(feed_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (feed_fd_ < 0)
            return;
        termios tio{};
        ::tcgetattr(feed_fd_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(feed_fd_, TCSANOW, &tio);
    }
    ~PtyPair() { stop(); }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ready() const { return feed_fd_ >= 0; }
    const std::filesystem::path& device() const { return device_; }

    bool write(const std::string& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(feed_fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    void stop() {
        if (feed_fd_ >= 0)
            ::close(feed_fd_);
        feed_fd_ = -1;
        if (!proc_)
            return;  // already stopped: the links may belong to a newer pair now
        proc_->terminate(2.0);
        proc_.reset();
        std::error_code ec;
        std::filesystem::remove(device_, ec);
        std::filesystem::remove(feed_path_, ec);
    }

  private:
    std::filesystem::path device_;
    std::filesystem::path feed_path_;
    std::optional<platform::ChildProcess> proc_;
    int feed_fd_ = -1;
};

}  // namespace orvane::test
