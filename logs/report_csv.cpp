/*
 * Builds the whole CSV text in memory, cutting the summary log's header and rows to one shared
 * column count, and passes it to write_report_file in one piece.
 */
#include "logs/report_csv.h"

#include "logs/csv.h"
#include "logs/report_file.h"
#include "logs/scan_log_rows.h"

namespace orvane::logs {

// The header is copied by stepping this far past begin(), which must stay inside the array.
static_assert(REPORT_CSV_COLUMN_COUNT <= SUMMARY_CSV_COLUMNS.size());

std::string unified_report_csv(const std::vector<scan::DesktopDiscoveryEntry>& history) {
    std::string out = csv_record(std::vector<std::string>(
        SUMMARY_CSV_COLUMNS.begin(), SUMMARY_CSV_COLUMNS.begin() + REPORT_CSV_COLUMN_COUNT));
    for (const scan::DesktopDiscoveryEntry& e : history) {
        std::vector<std::string> fields = summary_csv_fields(e);
        // Trailing summary columns go, so each record lines up with the trimmed header.
        fields.resize(REPORT_CSV_COLUMN_COUNT);
        out += csv_record(fields);
    }
    return out;
}

Status write_unified_report_csv(const std::string& path,
                                const std::vector<scan::DesktopDiscoveryEntry>& history) {
    return write_report_file(path, unified_report_csv(history));
}

}  // namespace orvane::logs
