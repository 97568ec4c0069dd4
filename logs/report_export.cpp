/*
 * Runs one report export from the first check to the closing message. Each export refuses at once
 * with a warning box when it has nothing to write; otherwise it passes a write callback to
 * ask_and_write, which opens the save dialog, completes the chosen path and calls the writer. A
 * writer's failed Status becomes an error box, success an info box naming the path, and a
 * cancelled dialog no box. Clock, dialog and GPS text come in through ReportSeams.
 */
#include "logs/report_export.h"

#include <exception>

#include <fmt/format.h>

#include "base/utc_time.h"
#include "logs/report_csv.h"
#include "logs/report_file.h"
#include "logs/report_kml.h"
#include "logs/report_pdf.h"

namespace orvane::logs {

namespace {

ReportBox box(ReportBoxKind kind, std::string title, std::string text) {
    return {kind, std::move(title), std::move(text)};
}

// The dialog, then the write; any failure, a thrown one included, becomes the
// report's error box.
template <class Write>
std::optional<ReportBox> ask_and_write(ReportKind kind, const ReportSeams& seams,
                                       const char* error_title, Write&& write) {
    // The try spans the seams as well as the write, so a dialog or GPS callback that throws a
    // std::exception also ends in the error box.
    try {
        const ReportDialogRequest dialog = report_dialog_request(kind, seams.now_epoch());
        const std::optional<std::string> chosen = seams.ask_path(dialog);
        // An empty path counts as a cancelled dialog.
        if (!chosen || chosen->empty())
            return std::nullopt;
        // The user may type a bare name: "report" becomes "report.pdf", while "scan.v2" already
        // has an extension and stays as it is.
        return write(with_default_extension(*chosen, dialog.extension));
    } catch (const std::exception& e) {
        return box(ReportBoxKind::Error, error_title, e.what());
    }
}

}  // namespace

ReportDialogRequest report_dialog_request(ReportKind kind, double now_epoch) {
    const std::string stamp = local_time_text(now_epoch, "%Y%m%d_%H%M%S");
    switch (kind) {
        case ReportKind::Pdf:
            return {"Export Unified Scanner & Signature PDF Report",
                    "HackRF_20MHz_1MHz_Report_" + stamp + ".pdf", "PDF Document", "*.pdf", ".pdf"};
        case ReportKind::Csv:
            return {"Export Unified Scanner CSV Report",
                    "HackRF_20MHz_1MHz_Report_" + stamp + ".csv", "CSV Spreadsheet", "*.csv",
                    ".csv"};
        // Leaves the switch for the return below, which also gives the function a result after the
        // last case.
        case ReportKind::Kml:
            break;
    }
    return {"Export Unified Scanner KML Map", "HackRF_20MHz_1MHz_Map_" + stamp + ".kml",
            "KML Map File", "*.kml", ".kml"};
}

std::optional<ReportBox> export_unified_report_pdf(const PdfReportSnapshots& s,
                                                   const ReportSeams& seams) {
    // One non-empty source is enough, so scan peaks alone still give a PDF, with a signal count of
    // 0.
    if (s.analysed_references == 0 && s.history.empty() && s.duplicate_matches.empty() &&
        s.scan_peaks.empty())
        return box(ReportBoxKind::Warning, "No Data",
                   "Run an FFT analysis or live scan before generating a PDF report.");
    return ask_and_write(ReportKind::Pdf, seams, "PDF Export Error", [&](const std::string& path) {
        // The clock is read again here, so the "Generated" time is taken after the dialog closes,
        // while the suggested file name carries the time it opened.
        const std::string summary =
            pdf_summary_text(seams.now_epoch(), s.engine, s.history.size(), seams.gps_text());
        const Status st = write_unified_report_pdf(path, s.history, summary);
        if (!st)
            return box(ReportBoxKind::Error, "PDF Export Error", st.error);
        return box(ReportBoxKind::Info, "PDF Exported", "Unified PDF report saved to:\n" + path);
    });
}

std::optional<ReportBox> export_unified_report_csv(
    const std::vector<scan::DesktopDiscoveryEntry>& history, const ReportSeams& seams) {
    if (history.empty())
        return box(ReportBoxKind::Warning, "No Signals",
                   "No signals have been discovered by the scanner yet.");
    return ask_and_write(ReportKind::Csv, seams, "CSV Export Error", [&](const std::string& path) {
        const Status st = write_unified_report_csv(path, history);
        if (!st)
            return box(ReportBoxKind::Error, "CSV Export Error", st.error);
        return box(ReportBoxKind::Info, "CSV Exported",
                   fmt::format("Exported {} signal(s) to:\n{}", history.size(), path));
    });
}

std::optional<ReportBox> export_unified_report_kml(
    const std::vector<scan::DesktopDiscoveryEntry>& history, const ReportSeams& seams) {
    // Counted with the same test the KML writer uses to skip records, so the number in the closing
    // box equals the placemarks written.
    std::size_t placed = 0;
    for (const scan::DesktopDiscoveryEntry& e : history)
        placed += has_map_position(e) ? 1 : 0;
    if (placed == 0)
        return box(ReportBoxKind::Warning, "No GPS Coordinates",
                   "No discovered signals have a GPS fix yet.");
    return ask_and_write(ReportKind::Kml, seams, "KML Export Error", [&](const std::string& path) {
        const Status st = write_unified_report_kml(path, history, seams.now_epoch());
        if (!st)
            return box(ReportBoxKind::Error, "KML Export Error", st.error);
        return box(ReportBoxKind::Info, "KML Exported",
                   fmt::format("Exported {} geotagged signal(s) to:\n{}", placed, path));
    });
}

}  // namespace orvane::logs
