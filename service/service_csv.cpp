/*
 * Builds the CSV lines for service discovery entries and hands the text to the log writers. Each
 * file's column order is spelled out twice, in a header function and in the matching row function,
 * so a column has to be added, moved or dropped at the same position in both. append_event_csv
 * adds one event row to a growing file, and write_summary_csv joins the header and one row per
 * entry into a single text. No state is kept between calls.
 */
#include "service/service_csv.h"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/utc_time.h"
#include "logs/csv.h"

namespace orvane::service {

namespace {

using logs::csv_record;
using logs::or_dashes;
constexpr auto opt_fixed = logs::fixed_or_empty;

}  // namespace

std::string events_csv_header() {
    return csv_record({"Event", "Event_Time", "Captured_At_UTC", "Captured_Epoch", "Status",
                 "Frequency_MHz", "Power_dB", "Max_Power_dB", "SNR_dB", "Match_Status",
                 "Matched_Reference", "Similarity_Pct", "First_Pass", "Last_Pass", "Hits",
                 "Latitude", "Longitude", "Altitude_m"});
}

std::string events_csv_row(std::string_view event, const std::string& event_time_utc,
                           const scan::ServiceDiscoveryEntry& e) {
    // The 18 fields follow events_csv_header one for one. {:g} keeps six significant digits and
    // drops trailing zeros, so 433.920 becomes 433.92 and 2412.3456 becomes 2412.35. The epoch
    // keeps milliseconds.
    return csv_record({std::string(event), event_time_utc, e.captured_at,
                 fmt::format("{:.3f}", e.captured_epoch), e.status, fmt::format("{:g}", e.freq_mhz),
                 fmt::format("{:.2f}", e.power_db), fmt::format("{:.2f}", e.max_db),
                 fmt::format("{:.2f}", e.snr_db), or_dashes(e.match_tag), or_dashes(e.match_ref),
                 opt_fixed(e.match_sim, 2), std::to_string(e.first_pass),
                 std::to_string(e.last_pass), std::to_string(e.hits), opt_fixed(e.lat, 6),
                 opt_fixed(e.lon, 6), opt_fixed(e.alt, 1)});
}

std::string summary_csv_header() {
    return csv_record({"Frequency_MHz", "Status", "Last_Power_dB", "Max_Power_dB", "SNR_dB",
                 "Match_Status", "Matched_Reference", "Similarity_Pct", "First_Pass", "Last_Pass",
                 "Hits", "First_Seen_UTC", "Last_Seen_UTC", "Latitude", "Longitude", "Altitude_m"});
}

std::string summary_csv_row(const scan::ServiceDiscoveryEntry& e) {
    // These 16 fields follow summary_csv_header. The frequency leads here, and first_seen and
    // last_seen replace the event and capture times.
    return csv_record({fmt::format("{:g}", e.freq_mhz), e.status, fmt::format("{:.2f}", e.power_db),
                 fmt::format("{:.2f}", e.max_db), fmt::format("{:.2f}", e.snr_db),
                 or_dashes(e.match_tag), or_dashes(e.match_ref), opt_fixed(e.match_sim, 2),
                 std::to_string(e.first_pass), std::to_string(e.last_pass), std::to_string(e.hits),
                 e.first_seen, e.last_seen, opt_fixed(e.lat, 6), opt_fixed(e.lon, 6),
                 opt_fixed(e.alt, 1)});
}

Status append_event_csv(const std::string& path, std::string_view event,
                        const scan::ServiceDiscoveryEntry& e) {
    std::error_code ec;
    // The error_code form returns false on a failed lookup instead of throwing, so a failure
    // reaches the caller through the Status of the write below.
    const bool exists = std::filesystem::exists(path, ec);
    std::string text = exists ? std::string() : events_csv_header();
    // The event time is taken now and may be later than the entry's own capture time. Header and
    // first row share one string, so a single append carries both.
    text += events_csv_row(event, utc_iso_from_epoch(), e);
    return logs::append_text_file(path, text);
}

Status write_summary_csv(const std::string& path,
                         const std::vector<scan::ServiceDiscoveryEntry>& entries) {
    // The text is complete before the write starts. Rows keep the order of entries, and an empty
    // list gives a file with the header alone.
    std::string text = summary_csv_header();
    for (const auto& e : entries)
        text += summary_csv_row(e);
    return logs::write_text_file(path, text);
}

}  // namespace orvane::service
