/*
 * Checks how command-line settings turn into service settings, and how a discovery entry turns
 * into CSV text. The settings tests change a few fields on fresh defaults, derive the result
 * against a base directory and compare exact values. The CSV test fills one entry and formats it
 * as both an event row and a summary row, so the two layouts are pinned against the same data.
 */
#include "service/service_settings.h"

#include <gtest/gtest.h>

#include "service/service_csv.h"

namespace orvane::service {
namespace {

options::CliSettings defaults() {
    return options::default_settings(options::EnvironmentDefaults{});
}

// Zeros are expected to be replaced by defaults, while small non-zero values are raised to a
// floor: slice_step 0.01 becomes 0.1, stall_timeout 1 becomes 5 and max_pending_blocks 2 becomes
// 4.
TEST(DeriveServiceSettings, ZeroGivesDefaultsAndClamps) {
    options::CliSettings cli = defaults();
    cli.merge_res = 0;
    cli.match_thresh = 0;
    cli.fade_passes = 0;
    cli.hybrid_cooldown_sec = 0;
    cli.fft20_size = 0;
    cli.slice_step = 0.01;
    cli.stall_timeout = 1;
    cli.max_pending_blocks = 2;
    cli.http_timeout = 0.2;
    cli.push_interval = 0;
    cli.lna = 20;
    cli.vga = 63;
    ServiceSettings s = derive_service_settings(cli, "/srv");
    EXPECT_DOUBLE_EQ(s.scan.res_mhz, 1.0);
    EXPECT_DOUBLE_EQ(s.scan.match_thresh_pct, 70.0);
    EXPECT_EQ(s.scan.fade_passes, 2);
    EXPECT_DOUBLE_EQ(s.scan.hybrid_cooldown_sec, 30.0);
    EXPECT_EQ(s.scan.fft20_size, 20000);
    EXPECT_DOUBLE_EQ(s.scan.slice_step_mhz, 0.1);
    EXPECT_DOUBLE_EQ(s.scan.stall_timeout, 5.0);
    EXPECT_EQ(s.scan.max_pending_blocks, 4);
    EXPECT_DOUBLE_EQ(s.http_timeout_sec, 1.0);
    EXPECT_DOUBLE_EQ(s.push_interval_sec, 2.0);
    EXPECT_DOUBLE_EQ(s.heartbeat_interval_sec, 10.0);
    // 20 is midway between 16 and 24, at 2.5 steps of 8, so the even multiple 2 wins and gives 16.
    EXPECT_EQ(s.scan.lna_db, 16);  // 20 lies between steps: ties to even
    EXPECT_EQ(s.scan.vga_db, 62);
    EXPECT_EQ(s.log_dir, "/srv/scan_logs");
    EXPECT_EQ(s.scan.engine, scan::ScanEngine::WidebandIq);
    EXPECT_DOUBLE_EQ(s.scan.start_mhz, 1.0);  // full band by default
    EXPECT_DOUBLE_EQ(s.scan.stop_mhz, 6000.0);
    EXPECT_EQ(s.scan.bin_width_hz, 5000);

    cli = defaults();
    // Zero already means the 30 second default, so a negative value is how a caller gets no
    // cooldown at all.
    cli.hybrid_cooldown_sec = -5;
    cli.scope = "custom";
    cli.start_mhz = 88;
    cli.stop_mhz = 108;
    cli.engine = "hybrid-trigger";
    cli.log_dir = "/var/log/orvane";
    cli.push_interval = 10;
    s = derive_service_settings(cli, "/srv");
    EXPECT_DOUBLE_EQ(s.scan.hybrid_cooldown_sec, 0.0);
    EXPECT_DOUBLE_EQ(s.scan.start_mhz, 88.0);
    EXPECT_EQ(s.scan.bin_width_hz, 50000);
    EXPECT_EQ(s.log_dir, "/var/log/orvane");
    // The heartbeat follows the push interval but not in a fixed ratio: 2 seconds gave 10 above,
    // and 10 seconds gives 30 here.
    EXPECT_DOUBLE_EQ(s.heartbeat_interval_sec, 30.0);
}

// "auto" yields a path only when there is an upstream URL and disk logs are on. "OFF" and "0"
// disable the spool, and an explicit path is used with its outer blanks trimmed.
TEST(DeriveServiceSettings, SpoolPathAndMatching) {
    struct Case {
        const char* spool;
        const char* url;
        bool disk_logs;
        const char* expected;
    };
    const Case cases[] = {
        {"auto", "https://x/api/ingest", true, "/srv/scan_logs/upstream_spool.db"},
        {"auto", "", true, ""},
        {"auto", "https://x/api/ingest", false, ""},
        {"OFF", "https://x/api/ingest", true, ""},
        {"0", "https://x/api/ingest", true, ""},
        {" /data/spool.db ", "https://x/api/ingest", true, "/data/spool.db"},
    };
    for (const auto& c : cases) {
        options::CliSettings cli = defaults();
        cli.offline_spool = c.spool;
        cli.upstream_url = c.url;
        cli.no_disk_logs = !c.disk_logs;
        EXPECT_EQ(derive_service_settings(cli, "/srv").offline_spool_path, c.expected) << c.spool;
    }
    options::CliSettings cli = defaults();
    EXPECT_FALSE(derive_service_settings(cli, "/").scan.do_sig_match);
    cli.sig_file = {"98:a.bin"};
    EXPECT_TRUE(derive_service_settings(cli, "/").scan.do_sig_match);
    // Start afresh, since the sig_file entry left from the previous check would keep matching on
    // and hide the effect of a blank bin1.
    cli = defaults();
    cli.bin1 = "  ";
    EXPECT_FALSE(derive_service_settings(cli, "/").scan.do_sig_match);
}

TEST(ServiceCsv, RowsFollowTheColumnFormats) {
    scan::ServiceDiscoveryEntry e;
    e.freq_mhz = 2437.1234;
    e.power_db = -41.234;
    e.max_db = -39.5;
    e.snr_db = 12.345;
    e.status = "Active";
    e.match_ref = "Ref, \"A\"";
    e.match_sim = 81.256;
    e.first_pass = 1;
    e.last_pass = 3;
    e.hits = 7;
    e.captured_at = "2026-12-16T07:00:00.000Z";
    e.captured_epoch = 1797404400.0;
    e.first_seen = "2026-12-16T06:59:00.000Z";
    // Copies captured_at, so it must come after that assignment.
    e.last_seen = e.captured_at;
    e.lat = 52.3550001;
    e.lon = 4.9;
    EXPECT_EQ(events_csv_header(),
              "Event,Event_Time,Captured_At_UTC,Captured_Epoch,Status,Frequency_MHz,Power_dB,Max_"
              "Power_dB,SNR_dB,"
              "Match_Status,Matched_Reference,Similarity_Pct,First_Pass,Last_Pass,Hits,Latitude,"
              "Longitude,"
              "Altitude_m\r\n");
    // The event name and time come from the arguments, the rest from the entry. The comma and
    // quotes in match_ref force quoting with inner quotes doubled, and the unset altitude leaves
    // an empty last cell after the comma.
    EXPECT_EQ(events_csv_row("NEW", "2026-12-16T07:00:01.000Z", e),
              "NEW,2026-12-16T07:00:01.000Z,2026-12-16T07:00:00.000Z,1797404400.000,Active,2437.12,"
              "-41.23,-39.50,"
              "12.35,--,\"Ref, \"\"A\"\"\",81.26,1,3,7,52.355000,4.900000,\r\n");
    // The summary row drops the event and capture columns and puts first_seen and last_seen
    // between the hit count and the latitude.
    EXPECT_EQ(summary_csv_row(e),
              "2437.12,Active,-41.23,-39.50,12.35,--,\"Ref, "
              "\"\"A\"\"\",81.26,1,3,7,2026-12-16T06:59:00.000Z,"
              "2026-12-16T07:00:00.000Z,52.355000,4.900000,\r\n");
}

}  // namespace
}  // namespace orvane::service
