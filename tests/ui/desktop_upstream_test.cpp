// The desktop's upstream reporting without the toolkit: the settings record,
// the signal objects, the pending map's caps and put-back, and batches posted
// to real peers on loopback (the recording ingest server, a port nobody
// listens on, nginx with a private CA).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/utc_time.h"
#include "temp_dir.h"
#include "ui/desktop_upstream.h"
#include "upstream/ingest_peers.h"

namespace orvane::ui {
namespace desktop_upstream_test {
namespace {

using test::IngestServer;
using test::NginxFront;
using test::TestPki;
using orvane::test::TempDir;

// A record with fixed times, last seen half a second after it was first seen. The ISO texts and
// the epochs name the same moments, so either can be compared. order is the frequency cut to a
// whole number, 433 for 433.92.
scan::DesktopDiscoveryEntry entry_at(double freq_mhz) {
    scan::DesktopDiscoveryEntry e;
    e.freq_mhz = freq_mhz;
    e.merge_key = freq_mhz;
    e.order = static_cast<std::int64_t>(freq_mhz);
    e.captured_epoch = 1700000000.5;
    e.first_seen_epoch = 1700000000.0;
    e.last_seen_epoch = 1700000000.5;
    e.first_seen_iso = "2023-11-14T22:13:20.000Z";
    e.last_seen_iso = "2023-11-14T22:13:20.500Z";
    e.captured_at = "2023-11-14T22:13:20.500Z";
    return e;
}

// Pairs each record with the key the pending map uses for it. The tests also call this to work out
// the key they expect for a frequency.
std::vector<scan::UpstreamCopy> copies_of(const std::vector<double>& freqs) {
    std::vector<scan::UpstreamCopy> out;
    for (double f : freqs) {
        const auto e = entry_at(f);
        out.push_back({scan::desktop_pending_key(e), e});
    }
    return out;
}

// Collects what the upstream tells its tab, as the UI queue would.
struct Sink {
    // Guards the members that the hooks fill, since the upstream may call them from its own
    // threads while the test reads.
    std::mutex mu;
    std::vector<std::string> lines;
    int refreshes = 0;
    gps::GpsSnapshot gps;
    // Runs while a batch is being assembled: the map is taken, nothing posted.
    std::function<void()> during_assembly;

    // The hooks capture the sink's address, so the sink has to outlive the upstream that holds
    // them. The tests declare it first.
    DesktopUpstream::Hooks hooks() {
        DesktopUpstream::Hooks h;
        h.gps_snapshot = [this] {
            // Called before the lock is taken: the callback may queue into the upstream, and a
            // hook called from there would otherwise wait for the mutex this thread already holds.
            if (during_assembly)
                during_assembly();
            std::lock_guard lk(mu);
            return gps;
        };
        h.log = [this](std::string l) {
            std::lock_guard lk(mu);
            lines.push_back(std::move(l));
        };
        h.request_refresh = [this] {
            std::lock_guard lk(mu);
            ++refreshes;
        };
        return h;
    }
    // Joins the lines under the lock, so a test can poll it while a background thread is still
    // logging.
    std::string all() {
        std::lock_guard lk(mu);
        std::string s;
        for (const auto& l : lines)
            s += l + "\n";
        return s;
    }
    // Gives the next gps_snapshot call a position; until then a batch that asks for one finds no
    // fix.
    void set_fix(double lat, double lon) {
        std::lock_guard lk(mu);
        gps.fix.lat = lat;
        gps.fix.lon = lon;
        gps.fix.mode = "3D Fix";
        gps.fix.source = "gpsd";
        gps.formatted = "fix";
    }
};

// Builds the settings through make_upstream_cfg(), so the tests use the same trimming and defaults
// as the form fields. 0.5 is the shortest interval the parser lets through, which keeps the worker
// tests quick.
DesktopUpstreamConfig config_for(const std::string& url) {
    UpstreamFieldTexts f;
    f.url = url;
    f.interval = "0.5";
    f.password = "s3cret-pw";
    f.tls_mode = std::string(upstream::TLS_MODE_SYSTEM_STRICT);
    return make_upstream_cfg(f);
}

// Copies the address, node and key that the flush takes per request. The remaining settings reach
// the upstream through set_config(), so a test has to call both with the same record.
DesktopUpstream::FlushRequest request_for(const DesktopUpstreamConfig& cfg, bool gps = false) {
    DesktopUpstream::FlushRequest r;
    r.url = cfg.url;
    r.node = cfg.node;
    r.apikey = cfg.apikey;
    r.include_gps = gps;
    return r;
}

// Keeps the posted batches and drops other requests, such as the one that reads the server's
// clock, so that batches can be counted.
std::vector<nlohmann::json> posted_batches(const IngestServer& server) {
    std::vector<nlohmann::json> out;
    for (const auto& r : server.records())
        if (r.method == "POST")
            out.push_back(nlohmann::json::parse(r.body));
    return out;
}

// Checks how the raw field texts become settings: the interval is parsed and limited, the other
// texts are trimmed and completed.
TEST(DesktopUpstreamConfig, FieldsBecomeTheSettingsRecord) {
    struct Case {
        std::string interval;
        double want;
    };
    // Numbers are held between 0.5 and 60, so 0.1 becomes 0.5 and infinity becomes 60. Text that
    // is no number, an empty field and NaN all give 2.0.
    for (const Case& c : std::vector<Case>{{"2.0", 2.0},
                                           {" 3.5 ", 3.5},
                                           {"0.1", 0.5},
                                           {"100", 60.0},
                                           {"fast", 2.0},
                                           {"", 2.0},
                                           {"nan", 2.0},
                                           {"inf", 60.0}})
        EXPECT_DOUBLE_EQ(parse_push_interval(c.interval), c.want) << "'" << c.interval << "'";

    UpstreamFieldTexts f;
    // Trimming, the https scheme and the ingest path are all added to a bare host and port.
    f.url = "  ingest.example:8443 ";
    // A node name of blanks counts as empty and is replaced by the default name.
    f.node = "   ";
    f.apikey = " key ";
    f.password = " pw ";
    f.tls_mode = std::string(upstream::TLS_MODE_SKIP_VERIFY);
    f.ca_cert = " /tmp/ca.pem ";
    f.tls_sni = " ingest.test ";
    const auto c = make_upstream_cfg(f);
    EXPECT_EQ(c.url, "https://ingest.example:8443/api/ingest");
    EXPECT_EQ(c.node, "hackrf-node-test");
    EXPECT_EQ(c.apikey, "key");
    EXPECT_EQ(c.password, "pw");
    EXPECT_TRUE(c.tls.tls.allow_self_signed);
    EXPECT_EQ(c.tls.tls.ca_cert, "/tmp/ca.pem");
    EXPECT_EQ(c.tls.tls_sni, "ingest.test");
    EXPECT_EQ(c.tls.tls.tls_min_version, "Auto (TLS 1.2+)");
    f.tls_mode = std::string(upstream::TLS_MODE_CUSTOM_CA);
    // An empty address has to stay empty and must not be completed to a scheme and path without a
    // host.
    f.url = "";
    EXPECT_FALSE(make_upstream_cfg(f).tls.tls.allow_self_signed);
    EXPECT_EQ(make_upstream_cfg(f).url, "");
}

TEST(DesktopUpstreamSignal, MembersInUploadOrderWithTimeFallbacks) {
    auto e = entry_at(433.92);
    // Longer than the 120 characters that signature_hash keeps, so the cut can be seen below.
    e.match_ref = std::string(130, 'r');
    e.faded_pass = 4;
    // The offset is rounded to four decimals, 1.234567 to 1.2346. The last argument is the current
    // time, used when a record has no time of its own.
    const auto j = desktop_signal_json(e, 1.234567, 1800000000.0);
    std::vector<std::string> keys;
    // Collects the names in the order the object yields them; comparing the list therefore checks
    // the upload order as well as the set of members.
    for (const auto& [k, v] : j.items())
        keys.push_back(k);
    const std::vector<std::string> want = {
        "order", "merge_key", "freq_mhz", "power_db", "max_db", "first_pass", "last_pass",
        "faded_pass", "missed_passes", "fade_alpha", "status", "first_seen", "last_seen",
        "first_seen_iso", "last_seen_iso", "first_seen_epoch", "last_seen_epoch", "captured_at",
        "captured_epoch", "faded_at", "hits", "lat", "lon", "alt", "gps_mode", "gps_str",
        "match_tag", "match_ref", "match_sim", "signal_type", "rf_diag", "band_hint", "stability",
        "motion", "is_spur", "harmonic_of", "verified", "client_clock_offset_sec",
        "signature_hash"};
    EXPECT_EQ(keys, want);
    EXPECT_EQ(j["faded_pass"], 4);
    EXPECT_TRUE(j["lat"].is_null());
    EXPECT_TRUE(j["harmonic_of"].is_null());
    EXPECT_DOUBLE_EQ(j["client_clock_offset_sec"].get<double>(), 1.2346);
    EXPECT_EQ(j["signature_hash"].get<std::string>().size(), 120u);
    EXPECT_EQ(j["first_seen"], "2023-11-14T22:13:20.000Z");

    // A record made before its times were known: each falls back in turn.
    scan::DesktopDiscoveryEntry bare;
    // The one time that is known. The capture time and the first-seen time both fall back to it,
    // and their ISO texts are derived from the same value.
    bare.last_seen_epoch = 1700000100.25;
    const auto b = desktop_signal_json(bare, 0.0, 1800000000.0);
    EXPECT_DOUBLE_EQ(b["captured_epoch"].get<double>(), 1700000100.25);
    EXPECT_EQ(b["captured_at"], utc_iso_from_epoch(1700000100.25));
    EXPECT_DOUBLE_EQ(b["first_seen_epoch"].get<double>(), 1700000100.25);
    EXPECT_EQ(b["first_seen"], utc_iso_from_epoch(1700000100.25));
    EXPECT_TRUE(b["faded_pass"].is_null());
    EXPECT_EQ(b["signature_hash"], "");
    // With no time at all, the current time passed in is used.
    const auto none = desktop_signal_json(scan::DesktopDiscoveryEntry{}, 0.0, 1800000000.0);
    EXPECT_DOUBLE_EQ(none["captured_epoch"].get<double>(), 1800000000.0);
    EXPECT_DOUBLE_EQ(none["last_seen_epoch"].get<double>(), 1800000000.0);
}

// The text and colour depend on the telemetry record alone, so they can be checked without a
// window.
TEST(DesktopUpstreamTelemetry, LabelsAndColours) {
    UpstreamTelemetry t;
    EXPECT_EQ(telemetry_status_text(t), "Status: Idle (Auto-Upstream OFF)");
    EXPECT_EQ(telemetry_counts_text(t), "Queued: 0 | Sent: 0 | Failed: 0 | Last Push: --:--:--");
    EXPECT_EQ(telemetry_status_colour(t), "#444444");
    t.auto_upstream = true;
    t.status = "Auto-Streaming (HTTP 200)";
    EXPECT_EQ(telemetry_status_colour(t), "#2e7d32");
    t.status = "Error: HTTP 503";
    EXPECT_EQ(telemetry_status_colour(t), "#b71c1c");
    // An error stays red after automatic sending is switched off; the grey of the idle state does
    // not cover it.
    t.auto_upstream = false;
    EXPECT_EQ(telemetry_status_colour(t), "#b71c1c");
    EXPECT_EQ(upstream_tab_title(true), " 8. Server Upstream (LIVE) ");
    EXPECT_EQ(upstream_tab_title(false), " 8. Server Upstream (OFF) ");
}

TEST(DesktopUpstreamTest, ConnectionTestTexts) {
    auto cfg = config_for("https://ingest.test:8443/api/ingest");
    // The client certificate and the pin show up in the line for the https address. The second
    // call below keeps both settings but uses http, and then no TLS part is printed.
    cfg.tls.tls.client_cert = "/c.pem";
    cfg.tls.tls_pin_sha256 = "ab";
    EXPECT_EQ(connection_test_start_line("https://ingest.test:8443/api/health", cfg),
              "[*] Testing connection to https://ingest.test:8443/api/health [HTTPS: System CA "
              "Store (Strict), Auto (TLS 1.2+)] [mTLS] [SHA-256 Pin] [Password]...");
    cfg.password.clear();
    cfg.apikey = "k";
    EXPECT_EQ(connection_test_start_line("http://h/api/health", cfg),
              "[*] Testing connection to http://h/api/health [API Key]...");

    upstream::PostResult ok;
    ok.status_code = 200;
    ok.body = R"({"signals_stored": 42, "version": "2.7"})";
    auto o = connection_test_outcome(ok, false);
    EXPECT_EQ(o.status, "Connected (HTTP 200)");
    EXPECT_EQ(o.log_line, "[\xE2\x9C\x93] Reachable! Stored: 42 | Server: 2.7");
    // An empty answer still counts as reachable: the stored count becomes a question mark and the
    // server part is left out.
    ok.body = "";
    EXPECT_EQ(connection_test_outcome(ok, false).log_line, "[\xE2\x9C\x93] Reachable! Stored: ?");

    upstream::PostResult http;
    http.error_kind = upstream::PostErrorKind::http_status;
    http.status_code = 401;
    http.reason = "Unauthorized";
    // The body is trimmed and then cut to 120 characters, so a long error page cannot flood the
    // log.
    http.body = "  " + std::string(200, 'x') + " ";
    o = connection_test_outcome(http, true);
    EXPECT_EQ(o.status, "Error: HTTP 401");
    EXPECT_EQ(o.log_line, "[!] Test failed: HTTP 401 Unauthorized (" + std::string(120, 'x') + ")");

    // For a transport error the status keeps the first 45 characters, while the log line shows the
    // whole text. The certificate hint is added when the second argument is true.
    upstream::PostResult tls;
    tls.error_kind = upstream::PostErrorKind::transport;
    tls.error = "handshake: certificate verify failed (SSL routines) and then some more text";
    o = connection_test_outcome(tls, true);
    EXPECT_EQ(o.status, "Error: " + tls.error.substr(0, 45));
    EXPECT_EQ(o.log_line, "[!] Test failed: " + tls.error + std::string(upstream::CERT_HINT_TEST));
    EXPECT_EQ(connection_test_outcome(tls, false).log_line, "[!] Test failed: " + tls.error);
}

// Tells the two ways into the queue apart: queue_copies() keeps to the cap and drops the oldest
// entry, enqueue_all() goes beyond it.
TEST(DesktopUpstreamQueue, CapsAndOrder) {
    Sink sink;
    DesktopUpstream up(sink.hooks());
    std::vector<double> freqs;
    // One more than the cap of 4000. The frequencies run from 100.00 to 140.00, so the entry at
    // 100.00 is the one dropped and 100.01 moves to the front.
    for (int i = 0; i < 4001; ++i)
        freqs.push_back(100.0 + i * 0.01);
    up.queue_copies(copies_of(freqs));
    auto keys = up.pending_keys();
    ASSERT_EQ(keys.size(), MAX_UPSTREAM_PENDING);
    // The first key made room for the last.
    EXPECT_EQ(keys.front(), copies_of({100.01})[0].key);
    EXPECT_EQ(keys.back(), copies_of({freqs.back()})[0].key);
    // A present key in a full map drops nothing and keeps its place.
    up.queue_copies(copies_of({100.5}));
    EXPECT_EQ(up.pending_keys(), keys);
    // Enqueue-all is not capped.
    std::vector<double> more;
    for (int i = 0; i < 500; ++i)
        more.push_back(900.0 + i * 0.01);
    EXPECT_EQ(up.enqueue_all(copies_of(more)), 500u);
    // 4000 from before plus 500. The frequencies from 900 upwards do not meet any key already
    // present.
    EXPECT_EQ(up.pending_size(), 4500u);
    EXPECT_EQ(up.clear_queue(), 4500u);
    EXPECT_EQ(up.telemetry().queued, 0u);
}

class DesktopUpstreamPeers : public ::testing::Test {
  protected:
    TempDir dir;
    Sink sink;
};

TEST_F(DesktopUpstreamPeers, BatchArrivesWithSignalsPositionAndHeaders) {
    // The second argument puts the server's clock 1000 seconds ahead, which the measured offset
    // has to show further down.
    IngestServer server(dir.path(), 1000.0);
    ASSERT_TRUE(server.ok());
    DesktopUpstream up(sink.hooks());
    const auto cfg = config_for(server.url());
    up.set_config(cfg);

    // Nothing pending and no position asked for: nothing is posted.
    EXPECT_FALSE(up._flush_upstream_batch(request_for(cfg, false)).posted);
    // Position asked for but no fix, nothing pending: still nothing.
    EXPECT_FALSE(up._flush_upstream_batch(request_for(cfg, true)).posted);

    up.queue_copies(copies_of({433.92, 868.3}));
    sink.set_fix(52.355, 4.9);
    // Posts on the calling thread. No worker has been started, so when the call returns the
    // result, the telemetry and the log are complete.
    const auto out = up._flush_upstream_batch(request_for(cfg, true));
    EXPECT_TRUE(out.ok) << sink.all();
    EXPECT_EQ(up.pending_size(), 0u);

    const auto batches = posted_batches(server);
    ASSERT_EQ(batches.size(), 1u);
    const auto& b = batches[0];
    // nlohmann::json sorts keys; the wire order is checked on the raw text.
    const std::string raw = server.records().back().body;
    EXPECT_LT(raw.find("\"node_id\""), raw.find("\"sent_at\""));
    EXPECT_LT(raw.find("\"client_clock_offset_sec\""), raw.find("\"signals\""));
    EXPECT_LT(raw.find("\"signals\""), raw.find("\"node_gps\""));
    EXPECT_EQ(b["node_id"], "hackrf-node-test");
    ASSERT_EQ(b["signals"].size(), 2u);
    // Signals keep the order in which they were queued.
    EXPECT_DOUBLE_EQ(b["signals"][0]["freq_mhz"].get<double>(), 433.92);
    EXPECT_DOUBLE_EQ(b["node_gps"]["lat"].get<double>(), 52.355);
    EXPECT_FALSE(b.contains("node"));
    // The clock was synchronised first and is reported, not applied.
    EXPECT_NEAR(b["client_clock_offset_sec"].get<double>(), 1000.0, 5.0);
    EXPECT_NEAR(up.clock_offset_sec(), 1000.0, 5.0);
    // The record's own time is sent unchanged, although the clocks differ by 1000 seconds; the
    // server gets the offset beside it.
    EXPECT_DOUBLE_EQ(b["signals"][0]["captured_epoch"].get<double>(), 1700000000.5);

    const auto post = server.records().back();
    EXPECT_EQ(post.header("X-Login-Password"), "s3cret-pw");
    EXPECT_EQ(post.header("Content-Type"), "application/json");

    const auto t = up.telemetry();
    EXPECT_EQ(t.sent, 2);
    EXPECT_EQ(t.status, "Connected (HTTP 200)");
    EXPECT_NE(t.last_push, "--:--:--");
    EXPECT_NE(sink.all().find("[\xE2\x9C\x93] Pushed 2 signal(s) -> HTTP 200"), std::string::npos);
    // The password went out in a header but must not appear in the log.
    EXPECT_EQ(sink.all().find("s3cret-pw"), std::string::npos);

    // A position-only batch: an empty signals array beside node_gps, no log line.
    const std::size_t lines_before = sink.lines.size();
    // The queue is empty now, but the fix set above is enough to make a batch.
    EXPECT_TRUE(up._flush_upstream_batch(request_for(cfg, true)).ok);
    const auto again = posted_batches(server);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_TRUE(again[1]["signals"].is_array());
    EXPECT_TRUE(again[1]["signals"].empty());
    EXPECT_TRUE(again[1].contains("node_gps"));
    EXPECT_EQ(sink.lines.size(), lines_before);
}

TEST_F(DesktopUpstreamPeers, FailedBatchGoesBackWithoutOverwritingNewerCopies) {
    // Nobody listens on this port.
    const int port = test::free_tcp_port();
    DesktopUpstream up(sink.hooks());
    const auto cfg = config_for("http://127.0.0.1:" + std::to_string(port) + "/api/ingest");
    up.set_config(cfg);

    std::vector<double> freqs;
    for (int i = 0; i < 2500; ++i)
        freqs.push_back(100.0 + i * 0.01);
    // 2500 entries are more than the put-back limit, so some must be dropped when the post fails.
    up.enqueue_all(copies_of(freqs));
    const auto keys_before = up.pending_keys();
    const auto out = up._flush_upstream_batch(request_for(cfg));
    EXPECT_TRUE(out.posted);
    EXPECT_FALSE(out.ok);
    // What goes back is the front of the old queue up to the limit. The comparison below checks
    // that those keys also keep their order.
    EXPECT_EQ(out.put_back, UPSTREAM_PUT_BACK_LIMIT);
    const auto keys_after = up.pending_keys();
    ASSERT_EQ(keys_after.size(), UPSTREAM_PUT_BACK_LIMIT);
    EXPECT_TRUE(std::equal(keys_after.begin(), keys_after.end(), keys_before.begin()));
    const auto t = up.telemetry();
    EXPECT_EQ(t.failed, 1);
    EXPECT_EQ(t.status.rfind("Error: ", 0), 0u) << t.status;
    // The status is the prefix of 7 characters and at most 45 of the error text, 52 in all.
    EXPECT_LE(t.status.size(), std::string("Error: ").size() + 45);
    EXPECT_NE(sink.all().find("[!] Upstream push failed: "), std::string::npos);

    // Put-back leaves a key that was queued again during the post alone.
    up.clear_queue();
    up.queue_copies(copies_of({433.92, 868.3}));
    auto newer = copies_of({433.92});
    // Marks the newer copy, so it can be told from the older one with the same key.
    newer[0].entry.hits = 99;
    // Runs after the pending map has been taken and before the post, which is the moment when a
    // scan could report the same signal again.
    sink.during_assembly = [&] { up.queue_copies(newer); };
    EXPECT_FALSE(up._flush_upstream_batch(request_for(cfg)).ok);
    // Removed before the next flush, which would otherwise queue the copy once more while
    // assembling.
    sink.during_assembly = nullptr;
    // Each key is there once: the newer copy kept its entry, and 868.3 was put back behind it.
    EXPECT_EQ(up.pending_keys(), (std::vector<std::int64_t>{newer[0].key, copies_of({868.3})[0].key}));
    // pending_keys() shows keys alone, so the surviving copy is sent to a real server and
    // recognised there by its hits.
    IngestServer server(dir.path());
    ASSERT_TRUE(server.ok());
    auto good = config_for(server.url());
    up.set_config(good);
    ASSERT_TRUE(up._flush_upstream_batch(request_for(good)).ok) << sink.all();
    const auto batches = posted_batches(server);
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0]["signals"].size(), 2u);
    EXPECT_EQ(batches[0]["signals"][0]["hits"], 99);
}

// Three batches in a row must each arrive although no connection can be used twice.
TEST_F(DesktopUpstreamPeers, ServerThatClosesAfterAnsweringLosesNothing) {
    IngestServer server(dir.path());
    ASSERT_TRUE(server.ok());
    DesktopUpstream up(sink.hooks());
    // The server answers and closes every connection: the next post opens a
    // fresh one.
    const auto cfg = config_for(server.url("/close"));
    up.set_config(cfg);
    for (double f : {100.0, 200.0, 300.0}) {
        up.queue_copies(copies_of({f}));
        EXPECT_TRUE(up._flush_upstream_batch(request_for(cfg)).ok) << sink.all();
    }
    // Three posts for three records: nothing was lost and no batch was sent a second time.
    EXPECT_EQ(posted_batches(server).size(), 3u);
    EXPECT_EQ(up.telemetry().sent, 3);
    EXPECT_EQ(up.telemetry().failed, 0);
}

TEST_F(DesktopUpstreamPeers, WorkerPostsQueuedEntriesOnlyWhileAutoIsOn) {
    IngestServer server(dir.path());
    ASSERT_TRUE(server.ok());
    DesktopUpstream up(sink.hooks());
    up.set_config(config_for(server.url()));
    up.start();
    // Read before queueing, so that the wake-up caused by the new entry cannot be missed.
    const auto woken = up.worker_wakeups();
    up.queue_copies(copies_of({433.92}));
    // Auto-upstream off: the wake-up posts nothing.
    ASSERT_TRUE(test::wait_until([&] { return up.worker_wakeups() > woken; }, 5.0));
    EXPECT_TRUE(posted_batches(server).empty());
    // The entry stays in the queue while automatic sending is off, and is not thrown away by the
    // idle wake-up.
    EXPECT_EQ(up.pending_size(), 1u);

    // Switching on has to send the entry that is already waiting; nothing new is queued here.
    up.set_auto_upstream(true);
    EXPECT_EQ(up.telemetry().status, "Auto-Streaming Active");
    ASSERT_TRUE(test::wait_until([&] { return up.telemetry().sent == 1; }, 10.0))
        << sink.all();
    EXPECT_EQ(up.telemetry().status, "Auto-Streaming (HTTP 200)");
    up.queue_copies(copies_of({868.3, 915.0}));
    // 1 from the first batch plus 2 from this one. Entries queued in one call travel together, so
    // the server ends up with two posts.
    ASSERT_TRUE(test::wait_until([&] { return up.telemetry().sent == 3; }, 10.0));
    // Stops the worker before the posts are counted.
    up.stop();
    EXPECT_EQ(posted_batches(server).size(), 2u);
}

// Puts nginx with a certificate from a private CA in front of the plain ingest server. Members are
// destroyed in reverse order, so nginx goes before the server it forwards to, and the directory
// with their files goes last.
class DesktopUpstreamTls : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skips the tests where nginx is absent. This has to come first, before any keys or
        // servers are created.
        if (!NginxFront::available())
            GTEST_SKIP() << "nginx is not installed";
        pki = std::make_unique<TestPki>(dir.path() / "pki");
        // An assertion ends SetUp() at the first part that fails, so the later parts are not built
        // on a missing one.
        ASSERT_TRUE(pki->error.empty()) << pki->error;
        server = std::make_unique<IngestServer>(dir.path());
        ASSERT_TRUE(server->ok());
        nginx = std::make_unique<NginxFront>(dir.path() / "nginx", *pki, server->port());
        ASSERT_TRUE(nginx->ready()) << nginx->error_log();
    }
    // The settings that work with this nginx: the private CA as trust anchor and ingest.test as
    // the name to ask for. The failure test spoils one of them at a time.
    DesktopUpstreamConfig tls_config(const std::string& path) {
        auto cfg = config_for(nginx->url(nginx->main_port, path));
        cfg.tls.tls.tls_mode = std::string(upstream::TLS_MODE_CUSTOM_CA);
        cfg.tls.tls.ca_cert = pki->ca().string();
        cfg.tls.tls_sni = "ingest.test";
        return cfg;
    }

    TempDir dir;
    Sink sink;
    std::unique_ptr<TestPki> pki;
    std::unique_ptr<IngestServer> server;
    std::unique_ptr<NginxFront> nginx;
};

// Each case breaks one setting, or uses a path that answers 503, and must leave both records
// queued with the reason in status and log.
TEST_F(DesktopUpstreamTls, FailuresKeepTheBatchAndSayWhy) {
    struct Case {
        const char* name;
        // Changes a working configuration in place, so each case differs from the good one in a
        // single point.
        std::function<void(DesktopUpstreamConfig&)> change;
        std::string status_prefix;
        std::string line_part;
    };
    const std::string not_pem = (dir.path() / "not-pem.pem").string();
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before any case reads it.
    std::ofstream(not_pem) << "this is not a certificate\n";
    const std::vector<Case> cases = {
        {"503", [](DesktopUpstreamConfig& c) { c.url = c.url.substr(0, c.url.find("/api")) + "/unavailable"; },
         "Error: HTTP 503", "[!] Upstream push failed: HTTP 503 Service"},
        {"pin", [](DesktopUpstreamConfig& c) { c.tls.tls_pin_sha256 = std::string(64, 'a'); },
         "Error: TLS SHA-256 fingerprint mismatch!", "[!] Upstream push failed: TLS SHA-256 fingerprint mismatch! Expected aaaaaaaaaaaaaaaa..., got "},
        {"ca not pem", [&](DesktopUpstreamConfig& c) { c.tls.tls.ca_cert = not_pem; },
         "Error: ", "[!] Upstream push failed: "},
        {"no trust", [](DesktopUpstreamConfig& c) { c.tls.tls.tls_mode = std::string(upstream::TLS_MODE_SYSTEM_STRICT); },
         "Error: ", std::string(upstream::CERT_HINT_DESKTOP_PUSH)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A sink and an upstream of its own for each case, so the failure count starts at 0 and an
        // earlier case's log lines cannot match.
        Sink s;
        DesktopUpstream up(s.hooks());
        auto cfg = tls_config("/api/ingest");
        c.change(cfg);
        up.set_config(cfg);
        up.queue_copies(copies_of({433.92, 868.3}));
        // The server is shared by all cases, so the number of posts is compared with the one
        // before the flush.
        const std::size_t posts_before = posted_batches(*server).size();
        const auto out = up._flush_upstream_batch(request_for(cfg));
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(up.pending_size(), 2u);
        const auto t = up.telemetry();
        EXPECT_EQ(t.failed, 1);
        // rfind() from position 0 matches only at the start, so this tests a prefix. Two cases
        // expect just "Error: ", since the rest of their text comes from the TLS library.
        EXPECT_EQ(t.status.rfind(c.status_prefix, 0), 0u) << t.status;
        EXPECT_NE(s.all().find(c.line_part), std::string::npos) << s.all();
        EXPECT_EQ(posted_batches(*server).size(), posts_before);
    }
    // No case's post reached the ingest path: the pin and trust failures
    // end before a byte is written, the 503 is nginx's own.
    for (const auto& line : nginx->access_log())
        EXPECT_EQ(line.find("POST /api/ingest"), std::string::npos) << line;
}

TEST_F(DesktopUpstreamTls, PushThroughNginxWithSniAndCustomCa) {
    DesktopUpstream up(sink.hooks());
    const auto cfg = tls_config("/api/ingest");
    up.set_config(cfg);
    up.queue_copies(copies_of({433.92}));
    EXPECT_TRUE(up._flush_upstream_batch(request_for(cfg)).ok) << sink.all();
    ASSERT_EQ(posted_batches(*server).size(), 1u);
    // The name set for SNI is also sent as the Host header, and nginx passes it on to the server.
    EXPECT_EQ(server->records().back().header("Host"), "ingest.test");
}

// Both actions run in the background and report through the log, so the test polls the sink.
TEST_F(DesktopUpstreamTls, InspectionAndConnectionTestReportThroughTheLog) {
    DesktopUpstream up(sink.hooks());
    up.set_config(tls_config("/api/ingest"));
    const std::string root = "https://127.0.0.1:" + std::to_string(nginx->main_port);
    ASSERT_TRUE(up.start_inspection(root));
    // Waits for either the result or an error line, so a failure ends the wait early and the check
    // below shows the log.
    ASSERT_TRUE(test::wait_until(
        [&] { return sink.all().find("SHA-256 Pin:") != std::string::npos ||
                     sink.all().find("[!]") != std::string::npos; },
        10.0));
    // The fingerprint is compared with the one computed from the certificate itself.
    EXPECT_NE(sink.all().find("    SHA-256 Pin: " + pki->fingerprint_colon("ingest.test")),
              std::string::npos)
        << sink.all();
    EXPECT_NE(sink.all().find("| SNI: ingest.test"), std::string::npos) << sink.all();

    ASSERT_TRUE(up.start_connection_test(root + "/api/health"));
    ASSERT_TRUE(test::wait_until(
        [&] { return sink.all().find("Reachable!") != std::string::npos ||
                     sink.all().find("Test failed") != std::string::npos; },
        10.0));
    // The health answer here has no stored count, which gives the question mark.
    EXPECT_NE(sink.all().find("[\xE2\x9C\x93] Reachable! Stored: ?"), std::string::npos)
        << sink.all();
    EXPECT_EQ(up.telemetry().status, "Connected (HTTP 200)");
}

}  // namespace
}  // namespace desktop_upstream_test
}  // namespace orvane::ui
