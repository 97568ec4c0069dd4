/*
 * Produces the PDF report in two stages. unified_report_pdf_layout first places every text and
 * rule on pages as plain data, without touching libharu; render_pdf then replays those pages
 * through libharu and returns the finished bytes. Text stays UTF-8 through the layout and is
 * converted to WinAnsi only when drawn. libharu's errors are gathered in one HpdfError, which
 * render_pdf checks between stages, and the file is written only after rendering has succeeded.
 */
#include "logs/report_pdf.h"

#include <hpdf.h>

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/numeric.h"
#include "base/text.h"
#include "base/utc_time.h"
#include "logs/report_file.h"
#include "logs/report_text.h"

namespace orvane::logs {

namespace {

constexpr double TITLE_SIZE_PT = 14.0;
constexpr double SUMMARY_SIZE_PT = 8.5;
constexpr double HEADING_SIZE_PT = 11.0;
constexpr double TABLE_SIZE_PT = 7.8;
// PDF coordinates grow upwards from the bottom of the page, so the layout subtracts each step from
// y to move down.
constexpr double TITLE_STEP_PT = 18.0;
constexpr double SUMMARY_STEP_PT = 22.0;
constexpr double HEADING_STEP_PT = 16.0;
constexpr double HEADER_RULE_DROP_PT = 4.0;
constexpr double HEADER_STEP_PT = 13.0;
constexpr double ROW_STEP_PT = 14.0;
// A record line needs this much room above the bottom margin.
constexpr double ROW_ROOM_PT = 15.0;
constexpr double RULE_WIDTH_PT = 0.5;

// Limits by column, in the order of pdf_row_cells; npos leaves a cell uncut. The status, match
// tag, seen times and GPS text are cut so that long values do not run into the next column or off
// the page.
constexpr std::array<std::size_t, 9> CELL_MAX_CHARS{std::string::npos,
                                                    std::string::npos,
                                                    std::string::npos,
                                                    9,
                                                    16,
                                                    std::string::npos,
                                                    std::string::npos,
                                                    17,
                                                    30};

// The WinAnsi byte of a code point, 0 when the encoding lacks it.
unsigned char win_ansi_byte(char32_t cp) {
    // ASCII and the range A0 to FF have the same values in WinAnsi as in Unicode.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF))
        return static_cast<unsigned char>(cp);
    struct Pair {
        char32_t cp;
        unsigned char byte;
    };
    // WinAnsi puts these printable characters in 80 to 9F, where Unicode has control codes; the
    // euro sign U+20AC, for instance, becomes byte 80.
    static constexpr std::array<Pair, 27> HIGH{
        {{0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85},
         {0x2020, 0x86}, {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A},
         {0x2039, 0x8B}, {0x0152, 0x8C}, {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92},
         {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97},
         {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B}, {0x0153, 0x9C},
         {0x017E, 0x9E}, {0x0178, 0x9F}}};
    for (const Pair& p : HIGH) {
        if (p.cp == cp)
            return p.byte;
    }
    return 0;
}

std::string cut(std::string text, std::size_t max_chars) {
    return max_chars == std::string::npos ? text : utf8_prefix(text, max_chars);
}

void add_text(PdfPage& page, double x, double y, PdfFont font, double size, std::string text) {
    page.texts.push_back({x, y, font, size, std::move(text)});
}

// Column titles at y and the rule below them; returns the first record's y.
double add_table_header(PdfPage& page, double y) {
    for (std::size_t c = 0; c < PDF_COLUMN_TITLES.size(); ++c)
        add_text(page, PDF_LEFT_MARGIN_PT + PDF_COLUMN_OFFSETS_PT[c], y, PdfFont::HelveticaBold,
                 TABLE_SIZE_PT, PDF_COLUMN_TITLES[c]);
    // With y at 700 the titles sit at 700, the rule at 696 and the first record at 683.
    y -= HEADER_RULE_DROP_PT;
    page.rules.push_back({PDF_LEFT_MARGIN_PT, PDF_TABLE_RIGHT_PT, y});
    return y - HEADER_STEP_PT;
}

// libharu reports errors through this handler and carries on; the first one
// is the cause of any that follow.
struct HpdfError {
    // Zero means no error so far; render_pdf tests this field to decide whether to go on.
    HPDF_STATUS error_no = 0;
    HPDF_STATUS detail_no = 0;
};

void record_hpdf_error(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user_data) {
    auto* err = static_cast<HpdfError*>(user_data);
    if (err->error_no == 0) {
        err->error_no = error_no;
        err->detail_no = detail_no;
    }
}

std::string hpdf_error_text(const HpdfError& err) {
    return fmt::format("PDF writer error 0x{:04X} (detail {})", err.error_no, err.detail_no);
}

// Owns the document so every return path frees it.
class HpdfDoc {
  public:
    // libharu keeps the address of err for its callbacks, so err must outlive this object.
    // HPDF_New returns null on failure, which the caller has to check through get().
    explicit HpdfDoc(HpdfError& err) : doc_(HPDF_New(record_hpdf_error, &err)) {}
    ~HpdfDoc() {
        if (doc_ != nullptr)
            HPDF_Free(doc_);
    }
    // A copy would free the same document twice.
    HpdfDoc(const HpdfDoc&) = delete;
    HpdfDoc& operator=(const HpdfDoc&) = delete;
    HPDF_Doc get() const { return doc_; }

  private:
    HPDF_Doc doc_;
};

void draw_page(HPDF_Doc doc, const PdfPage& layout, HPDF_Font regular, HPDF_Font bold) {
    HPDF_Page page = HPDF_AddPage(doc);
    if (page == nullptr)
        return;
    HPDF_Page_SetSize(page, HPDF_PAGE_SIZE_LETTER, HPDF_PAGE_PORTRAIT);
    HPDF_Page_BeginText(page);
    // Starts empty so that the first text always sets a font; after that the font is set again
    // only when the face or size changes, which spares an operator for every cell of a table row.
    std::optional<PdfFont> font;
    double size = 0.0;
    std::string bytes;
    for (const PdfText& t : layout.texts) {
        if (font != t.font || size != t.size_pt) {
            font = t.font;
            size = t.size_pt;
            HPDF_Page_SetFontAndSize(page, t.font == PdfFont::HelveticaBold ? bold : regular,
                                     static_cast<HPDF_REAL>(size));
        }
        // The bytes must match the WinAnsiEncoding the fonts were opened with. to_win_ansi also
        // turns a NUL into a blank, so c_str() cannot end the text early.
        bytes = to_win_ansi(t.text);
        HPDF_Page_TextOut(page, static_cast<HPDF_REAL>(t.x_pt), static_cast<HPDF_REAL>(t.y_pt),
                          bytes.c_str());
    }
    // PDF does not allow path operators inside a text object, so the text is closed before the
    // rules are drawn.
    HPDF_Page_EndText(page);
    if (!layout.rules.empty()) {
        HPDF_Page_SetLineWidth(page, static_cast<HPDF_REAL>(RULE_WIDTH_PT));
        for (const PdfRule& r : layout.rules) {
            HPDF_Page_MoveTo(page, static_cast<HPDF_REAL>(r.x0_pt), static_cast<HPDF_REAL>(r.y_pt));
            HPDF_Page_LineTo(page, static_cast<HPDF_REAL>(r.x1_pt), static_cast<HPDF_REAL>(r.y_pt));
        }
        // One stroke paints all the lines gathered above.
        HPDF_Page_Stroke(page);
    }
}

}  // namespace

std::string pdf_summary_text(double now_epoch, const std::string& engine, std::size_t signals,
                             const std::string& gps_text) {
    return fmt::format("Generated: {} | Engine: {} | Signals: {} | GPS: {}",
                       local_time_text(now_epoch, "%Y-%m-%d %H:%M:%S"), engine, signals, gps_text);
}

// The cell order must match PDF_COLUMN_TITLES, PDF_COLUMN_OFFSETS_PT and CELL_MAX_CHARS, which are
// indexed by the same column number. A record first seen in pass 2 with 5 hits shows "P2/5".
std::array<std::string, 9> pdf_row_cells(const scan::DesktopDiscoveryEntry& e) {
    std::array<std::string, 9> cells{
        fmt::format("#{}", e.order),
        format_g(e.freq_mhz),
        fmt::format("{:.1f}", e.max_db),
        e.status.empty() ? std::string("Active") : e.status,
        e.match_tag.empty() ? std::string("--") : e.match_tag,
        e.match_sim ? fmt::format("{:.1f}%", *e.match_sim) : std::string("--"),
        fmt::format("P{}/{}", e.first_pass, e.hits),
        e.first_seen + "-" + e.last_seen,
        e.gps_str};
    for (std::size_t c = 0; c < cells.size(); ++c)
        cells[c] = cut(std::move(cells[c]), CELL_MAX_CHARS[c]);
    return cells;
}

std::vector<PdfPage> unified_report_pdf_layout(
    const std::vector<scan::DesktopDiscoveryEntry>& history, const std::string& summary_text) {
    std::vector<PdfPage> pages(1);
    double y = PDF_FIRST_LINE_Y_PT;
    add_text(pages.back(), PDF_LEFT_MARGIN_PT, y, PdfFont::HelveticaBold, TITLE_SIZE_PT,
             "Orvane-Client V3");
    y -= TITLE_STEP_PT;
    add_text(pages.back(), PDF_LEFT_MARGIN_PT, y, PdfFont::Helvetica, SUMMARY_SIZE_PT,
             summary_text);
    y -= SUMMARY_STEP_PT;
    add_text(pages.back(), PDF_LEFT_MARGIN_PT, y, PdfFont::HelveticaBold, HEADING_SIZE_PT,
             fmt::format("1. Discovered 1 MHz Signals ({} Total)", history.size()));
    y -= HEADING_STEP_PT;
    // Without records the page ends after the heading, with no table header.
    if (history.empty())
        return pages;

    y = add_table_header(pages.back(), y);
    for (const scan::DesktopDiscoveryEntry& e : history) {
        // Checked before a record is placed, not after, so a page is added only when a record is
        // waiting for it and the report never ends on a page with just a header. Further pages
        // start with the column titles at the top line and do not repeat the title or summary.
        if (y < PDF_BOTTOM_MARGIN_PT + ROW_ROOM_PT) {
            pages.emplace_back();
            y = add_table_header(pages.back(), PDF_FIRST_LINE_Y_PT);
        }
        std::array<std::string, 9> cells = pdf_row_cells(e);
        for (std::size_t c = 0; c < cells.size(); ++c)
            add_text(pages.back(), PDF_LEFT_MARGIN_PT + PDF_COLUMN_OFFSETS_PT[c], y,
                     PdfFont::Helvetica, TABLE_SIZE_PT, std::move(cells[c]));
        y -= ROW_STEP_PT;
    }
    return pages;
}

std::string to_win_ansi(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const std::optional<char32_t> cp = decode_utf8(utf8, i);
        if (!cp) {
            // Malformed input and characters WinAnsi lacks both show as a question mark.
            out += '?';
        } else if (*cp < 0x20 || *cp == 0x7F || (*cp >= 0x80 && *cp < 0xA0)) {
            // Control characters, line feeds included, become blanks.
            out += ' ';
        } else {
            const unsigned char b = win_ansi_byte(*cp);
            out += b != 0 ? static_cast<char>(b) : '?';
        }
    }
    return out;
}

Result<std::string> render_pdf(const std::vector<PdfPage>& pages) {
    HpdfError err;
    // Declared after err so that it is destroyed first, while libharu's pointer to err is still
    // valid.
    HpdfDoc doc(err);
    if (doc.get() == nullptr)
        return Result<std::string>::fail("PDF writer could not start (out of memory)");
    HPDF_SetCompressionMode(doc.get(), HPDF_COMP_ALL);
    HPDF_Font regular = HPDF_GetFont(doc.get(), "Helvetica", "WinAnsiEncoding");
    HPDF_Font bold = HPDF_GetFont(doc.get(), "Helvetica-Bold", "WinAnsiEncoding");
    for (const PdfPage& page : pages) {
        // The handler only records, so the loop has to stop by itself. This also catches a failed
        // font lookup before any page is drawn with a null font.
        if (err.error_no != 0)
            break;
        draw_page(doc.get(), page, regular, bold);
    }
    if (err.error_no == 0)
        HPDF_SaveToStream(doc.get());
    if (err.error_no != 0)
        return Result<std::string>::fail(hpdf_error_text(err));

    std::string bytes(HPDF_GetStreamSize(doc.get()), '\0');
    // Goes in as the room in the buffer and comes back as the number of bytes read.
    HPDF_UINT32 size = static_cast<HPDF_UINT32>(bytes.size());
    // Rewinds the stream so that the read starts at the first byte.
    HPDF_ResetStream(doc.get());
    const HPDF_STATUS st =
        HPDF_ReadFromStream(doc.get(), reinterpret_cast<HPDF_BYTE*>(bytes.data()), &size);
    // The whole stream read in one call ends with an end-of-stream status.
    if (err.error_no != 0 && err.error_no != HPDF_STREAM_EOF)
        return Result<std::string>::fail(hpdf_error_text(err));
    // A count below the stream's size would mean a truncated PDF, so it is refused even when the
    // status looks normal.
    if ((st != HPDF_OK && st != HPDF_STREAM_EOF) || size != bytes.size())
        return Result<std::string>::fail("PDF writer returned a short document");
    return Result<std::string>::ok(std::move(bytes));
}

Status write_unified_report_pdf(const std::string& path,
                                const std::vector<scan::DesktopDiscoveryEntry>& history,
                                const std::string& summary_text) {
    // Rendering finishes in memory first, so a failure here leaves a file already at path
    // untouched.
    Result<std::string> doc = render_pdf(unified_report_pdf_layout(history, summary_text));
    if (!doc)
        return Status::fail(doc.error());
    return write_report_file(path, *doc);
}

}  // namespace orvane::logs
