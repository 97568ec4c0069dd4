#pragma once
// The texts of the desktop's scan log files, built on the GUI thread from
// what the tracker hands out, so the writer thread only appends bytes: the
// activity-log line, the 29-column events CSV and the 25-column summary CSV,
// and the file names of one log session. Pure functions, no I/O.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "scan/desktop_tracker.h"

namespace orvane::logs {

inline constexpr std::array<const char*, 29> EVENTS_CSV_COLUMNS{
    "Event",         "Event_Time",  "Captured_At_UTC",   "Captured_Epoch", "Order",
    "Tier",          "Status",      "Frequency_MHz",     "Last_Power_dB",  "Max_Power_dB",
    "Match_Status",  "Matched_Reference", "Similarity_Pct", "First_Pass",  "Last_Pass",
    "Faded_Pass",    "First_Seen",  "Last_Seen",         "Faded_At",       "Hits",
    "Latitude",      "Longitude",   "Altitude_m",        "GPS_Mode",       "GPS_Summary",
    "RF_Diag",       "Band_Hint",   "Stability",         "Motion"};

inline constexpr std::array<const char*, 25> SUMMARY_CSV_COLUMNS{
    "Order",         "Tier",        "Status",         "Frequency_MHz", "Last_Power_dB",
    "Max_Power_dB",  "Match_Status", "Matched_Reference", "Similarity_Pct", "First_Pass",
    "Last_Pass",     "Faded_Pass",  "First_Seen",     "Last_Seen",     "Faded_At",
    "Hits",          "Latitude",    "Longitude",      "Altitude_m",    "GPS_Mode",
    "GPS_Summary",   "RF_Diag",     "Band_Hint",      "Stability",     "Motion"};

// Header records, CR LF included.
std::string events_csv_header();
std::string summary_csv_header();

// One events-CSV record of the entry as the row carries it. Event_Time is
// the row's event_epoch; an entry without a capture time falls back to its
// last sighting, then to event_epoch.
std::string event_csv_record(const scan::SignalEventRow& row);
// One summary record; First_Seen and Last_Seen are the local "%H:%M:%S" times.
std::string summary_csv_record(const scan::DesktopDiscoveryEntry& entry);
// The same record's 25 values, formatted but not yet quoted: the exported CSV
// report takes the first 21 of them.
std::vector<std::string> summary_csv_fields(const scan::DesktopDiscoveryEntry& entry);

// "[{utc iso}] {text}\n"; a text starting with a line feed leaves the stamp
// on a line of its own, as the feed shows it.
std::string activity_log_line(double epoch, std::string_view text);

// The three files of one log session, in the log directory.
struct ScanLogPaths {
    std::string activity;  // signal_activity_{sid}.log
    std::string events;    // signal_events_{sid}.csv
    std::string summary;   // signal_all_found_{sid}.csv
};
ScanLogPaths scan_log_paths(const std::string& log_dir, std::string_view session_id);

// The log session id of an epoch: local "%Y%m%d_%H%M%S".
std::string scan_log_session_id(double epoch);

}  // namespace orvane::logs
