#include "gps/reader.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "base/utc_time.h"
#include "gps/nmea_sentences.h"
#include "gps_peers.h"
#include "temp_dir.h"

namespace orvane::gps {
namespace {

using test::nmea;
using test::nmea_fix_log;
using test::wait_until;

// Captures what the process writes to stdout and stderr while it lives; the
// reader must write nothing. Released on every path, early returns included.
class OutputCapture {
  public:
    OutputCapture() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    ~OutputCapture() { take(); }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;
    // Everything written since the start; ends the capture.
    std::string take() {
        if (done_)
            return text_;
        done_ = true;
        text_ = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        return text_;
    }

  private:
    bool done_ = false;
    std::string text_;
};

bool lat_below(const ServiceGpsState& fix, double limit) {
    const auto lat = fix.snapshot().lat;
    return lat && *lat < limit;
}

// Short waits so the reconnect paths run in a second, not in minutes.
GpsReaderTimings quick() {
    GpsReaderTimings t;
    t.gpsd_timeout_sec = 0.5;
    t.serial_read_timeout_sec = 0.2;
    t.retry_sec = 0.3;
    return t;
}

// The gaps between attempts that began after `since` are all at least the
// retry pause (a lower bound only: a slow machine can only make them longer).
void expect_paced_attempts(const HeadlessGpsReader& r, double since, double retry_sec) {
    const auto times = r.attempt_times_sec();
    std::vector<double> after;
    for (double t : times) {
        if (t > since)
            after.push_back(t);
    }
    ASSERT_GE(after.size(), 3u);
    for (std::size_t i = 1; i < after.size(); ++i)
        EXPECT_GE(after[i] - after[i - 1], retry_sec * 0.99) << "attempt " << i;
}

TEST(HeadlessGpsStart, ManualAndNoneModes) {
    struct Case {
        const char* name;
        HeadlessGpsOptions opts;
        bool fixed;
        double alt;
    };
    auto make = [](const char* mode, std::optional<double> lat, std::optional<double> lon,
                   std::optional<double> alt) {
        HeadlessGpsOptions o;
        o.gps_mode = mode;
        o.gps_lat = lat;
        o.gps_lon = lon;
        o.gps_alt = alt;
        return o;
    };
    const Case cases[] = {
        {"manual with altitude", make("manual", 52.1, 4.2, 30.0), true, 30.0},
        {"manual default altitude", make(" MANUAL ", -33.9, 151.2, std::nullopt), true, 5.0},
        {"manual with only latitude", make("manual", 52.1, std::nullopt, 30.0), false, 0.0},
        {"manual with only longitude", make("manual", std::nullopt, 4.2, 30.0), false, 0.0},
        {"none", make("none", 52.1, 4.2, 30.0), false, 0.0},
        {"unknown mode", make("gps-please", 52.1, 4.2, 30.0), false, 0.0},
    };
    for (const auto& c : cases) {
        ServiceGpsState fix;
        OutputCapture output;
        const auto reader = _start_headless_gps_reader(c.opts, fix, quick());
        EXPECT_EQ(output.take(), "") << c.name;
        EXPECT_EQ(reader, nullptr) << c.name;
        const ServiceGpsFix f = fix.snapshot();
        ASSERT_EQ(f.has_position(), c.fixed) << c.name;
        if (!c.fixed) {
            EXPECT_EQ(f.mode, "No Fix") << c.name;
            EXPECT_EQ(f.source, "None") << c.name;
            continue;
        }
        EXPECT_EQ(f.lat, c.opts.gps_lat) << c.name;
        EXPECT_EQ(f.lon, c.opts.gps_lon) << c.name;
        EXPECT_EQ(f.alt, c.alt) << c.name;
        EXPECT_EQ(f.mode, "Manual") << c.name;
        EXPECT_EQ(f.source, "Manual") << c.name;
    }
}

TEST(HeadlessGpsStart, ThreadNamesAndDefaults) {
    ServiceGpsState fix;
    HeadlessGpsOptions g;
    g.gps_mode = "gpsd";
    g.gpsd_port = test::free_tcp_port();
    auto gr = _start_headless_gps_reader(g, fix, quick());
    ASSERT_NE(gr, nullptr);
    EXPECT_EQ(gr->name(), "headless_gpsd");
    HeadlessGpsOptions s;
    s.gps_mode = "Serial";
    s.gps_serial_port = "/nonexistent/gps";
    auto sr = _start_headless_gps_reader(s, fix, quick());
    ASSERT_NE(sr, nullptr);
    EXPECT_EQ(sr->name(), "headless_serial_gps");
    // Both keep trying without a peer; stop() must end them promptly.
    EXPECT_TRUE(wait_until([&] { return gr->attempts() >= 2 && sr->attempts() >= 2; }, 10.0));
    gr->stop();
    sr->stop();
    EXPECT_FALSE(fix.snapshot().has_position());
}

// A stand-in gpsd that answers every connection with a fixed text, then either
// stays silent or hangs up; it counts the connections.
class ScriptedGpsd {
  public:
    ScriptedGpsd(std::string greeting, bool hang_up)
        : greeting_(std::move(greeting)), hang_up_(hang_up) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::listen(listen_fd_, 8) == 0 &&
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::jthread([this](std::stop_token st) { serve_loop(st); });
    }
    ~ScriptedGpsd() {
        thread_.request_stop();
        thread_.join();
        for (int fd : open_)
            ::close(fd);
        ::close(listen_fd_);
    }
    int port() const { return port_; }
    int connections() const { return connections_.load(); }

  private:
    void serve_loop(const std::stop_token& st) {
        while (!st.stop_requested()) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            connections_.fetch_add(1);
            (void)::send(c, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
            if (hang_up_)
                ::close(c);
            else
                open_.push_back(c);  // bounded by the handful of reconnects a test makes
        }
    }

    std::string greeting_;
    bool hang_up_;
    int listen_fd_ = -1;
    int port_ = -1;
    std::atomic<int> connections_{0};
    std::vector<int> open_;
    std::jthread thread_;
};

TEST(HeadlessGpsdReader, SkipsNoiseAndReconnectsAfterSilenceOrAnUnreadableValue) {
    struct Case {
        const char* name;
        std::string greeting;
        bool hang_up;
        bool fixed;
    };
    const std::string tpv = R"({"class":"TPV","mode":3,"lat":10.5,"lon":20.25,"alt":7})";
    const Case cases[] = {
        // Noise is skipped and the position still read; then the line goes
        // silent past the read time-out, which counts as an error.
        {"noise then TPV then silence",
         "not json\n\n[1,2]\n{\"class\":\"VERSION\"}\n{broken\n" + tpv + "\n", false, true},
        // An unreadable value drops the connection before the TPV after it.
        {"unreadable value",
         R"({"class":"TPV","mode":3,"lat":"north","lon":1})"
         "\n" +
             tpv + "\n",
         false, false},
        // Hanging up before a single line is a refusal, paced like one.
        {"hang-up without a word", "", true, false},
    };
    for (const auto& c : cases) {
        ScriptedGpsd server(c.greeting, c.hang_up);
        ASSERT_GT(server.port(), 0);
        ServiceGpsState fix;
        HeadlessGpsOptions o;
        o.gps_mode = "gpsd";
        o.gpsd_port = server.port();
        OutputCapture output;
        const double t0 = monotonic_sec();
        auto reader = _start_headless_gps_reader(o, fix, quick());
        ASSERT_NE(reader, nullptr);
        EXPECT_TRUE(wait_until([&] { return server.connections() >= 3; }, 15.0)) << c.name;
        reader->stop();
        EXPECT_EQ(output.take(), "") << c.name;
        const ServiceGpsFix f = fix.snapshot();
        EXPECT_EQ(f.has_position(), c.fixed) << c.name;
        if (c.fixed) {
            EXPECT_EQ(f.lat, 10.5);
            EXPECT_EQ(f.lon, 20.25);
            EXPECT_EQ(f.alt, 7.0);
            EXPECT_EQ(f.mode, "3D");
            EXPECT_EQ(f.source, "gpsd://127.0.0.1:" + std::to_string(server.port()));
        }
        expect_paced_attempts(*reader, t0, quick().retry_sec);
    }
}

TEST(HeadlessGpsdReader, FollowsRealGpsdThroughAnOutageOnTheSamePort) {
    if (!test::GpsFake::available())
        GTEST_SKIP() << "gpsfake is not installed (tools/setup.sh installs it)";
    test::TempDir dir;
    const int port = test::free_tcp_port();
    ASSERT_GT(port, 0);
    auto first = std::make_unique<test::GpsFake>(
        dir.path(), port, nmea_fix_log("5221.300", "N", "00454.000", "E", "12.5"), "first.nmea");
    ASSERT_TRUE(first->ready());

    ServiceGpsState fix;
    HeadlessGpsOptions o;
    o.gps_mode = "gpsd";
    o.gpsd_host = " 127.0.0.1 ";
    o.gpsd_port = port;
    OutputCapture output;
    auto reader = _start_headless_gps_reader(o, fix, quick());
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(wait_until([&] { return fix.snapshot().has_position(); }, 20.0));
    ServiceGpsFix f = fix.snapshot();
    EXPECT_NEAR(*f.lat, 52.355, 1e-9);
    EXPECT_NEAR(*f.lon, 4.9, 1e-9);
    EXPECT_NEAR(*f.alt, 12.5, 1e-9);
    EXPECT_EQ(f.mode, "3D");
    EXPECT_EQ(f.source, "gpsd://127.0.0.1:" + std::to_string(port));

    // The daemon goes away: the reader keeps trying, paced by the retry pause,
    // and the position stays.
    first->stop();
    first.reset();
    const double stopped_at = monotonic_sec();
    const int before = reader->attempts();
    ASSERT_TRUE(wait_until([&] { return reader->attempts() >= before + 4; }, 15.0));
    expect_paced_attempts(*reader, stopped_at, quick().retry_sec);
    f = fix.snapshot();
    ASSERT_TRUE(f.has_position());
    EXPECT_NEAR(*f.lat, 52.355, 1e-9);

    // A new daemon on the same port, somewhere else: picked up by itself.
    test::GpsFake second(dir.path(), port, nmea_fix_log("3352.000", "S", "15112.000", "E", "40.0"),
                         "second.nmea");
    ASSERT_TRUE(second.ready());
    ASSERT_TRUE(wait_until([&] { return lat_below(fix, 0.0); }, 20.0));
    f = fix.snapshot();
    EXPECT_NEAR(*f.lat, -(33.0 + 52.0 / 60.0), 1e-9);
    EXPECT_NEAR(*f.lon, 151.0 + 12.0 / 60.0, 1e-9);
    EXPECT_NEAR(*f.alt, 40.0, 1e-9);
    reader->stop();
    EXPECT_EQ(output.take(), "");
}

TEST(HeadlessSerialReader, ReadsGgaThroughAPseudoTerminalAndReopensAfterLoss) {
    if (!test::PtyPair::available())
        GTEST_SKIP() << "socat is not installed (tools/setup.sh installs it)";
    test::TempDir dir;
    auto pty = std::make_unique<test::PtyPair>(dir.path());
    ASSERT_TRUE(pty->ready());

    ServiceGpsState fix;
    HeadlessGpsOptions o;
    o.gps_mode = "serial";
    o.gps_serial_port = pty->device().string();
    o.gps_baud = 4800;
    OutputCapture output;
    auto reader = _start_headless_gps_reader(o, fix, quick());
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(wait_until([&] { return reader->attempts() >= 1; }, 5.0));

    // Garbage, a sentence split across writes, then a good fix with altitude.
    const std::string good = nmea("GPGGA,1,5221.300,N,00454.000,E,1,08,0.9,12.5,M,,M,,");
    ASSERT_TRUE(wait_until(
        [&] {
            pty->write("\xFF\xFEnoise\r\n$GPGGA,1,99\r\n");
            pty->write(good.substr(0, 10));
            pty->write(good.substr(10) + "\r\n");
            return fix.snapshot().has_position();
        },
        10.0));
    ServiceGpsFix f = fix.snapshot();
    EXPECT_NEAR(*f.lat, 52.355, 1e-9);
    EXPECT_NEAR(*f.lon, 4.9, 1e-9);
    EXPECT_EQ(f.alt, 12.5);
    EXPECT_EQ(f.mode, "3D");
    EXPECT_EQ(f.source, pty->device().string());
    // Repeats of the first sentence may still be on their way: a marker
    // sentence, once seen, says they have all been read.
    ASSERT_TRUE(pty->write(nmea("GPGGA,1,5221.300,N,00454.000,E,1,08,0.9,13.5,M,,M,,") + "\r\n"));
    ASSERT_TRUE(wait_until([&] { return fix.snapshot().alt == 13.5; }, 10.0));
    const std::uint64_t seen = fix.snapshot().updates;

    // None of these may move the record; the last line is the marker that they
    // have all been read.
    std::string bad = nmea("GPGGA,1,1000.000,N,02000.000,E,1,08,0.9,1.0,M,,M,,");
    bad[bad.size() - 1] = bad[bad.size() - 1] == '0' ? '1' : '0';
    ASSERT_TRUE(pty->write(bad + "\r\n"));
    ASSERT_TRUE(pty->write(nmea("GPGGA,1,1000.000,N,02000.000,E,0,08,0.9,1.0,M,,M,,") + "\r\n"));
    ASSERT_TRUE(pty->write(nmea("GPRMC,1,A,1000.000,N,02000.000,E,10.0,,,") + "\r\n"));
    ASSERT_TRUE(pty->write(std::string(100000, 'x') + "\r\n"));
    ASSERT_TRUE(pty->write("$GPGGA,1,1000.000,N,02000.000,E,1,08,0.9,1.0,M*ZZ\r\n"));
    ASSERT_TRUE(pty->write(nmea("GPGGA,2,4807.038,S,01131.000,W,1,08,0.9,,M,,M,,") + "\r\n"));
    ASSERT_TRUE(wait_until([&] { return lat_below(fix, 0.0); }, 10.0));
    f = fix.snapshot();
    EXPECT_EQ(f.updates, seen + 1);
    EXPECT_NEAR(*f.lat, -(48.0 + 7.038 / 60.0), 1e-9);
    EXPECT_NEAR(*f.lon, -(11.0 + 31.0 / 60.0), 1e-9);
    EXPECT_FALSE(f.alt);  // an empty altitude clears it

    // The receiver disappears: the reader reopens, paced, and picks up the
    // next one at the same path.
    pty->stop();
    const double lost_at = monotonic_sec();
    const int before = reader->attempts();
    ASSERT_TRUE(wait_until([&] { return reader->attempts() >= before + 4; }, 15.0));
    expect_paced_attempts(*reader, lost_at, quick().retry_sec);
    pty = std::make_unique<test::PtyPair>(dir.path());
    ASSERT_TRUE(pty->ready());
    const std::string next = nmea("GNGGA,3,0100.000,N,00100.000,E,1,08,0.9,3.0,M,,M,,");
    ASSERT_TRUE(wait_until(
        [&] {
            pty->write(next + "\r\n");
            return !lat_below(fix, 0.0) && fix.snapshot().has_position();
        },
        15.0));
    f = fix.snapshot();
    EXPECT_NEAR(*f.lat, 1.0, 1e-9);
    EXPECT_NEAR(*f.lon, 1.0, 1e-9);
    EXPECT_EQ(f.alt, 3.0);
    reader->stop();
    EXPECT_EQ(output.take(), "");
}

}  // namespace
}  // namespace orvane::gps
