#pragma once
// The three report exports as the scanner tab and the monitor window run
// them: the check for something to export, the save dialog, the write, and
// the box that ends it. The toolkit stays outside: the caller hands in the
// dialog as a function and shows the box it gets back.
//
// Thread-safety: none needed; each call works on the copies it is given. The
// desktop calls them on the GUI thread, which owns the history, and copies the
// scan peaks under scan_state_lock before the call.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scan/desktop_tracker.h"

namespace orvane::logs {

enum class ReportKind { Pdf, Csv, Kml };

// What the save dialog is opened with.
struct ReportDialogRequest {
    std::string title;           // "Export Unified Scanner CSV Report"
    std::string initial_file;    // "HackRF_20MHz_1MHz_Report_{local stamp}.csv"
    std::string filter_label;    // "CSV Spreadsheet"
    std::string filter_pattern;  // "*.csv"
    std::string extension;       // ".csv", appended to a name typed without one
};
ReportDialogRequest report_dialog_request(ReportKind kind, double now_epoch);

enum class ReportBoxKind { Warning, Info, Error };
// The message box that ends an export.
struct ReportBox {
    ReportBoxKind kind = ReportBoxKind::Info;
    std::string title;
    std::string text;
};

struct ReportSeams {
    // The save dialog; empty when the user cancelled it.
    std::function<std::optional<std::string>(const ReportDialogRequest&)> ask_path;
    std::function<double()> now_epoch;
    // The current position as the GPS tab formats it, or "No GPS Fix".
    std::function<std::string()> gps_text;
};

// One scan peak: a captured block's band and its strongest bin.
struct ScanPeak {
    double low_mhz = 0.0;
    double high_mhz = 0.0;
    double peak_db = 0.0;
};

// What the PDF export reads. Only the history is printed; the rest decides
// whether there is anything to report at all.
struct PdfReportSnapshots {
    std::size_t analysed_references = 0;
    std::vector<scan::DesktopDiscoveryEntry> history;  // oldest first
    std::vector<scan::DuplicateMatch> duplicate_matches;
    std::vector<ScanPeak> scan_peaks;
    std::string engine;  // the scanner tab's engine choice
};

// Each returns the box to show, or nothing when the dialog was cancelled.
// Failures come back as the error box; nothing is thrown.
std::optional<ReportBox> export_unified_report_pdf(const PdfReportSnapshots& snapshots,
                                                   const ReportSeams& seams);
std::optional<ReportBox> export_unified_report_csv(
    const std::vector<scan::DesktopDiscoveryEntry>& history, const ReportSeams& seams);
std::optional<ReportBox> export_unified_report_kml(
    const std::vector<scan::DesktopDiscoveryEntry>& history, const ReportSeams& seams);

}  // namespace orvane::logs
