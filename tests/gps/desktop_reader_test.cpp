/*
 * Runs the gpsd and serial workers against local peers: a port with no listener, a fake gpsd
 * daemon and a pseudo-terminal pair. A worker writes positions into a GpsFixState and reports
 * through the hooks of a Recorder, while the test polls both with wait_until until a state appears
 * or time runs out. Sessions end because the peer goes away or because the run stops being
 * current, and the tests check which of these leaves an error line. The state, recorder and
 * `ended` flag are declared before the worker thread, whose destructor requests a stop and joins,
 * so they outlive it even when an assertion returns early.
 */
#include "gps/desktop_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gps/nmea_sentences.h"
#include "gps_peers.h"
#include "temp_dir.h"

namespace orvane::gps {
namespace {

using test::nmea;
using test::wait_until;

// What the tab would receive: log lines and display refreshes.
class Recorder {
  public:
    explicit Recorder(bool current = true) : current_(current) {}
    // The callbacks capture `this`, so the Recorder must outlive the worker that holds them.
    DesktopGpsHooks hooks() {
        DesktopGpsHooks h;
        // Called on the worker's thread while the test reads the lines, hence the lock.
        h.log = [this](const std::string& l) {
            std::lock_guard lock(mu_);
            logs_.push_back(l);
        };
        // Stands in for the tab's check that this run is still the active one.
        h.is_current = [this] { return current_.load(); };
        h.on_fix = [this](const GpsSnapshot&) { refreshes_.fetch_add(1); };
        return h;
    }
    // Returns a copy made under the lock, so callers can walk through it while the worker goes on
    // logging.
    std::vector<std::string> logs() const {
        std::lock_guard lock(mu_);
        return logs_;
    }
    bool any_log_starting(const std::string& prefix) const {
        for (const auto& l : logs()) {
            // Searching backwards from position 0 can match only at the start of the line.
            if (l.rfind(prefix, 0) == 0)
                return true;
        }
        return false;
    }
    int refreshes() const { return refreshes_.load(); }
    // One-way: a recorder that has been switched off does not become current again.
    void switch_off() { current_ = false; }

  private:
    std::atomic<bool> current_;
    mutable std::mutex mu_;
    std::vector<std::string> logs_;
    std::atomic<int> refreshes_{0};
};

TEST(DesktopGps, PortTextFallsBackTo2947) {
    // Surrounding spaces and a sign are accepted, and -5 comes back unchanged because the parser
    // does not check the range. Empty text, letters, a fraction and a number too large for 32 bits
    // give the default.
    const std::pair<const char*, int> cases[] = {
        {"2947", 2947}, {" 3000 ", 3000}, {"+10", 10},    {"-5", -5},
        {"", 2947},     {"abc", 2947},    {"29.5", 2947}, {"99999999999", 2947},
    };
    for (const auto& [text, port] : cases)
        EXPECT_EQ(gpsd_port_from_text(text), port) << "'" << text << "'";
}

TEST(DesktopGps, FailedConnectionIsLoggedOnlyWhileTheRunIsCurrent) {
    const int port = test::free_tcp_port();
    DesktopGpsdSettings s{"  ", std::to_string(port)};
    for (bool current : {true, false}) {
        GpsFixState fix;
        Recorder rec(current);
        // Called directly on the test's thread: the failed connection makes it return. A default
        // stop token can never request a stop.
        _gpsd_worker(s, fix, rec.hooks(), std::stop_token{});
        const auto logs = rec.logs();
        ASSERT_FALSE(logs.empty());
        EXPECT_EQ(logs.front(),
                  "[*] Connecting to gpsd at 127.0.0.1:" + std::to_string(port) + "...");
        // The connecting line appears in both rounds, but the error line must be held back once
        // the run is no longer current.
        EXPECT_EQ(rec.any_log_starting("[!] gpsd Error: "), current) << current;
        EXPECT_FALSE(rec.any_log_starting("[✓]"));
        EXPECT_EQ(fix.get_current_gps().fix.mode, "No Fix");
    }
    GpsFixState fix;
    Recorder rec;
    _serial_nmea_worker({"/nonexistent/tty", 9600}, fix, rec.hooks(), std::stop_token{});
    EXPECT_EQ(rec.logs().front(), "[*] Opening serial GPS /nonexistent/tty @ 9600 baud...");
    EXPECT_TRUE(rec.any_log_starting("[!] Serial GPS Error: "));
}

// Five GGA and RMC pairs one second apart, from 12:00:00 to 12:00:04. GGA carries altitude and
// satellite count, RMC carries the speed.
std::string nmea_log() {
    std::string out;
    for (int s = 0; s < 5; ++s) {
        const std::string t = "12000" + std::to_string(s) + ".00";
        out += nmea("GPGGA," + t + ",5221.300,N,00454.000,E,1,08,0.9,12.5,M,46.9,M,,") + "\r\n";
        out += nmea("GPRMC," + t + ",A,5221.300,N,00454.000,E,10.0,0.0,161226,,") + "\r\n";
    }
    return out;
}

TEST(DesktopGps, GpsdSessionFillsTheFixAndEndsQuietlyWhenTheDaemonGoes) {
    if (!test::GpsFake::available())
        GTEST_SKIP() << "gpsfake is not installed (tools/setup.sh installs it)";
    test::TempDir dir;
    const int port = test::free_tcp_port();
    auto gpsd = std::make_unique<test::GpsFake>(dir.path(), port, nmea_log());
    ASSERT_TRUE(gpsd->ready());
    GpsFixState fix;
    Recorder rec;
    std::atomic<bool> ended{false};
    std::jthread worker([&](std::stop_token st) {
        _gpsd_worker({"127.0.0.1", std::to_string(port)}, fix, rec.hooks(), st);
        ended = true;
    });
    // The first report of a cycle may come before the RMC that carries the speed.
    ASSERT_TRUE(wait_until(
        [&] {
            // One copy serves both conditions, so mode and speed come from the same record.
            const GpsFix f = fix.get_current_gps().fix;
            return f.mode == "3D Fix" && f.speed_kmh.has_value();
        },
        20.0));
    const GpsSnapshot snap = fix.get_current_gps();
    // NMEA packs degrees and minutes together: 5221.300 is 52 + 21.3 / 60 = 52.355, and 00454.000
    // is 4 + 54 / 60 = 4.9.
    EXPECT_NEAR(*snap.fix.lat, 52.355, 1e-9);
    EXPECT_NEAR(*snap.fix.lon, 4.9, 1e-9);
    EXPECT_NEAR(*snap.fix.alt, 12.5, 1e-9);
    ASSERT_TRUE(snap.fix.speed_kmh.has_value());
    // 10 knots times 1852 m, divided by 3600 s, is in m/s; times 3.6 it is 18.52 km/h.
    EXPECT_NEAR(*snap.fix.speed_kmh, 10.0 * 1852.0 / 3600.0 * 3.6, 0.01);
    EXPECT_EQ(snap.fix.source, "gpsd 127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(snap.formatted, "52.355000, 4.900000 (12.5m)");
    EXPECT_GT(rec.refreshes(), 0);
    EXPECT_EQ(rec.logs().at(1), "[✓] Connected to gpsd (127.0.0.1:" + std::to_string(port) + ").");

    // The daemon closes the connection: the session ends by itself, without an
    // error line, and the last position stays.
    gpsd->stop();
    ASSERT_TRUE(wait_until([&] { return ended.load(); }, 15.0));
    EXPECT_FALSE(rec.any_log_starting("[!]"));
    EXPECT_TRUE(fix.get_current_gps().fix.has_position());
}

TEST(DesktopGps, SerialSessionReadsGgaAndRmcAndReportsTheLostPort) {
    if (!test::PtyPair::available())
        GTEST_SKIP() << "socat is not installed (tools/setup.sh installs it)";
    test::TempDir dir;
    test::PtyPair pty(dir.path());
    ASSERT_TRUE(pty.ready());
    GpsFixState fix;
    Recorder rec;
    std::atomic<bool> ended{false};
    const std::string dev = pty.device().string();
    std::jthread worker([&](std::stop_token st) {
        // The spaces around the device name must be trimmed; the log line and the source below
        // show the bare path.
        _serial_nmea_worker({" " + dev + " ", 9600}, fix, rec.hooks(), st);
        ended = true;
    });
    // Wait for the port to be open before writing to it.
    ASSERT_TRUE(wait_until([&] { return rec.any_log_starting("[✓] Serial GPS opened"); }, 10.0));
    EXPECT_EQ(rec.logs().at(1), "[✓] Serial GPS opened (" + dev + " @ 9600).");

    // The altitude field is empty, so this position counts as a 2D fix.
    ASSERT_TRUE(pty.write(nmea("GPGGA,1,5221.300,N,00454.000,E,1,08,0.9,,M,,M,,") + "\r\n"));
    ASSERT_TRUE(wait_until([&] { return fix.get_current_gps().fix.mode == "2D Fix"; }, 10.0));
    EXPECT_EQ(fix.get_current_gps().fix.sats, 8);
    // Sent ahead of the valid RMC. If it were accepted, it would bring position 0, 0 and 99 knots,
    // which the values checked below rule out.
    ASSERT_TRUE(pty.write("$GPRMC,1,A,0000.000,N,00000.000,E,99.0,,,*00\r\n"));  // bad checksum
    ASSERT_TRUE(pty.write(nmea("GPRMC,1,A,4807.038,S,01131.000,W,10.0,,,") + "\r\n"));
    ASSERT_TRUE(wait_until([&] { return fix.get_current_gps().fix.mode == "2D/3D Fix"; }, 10.0));
    GpsFix f = fix.get_current_gps().fix;
    // South makes the latitude negative: 4807.038 is 48 degrees and 7.038 minutes, about -48.1173.
    EXPECT_NEAR(*f.lat, -(48.0 + 7.038 / 60.0), 1e-9);
    EXPECT_NEAR(*f.speed_kmh, 18.52, 1e-9);
    EXPECT_EQ(f.sats, 8);  // RMC leaves the count alone
    EXPECT_EQ(f.source, dev);

    pty.stop();
    ASSERT_TRUE(wait_until([&] { return ended.load(); }, 10.0));
    // Unlike a gpsd connection closed by the daemon, a vanished serial port is reported as an
    // error while the run is current.
    EXPECT_TRUE(rec.any_log_starting("[!] Serial GPS Error: "));
    EXPECT_TRUE(fix.get_current_gps().fix.has_position());
}

TEST(DesktopGps, SwitchedOffRunEndsWithoutAnErrorLine) {
    if (!test::PtyPair::available())
        GTEST_SKIP() << "socat is not installed (tools/setup.sh installs it)";
    test::TempDir dir;
    test::PtyPair pty(dir.path());
    ASSERT_TRUE(pty.ready());
    GpsFixState fix;
    Recorder rec;
    std::atomic<bool> ended{false};
    std::jthread worker([&](std::stop_token st) {
        _serial_nmea_worker({pty.device().string(), 4800}, fix, rec.hooks(), st);
        ended = true;
    });
    ASSERT_TRUE(wait_until([&] { return rec.any_log_starting("[✓]"); }, 10.0));
    rec.switch_off();  // the user pressed "Disconnect GPS": the run number moved on
    // The port is still open and nothing is being sent, so the worker has to notice the switch by
    // itself.
    ASSERT_TRUE(wait_until([&] { return ended.load(); }, 10.0));
    // Stopped only after the worker has ended; earlier, the lost port could have been what ended
    // it.
    pty.stop();
    EXPECT_FALSE(rec.any_log_starting("[!]"));
}

}  // namespace
}  // namespace orvane::gps
