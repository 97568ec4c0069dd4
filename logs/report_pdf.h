#pragma once
// The discovery report as a PDF: US Letter pages of Helvetica text, a title,
// the summary line, the section heading and one table line per history record
// (faded and evicted entries included), the table header repeated on every
// page it continues on. The layout is plain data built first, so its positions
// can be checked without a PDF reader; libharu only draws it.
//
// Pure functions apart from write_unified_report_pdf; nothing here keeps state.
#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"
#include "scan/desktop_tracker.h"

namespace orvane::logs {

// Points, origin at the lower left of the page.
inline constexpr double PDF_PAGE_WIDTH_PT = 612.0;
inline constexpr double PDF_PAGE_HEIGHT_PT = 792.0;
inline constexpr double PDF_LEFT_MARGIN_PT = 38.0;
inline constexpr double PDF_TABLE_RIGHT_PT = PDF_PAGE_WIDTH_PT - 38.0;
inline constexpr double PDF_BOTTOM_MARGIN_PT = 48.0;
inline constexpr double PDF_FIRST_LINE_Y_PT = 748.0;

inline constexpr std::array<double, 9> PDF_COLUMN_OFFSETS_PT{2,   34,  84,  124, 174,
                                                             250, 282, 324, 406};
inline constexpr std::array<const char*, 9> PDF_COLUMN_TITLES{
    "Order", "Freq(MHz)", "Max(dB)",     "State",       "Match Status",
    "Sim%",  "P/Hits",    "First->Last", "GPS Location"};

enum class PdfFont { Helvetica, HelveticaBold };

// One text, its baseline starting at (x, y); UTF-8 until it is drawn.
struct PdfText {
    double x_pt = 0.0;
    double y_pt = 0.0;
    PdfFont font = PdfFont::Helvetica;
    double size_pt = 0.0;
    std::string text;
};
// A horizontal line from x0 to x1 at height y.
struct PdfRule {
    double x0_pt = 0.0;
    double x1_pt = 0.0;
    double y_pt = 0.0;
};
struct PdfPage {
    std::vector<PdfText> texts;
    std::vector<PdfRule> rules;
};

// "Generated: {now} | Engine: {engine} | Signals: {n} | GPS: {gps}", now in
// local "%Y-%m-%d %H:%M:%S".
std::string pdf_summary_text(double now_epoch, const std::string& engine, std::size_t signals,
                             const std::string& gps_text);

// The nine table cells of one record, each already cut to its column's width.
std::array<std::string, 9> pdf_row_cells(const scan::DesktopDiscoveryEntry& entry);

// Every page of the report, oldest record first.
std::vector<PdfPage> unified_report_pdf_layout(
    const std::vector<scan::DesktopDiscoveryEntry>& history, const std::string& summary_text);

// UTF-8 as the bytes of Helvetica's WinAnsi encoding: characters it lacks
// become '?', control characters (a line feed in a name) a blank, so one
// record stays on one line.
std::string to_win_ansi(std::string_view utf8);

// The document's bytes, or the PDF writer's error.
Result<std::string> render_pdf(const std::vector<PdfPage>& pages);

// Lays out, draws and writes the report to path (see logs/report_file.h).
Status write_unified_report_pdf(const std::string& path,
                                const std::vector<scan::DesktopDiscoveryEntry>& history,
                                const std::string& summary_text);

}  // namespace orvane::logs
