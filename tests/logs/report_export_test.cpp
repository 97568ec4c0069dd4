/*
 * Drives the PDF, CSV and KML exports through a scripted save dialog, a fixed clock and a fixed
 * GPS text, and checks the message box that comes back. With nothing to export the result is a
 * warning and the dialog stays closed; a cancelled dialog gives no box; a saved file gives an info
 * box and a failed write an error box. run_export hides the different signatures, so one table of
 * cases can cover the three kinds. The dialog's answer must be set before the export is run.
 */
#include "logs/report_export.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/utc_time.h"
#include "file_text.h"
#include "report_fixtures.h"
#include "temp_dir.h"

namespace orvane::logs {
namespace {

namespace fs = std::filesystem;

// The exporters read this value through the seams and the tests format the same value, so the time
// stamp in the suggested file name can be predicted.
constexpr double NOW = 1741941012.0;

// A save dialog that answers with a fixed path (or a cancel) and remembers
// what it was opened with.
struct FakeDialog {
    std::optional<std::string> answer;
    // Requests in the order they came; an empty list proves that the dialog was not opened.
    std::vector<ReportDialogRequest> asked;

    ReportSeams seams() {
        // The lambda holds a pointer to this object, so the FakeDialog has to outlive the seams.
        // It reads answer at the moment of the call, which lets a test change the answer between
        // two exports.
        return {[this](const ReportDialogRequest& dialog) {
                    asked.push_back(dialog);
                    return answer;
                },
                [] { return NOW; }, [] { return std::string("52.000000, 4.000000 (3.0m)"); }};
    }
};

using test::names_in;

// Runs one kind of export over the history (the PDF with nothing but it).
std::optional<ReportBox> run_export(ReportKind kind,
                                    const std::vector<scan::DesktopDiscoveryEntry>& history,
                                    FakeDialog& dialog) {
    switch (kind) {
        case ReportKind::Pdf: {
            PdfReportSnapshots s;
            s.history = history;
            s.engine = "20 MHz I/Q";
            return export_unified_report_pdf(s, dialog.seams());
        }
        case ReportKind::Csv:
            return export_unified_report_csv(history, dialog.seams());
        case ReportKind::Kml:
            return export_unified_report_kml(history, dialog.seams());
    }
    // Reached only by a value outside the three enumerators; the function still has to return
    // something there.
    return std::nullopt;
}

TEST(ReportExport, NothingToExportWarnsWithoutAskingForAFile) {
    // Only the latitude is cleared, so the first two entries keep a longitude. Half a position
    // must not count as a place on the map.
    auto unplaced = test::awkward_history(3);
    for (auto& e : unplaced)
        e.lat.reset();
    const struct {
        ReportKind kind;
        std::vector<scan::DesktopDiscoveryEntry> history;
        const char* title;
        const char* text;
    } cases[] = {
        {ReportKind::Pdf,
         {},
         "No Data",
         "Run an FFT analysis or live scan before generating a PDF report."},
        {ReportKind::Csv, {}, "No Signals", "No signals have been discovered by the scanner yet."},
        {ReportKind::Kml, {}, "No GPS Coordinates", "No discovered signals have a GPS fix yet."},
        {ReportKind::Kml, unplaced, "No GPS Coordinates",
         "No discovered signals have a GPS fix yet."}};
    for (const auto& c : cases) {
        FakeDialog dialog;
        // An answer stands ready, so an exporter that asked too early would go on to the write and
        // end in another box than the warning.
        dialog.answer = "/nonexistent/never.out";
        const auto box = run_export(c.kind, c.history, dialog);
        ASSERT_TRUE(box.has_value());
        EXPECT_EQ(box->kind, ReportBoxKind::Warning);
        EXPECT_EQ(box->title, c.title);
        EXPECT_EQ(box->text, c.text);
        EXPECT_TRUE(dialog.asked.empty());
    }
}

TEST(ReportExport, DialogSpecsCancelAndSuccessBoxes) {
    // Formatted in local time like the exporter's own stamp, so the test passes in whatever time
    // zone it runs.
    const std::string stamp = local_time_text(NOW, "%Y%m%d_%H%M%S");
    // Index 2 is the one entry without a position, which is why the CSV box counts 5 signals and
    // the KML box 4.
    const auto history = test::awkward_history(5);  // 4 of them with a position
    const struct {
        ReportKind kind;
        const char* title;
        std::string initial;
        const char* filter;
        const char* pattern;
        const char* box_title;
        const char* box_text;  // before the path
    } cases[] = {{ReportKind::Pdf, "Export Unified Scanner & Signature PDF Report",
                  "HackRF_20MHz_1MHz_Report_" + stamp + ".pdf", "PDF Document", "*.pdf",
                  "PDF Exported", "Unified PDF report saved to:\n"},
                 {ReportKind::Csv, "Export Unified Scanner CSV Report",
                  "HackRF_20MHz_1MHz_Report_" + stamp + ".csv", "CSV Spreadsheet", "*.csv",
                  "CSV Exported", "Exported 5 signal(s) to:\n"},
                 {ReportKind::Kml, "Export Unified Scanner KML Map",
                  "HackRF_20MHz_1MHz_Map_" + stamp + ".kml", "KML Map File", "*.kml",
                  "KML Exported", "Exported 4 geotagged signal(s) to:\n"}};
    for (const auto& c : cases) {
        test::TempDir tmp;
        FakeDialog dialog;
        // answer is still empty here, so this first run is a cancel: the request is recorded but
        // no box is returned.
        EXPECT_FALSE(run_export(c.kind, history, dialog).has_value()) << c.title;
        ASSERT_EQ(dialog.asked.size(), 1u);
        EXPECT_EQ(dialog.asked[0].title, c.title);
        EXPECT_EQ(dialog.asked[0].initial_file, c.initial);
        EXPECT_EQ(dialog.asked[0].filter_label, c.filter);
        EXPECT_EQ(dialog.asked[0].filter_pattern, c.pattern);
        EXPECT_TRUE(names_in(tmp.path()).empty());

        // A name typed without its extension gets it.
        dialog.answer = (tmp.path() / "my report").string();
        const auto box = run_export(c.kind, history, dialog);
        ASSERT_TRUE(box.has_value());
        // pattern + 1 skips the asterisk: "*.pdf" yields ".pdf", and the expected file is "my
        // report.pdf".
        const std::string written = *dialog.answer + std::string(c.pattern + 1);
        EXPECT_EQ(box->kind, ReportBoxKind::Info);
        EXPECT_EQ(box->title, c.box_title);
        EXPECT_EQ(box->text, c.box_text + written);
        // The report must be the only entry, so a temporary file left beside it would fail here.
        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{fs::path(written).filename()});
        EXPECT_GT(fs::file_size(written), 100u);
    }
}

TEST(ReportExport, PdfAfterAnalysisOnlyHasHeadingAndNoTable) {
    test::TempDir tmp;
    FakeDialog dialog;
    dialog.answer = (tmp.path() / "a.pdf").string();
    // The history is empty in these cases. One reference, duplicate or peak source on its own has
    // to be enough to get past the "No Data" warning.
    const struct {
        const char* what;
        PdfReportSnapshots snapshots;
    } cases[] = {{"references", {2, {}, {}, {}, "Sweep"}},
                 {"duplicates", {0, {}, {scan::DuplicateMatch{}}, {}, "Sweep"}},
                 {"peaks", {0, {}, {}, {ScanPeak{2400, 2420, -40}}, "Sweep"}}};
    // The cases share one path, so each later export also replaces the PDF of the case before it.
    for (const auto& c : cases) {
        const auto box = export_unified_report_pdf(c.snapshots, dialog.seams());
        ASSERT_TRUE(box.has_value());
        ASSERT_EQ(box->kind, ReportBoxKind::Info) << c.what << ": " << box->text;
        // The final "-" sends the text to standard output, and -layout keeps the pieces of a
        // printed line together for the searches below.
        const std::string text = test::run_reader({"pdftotext", "-layout", *dialog.answer, "-"});
        EXPECT_NE(text.find("1. Discovered 1 MHz Signals (0 Total)"), std::string::npos) << c.what;
        EXPECT_NE(text.find("| Engine: Sweep | Signals: 0 | GPS: 52.000000, 4.000000 (3.0m)"),
                  std::string::npos)
            << text;
        // "Order" is the title of the first table column, so its absence shows that no table
        // header was drawn.
        EXPECT_EQ(text.find("Order"), std::string::npos) << c.what;
        // The line feed belongs to the search text: without it a page count of 10 or more would
        // match as well.
        EXPECT_NE(test::run_reader({"pdfinfo", *dialog.answer}).find("Pages:           1\n"),
                  std::string::npos);
    }
}

TEST(ReportExport, UnwritableFolderGivesTheErrorBoxAndNoFile) {
    test::TempDir tmp;
    const fs::path locked = tmp.path() / "locked";
    fs::create_directory(locked);
    // The default mode of fs::permissions replaces all bits, so the folder can be listed and
    // entered but no file can be created in it.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    // Permission bits do not stop root; sysfs refuses new files to everyone.
    const fs::path read_only = ::geteuid() == 0 ? fs::path("/sys") : locked;
    { std::ofstream(tmp.path() / "file") << "x"; }
    const auto history = test::awkward_history(50);
    const struct {
        ReportKind kind;
        const char* title;
    } kinds[] = {{ReportKind::Pdf, "PDF Export Error"},
                 {ReportKind::Csv, "CSV Export Error"},
                 {ReportKind::Kml, "KML Export Error"}};
    // The reasons are the system's own error texts for a refused write, a missing folder and a
    // path that runs through a plain file.
    const struct {
        fs::path folder;
        const char* reason;
    } folders[] = {{read_only, "Permission denied"},
                   {tmp.path() / "missing", "No such file or directory"},
                   {tmp.path() / "file", "Not a directory"}};
    for (const auto& k : kinds) {
        for (const auto& f : folders) {
            FakeDialog dialog;
            // The name already has an extension, so none is appended and the path in the error box
            // equals the answer exactly.
            dialog.answer = (f.folder / "orvane_report_test.out").string();
            const auto box = run_export(k.kind, history, dialog);
            ASSERT_TRUE(box.has_value());
            EXPECT_EQ(box->kind, ReportBoxKind::Error);
            EXPECT_EQ(box->title, k.title);
            EXPECT_EQ(box->text, *dialog.answer + ": " + f.reason);
            // With an error_code, a failing lookup is reported through ec instead of thrown, so
            // the remaining cases still run.
            std::error_code ec;
            EXPECT_FALSE(fs::exists(*dialog.answer, ec)) << *dialog.answer;
        }
    }
    EXPECT_TRUE(names_in(locked).empty());
    // Nothing but the two entries made above: the exports neither left a partial file nor created
    // the "missing" folder.
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"file", "locked"}));
    fs::permissions(locked, fs::perms::owner_all);
}

}  // namespace
}  // namespace orvane::logs
