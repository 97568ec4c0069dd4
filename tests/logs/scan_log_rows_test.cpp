/*
 * Pins the exact text of event rows, summary rows, headers, activity lines and session file names.
 * Two sample entries feed the record tests: a well-filled one whose event record is compared byte
 * for byte, and a nearly empty one that shows what stands in for absent values. Records are also
 * split back into fields by a small CSV reader, so columns can be checked by position. Positions
 * differ between the two layouts: an event record puts four columns in front of the 25 of a
 * summary record.
 */
#include "logs/scan_log_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orvane::logs {
namespace {

// Splits one CSV record (CR LF included) the way a reader does.
std::vector<std::string> parse_record(const std::string& rec) {
    // Starting with one empty field makes n unquoted commas give n + 1 fields, so a trailing comma
    // yields a last empty field.
    std::vector<std::string> out(1);
    bool quoted = false;
    std::size_t i = 0;
    for (; i < rec.size(); ++i) {
        const char c = rec[i];
        if (quoted) {
            // A doubled quote inside quotes is data: "Drone ""B""" reads back as Drone "B". The
            // extra step of i skips the second quote, which would otherwise close the field.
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
            // Reached for an unquoted CR LF at the very end of the text. Line breaks in a quoted
            // field go through the quoted branch, and a CR elsewhere is kept as data.
            return out;
        } else {
            out.back() += c;
        }
    }
    // An unclosed quote ends up here too, because it swallows the CR LF. The failure is non-fatal,
    // so the caller still gets the fields read so far.
    ADD_FAILURE() << "record without CR LF: " << rec;
    return out;
}

// Holds values that show rounding and quoting: 12.46 becomes 12.5, 87.456 becomes 87.46, and the
// reference has both quotes and a comma. The local seen times are one hour ahead of their ISO
// forms, so a test can tell which of the two was written. Faded pass and time stay unset and must
// come out empty.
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
    // The event time ends in .9999 and is expected as .999: milliseconds are cut off, not rounded
    // up into the next second.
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

// An entry with nothing optional: no fix, no match, no capture stamp, no
// diagnostics.
scan::DesktopDiscoveryEntry bare_entry() {
    scan::DesktopDiscoveryEntry e;
    e.order = 12;
    e.freq_mhz = 100.0;
    e.first_pass = 1;
    e.last_pass = 3;
    e.faded_pass = 3;
    e.faded_at = "09:00:01";
    e.first_seen = "08:59:00";
    e.last_seen = "08:59:30";
    return e;
}

// Expected values of a parsed record, by column.
using Fields = std::vector<std::pair<std::size_t, std::string>>;

// The ASSERT returns from this helper, not from the calling test, and keeps a short record from
// being indexed past its end.
void expect_fields(const std::vector<std::string>& f, const Fields& want, const std::string& what) {
    for (const auto& [i, value] : want) {
        ASSERT_LT(i, f.size()) << what;
        EXPECT_EQ(f[i], value) << what << ", column " << i;
    }
}

TEST(ScanLogRows, AbsentValuesAndFallbacks) {
    // The same in every case: the fallbacks touch nothing else.
    const Fields absent = {
        {1, "2025-03-14T08:00:01.250Z"}, {5, "Tier 4: Latest Found (#11+)"}, {7, "100"},
        {10, "--"}, {11, "--"}, {12, ""},  // no match, no similarity
        {15, "3"}, {16, "08:59:00"},       // no ISO form: the local time
        {18, "09:00:01"}, {20, ""}, {21, ""}, {22, ""}, {24, "No GPS Fix"},
        {25, ""}, {26, ""}, {27, ""}, {28, ""},
    };
    struct Case {
        const char* what;
        const char* event;
        double last_seen_epoch;
        const char* status;
        Fields want;
    };
    // The sighting at 1741939170.5 is 30.75 s before the event at 1741939201.25, so the two
    // fallbacks give different stamps: 07:59:30.500 and 08:00:01.250.
    const std::vector<Case> cases = {
        {"no capture time: the last sighting stands in, in both forms", "INACTIVE", 1741939170.5,
         "Inactive",
         {{0, "INACTIVE"}, {2, "2025-03-14T07:59:30.500Z"}, {3, "1741939170.500"},
          {6, "Inactive"}}},
        {"not even a sighting time: the event's own time", "NEW", 0.0, "",
         {{0, "NEW"}, {2, "2025-03-14T08:00:01.250Z"}, {3, "1741939201.250"}, {6, "Active"}}},
    };
    for (const auto& c : cases) {
        scan::DesktopDiscoveryEntry e = bare_entry();
        e.last_seen_epoch = c.last_seen_epoch;
        e.status = c.status;
        const auto f = parse_record(event_csv_record({c.event, 1741939201.25, e}));
        ASSERT_EQ(f.size(), 29u) << c.what;
        expect_fields(f, c.want, c.what);
        expect_fields(f, absent, c.what);
    }
}

TEST(ScanLogRows, SummaryRecordUsesLocalSeenTimes) {
    const std::string rec = summary_csv_record(fixed_entry());
    const auto f = parse_record(rec);
    ASSERT_EQ(f.size(), SUMMARY_CSV_COLUMNS.size());
    // 62 characters stop inside the sixth field, -39.50, so the first five are compared whole.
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
    // The fraction .3456 is cut to .345. A message's own leading line break stays behind the
    // stamp, so the second case spans two lines of the file, with the stamp alone on the first.
    EXPECT_EQ(activity_log_line(1741941012.3456, "[+] NEW 2437.12 MHz"),
              "[2025-03-14T08:30:12.345Z] [+] NEW 2437.12 MHz\n");
    EXPECT_EQ(activity_log_line(1741941012.0, "\n[*] Pass 2"),
              "[2025-03-14T08:30:12.000Z] \n[*] Pass 2\n");
    const ScanLogPaths p = scan_log_paths("/var/x/scan_logs", "20250314_083012");
    EXPECT_EQ(p.activity, "/var/x/scan_logs/signal_activity_20250314_083012.log");
    EXPECT_EQ(p.events, "/var/x/scan_logs/signal_events_20250314_083012.csv");
    EXPECT_EQ(p.summary, "/var/x/scan_logs/signal_all_found_20250314_083012.csv");
    const std::string sid = scan_log_session_id(1741941012.9);
    // Length, separator and year come out the same in any time zone, as the instant lies in
    // mid-March.
    ASSERT_EQ(sid.size(), 15u);
    EXPECT_EQ(sid[8], '_');
    EXPECT_EQ(sid.substr(0, 4), "2025");
}

}  // namespace
}  // namespace orvane::logs
