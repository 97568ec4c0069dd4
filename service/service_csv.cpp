#include "service/service_csv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/utc_time.h"

namespace orvane::service {

namespace {

constexpr const char* CRLF = "\r\n";

std::string opt_fixed(const std::optional<double>& v, int decimals) {
    return v ? fmt::format("{:.{}f}", *v, decimals) : std::string();
}

std::string or_dashes(const std::string& s) {
    return s.empty() ? "--" : s;
}

std::string join(const std::vector<std::string>& fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i)
            out += ',';
        out += csv_field(fields[i]);
    }
    return out + CRLF;
}

Status write_text(const std::string& path, const std::string& text, const char* mode) {
    std::FILE* f = std::fopen(path.c_str(), mode);
    if (f == nullptr)
        return Status::fail(fmt::format("{}: {}", path, std::strerror(errno)));
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed)
        return Status::fail(fmt::format("{}: write failed", path));
    return Status::ok();
}

}  // namespace

std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

std::string events_csv_header() {
    return join({"Event", "Event_Time", "Captured_At_UTC", "Captured_Epoch", "Status",
                 "Frequency_MHz", "Power_dB", "Max_Power_dB", "SNR_dB", "Match_Status",
                 "Matched_Reference", "Similarity_Pct", "First_Pass", "Last_Pass", "Hits",
                 "Latitude", "Longitude", "Altitude_m"});
}

std::string events_csv_row(std::string_view event, const std::string& event_time_utc,
                           const scan::ServiceDiscoveryEntry& e) {
    return join({std::string(event), event_time_utc, e.captured_at,
                 fmt::format("{:.3f}", e.captured_epoch), e.status, fmt::format("{:g}", e.freq_mhz),
                 fmt::format("{:.2f}", e.power_db), fmt::format("{:.2f}", e.max_db),
                 fmt::format("{:.2f}", e.snr_db), or_dashes(e.match_tag), or_dashes(e.match_ref),
                 opt_fixed(e.match_sim, 2), std::to_string(e.first_pass),
                 std::to_string(e.last_pass), std::to_string(e.hits), opt_fixed(e.lat, 6),
                 opt_fixed(e.lon, 6), opt_fixed(e.alt, 1)});
}

std::string summary_csv_header() {
    return join({"Frequency_MHz", "Status", "Last_Power_dB", "Max_Power_dB", "SNR_dB",
                 "Match_Status", "Matched_Reference", "Similarity_Pct", "First_Pass", "Last_Pass",
                 "Hits", "First_Seen_UTC", "Last_Seen_UTC", "Latitude", "Longitude", "Altitude_m"});
}

std::string summary_csv_row(const scan::ServiceDiscoveryEntry& e) {
    return join({fmt::format("{:g}", e.freq_mhz), e.status, fmt::format("{:.2f}", e.power_db),
                 fmt::format("{:.2f}", e.max_db), fmt::format("{:.2f}", e.snr_db),
                 or_dashes(e.match_tag), or_dashes(e.match_ref), opt_fixed(e.match_sim, 2),
                 std::to_string(e.first_pass), std::to_string(e.last_pass), std::to_string(e.hits),
                 e.first_seen, e.last_seen, opt_fixed(e.lat, 6), opt_fixed(e.lon, 6),
                 opt_fixed(e.alt, 1)});
}

Status append_event_csv(const std::string& path, std::string_view event,
                        const scan::ServiceDiscoveryEntry& e) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    std::string text = exists ? std::string() : events_csv_header();
    text += events_csv_row(event, utc_iso_from_epoch(), e);
    return write_text(path, text, "ab");
}

Status write_summary_csv(const std::string& path,
                         const std::vector<scan::ServiceDiscoveryEntry>& entries) {
    std::string text = summary_csv_header();
    for (const auto& e : entries)
        text += summary_csv_row(e);
    return write_text(path, text, "wb");
}

}  // namespace orvane::service
