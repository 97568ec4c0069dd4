// The Server Upstream tab in-process under the test's X server, against real
// peers on loopback: the recording ingest server, a port nobody listens on,
// and nginx with a private CA.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/application.h"
#include "desktop/tab_upstream.h"
#include "scanner_fixture.h"
#include "upstream/ingest_peers.h"

namespace orvane::desktop {
namespace upstream_tab_test {
namespace {

namespace u = upstream_ui;
using orvane::test::pump_until;
using test::IngestServer;
using test::NginxFront;
using test::TestPki;

// Items differ only in frequency; the power is a fixed -40 dB because the tests here pick out
// detections by number and not by level.
scan::DetectionBatch batch_at(std::vector<double> freqs) {
    scan::DetectionBatch b;
    for (double f : freqs) {
        scan::DetectionItem item;
        item.freq_mhz = f;
        item.power_db = -40.0;
        b.items.push_back(item);
    }
    return b;
}

// Drives the tab through its real widgets by Tcl commands and reads the results back from Tcl
// variables, widget options and the log. The app is not built in SetUp, so make_app_with_password
// must run before any helper that reaches through `app`.
class UpstreamTabTest : public orvane::test::ScannerFixture {
  protected:
    UpstreamTabTest() : ScannerFixture("orvane_upstream_tab_test") {}

    // Each test chooses the default password here, since the app takes it only at construction.
    // Tests that need a server start it first, so its URL is ready to be typed in.
    void make_app_with_password(const std::string& password) {
        // The hardware seam is passed as a raw pointer and stays owned by the fixture, so `hw`
        // must outlive the app. The logs go below the test's own directory.
        app = std::make_unique<App>(*tcl, std::vector<DependencyStatus>{}, password,
                                    DesktopSeams{{}, hw.get(), (dir.path() / "logs").string()});
        // Runs the idle callbacks Tk has queued while building the window, so the first read of a
        // widget sees its settled state.
        tcl->call({"update", "idletasks"});
    }
    UpstreamTab& tab() { return *app->upstream_tab(); }
    std::string log_text() { return get({u::LOG, "get", "1.0", "end"}); }
    bool log_has(const std::string& text) { return log_text().find(text) != std::string::npos; }
    // A Tk text widget ignores deletes while it is disabled, even from a script. It is therefore
    // switched to normal for the delete and back again, as the user must not type into it.
    void clear_log() {
        tcl->call({u::LOG, "configure", "-state", "normal"});
        tcl->call({u::LOG, "delete", "1.0", "end"});
        tcl->call({u::LOG, "configure", "-state", "disabled"});
    }
    // Runs the event loop while it polls, for lines that appear only after work has finished;
    // log_has alone suits lines written during the click itself. The text may match anywhere in
    // the log, so an older equal line also counts.
    bool wait_log(const std::string& text, double sec = 10.0) {
        return pump_until(*tcl, [&] { return log_has(text); }, sec);
    }
    std::string label(const char* path) { return get({path, "cget", "-text"}); }
    std::string tab_title() { return get({App::NOTEBOOK, "tab", u::TAB, "-text"}); }
    // Registers detections through the window's own drain.
    void detect(std::vector<double> freqs) {
        // Waits for growth and not for a fixed total: with 1 signal live and 2 new ones it waits
        // for 3. The frequencies must be new to the tracker and distinct, or the count stays too
        // low and the wait times out.
        const std::size_t before = app->tracker().live_count();
        app->ui_queue()._enqueue_ui_batch(batch_at(freqs), 1);
        ASSERT_TRUE(pump_until(*tcl, [&] {
            return app->tracker().live_count() >= before + freqs.size();
        }));
    }
    // Skips other request methods, such as those of a connection test, and keeps the order of the
    // server's records. A body that is not valid JSON makes parse throw, which fails the test.
    std::vector<nlohmann::json> posted(const IngestServer& server) {
        std::vector<nlohmann::json> out;
        for (const auto& r : server.records())
            if (r.method == "POST")
                out.push_back(nlohmann::json::parse(r.body));
        return out;
    }
};

// Takes one app through its fields in turn, so each step starts from the values the step before
// left behind. Both the widgets and the config record are checked, since a field could change in
// one and not in the other.
TEST_F(UpstreamTabTest, FieldsStartAtTheirDefaultsAndSecretsStayMasked) {
    make_app_with_password("default-pw");
    EXPECT_EQ(tab_title(), " 8. Server Upstream (OFF) ");
    EXPECT_EQ(var(u::URL_VAR), "http://127.0.0.1:8080/api/ingest");
    EXPECT_EQ(var(u::NODE_VAR), "hackrf-node-test");
    EXPECT_EQ(var(u::INTERVAL_VAR), "2.0");
    EXPECT_EQ(var(u::MODE_VAR), "System CA Store (Strict)");
    EXPECT_EQ(var(u::MIN_VERSION_VAR), "Auto (TLS 1.2+)");
    EXPECT_EQ(label(u::STATUS_LABEL), "Status: Idle (Auto-Upstream OFF)");
    EXPECT_EQ(label(u::COUNTS_LABEL), "Queued: 0 | Sent: 0 | Failed: 0 | Last Push: --:--:--");
    EXPECT_EQ(label(u::TOGGLE_BUTTON), "\xE2\x96\xB6 Enable Auto-Upstream");

    // The default password is filled in, masked, and in the settings record.
    EXPECT_EQ(var(u::PASSWORD_VAR), "default-pw");
    EXPECT_EQ(get({u::PASSWORD_ENTRY, "cget", "-show"}), "*");
    EXPECT_EQ(get({u::APIKEY_ENTRY, "cget", "-show"}), "*");
    EXPECT_EQ(tab().upstream().config().password, "default-pw");
    // An invoke acts like a click and flips the check button: an empty -show displays the plain
    // characters, and the second click must bring the mask back.
    tcl->call({u::SHOW_CHECK, "invoke"});
    EXPECT_EQ(get({u::PASSWORD_ENTRY, "cget", "-show"}), "");
    tcl->call({u::SHOW_CHECK, "invoke"});
    EXPECT_EQ(get({u::PASSWORD_ENTRY, "cget", "-show"}), "*");
    tcl->call({u::PASSWORD_CLEAR, "invoke"});
    EXPECT_EQ(var(u::PASSWORD_VAR), "");
    EXPECT_EQ(tab().upstream().config().password, "");

    // The CA file is only for the two CA modes; its path is kept meanwhile.
    EXPECT_TRUE(disabled(u::CA_ENTRY));
    set(u::MODE_VAR, "Custom CA + Skip Hostname Check");
    EXPECT_FALSE(disabled(u::CA_ENTRY));
    EXPECT_FALSE(disabled(u::CA_BROWSE));
    set(u::CA_VAR, " /tmp/ca.pem ");
    set(u::MODE_VAR, "Allow Self-Signed (Skip Verify)");
    EXPECT_TRUE(disabled(u::CA_BROWSE));
    // The path was typed with spaces around it and then its field was disabled by the mode change.
    // The record must hold it trimmed and must not drop it.
    const auto cfg = tab().upstream().config();
    EXPECT_TRUE(cfg.tls.tls.allow_self_signed);
    EXPECT_EQ(cfg.tls.tls.ca_cert, "/tmp/ca.pem");

    // Every field change rebuilds the record.
    set(u::INTERVAL_VAR, "abc");
    set(u::NODE_VAR, " rooftop ");
    // "abc" is no number, so the interval falls back to 2.0 instead of reaching the worker, and
    // the node name loses its outer spaces.
    EXPECT_DOUBLE_EQ(tab().upstream().config().interval, 2.0);
    EXPECT_EQ(tab().upstream().config().node, "rooftop");
    set(u::APIKEY_VAR, "key-123");
    // Switching on and off writes a log line each time; the API key set just before must show up
    // in neither.
    tcl->call({u::TOGGLE_BUTTON, "invoke"});
    tcl->call({u::TOGGLE_BUTTON, "invoke"});
    EXPECT_FALSE(log_has("key-123"));
}

// Follows detections from the window's queue through the tracker and the upstream worker to the
// server, then checks what the tab reports about it. URL and interval are set before the toggle,
// and the short interval keeps the wait small.
TEST_F(UpstreamTabTest, DetectionsArriveWhileAutoUpstreamIsOn) {
    IngestServer server(dir.path());
    ASSERT_TRUE(server.ok());
    make_app_with_password("pw");
    set(u::URL_VAR, server.url());
    set(u::INTERVAL_VAR, "0.5");
    tcl->call({u::TOGGLE_BUTTON, "invoke"});
    EXPECT_EQ(var(u::AUTO_VAR), "1");
    EXPECT_EQ(tab_title(), " 8. Server Upstream (LIVE) ");
    EXPECT_EQ(label(u::TOGGLE_BUTTON), "\xE2\x96\xA0 Disable Auto-Upstream");
    EXPECT_TRUE(log_has("[\xE2\x9C\x93] Auto-upstream ENABLED -> " + server.url()));

    detect({433.92, 868.3});
    ASSERT_TRUE(pump_until(*tcl, [&] {
        return label(u::COUNTS_LABEL).find("Sent: 2") != std::string::npos;
    })) << log_text();
    // The two detections may arrive in one batch or in two, so the signals are summed over the
    // batches. Exactly 2 also shows that none was sent twice.
    std::size_t signals = 0;
    for (const auto& b : posted(server))
        signals += b["signals"].size();
    EXPECT_EQ(signals, 2u);
    // The counts label and the log line need not change in the same moment, so the line is waited
    // for even though "Sent: 2" is already shown.
    EXPECT_TRUE(wait_log("signal(s) -> HTTP 200"));
    EXPECT_EQ(label(u::STATUS_LABEL), "Status: Auto-Streaming (HTTP 200)");
    EXPECT_EQ(get({u::STATUS_LABEL, "cget", "-foreground"}), "#2e7d32");
    EXPECT_EQ(server.records().back().header("X-Login-Password"), "pw");

    tcl->call({u::TOGGLE_BUTTON, "invoke"});
    EXPECT_EQ(tab_title(), " 8. Server Upstream (OFF) ");
    EXPECT_TRUE(log_has("[-] Auto-upstream DISABLED."));
}

// With no detection at all, the batches can only come from the position. The test counts posts:
// none is asked for while off, one comes on switching on, a second on a refresh, and no third
// straight after it.
TEST_F(UpstreamTabTest, AMovingFixSendsPositionOnlyBatches) {
    IngestServer server(dir.path());
    ASSERT_TRUE(server.ok());
    make_app_with_password("");
    set(u::URL_VAR, server.url());
    set(u::INTERVAL_VAR, "0.5");
    // The fix is put straight into the app's GPS state, so no GPS daemon is needed although the
    // source says "gpsd".
    gps::FixUpdate fix;
    fix.lat = 52.355;
    fix.lon = 4.9;
    fix.mode = "3D Fix";
    fix.source = "gpsd";
    app->gps_fix()._set_gps_fix(fix);
    // Off: the GPS display refresh asks for nothing.
    tab().note_gps_refresh(true);
    tcl->call({u::TOGGLE_BUTTON, "invoke"});
    // Switching on sends the position once, with no signal.
    ASSERT_TRUE(pump_until(*tcl, [&] { return !posted(server).empty(); })) << log_text();
    // This is the first post, so a batch caused by the refresh made while the tab was off would
    // show up in the counts here or below.
    const auto b = posted(server)[0];
    EXPECT_TRUE(b["signals"].empty());
    EXPECT_DOUBLE_EQ(b["node_gps"]["lat"].get<double>(), 52.355);
    EXPECT_EQ(b["node_gps"]["source"], "gpsd");
    // The display refresh while on asks for a position batch ...
    tab().note_gps_refresh(true);
    ASSERT_TRUE(pump_until(*tcl, [&] { return posted(server).size() == 2; })) << log_text();
    // ... but at most once per 3 s: the worker wakes and finds nothing to send.
    tab().note_gps_refresh(true);
    // A post that must not happen cannot be waited for. The test waits until the worker has woken
    // twice more after the request and then checks that the count is still 2.
    const auto woken = tab().upstream().worker_wakeups();
    ASSERT_TRUE(pump_until(*tcl, [&] { return tab().upstream().worker_wakeups() >= woken + 2; }));
    EXPECT_EQ(posted(server).size(), 2u);
    EXPECT_FALSE(log_has("signal(s)"));
}

// A push that fails must neither lose the detection nor count it as sent. The same port is used
// before and after the server starts, so only the server's presence changes between the two
// pushes.
TEST_F(UpstreamTabTest, FailedPushKeepsTheDetectionsForTheNextOne) {
    make_app_with_password("");
    detect({433.92});
    // The port is free at this moment, so the connection is refused; the number is kept to start
    // the server on it later.
    const int port = test::free_tcp_port();
    set(u::URL_VAR, "http://127.0.0.1:" + std::to_string(port) + "/api/ingest");
    tcl->call({u::PUSH_BUTTON, "invoke"});
    ASSERT_TRUE(wait_log("[!] Upstream push failed: "));
    ASSERT_TRUE(pump_until(*tcl, [&] {
        // rfind with position 0 is a starts-with test. It leaves out the "Last Push" part of the
        // label, whose time is not fixed.
        return label(u::COUNTS_LABEL).rfind("Queued: 1 | Sent: 0 | Failed: 1", 0) == 0;
    })) << label(u::COUNTS_LABEL);
    EXPECT_EQ(get({u::STATUS_LABEL, "cget", "-foreground"}), "#b71c1c");

    // The server comes up where the pushes failed: the kept copy arrives.
    IngestServer server(dir.path(), 0.0, port);
    ASSERT_TRUE(server.ok());
    tcl->call({u::PUSH_BUTTON, "invoke"});
    ASSERT_TRUE(pump_until(*tcl, [&] { return !posted(server).empty(); })) << log_text();
    // The detection is still live in the tracker and also waits in the queue from the failed push,
    // yet it must arrive once and not twice.
    ASSERT_EQ(posted(server)[0]["signals"].size(), 1u);
    EXPECT_TRUE(wait_log("[\xE2\x9C\x93] Pushed 1 signal(s) -> HTTP 200"));

    // After the successful push nothing may be left waiting, so clearing the queue reports 0.
    tcl->call({u::CLEAR_QUEUE_BUTTON, "invoke"});
    EXPECT_TRUE(log_has("[-] Cleared 0 pending signal(s)."));
}

// Both boxes come up before anything is sent. In the first case the URL and the data are both
// missing and the URL is reported; in the second the URL is usable, so the lack of data is.
TEST_F(UpstreamTabTest, PushAllNowExplainsWhatIsMissingInABox) {
    make_app_with_password("");
    set(u::URL_VAR, "  ");
    // The box opens inside the invoke, so its answer must be arranged beforehand, and again for
    // each further box.
    answer_next_box();
    tcl->call({u::PUSH_BUTTON, "invoke"});
    EXPECT_EQ(var("box_title"), "Missing URL");
    EXPECT_EQ(var("box_text"), "Enter a valid Server Ingest URL first.");
    set(u::URL_VAR, "http://127.0.0.1:1/api/ingest");
    answer_next_box();
    tcl->call({u::PUSH_BUTTON, "invoke"});
    EXPECT_EQ(var("box_title"), "Nothing to Push");
    EXPECT_EQ(var("box_text"), "No signals or GPS fix available to push yet.");
}

TEST_F(UpstreamTabTest, UrlWithoutSchemeAndTheButtonsTexts) {
    IngestServer server(dir.path());
    ASSERT_TRUE(server.ok());
    make_app_with_password("");
    // Host and port without a scheme, the form that the config record and the buttons read
    // differently.
    const std::string bare = "127.0.0.1:" + std::to_string(server.port());
    set(u::URL_VAR, bare);
    // The record takes it as HTTPS on the ingest path ...
    EXPECT_EQ(tab().upstream().config().url, "https://" + bare + "/api/ingest");
    // ... while the server root of the buttons falls back to the local proxy.
    tcl->call({u::INSPECT_BUTTON, "invoke"});
    // The fallback root is a plain http address, so there is no certificate to inspect, although
    // the record turned the same text into https.
    EXPECT_TRUE(log_has("[!] Server URL is HTTP (not HTTPS). Change URL to https:// to inspect "
                        "SSL cert."));
    tcl->call({u::TEST_BUTTON, "invoke"});
    EXPECT_TRUE(log_has("[*] Testing connection to http://127.0.0.1:8080/api/health..."));
    // Whatever answers there (usually nobody), the test ends with its line.
    ASSERT_TRUE(pump_until(*tcl, [&] { return log_has("Test failed") || log_has("Reachable!"); }));

    // The button writes a complete URL back into the field: the bare text gains the scheme, the
    // new port and the ingest path.
    tcl->call({u::PORT_8081_BUTTON, "invoke"});
    EXPECT_EQ(var(u::URL_VAR), "https://127.0.0.1:8081/api/ingest");
    EXPECT_TRUE(log_has("[+] Upstream port switched -> :8081 (https://127.0.0.1:8081/api/ingest)"));

    set(u::URL_VAR, server.url());
    set(u::PASSWORD_VAR, "pw");
    tcl->call({u::TEST_BUTTON, "invoke"});
    // The test goes to the health path instead of the ingest path of the URL. The line says only
    // that a password is in use, not what it is.
    EXPECT_TRUE(log_has("[*] Testing connection to http://127.0.0.1:" +
                        std::to_string(server.port()) + "/api/health [Password]..."));
    ASSERT_TRUE(wait_log("[\xE2\x9C\x93] Reachable! Stored: ?")) << log_text();
    ASSERT_TRUE(pump_until(*tcl, [&] {
        return label(u::STATUS_LABEL) == "Status: Connected (HTTP 200)";
    })) << label(u::STATUS_LABEL);
    // Every line carries the time it was shown.
    std::istringstream lines(log_text());
    for (std::string line; std::getline(lines, line);) {
        if (line.empty())
            continue;
        // An eight-character time in brackets puts '[' at index 0 and ']' at index 9. With the
        // space after it the prefix is 11 long, so more than 11 means that some text follows.
        EXPECT_TRUE(line.size() > 11 && line[0] == '[' && line[9] == ']') << line;
    }
}

// Adds nginx as the TLS end in front of the ingest server, with a certificate from a private CA.
// Each test starts from settings that should connect and then changes what it needs.
class UpstreamTabTls : public UpstreamTabTest {
  protected:
    // The order follows the needs: the base makes the directory, nginx needs the keys and the
    // server's port, and the app needs the URL of nginx. A skip or a failed assertion leaves here
    // at once; the test body is not run, but TearDown is.
    void SetUp() override {
        UpstreamTabTest::SetUp();
        if (!NginxFront::available())
            GTEST_SKIP() << "nginx is not installed";
        pki = std::make_unique<TestPki>(dir.path() / "pki");
        ASSERT_TRUE(pki->error.empty()) << pki->error;
        server = std::make_unique<IngestServer>(dir.path());
        ASSERT_TRUE(server->ok());
        nginx = std::make_unique<NginxFront>(dir.path() / "nginx", *pki, server->port());
        ASSERT_TRUE(nginx->ready()) << nginx->error_log();
        // The URL addresses nginx by its loopback address while the certificate belongs to
        // ingest.test, so the SNI field has to supply that name.
        make_app_with_password("");
        set(u::URL_VAR, nginx->url(nginx->main_port));
        set(u::MODE_VAR, "Pinned Server Cert / Custom CA");
        set(u::CA_VAR, pki->ca().string());
        set(u::SNI_VAR, "ingest.test");
    }
    // The app goes first, while the peers it may still be talking to are up, then nginx before the
    // server behind it. After a skipped SetUp the pointers are empty and reset does nothing.
    void TearDown() override {
        app.reset();
        nginx.reset();
        server.reset();
        UpstreamTabTest::TearDown();
    }
    std::unique_ptr<TestPki> pki;
    std::unique_ptr<IngestServer> server;
    std::unique_ptr<NginxFront> nginx;
};

TEST_F(UpstreamTabTls, InspectShowsThePinAndTheTestPasses) {
    tcl->call({u::INSPECT_BUTTON, "invoke"});
    EXPECT_TRUE(log_has("[*] Inspecting SSL/TLS certificate at https://127.0.0.1:" +
                        std::to_string(nginx->main_port) + "..."));
    // The expected pin is computed from the certificate on disk, so the line proves that the tab
    // read the certificate nginx really presents for this name.
    ASSERT_TRUE(wait_log("    SHA-256 Pin: " + pki->fingerprint_colon("ingest.test"))) << log_text();
    EXPECT_TRUE(log_has("| SNI: ingest.test"));

    // The pin as the inspection printed it, pasted into the pin field.
    set(u::PIN_VAR, pki->fingerprint_colon("ingest.test"));
    tcl->call({u::TEST_BUTTON, "invoke"});
    // The line names the mode, the minimum version and the pin check. The pin has its colons here,
    // so the test below passes only if that form is accepted.
    EXPECT_TRUE(log_has("[HTTPS: Pinned Server Cert / Custom CA, Auto (TLS 1.2+)] [SHA-256 Pin]..."));
    ASSERT_TRUE(wait_log("Reachable! Stored: ?")) << log_text();
}

// Each case changes only what differs from the one before, so their order matters: "pin" restores
// the URL that "503" changed, "ca not pem" clears the pin, and "no trust" restores the CA path.
TEST_F(UpstreamTabTls, PushFailuresSayWhyAndKeepTheDetections) {
    const std::string not_pem = (dir.path() / "not-pem.pem").string();
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // push reads it.
    std::ofstream(not_pem) << "this is not a certificate\n";
    // `line` may match any part of the log: most cases give the start of the message, the last one
    // the hint at its end.
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"503", [&] { set(u::URL_VAR, nginx->url(nginx->main_port, "/unavailable")); },
         "[!] Upstream push failed: HTTP 503 Service Temporarily Unavailable ("},
        {"pin",
         [&] {
             set(u::URL_VAR, nginx->url(nginx->main_port));
             set(u::PIN_VAR, std::string(64, 'b'));
         },
         "[!] Upstream push failed: TLS SHA-256 fingerprint mismatch! Expected "
         "bbbbbbbbbbbbbbbb..., got "},
        {"ca not pem",
         [&] {
             set(u::PIN_VAR, "");
             set(u::CA_VAR, not_pem);
         },
         "[!] Upstream push failed: "},
        {"no trust",
         [&] {
             set(u::CA_VAR, pki->ca().string());
             set(u::MODE_VAR, "System CA Store (Strict)");
         },
         "(Select 'Allow Self-Signed (Skip Verify)' or load the server's CA/Cert file.)"},
    };
    // Detected once for all the cases. The signal stays live in the tracker, so every push finds
    // it again even after the queue was cleared.
    detect({433.92});
    int failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        // Empties what the previous failure kept, so the "Queued: 1" checked below comes from this
        // push.
        tcl->call({u::CLEAR_QUEUE_BUTTON, "invoke"});
        // The failure lines share their beginning, so a line left by an earlier case would satisfy
        // the short text of "ca not pem".
        clear_log();
        tcl->call({u::PUSH_BUTTON, "invoke"});
        // Clearing the queue does not reset the failure count, so the third case waits for
        // "Failed: 3".
        ++failures;
        const std::string want = "Failed: " + std::to_string(failures);
        ASSERT_TRUE(pump_until(*tcl, [&] {
            return label(u::COUNTS_LABEL).find(want) != std::string::npos;
        })) << log_text();
        EXPECT_TRUE(wait_log(c.line)) << log_text();
        EXPECT_EQ(label(u::COUNTS_LABEL).rfind("Queued: 1 ", 0), 0u) << label(u::COUNTS_LABEL);
    }
    // No case got through to the ingest server; even the 503 was answered by nginx itself.
    EXPECT_TRUE(posted(*server).empty());
}

}  // namespace
}  // namespace upstream_tab_test
}  // namespace orvane::desktop
