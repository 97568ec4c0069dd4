#pragma once
// The service's two CSV files: the events file, appended one row per event
// (opened and closed per row), and the summary of the live entries, written
// once at shutdown. Quoting, number formats and file writes are logs/csv.h's.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "scan/service_tracker.h"

namespace orvane::service {

std::string events_csv_header();
std::string events_csv_row(std::string_view event, const std::string& event_time_utc,
                           const scan::ServiceDiscoveryEntry& e);
std::string summary_csv_header();
std::string summary_csv_row(const scan::ServiceDiscoveryEntry& e);

// Appends one event row, writing the header first when the file does not exist.
Status append_event_csv(const std::string& path, std::string_view event,
                        const scan::ServiceDiscoveryEntry& e);
// Writes the whole summary (header and one row per entry), replacing the file.
Status write_summary_csv(const std::string& path,
                         const std::vector<scan::ServiceDiscoveryEntry>& entries);

}  // namespace orvane::service
