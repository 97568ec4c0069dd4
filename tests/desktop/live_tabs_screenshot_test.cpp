// Tabs 6, 7 and 8 with live data from their real peers, each window shot
// written to <build>/screenshots for a person to look at: the analyzer on the
// simulator's tone, the GPS tab with a fix from gpsd fed by gpsfake, and the
// upstream tab after its push reached the recording ingest server. The checks
// here are those a picture needs to be worth looking at: live data on screen.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/application.h"
#include "desktop/tab_gps.h"
#include "desktop/tab_spectrum_analyzer.h"
#include "desktop/tab_upstream.h"
#include "gps/gps_peers.h"
#include "gps/nmea_sentences.h"
#include "gui_pump.h"
#include "loopback.h"
#include "platform/process.h"
#include "scanner_fixture.h"
#include "upstream/ingest_peers.h"

namespace orvane::desktop {
namespace live_tabs_screenshot_test {
namespace {

namespace fs = std::filesystem;
namespace g = gps_ui;
namespace u = upstream_ui;
using test::pump_until;

class LiveTabsScreenshot : public test::ScannerFixture {
  protected:
    LiveTabsScreenshot() : ScannerFixture("orvane-live-tabs-screenshot-test") {}
    void SetUp() override {
        ScannerFixture::SetUp();
        if (HasFatalFailure())
            return;
        if (!platform::find_on_path("import"))
            GTEST_SKIP() << "imagemagick's import is not installed";
        make_app(dir.path() / "logs");
    }

    std::string text_of(const std::string& widget) { return get({widget, "cget", "-text"}); }

    // The window as it is on screen, after Tk has drawn everything pending.
    void shoot(const std::string& tab_frame, const std::string& name) {
        tcl->call({App::NOTEBOOK, "select", tab_frame});
        tcl->call({"update"});
        const fs::path shots = fs::path(ORVANE_BINARY_DIR) / "screenshots";
        fs::create_directories(shots);
        const fs::path file = shots / (name + ".png");
        fs::remove(file);
        const std::string geometry = get({"winfo", "width", "."}) + "x" +
                                     get({"winfo", "height", "."}) + "+" +
                                     get({"winfo", "rootx", "."}) + "+" +
                                     get({"winfo", "rooty", "."});
        platform::RunRequest req;
        req.argv = {"import", "-window", "root", "-crop", geometry, file.string()};
        req.timeout_sec = 30.0;
        const auto run = platform::run_capture(req);
        ASSERT_TRUE(run.started()) << run.error;
        EXPECT_EQ(run.output.status.exit_code, 0) << run.output.err;
        ASSERT_TRUE(fs::exists(file));
        EXPECT_GT(fs::file_size(file), 1000u);
    }
};

TEST_F(LiveTabsScreenshot, AnalyzerOnTheSimulatorsTone) {
    SpectrumAnalyzerTab& tab = *app->spectrum_analyzer_tab();
    // The scene's 433.92 MHz tone, off centre so the DC removal leaves it alone.
    set(SpectrumAnalyzerTab::FREQ_VAR, "430");
    tcl->call({App::NOTEBOOK, "select", ".nb.tab6"});
    tcl->call({tab.start_button(), "invoke"});
    // Enough frames for the waterfall to show a history under the trace.
    ASSERT_TRUE(pump_until(*tcl, [&] { return tab.frames_rendered() >= 20; }, 30.0));
    EXPECT_EQ(text_of(tab.peak_label()).rfind("Peak: 433.9", 0), 0u) << text_of(tab.peak_label());
    shoot(".nb.tab6", "tab6_spectrum_analyzer");
    tcl->call({tab.stop_button(), "invoke"});
    EXPECT_TRUE(pump_until(*tcl, [&] { return tab.running_workers() == 0; }, 10.0));
}

TEST_F(LiveTabsScreenshot, GpsTabWithAFixFromGpsd) {
    if (!test::GpsFake::available())
        GTEST_SKIP() << "gpsfake not installed";
    const int port = test::free_tcp_port();
    test::GpsFake gpsd(dir.path(), port, test::nmea_fix_log("5221.300", "N", "00454.000", "E", "12.5"));
    ASSERT_TRUE(gpsd.ready());
    set(g::PORT_VAR, std::to_string(port));
    tcl->call({g::CONNECT_BUTTON, "invoke"});
    ASSERT_TRUE(pump_until(*tcl, [&] {
        return text_of(g::COORD_LABEL) == "Coordinates: 52.355000°, 4.900000°" &&
               text_of(g::SATS_LABEL).find("Speed:") != std::string::npos;
    }, 20.0));
    shoot(g::TAB, "tab7_gps");
    tcl->call({g::DISCONNECT_BUTTON, "invoke"});
}

TEST_F(LiveTabsScreenshot, UpstreamTabAfterAPush) {
    test::IngestServer server(dir.path());
    ASSERT_TRUE(server.ok());
    set(u::URL_VAR, server.url());
    set(u::INTERVAL_VAR, "0.5");
    tcl->call({u::TOGGLE_BUTTON, "invoke"});
    scan::DetectionBatch batch;
    for (double f : {433.92, 868.3, 2437.0}) {
        scan::DetectionItem item;
        item.freq_mhz = f;
        item.power_db = -40.0;
        batch.items.push_back(item);
    }
    app->ui_queue()._enqueue_ui_batch(std::move(batch), 1);
    ASSERT_TRUE(pump_until(*tcl, [&] {
        return text_of(u::COUNTS_LABEL).find("Sent: 3") != std::string::npos;
    }, 20.0)) << text_of(u::COUNTS_LABEL);
    EXPECT_EQ(text_of(u::STATUS_LABEL), "Status: Auto-Streaming (HTTP 200)");
    shoot(u::TAB, "tab8_upstream");
    tcl->call({u::TOGGLE_BUTTON, "invoke"});
}

}  // namespace
}  // namespace live_tabs_screenshot_test
}  // namespace orvane::desktop
