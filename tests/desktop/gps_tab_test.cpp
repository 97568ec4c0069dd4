// The GPS tab in the window under the test's X server, against real peers:
// gpsd fed by gpsfake and a socat pseudo-terminal as the serial receiver.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/application.h"
#include "desktop/tab_gps.h"
#include "desktop/tab_scanner.h"
#include "gps/nmea_sentences.h"
#include "gps/gps_peers.h"
#include "gui_pump.h"
#include "loopback.h"
#include "scanner_fixture.h"

namespace orvane::desktop {
namespace gps_tab_test {

namespace g = gps_ui;
namespace sui = scanner_ui;

// 52°21.300'N 4°54.000'E at 12.5 m, as gpsfake replays it.
constexpr const char* FIX_LAT = "5221.300";
constexpr const char* FIX_LON = "00454.000";
// NMEA packs degrees and minutes into one number: 5221.300 is 52 + 21.3/60 = 52.355 degrees, and
// 00454.000 is 4 + 54/60 = 4.9. The expected texts below are these values with six decimals, so a
// change to the fix constants has to be worked through here and in FORMATTED too.
constexpr const char* COORDS = "Coordinates: 52.355000°, 4.900000°";
// The form shared by the scanner's GPS label and the tree's gps column. The altitude in brackets
// is there only when the fix has one; the serial test, whose RMC sentence carries none, expects
// the same text without it.
constexpr const char* FORMATTED = "52.355000, 4.900000 (12.5m)";

// Starts the whole application for each test and drives it as a user would, by setting Tcl
// variables and invoking buttons. The helpers read the widgets back afresh on every call, so they
// can serve as conditions inside pump_until.
class GpsTabTest : public test::ScannerFixture {
  protected:
    GpsTabTest() : ScannerFixture("orvane-gps-tab-test") {}
    void SetUp() override {
        ScannerFixture::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so control still
        // arrives here. Without the check the application would be built on a half-made fixture.
        if (!HasFatalFailure())
            make_app();
    }

    GpsTab& tab() { return *app->gps_tab(); }
    std::string text_of(const char* widget) { return get({widget, "cget", "-text"}); }
    std::string colour_of(const char* widget) { return get({widget, "cget", "-foreground"}); }
    std::string log_text() { return get({g::LOG, "get", "1.0", "end"}); }
    bool log_has(const std::string& s) { return log_text().find(s) != std::string::npos; }
    // Needs the flag and both buttons to agree. A wait on it therefore ends only when the window
    // shows the stop as well, not as soon as the flag alone has dropped.
    bool receiver_stopped() {
        return !app->is_gps_running.load() && !disabled(g::CONNECT_BUTTON) &&
               disabled(g::DISCONNECT_BUTTON);
    }
    // Rows of the discovery tree and their GPS column.
    std::vector<std::string> tree_gps_cells() {
        std::vector<std::string> cells;
        // The tree has two levels: tier nodes under the root, detection rows under the tiers. Only
        // the inner rows are collected, since a tier node is a heading and not a detection.
        for (const auto& tier : list(get({sui::TREE, "children", ""})))
            for (const auto& row : list(get({sui::TREE, "children", tier})))
                cells.push_back(get({sui::TREE, "set", row, "gps"}));
        return cells;
    }
};

TEST_F(GpsTabTest, StartsEmptyAndEnablesOnlyTheFieldsOfTheChosenSource) {
    EXPECT_EQ(var(g::SOURCE_VAR), g::SOURCE_GPSD);
    EXPECT_EQ(var(g::HOST_VAR), "127.0.0.1");
    EXPECT_EQ(var(g::PORT_VAR), "2947");
    EXPECT_EQ(var(g::SERIAL_VAR), "/dev/ttyUSB0");
    EXPECT_EQ(var(g::BAUD_VAR), "9600");
    EXPECT_EQ(var(g::ALT_VAR), "5.0");
    EXPECT_EQ(text_of(g::MODE_LABEL), "Fix Mode: No Fix");
    EXPECT_EQ(colour_of(g::MODE_LABEL), "#b71c1c");
    EXPECT_EQ(text_of(g::COORD_LABEL), "Coordinates: -- , --");
    EXPECT_EQ(text_of(g::ALT_LABEL), "Altitude: -- m");
    EXPECT_EQ(text_of(g::SATS_LABEL), "Satellites: 0 | Updated: --:--:--");
    EXPECT_EQ(text_of(sui::GPS_LABEL), "GPS: No Fix (Configure in Tab 7)");
    EXPECT_FALSE(disabled(g::CONNECT_BUTTON));
    EXPECT_TRUE(disabled(g::DISCONNECT_BUTTON));

    struct Case {
        const char* source;
        std::vector<const char*> enabled;
    };
    const std::vector<const char*> all = {g::HOST_ENTRY, g::PORT_ENTRY, g::SERIAL_ENTRY,
                                          g::BAUD_COMBO, g::LAT_ENTRY,  g::LON_ENTRY,
                                          g::ALT_ENTRY};
    // gpsd comes last although it is the source at the start: by then two other sources have been
    // chosen, so its fields must be seen to come back and not merely to have stayed enabled.
    const std::vector<Case> cases = {
        {g::SOURCE_SERIAL, {g::SERIAL_ENTRY, g::BAUD_COMBO}},
        {g::SOURCE_MANUAL, {g::LAT_ENTRY, g::LON_ENTRY, g::ALT_ENTRY}},
        {g::SOURCE_GPSD, {g::HOST_ENTRY, g::PORT_ENTRY}},
    };
    for (const auto& c : cases) {
        set(g::SOURCE_VAR, c.source);
        for (const char* w : all) {
            // Compares every field in both directions, so a field left enabled from the previous
            // source fails just as one that was not enabled does.
            const bool want = std::find(c.enabled.begin(), c.enabled.end(), w) != c.enabled.end();
            EXPECT_EQ(!disabled(w), want) << c.source << " " << w;
        }
    }
}

TEST_F(GpsTabTest, GpsdFixShowsEverywhereAndTagsDetectionsAfterDisconnect) {
    if (!test::GpsFake::available())
        GTEST_SKIP() << "gpsfake not installed";
    // A port picked at run time keeps the test clear of a gpsd that may already be running on the
    // machine at the default 2947.
    const int port = test::free_tcp_port();
    test::GpsFake gpsd(dir.path(), port, test::nmea_fix_log(FIX_LAT, "N", FIX_LON, "E", "12.5"));
    ASSERT_TRUE(gpsd.ready());

    set(g::PORT_VAR, " " + std::to_string(port) + " ");
    tcl->call({g::CONNECT_BUTTON, "invoke"});
    // Checked without pumping events first: the flag and the buttons must have changed by the time
    // the click returns, before the connection has been made.
    EXPECT_TRUE(app->is_gps_running.load());
    EXPECT_TRUE(disabled(g::CONNECT_BUTTON));
    EXPECT_FALSE(disabled(g::DISCONNECT_BUTTON));
    // Built from the bare number, while the port entry was filled with a blank on either side. The
    // label and log texts compared below match only if the blanks are trimmed.
    const std::string where = "127.0.0.1:" + std::to_string(port);

    // Pumping runs the Tk event loop on this thread while waiting, which lets the reader's results
    // get to the labels; a plain sleep would leave the window unchanged until the time limit.
    ASSERT_TRUE(test::pump_until(*tcl, [&] {
        // The first report of a cycle may come before the RMC with the speed.
        return text_of(g::COORD_LABEL) == COORDS && text_of(g::ALT_LABEL) == "Altitude: 12.5 m" &&
               text_of(g::SATS_LABEL).find("Speed:") != std::string::npos;
    }, 20.0)) << log_text();
    EXPECT_EQ(text_of(g::MODE_LABEL), "Fix Mode: 3D Fix (gpsd " + where + ")");
    EXPECT_EQ(colour_of(g::MODE_LABEL), "#2e7d32");
    EXPECT_EQ(text_of(sui::GPS_LABEL), std::string("GPS: ") + FORMATTED + " (3D Fix)");
    EXPECT_TRUE(log_has("[*] Connecting to gpsd at " + where + "...")) << log_text();
    EXPECT_TRUE(log_has("[✓] Connected to gpsd (" + where + ").")) << log_text();
    // rfind with position 0 is a starts-with test. The text after the prefix is the time of the
    // update, which differs from run to run.
    EXPECT_TRUE(text_of(g::SATS_LABEL).rfind("Satellites: 0 | Speed: 0.0 km/h | Updated: ", 0) ==
                0)
        << text_of(g::SATS_LABEL);

    // The user's disconnect: the record says so, the position stays and is
    // still shown as a fix.
    tcl->call({g::DISCONNECT_BUTTON, "invoke"});
    EXPECT_TRUE(receiver_stopped());
    EXPECT_EQ(text_of(g::MODE_LABEL), "Fix Mode: Disconnected (Disconnected)");
    EXPECT_EQ(colour_of(g::MODE_LABEL), "#2e7d32");
    EXPECT_EQ(text_of(g::COORD_LABEL), COORDS);
    EXPECT_EQ(text_of(sui::GPS_LABEL), std::string("GPS: ") + FORMATTED + " (Disconnected)");
    // The reader was joined by the stop, so no late fix can follow it.
    EXPECT_EQ(tab().worker_count(), 0u);

    // A scan after the disconnect tags every new detection with that position.
    set(sui::SCOPE_VAR, "Custom Range (Start-Stop MHz)");
    set(sui::START_VAR, "2420");
    set(sui::STOP_VAR, "2460");
    set(sui::CONTINUOUS_VAR, "0");
    tcl->call({sui::START_BUTTON, "invoke"});
    ASSERT_TRUE(wait_idle(120.0)) << feed_text();
    // Keeps the event loop turning a little longer once the scan is idle, so that updates still
    // queued can reach the tree before its cells are read.
    test::pump_for(*tcl, 0.3);
    const std::vector<std::string> cells = tree_gps_cells();
    // An empty tree would let the loop below pass without having compared anything.
    ASSERT_FALSE(cells.empty()) << feed_text();
    for (const auto& cell : cells)
        EXPECT_EQ(cell, FORMATTED);
    // The fix arriving later did not change what the disconnect kept.
    EXPECT_EQ(text_of(g::MODE_LABEL), "Fix Mode: Disconnected (Disconnected)");
}

TEST_F(GpsTabTest, GpsdThatGoesAwayReturnsTheReceiverToStoppedKeepingThePosition) {
    if (!test::GpsFake::available())
        GTEST_SKIP() << "gpsfake not installed";
    const int port = test::free_tcp_port();
    auto gpsd = std::make_unique<test::GpsFake>(
        dir.path(), port, test::nmea_fix_log(FIX_LAT, "N", FIX_LON, "E", "12.5"));
    ASSERT_TRUE(gpsd->ready());
    set(g::PORT_VAR, std::to_string(port));
    tcl->call({g::CONNECT_BUTTON, "invoke"});
    ASSERT_TRUE(test::pump_until(*tcl, [&] { return text_of(g::COORD_LABEL) == COORDS; }, 20.0))
        << log_text();
    // Taken while the receiver runs, to be compared after its end. A stop from the user's side
    // moves this number on, as the static fix test shows; a worker that ends by itself must not.
    const std::int64_t run = app->_gps_session_id.load();

    gpsd->stop();
    ASSERT_TRUE(test::pump_until(*tcl, [&] { return receiver_stopped(); }, 10.0)) << log_text();
    // The worker's own end moves no run number on and keeps mode and position.
    EXPECT_EQ(app->_gps_session_id.load(), run);
    EXPECT_EQ(text_of(g::COORD_LABEL), COORDS);
    // The label alone would not prove this: detections are tagged from detection_fix, so the kept
    // position has to be there too.
    EXPECT_TRUE(app->detection_fix().lat.has_value());
    EXPECT_EQ(tab().worker_count(), 0u);

    // Nothing listens any more: a new connect reports the refusal and stops.
    tcl->call({g::CONNECT_BUTTON, "invoke"});
    ASSERT_TRUE(test::pump_until(*tcl, [&] {
        return receiver_stopped() && log_has("[!] gpsd Error: ");
    }, 10.0)) << log_text();
    EXPECT_EQ(text_of(g::COORD_LABEL), COORDS);
}

TEST_F(GpsTabTest, SerialReceiverFixAndAPortThatDoesNotExist) {
    // A port that does not exist: the error in the log, the buttons back.
    set(g::SOURCE_VAR, g::SOURCE_SERIAL);
    // A path inside the test's own directory, so no device of the machine can happen to have that
    // name.
    const std::string missing = (dir.path() / "no-such-tty").string();
    set(g::SERIAL_VAR, missing);
    set(g::BAUD_VAR, "4800");
    tcl->call({g::CONNECT_BUTTON, "invoke"});
    // The receiver counted as stopped before the click as well, so that condition alone could not
    // show that an attempt was made. The error text does.
    ASSERT_TRUE(test::pump_until(*tcl, [&] {
        return receiver_stopped() && log_has("[!] Serial GPS Error: ");
    }, 10.0)) << log_text();
    EXPECT_TRUE(log_has("[*] Opening serial GPS " + missing + " @ 4800 baud...")) << log_text();
    EXPECT_EQ(text_of(g::MODE_LABEL), "Fix Mode: No Fix");
    EXPECT_EQ(colour_of(g::MODE_LABEL), "#b71c1c");

    // Placed here and not at the top because the checks above need no pseudo-terminal, and so run
    // even where socat is absent.
    if (!test::PtyPair::available())
        GTEST_SKIP() << "socat not installed";
    test::PtyPair pty(dir.path());
    ASSERT_TRUE(pty.ready());
    const std::string dev = pty.device().string();
    set(g::SERIAL_VAR, dev);
    tcl->call({g::CONNECT_BUTTON, "invoke"});
    ASSERT_TRUE(test::pump_until(*tcl, [&] { return log_has("[✓] Serial GPS opened"); }, 10.0))
        << log_text();
    // A corrupt sentence first: skipped without a word.
    std::string bad = test::nmea("GPGGA,1,4807.038,N,01131.000,E,1,05,0.9,545.4,M,,M,,");
    // Swaps the last checksum digit for one it cannot already be: '0' becomes '1' and anything
    // else becomes '0'. The sentence is then wrong whatever its real checksum was.
    bad[bad.size() - 1] = bad[bad.size() - 1] == '0' ? '1' : '0';
    ASSERT_TRUE(pty.write(bad + "\r\n"));
    ASSERT_TRUE(pty.write(test::nmea("GPRMC,1,A,5221.300,N,00454.000,E,10.0,,,") + "\r\n"));
    ASSERT_TRUE(test::pump_until(*tcl, [&] { return text_of(g::COORD_LABEL) == COORDS; }, 10.0))
        << log_text();
    EXPECT_EQ(text_of(g::MODE_LABEL), "Fix Mode: 2D/3D Fix (" + dev + ")");
    // The RMC sentence has no altitude. The corrupt GGA before it carried 545.4 m and 5
    // satellites, so the dashes here and the 0 below also show that nothing was taken from it.
    EXPECT_EQ(text_of(g::ALT_LABEL), "Altitude: -- m");
    // RMC gives speed in knots: 10.0 * 1.852 = 18.52, shown as 18.5 km/h.
    EXPECT_NE(text_of(g::SATS_LABEL).find("Satellites: 0 | Speed: 18.5 km/h | Updated: "),
              std::string::npos)
        << text_of(g::SATS_LABEL);
    EXPECT_EQ(text_of(sui::GPS_LABEL), "GPS: 52.355000, 4.900000 (2D/3D Fix)");
    // First and last occurrence are the same, so the log holds just the one error from the missing
    // port; the corrupt sentence added none.
    EXPECT_EQ(log_text().find("Serial GPS Error"), log_text().rfind("Serial GPS Error"));

    // Quality 0: the position goes, the scanner's label says so.
    ASSERT_TRUE(pty.write(test::nmea("GPGGA,2,,,,,0,00,,,M,,M,,") + "\r\n"));
    ASSERT_TRUE(test::pump_until(*tcl, [&] {
        return text_of(g::COORD_LABEL) == "Coordinates: -- , --";
    }, 10.0));
    EXPECT_EQ(text_of(sui::GPS_LABEL), "GPS: No GPS Fix (No Fix)");
    // Unlike a disconnect, which keeps the last position, a receiver that reports having no fix
    // clears it, so later detections are not tagged with an outdated place.
    EXPECT_FALSE(app->detection_fix().lat.has_value());

    tcl->call({g::DISCONNECT_BUTTON, "invoke"});
    EXPECT_TRUE(receiver_stopped());
    EXPECT_EQ(tab().worker_count(), 0u);
}

TEST_F(GpsTabTest, StaticFixRefusesBadNumbersAndAppliesGoodOnes) {
    set(g::SOURCE_VAR, g::SOURCE_MANUAL);
    struct Bad {
        const char* lat;
        const char* lon;
        const char* alt;
    };
    // Each case has one bad field and two good ones, so the refusal can be traced to that field:
    // latitude beyond 90 either way, longitude beyond 180, text that is no number, and an empty
    // entry.
    const std::vector<Bad> bad = {
        {"91", "10", "5"},  {"-90.5", "10", "5"}, {"45", "180.01", "5"},
        {"abc", "10", "5"}, {"45", "", "5"},      {"45", "10", "high"},
    };
    for (const auto& b : bad) {
        set(g::LAT_VAR, b.lat);
        set(g::LON_VAR, b.lon);
        set(g::ALT_VAR, b.alt);
        // Has to come before the click: the message box holds up the invoke until it is answered,
        // so a later line could not answer it.
        answer_next_box();
        tcl->call({g::STATIC_BUTTON, "invoke"});
        EXPECT_EQ(var("box_title"), "Invalid Coordinates") << b.lat << " " << b.lon << " " << b.alt;
        EXPECT_EQ(var("box_text"), "Enter valid Latitude, Longitude, and Altitude.");
        EXPECT_EQ(text_of(g::COORD_LABEL), "Coordinates: -- , --");
    }
    EXPECT_FALSE(app->detection_fix().lat.has_value());
    // A Tk text widget always ends in a newline of its own, so this is what an empty log reads as.
    // Refused input leaves no line there.
    EXPECT_EQ(log_text(), "\n");

    int position_triggers = 0;
    tab().on_position_refresh = [&] { ++position_triggers; };
    EXPECT_EQ(position_triggers, 0);  // no position shown yet

    // Connect with the manual source applies the same fix.
    set(g::LAT_VAR, " -33.8688 ");
    set(g::LON_VAR, "151.2093");
    set(g::ALT_VAR, "58");
    tcl->call({g::CONNECT_BUTTON, "invoke"});
    // The manual source has nothing to read from, so Connect applies the fix at once and leaves no
    // receiver running.
    EXPECT_FALSE(app->is_gps_running.load());
    EXPECT_EQ(text_of(g::MODE_LABEL), "Fix Mode: Static Fix (Manual)");
    EXPECT_EQ(text_of(g::COORD_LABEL), "Coordinates: -33.868800°, 151.209300°");
    EXPECT_EQ(text_of(g::ALT_LABEL), "Altitude: 58.0 m");
    EXPECT_EQ(text_of(sui::GPS_LABEL), "GPS: -33.868800, 151.209300 (58.0m) (Static Fix)");
    EXPECT_TRUE(log_has("[✓] Static GPS fix applied: -33.868800, 151.209300 (Alt: 58.0 m)"));
    const scan::FixSnapshot fix = app->detection_fix();
    ASSERT_TRUE(fix.lat && fix.lon);
    // The labels show rounded text; this checks that the stored number is the one entered, with
    // the blanks around it ignored.
    EXPECT_DOUBLE_EQ(*fix.lat, -33.8688);
    EXPECT_EQ(fix.mode, "Static Fix");
    // The upstream trigger fires once; a second fix within 3 s does not.
    EXPECT_EQ(position_triggers, 1);
    tcl->call({g::STATIC_BUTTON, "invoke"});
    EXPECT_EQ(position_triggers, 1);
}

TEST_F(GpsTabTest, StaticFixStopsARunningReceiverAndAnOldRunsEndLeavesTheNextAlone) {
    if (!test::PtyPair::available())
        GTEST_SKIP() << "socat not installed";
    test::PtyPair pty(dir.path());
    ASSERT_TRUE(pty.ready());
    set(g::SOURCE_VAR, g::SOURCE_SERIAL);
    set(g::SERIAL_VAR, pty.device().string());
    tcl->call({g::CONNECT_BUTTON, "invoke"});
    ASSERT_TRUE(test::pump_until(*tcl, [&] { return log_has("[✓] Serial GPS opened"); }, 10.0));
    const std::int64_t run = app->_gps_session_id.load();

    // Latitude and longitude are not set in this test, so the click relies on the entries starting
    // out with a valid position.
    tcl->call({g::STATIC_BUTTON, "invoke"});
    EXPECT_TRUE(receiver_stopped());
    EXPECT_GT(app->_gps_session_id.load(), run);
    EXPECT_EQ(tab().worker_count(), 0u);
    EXPECT_EQ(text_of(g::MODE_LABEL), "Fix Mode: Static Fix (Manual)");

    // Connect again before the old run's own stop has arrived: that stop is
    // for a run that is no longer current and must leave the new one running.
    tcl->call({g::CONNECT_BUTTON, "invoke"});
    ASSERT_TRUE(app->is_gps_running.load());
    // The first run left one such line in the log already. The two searches give different places
    // only when a second one has been added, which means the new run has opened the port.
    ASSERT_TRUE(test::pump_until(*tcl, [&] {
        return log_text().find("[✓] Serial GPS opened") != log_text().rfind("[✓] Serial GPS opened");
    }, 10.0)) << log_text();
    // Gives a late stop from the old run time to arrive; checking at once could pass before it had
    // a chance to do harm.
    test::pump_for(*tcl, 0.2);
    EXPECT_TRUE(app->is_gps_running.load());
    EXPECT_FALSE(disabled(g::DISCONNECT_BUTTON));
    // The hemispheres S and W must turn the signs: 48 + 7.038/60 = 48.1173 becomes -48.117300, and
    // 11 + 31/60 becomes -11.516667. The new position also proves that the second run is really
    // reading.
    ASSERT_TRUE(pty.write(test::nmea("GPRMC,1,A,4807.038,S,01131.000,W,10.0,,,") + "\r\n"));
    EXPECT_TRUE(test::pump_until(*tcl, [&] {
        return text_of(g::MODE_LABEL) == "Fix Mode: 2D/3D Fix (" + pty.device().string() + ")";
    }, 10.0)) << text_of(g::MODE_LABEL);
    EXPECT_EQ(text_of(g::COORD_LABEL), "Coordinates: -48.117300°, -11.516667°");
}

}  // namespace gps_tab_test
}  // namespace orvane::desktop
