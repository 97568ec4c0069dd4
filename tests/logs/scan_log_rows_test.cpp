#include "logs/scan_log_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::logs {
namespace {

// Splits one CSV record (CR LF included) the way a reader does.
std::vector<std::string> parse_record(const std::string& rec) {
    std::vector<std::string> out(1);
    bool quoted = false;
    std::size_t i = 0;
    for (; i < rec.size(); ++i) {
        const char c = rec[i];
        if (quoted) {
            if (c == '"' && i + 1 < rec.size() && rec[i + 1] == '"') {
                out.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                out.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out.emplace_back();
        } else if (c == '\r' && rec.substr(i) == "\r\n") {
            return out;
        } else {
            out.back() += c;
        }
    }
    ADD_FAILURE() << "record without CR LF: " << rec;
    return out;
}

scan::DesktopDiscoveryEntry fixed_entry() {
    scan::DesktopDiscoveryEntry e;
    e.order = 5;
    e.freq_mhz = 5800.125;
    e.power_db = -41.234;
    e.max_db = -39.5;
    e.first_pass = 2;
    e.last_pass = 4;
    e.status = "Fading (1/2)";
    e.first_seen = "08:29:00";
    e.last_seen = "08:30:12";
    e.first_seen_iso = "2025-03-14T07:29:00.000Z";
    e.last_seen_iso = "2025-03-14T07:30:12.345Z";
    e.captured_at = "2025-03-14T07:30:12.345Z";
    e.captured_epoch = 1741937412.345;
    e.hits = 7;
    e.lat = 52.3550001;
    e.lon = 4.9;
    e.alt = 12.46;
    e.gps_mode = "3D Fix";
    e.gps_str = "52.355000, 4.900000 (12.5m)";
    e.match_tag = "MATCH";
    e.match_ref = "Drone \"B\", r\xC3\xA9seau";
    e.match_sim = 87.456;
    e.rf_diag = "2nd harmonic?\nsee 2900.06";
    e.band_hint = "5.8 GHz ISM";
    e.stability = "stable";
    e.motion = "static";
    return e;
}

TEST(ScanLogRows, HeadersAreTheColumnNamesInOrder) {
    EXPECT_EQ(events_csv_header(),
              "Event,Event_Time,Captured_At_UTC,Captured_Epoch,Order,Tier,Status,Frequency_MHz,"
              "Last_Power_dB,Max_Power_dB,Match_Status,Matched_Reference,Similarity_Pct,First_Pass,"
              "Last_Pass,Faded_Pass,First_Seen,Last_Seen,Faded_At,Hits,Latitude,Longitude,"
              "Altitude_m,GPS_Mode,GPS_Summary,RF_Diag,Band_Hint,Stability,Motion\r\n");
    EXPECT_EQ(summary_csv_header(),
              "Order,Tier,Status,Frequency_MHz,Last_Power_dB,Max_Power_dB,Match_Status,"
              "Matched_Reference,Similarity_Pct,First_Pass,Last_Pass,Faded_Pass,First_Seen,"
              "Last_Seen,Faded_At,Hits,Latitude,Longitude,Altitude_m,GPS_Mode,GPS_Summary,RF_Diag,"
              "Band_Hint,Stability,Motion\r\n");
}

TEST(ScanLogRows, EventRecordFieldByField) {
    const scan::SignalEventRow row{"MATCH", 1741937413.9999, fixed_entry()};
    const std::string rec = event_csv_record(row);
    EXPECT_EQ(rec,
              "MATCH,2025-03-14T07:30:13.999Z,2025-03-14T07:30:12.345Z,1741937412.345,5,"
              "Tier 2: Early Found (#4 - #6),Fading (1/2),5800.12,-41.23,-39.50,MATCH,"
              "\"Drone \"\"B\"\", r\xC3\xA9seau\",87.46,2,4,,2025-03-14T07:29:00.000Z,"
              "2025-03-14T07:30:12.345Z,,7,52.355000,4.900000,12.5,3D Fix,"
              "\"52.355000, 4.900000 (12.5m)\",\"2nd harmonic?\nsee 2900.06\",5.8 GHz ISM,stable,"
              "static\r\n");
    EXPECT_EQ(parse_record(rec).size(), EVENTS_CSV_COLUMNS.size());
}

TEST(ScanLogRows, AbsentValuesAndFallbacks) {
    scan::DesktopDiscoveryEntry e;  // a bare entry: no fix, no match, no capture stamp
    e.order = 12;
    e.freq_mhz = 100.0;
    e.first_pass = 1;
    e.last_pass = 3;
    e.faded_pass = 3;
    e.faded_at = "09:00:01";
    e.status = "Inactive";
    e.first_seen = "08:59:00";
    e.last_seen = "08:59:30";
    e.last_seen_epoch = 1741939170.5;
    const auto f = parse_record(event_csv_record({"INACTIVE", 1741939201.25, e}));
    ASSERT_EQ(f.size(), 29u);
    EXPECT_EQ(f[1], "2025-03-14T08:00:01.250Z");
    // No capture time: the last sighting stands in, in both forms.
    EXPECT_EQ(f[2], "2025-03-14T07:59:30.500Z");
    EXPECT_EQ(f[3], "1741939170.500");
    EXPECT_EQ(f[5], "Tier 4: Latest Found (#11+)");
    EXPECT_EQ(f[6], "Inactive");
    EXPECT_EQ(f[7], "100");
    EXPECT_EQ(f[10], "--");
    EXPECT_EQ(f[11], "--");
    EXPECT_EQ(f[12], "");  // no similarity
    EXPECT_EQ(f[15], "3");
    EXPECT_EQ(f[16], "08:59:00");  // no ISO form: the local time
    EXPECT_EQ(f[18], "09:00:01");
    EXPECT_EQ(f[20], "");
    EXPECT_EQ(f[21], "");
    EXPECT_EQ(f[22], "");
    EXPECT_EQ(f[24], "No GPS Fix");
    for (std::size_t i = 25; i < 29; ++i)
        EXPECT_EQ(f[i], "") << i;

    // Not even a sighting time: the event's own time.
    e.last_seen_epoch = 0.0;
    e.status.clear();
    const auto g = parse_record(event_csv_record({"NEW", 1741939201.25, e}));
    EXPECT_EQ(g[2], "2025-03-14T08:00:01.250Z");
    EXPECT_EQ(g[3], "1741939201.250");
    EXPECT_EQ(g[6], "Active");
}

TEST(ScanLogRows, SummaryRecordUsesLocalSeenTimes) {
    const std::string rec = summary_csv_record(fixed_entry());
    const auto f = parse_record(rec);
    ASSERT_EQ(f.size(), SUMMARY_CSV_COLUMNS.size());
    EXPECT_EQ(rec.substr(0, 62),
              "5,Tier 2: Early Found (#4 - #6),Fading (1/2),5800.12,-41.23,-3");
    EXPECT_EQ(f[12], "08:29:00");
    EXPECT_EQ(f[13], "08:30:12");
    EXPECT_EQ(f[8], "87.46");
    EXPECT_EQ(f[20], "52.355000, 4.900000 (12.5m)");
    EXPECT_EQ(f[21], "2nd harmonic?\nsee 2900.06");
    EXPECT_EQ(f[24], "static");
}

TEST(ScanLogRows, ActivityLineAndSessionFiles) {
    EXPECT_EQ(activity_log_line(1741941012.3456, "[+] NEW 2437.12 MHz"),
              "[2025-03-14T08:30:12.345Z] [+] NEW 2437.12 MHz\n");
    EXPECT_EQ(activity_log_line(1741941012.0, "\n[*] Pass 2"),
              "[2025-03-14T08:30:12.000Z] \n[*] Pass 2\n");
    const ScanLogPaths p = scan_log_paths("/var/x/scan_logs", "20250314_083012");
    EXPECT_EQ(p.activity, "/var/x/scan_logs/signal_activity_20250314_083012.log");
    EXPECT_EQ(p.events, "/var/x/scan_logs/signal_events_20250314_083012.csv");
    EXPECT_EQ(p.summary, "/var/x/scan_logs/signal_all_found_20250314_083012.csv");
    const std::string sid = scan_log_session_id(1741941012.9);
    ASSERT_EQ(sid.size(), 15u);
    EXPECT_EQ(sid[8], '_');
    EXPECT_EQ(sid.substr(0, 4), "2025");
}

}  // namespace
}  // namespace orvane::logs
