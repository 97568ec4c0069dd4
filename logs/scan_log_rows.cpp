/*
 * Turns discovery entries into CSV records and builds the activity lines, paths and session ids of
 * the scan logs. Cells are matched to columns by position alone, so the push order here must
 * follow the two column arrays. Both records share a 12-cell head and an 11-cell tail around two
 * seen times: 25 cells for the summary, and 29 for an event, which puts four of its own in front.
 */
#include "logs/scan_log_rows.h"

#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/numeric.h"
#include "base/utc_time.h"
#include "logs/csv.h"
#include "scan/tracking_rules.h"

namespace orvane::logs {

namespace {

template <std::size_t N>
std::string header_of(const std::array<const char*, N>& columns) {
    return csv_record(std::vector<std::string>(columns.begin(), columns.end()));
}

// The second argument fills the nested precision field: fixed(7.5, 3) gives "7.500".
std::string fixed(double value, int decimals) {
    return fmt::format("{:.{}f}", value, decimals);
}

std::string or_active(const std::string& status) {
    return status.empty() ? "Active" : status;
}

// Shared by both files: Order .. Faded_Pass, in that order.
void append_entry_head(std::vector<std::string>& out, const scan::DesktopDiscoveryEntry& e) {
    // A cell added here or in append_entry_tail shifts both files, so both column arrays must
    // change with it.
    out.push_back(std::to_string(e.order));
    out.emplace_back(scan::order_tier_info(e.order).title);
    out.push_back(or_active(e.status));
    out.push_back(format_g(e.freq_mhz));
    out.push_back(fixed(e.power_db, 2));
    out.push_back(fixed(e.max_db, 2));
    out.push_back(or_dashes(e.match_tag));
    out.push_back(or_dashes(e.match_ref));
    out.push_back(fixed_or_empty(e.match_sim, 2));
    out.push_back(std::to_string(e.first_pass));
    out.push_back(std::to_string(e.last_pass));
    out.push_back(int_or_empty(e.faded_pass));
}

// Faded_At .. Motion (Faded_At follows the two seen times in both files).
void append_entry_tail(std::vector<std::string>& out, const scan::DesktopDiscoveryEntry& e) {
    out.push_back(e.faded_at);
    out.push_back(std::to_string(e.hits));
    out.push_back(fixed_or_empty(e.lat, 6));
    out.push_back(fixed_or_empty(e.lon, 6));
    out.push_back(fixed_or_empty(e.alt, 1));
    out.push_back(e.gps_mode);
    out.push_back(e.gps_str);
    out.push_back(e.rf_diag);
    out.push_back(e.band_hint);
    out.push_back(e.stability);
    out.push_back(e.motion);
}

}  // namespace

std::string events_csv_header() {
    return header_of(EVENTS_CSV_COLUMNS);
}

std::string summary_csv_header() {
    return header_of(SUMMARY_CSV_COLUMNS);
}

std::string event_csv_record(const scan::SignalEventRow& row) {
    const scan::DesktopDiscoveryEntry& e = row.entry;
    // An epoch of 0 is how the entry says it was never stamped.
    const double captured_epoch = e.captured_epoch > 0.0    ? e.captured_epoch
                                  : e.last_seen_epoch > 0.0 ? e.last_seen_epoch
                                                            : row.event_epoch;
    std::vector<std::string> f;
    f.reserve(EVENTS_CSV_COLUMNS.size());
    f.push_back(row.event);
    f.push_back(utc_iso_from_epoch(row.event_epoch));
    // A ready capture text wins. Otherwise the text is made from the same fallback epoch as the
    // next column, so the two cells agree: with no capture time and a last sighting at
    // 1700000000.5, Captured_Epoch is "1700000000.500".
    f.push_back(e.captured_at.empty() ? utc_iso_from_epoch(captured_epoch) : e.captured_at);
    f.push_back(fixed(captured_epoch, 3));
    append_entry_head(f, e);
    // The events file prefers the ISO times and takes the plain ones only when those are empty;
    // the summary uses the plain ones throughout.
    f.push_back(e.first_seen_iso.empty() ? e.first_seen : e.first_seen_iso);
    f.push_back(e.last_seen_iso.empty() ? e.last_seen : e.last_seen_iso);
    append_entry_tail(f, e);
    return csv_record(f);
}

std::vector<std::string> summary_csv_fields(const scan::DesktopDiscoveryEntry& e) {
    std::vector<std::string> f;
    f.reserve(SUMMARY_CSV_COLUMNS.size());
    append_entry_head(f, e);
    f.push_back(e.first_seen);
    f.push_back(e.last_seen);
    append_entry_tail(f, e);
    return f;
}

std::string summary_csv_record(const scan::DesktopDiscoveryEntry& e) {
    return csv_record(summary_csv_fields(e));
}

std::string activity_log_line(double epoch, std::string_view text) {
    std::string out = "[" + utc_iso_from_epoch(epoch) + "] ";
    out.append(text);
    out += '\n';
    return out;
}

ScanLogPaths scan_log_paths(const std::string& log_dir, std::string_view session_id) {
    const std::filesystem::path dir(log_dir);
    const std::string sid(session_id);
    return {(dir / ("signal_activity_" + sid + ".log")).string(),
            (dir / ("signal_events_" + sid + ".csv")).string(),
            (dir / ("signal_all_found_" + sid + ".csv")).string()};
}

// The id has a resolution of one second, so two calls within the same second give the same id and
// hence the same three file paths.
std::string scan_log_session_id(double epoch) {
    return local_time_text(epoch, "%Y%m%d_%H%M%S");
}

}  // namespace orvane::logs
