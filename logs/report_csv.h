#pragma once
// The exported CSV report: the summary CSV's first 21 columns (no RF_Diag,
// Band_Hint, Stability or Motion), one row per history record, oldest first,
// with the same quoting and number formats as the log files.
#include <array>
#include <string>
#include <vector>

#include "base/result.h"
#include "scan/desktop_tracker.h"

namespace orvane::logs {

inline constexpr std::size_t REPORT_CSV_COLUMN_COUNT = 21;

// The header record and the records of every entry, CR LF ended.
std::string unified_report_csv(const std::vector<scan::DesktopDiscoveryEntry>& history);

// Writes unified_report_csv to path (see logs/report_file.h).
Status write_unified_report_csv(const std::string& path,
                                const std::vector<scan::DesktopDiscoveryEntry>& history);

}  // namespace orvane::logs
