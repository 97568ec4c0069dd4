/*
 * Checks the PDF report first as a layout of positioned texts and rules, then as a real file read
 * by the poppler tools. The layout tests pin page breaks, coordinates, cell texts and the
 * conversion to WinAnsi without writing a file. The peer tests rebuild the table from the word
 * positions reported by pdftotext and compare it with pdf_row_cells, so the two halves share the
 * column offsets and cell formatting. Positions are in points and grow upwards in the layout,
 * while pdftotext measures from the top of the page.
 */
#include "logs/report_pdf.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "report_fixtures.h"
#include "temp_dir.h"

namespace orvane::logs {
namespace {

// Counts records by their order cell, the one record text that begins with '#'. Font and size keep
// the title, summary and heading out of the count.
std::vector<std::size_t> rows_per_page(const std::vector<PdfPage>& pages) {
    std::vector<std::size_t> out;
    for (const PdfPage& p : pages) {
        std::size_t n = 0;
        for (const PdfText& t : p.texts)
            n += (t.font == PdfFont::Helvetica && t.size_pt == 7.8 && t.text[0] == '#') ? 1 : 0;
        out.push_back(n);
    }
    return out;
}

// The y of every record line on the page, top to bottom.
std::vector<double> row_ys(const PdfPage& page) {
    std::vector<double> out;
    for (const PdfText& t : page.texts) {
        // The x position picks the first column, so a record adds one value and not nine.
        // Comparing doubles exactly works because the layout is expected to compute the same sum.
        if (t.font == PdfFont::Helvetica && t.size_pt == 7.8 && t.x_pt == PDF_LEFT_MARGIN_PT + 2)
            out.push_back(t.y_pt);
    }
    return out;
}

TEST(ReportPdfLayout, EmptyHistoryIsOnePageWithoutTable) {
    const auto pages = unified_report_pdf_layout({}, "Generated: x");
    ASSERT_EQ(pages.size(), 1u);
    // Title, summary and heading remain; without records there is neither a table header nor a
    // rule.
    ASSERT_EQ(pages[0].texts.size(), 3u);
    EXPECT_TRUE(pages[0].rules.empty());
    const struct {
        const char* text;
        PdfFont font;
        double size, y;
    } want[] = {{"Orvane-Client V3", PdfFont::HelveticaBold, 14, 748},
                {"Generated: x", PdfFont::Helvetica, 8.5, 730},
                {"1. Discovered 1 MHz Signals (0 Total)", PdfFont::HelveticaBold, 11, 708}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pages[0].texts[i].text, want[i].text);
        EXPECT_EQ(pages[0].texts[i].font, want[i].font);
        EXPECT_EQ(pages[0].texts[i].size_pt, want[i].size);
        EXPECT_EQ(pages[0].texts[i].y_pt, want[i].y);
        EXPECT_EQ(pages[0].texts[i].x_pt, 38.0);
    }
}

TEST(ReportPdfLayout, PaginatesAt44ThenAt48RecordsAPage) {
    // 44 and 92 records fill their last page exactly and must not open an empty one, while 45 and
    // 93 spill one record over. For 10000 the list stays empty, as that case is checked by its
    // first and last page.
    const struct {
        std::size_t records;
        std::vector<std::size_t> per_page;
    } cases[] = {{1, {1}},       {44, {44}},        {45, {44, 1}},
                 {92, {44, 48}}, {93, {44, 48, 1}}, {10000, {}}};
    for (const auto& c : cases) {
        const auto pages = unified_report_pdf_layout(test::awkward_history(c.records), "s");
        const auto counts = rows_per_page(pages);
        if (c.records == 10000) {
            ASSERT_EQ(pages.size(), 209u);  // 44 + 207 * 48 + 20
            EXPECT_EQ(counts.front(), 44u);
            EXPECT_EQ(counts.back(), 20u);
        } else {
            EXPECT_EQ(counts, c.per_page) << c.records;
        }
        // The sum shows that no record is lost or doubled at a page break, also on the middle
        // pages of the long report, whose counts are not compared one by one.
        std::size_t total = 0;
        for (std::size_t n : counts)
            total += n;
        EXPECT_EQ(total, c.records);
        // Every page of a table opens with its header and the rule below it.
        for (const PdfPage& p : pages) {
            ASSERT_EQ(p.rules.size(), 1u) << c.records;
            // On a page 612 points wide, a rule from 38 to 574 leaves the same margin of 38 on
            // both sides.
            EXPECT_EQ(p.rules[0].x0_pt, 38.0);
            EXPECT_EQ(p.rules[0].x1_pt, 574.0);
        }
    }
}

TEST(ReportPdfLayout, LinePositionsOnFirstAndFollowingPages) {
    // 93 records give 44 + 48 + 1, so the second page is a full one that another page follows.
    const auto pages = unified_report_pdf_layout(test::awkward_history(93), "s");
    ASSERT_EQ(pages.size(), 3u);
    // First page: header under the heading at 692, rule 4 lower, records from 675 down.
    EXPECT_EQ(pages[0].rules[0].y_pt, 688.0);
    // From 675 down to 73 in steps of 14 makes 43 steps, hence 44 records; from 731 it is 47 steps
    // and 48 records.
    const auto first = row_ys(pages[0]);
    ASSERT_EQ(first.size(), 44u);
    EXPECT_EQ(first.front(), 675.0);
    EXPECT_EQ(first.back(), 73.0);
    // Later pages: the header at the first line, records from 731 down to 73.
    EXPECT_EQ(pages[1].rules[0].y_pt, 744.0);
    const auto second = row_ys(pages[1]);
    ASSERT_EQ(second.size(), 48u);
    EXPECT_EQ(second.front(), 731.0);
    EXPECT_EQ(second.back(), 73.0);
    for (std::size_t i = 1; i < second.size(); ++i)
        EXPECT_EQ(second[i - 1] - second[i], 14.0);
    // Title and heading are only on the first page, so the bold texts here are the column titles.
    // header.size() is the index of the next column, which also checks that they come from left to
    // right.
    std::vector<std::string> header;
    for (const PdfText& t : pages[1].texts) {
        if (t.font == PdfFont::HelveticaBold) {
            EXPECT_EQ(t.y_pt, 748.0);
            EXPECT_EQ(t.x_pt - 38.0, PDF_COLUMN_OFFSETS_PT[header.size()]);
            header.push_back(t.text);
        }
    }
    EXPECT_EQ(header, std::vector<std::string>(PDF_COLUMN_TITLES.begin(), PDF_COLUMN_TITLES.end()));
}

TEST(ReportPdfLayout, RowCellsAreFormattedAndCut) {
    scan::DesktopDiscoveryEntry e;
    e.order = 12;
    e.freq_mhz = 2437.1234;
    e.max_db = -41.25;  // exactly representable: half to even
    e.status = "Fading (1/2)";
    e.match_tag = "DUPLICATE/HARMONIC";
    e.match_sim = 81.26;
    e.first_pass = 3;
    e.hits = 17;
    e.first_seen = "08:01:02";
    e.last_seen = "08:09:59";
    e.gps_str = "52.123456, -4.123456 (1234.5m) extra";
    using Cells = std::array<std::string, 9>;
    // Long texts are cut to their column: the status after 9 characters, the tag after 16 and the
    // GPS text after 30. "P3/17" joins the first pass and the hits.
    EXPECT_EQ(pdf_row_cells(e),
              (Cells{"#12", "2437.12", "-41.2", "Fading (1", "DUPLICATE/HARMON", "81.3%", "P3/17",
                     "08:01:02-08:09:59", "52.123456, -4.123456 (1234.5m)"}));

    // An entry with hardly any data: the row must still have a text in the status, tag, similarity
    // and GPS columns.
    scan::DesktopDiscoveryEntry bare;
    bare.order = 1;
    bare.freq_mhz = 100.0;
    bare.status.clear();
    const Cells c = pdf_row_cells(bare);
    EXPECT_EQ(c[1], "100");
    EXPECT_EQ(c[3], "Active");
    EXPECT_EQ(c[4], "--");
    EXPECT_EQ(c[5], "--");
    EXPECT_EQ(c[8], "No GPS Fix");

    // Cuts count characters, not bytes.
    bare.match_tag =
        "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
        "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
    // Sixteen two-byte letters take 32 bytes; a cut after 16 bytes would have kept only eight of
    // them.
    EXPECT_EQ(pdf_row_cells(bare)[4], bare.match_tag.substr(0, 32));
}

TEST(ReportPdfLayout, SummaryText) {
    const std::string s = pdf_summary_text(1741941012.0, "20 MHz I/Q", 3, "No GPS Fix");
    EXPECT_EQ(s.substr(0, 11), "Generated: ");
    // Skips the 11 characters of "Generated: " and the 19 of the time, whose value depends on the
    // local time zone.
    EXPECT_EQ(s.substr(11 + 19), " | Engine: 20 MHz I/Q | Signals: 3 | GPS: No GPS Fix");
}

TEST(ReportPdfText, Utf8BecomesWinAnsi) {
    const struct {
        std::string in, out;
    } cases[] = {{"plain ASCII #1", "plain ASCII #1"},
                 {"r\xC3\xA9seau", "r\xE9seau"},
                 {"\xE2\x82\xAC 5 \xE2\x80\x93 6", "\x80 5 \x96 6"},
                 {"a\nb\rc\td", "a b c d"},
                 {"\xE6\x97\xA5", "?"},  // not in the encoding
                 {"x\xFFy", "x?y"},      // stray byte
                 {"x\xC3", "x?"},        // cut sequence
                 {"\xC0\xAF", "??"},     // overlong '/'
                 {std::string("n\0ul", 4), "n ul"}};
    for (const auto& c : cases)
        EXPECT_EQ(to_win_ansi(c.in), c.out) << c.in;
}

// The words of a pdftotext -tsv listing, by page and line.
struct Word {
    double left, top;
    std::string text;
};
// The key is the page and the top edge in tenths of a point, so words of one printed line meet
// under one key and the map runs down the pages in reading order.
std::map<std::pair<int, long>, std::vector<Word>> tsv_lines(const std::string& tsv) {
    std::map<std::pair<int, long>, std::vector<Word>> lines;
    std::istringstream in(tsv);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream fs(line);
        for (std::string cell; std::getline(fs, cell, '\t');)
            f.push_back(cell);
        // Level 5 marks the word rows; rows for pages, blocks and lines are skipped. Fields 1, 6,
        // 7 and 11 hold the page, the left edge, the top edge and the text.
        if (f.size() < 12 || f[0] != "5")
            continue;
        const Word w{std::stod(f[6]), std::stod(f[7]), f[11]};
        lines[{std::stoi(f[1]), std::lround(w.top * 10)}].push_back(w);
    }
    return lines;
}

// Words sorted into the table's columns by where they start.
std::array<std::string, 9> cells_of(std::vector<Word> words) {
    // Words are joined in the order they are met, so they must first be sorted from left to right.
    std::sort(words.begin(), words.end(),
              [](const Word& a, const Word& b) { return a.left < b.left; });
    std::array<std::string, 9> cells;
    for (const Word& w : words) {
        std::size_t c = 0;
        // Moves on while the word starts at or beyond the next column, with half a point of
        // tolerance for rounding in the reader. The bound keeps words far to the right in the last
        // column.
        while (c + 1 < 9 && w.left >= PDF_LEFT_MARGIN_PT + PDF_COLUMN_OFFSETS_PT[c + 1] - 0.5)
            ++c;
        // Only the first word of a cell has to sit on the column's edge; the following words stand
        // further right.
        if (cells[c].empty()) {
            EXPECT_NEAR(w.left, PDF_LEFT_MARGIN_PT + PDF_COLUMN_OFFSETS_PT[c], 0.5) << w.text;
        }
        cells[c] += (cells[c].empty() ? "" : " ") + w.text;
    }
    return cells;
}

// What pdftotext gives back for a cell: WinAnsi text as UTF-8, blanks collapsed.
std::string as_read_back(const std::string& cell) {
    std::string out;
    // unsigned char matters: a signed char would make 0xE9 negative and the comparison below would
    // not match.
    for (unsigned char c : to_win_ansi(cell)) {
        if (c == ' ') {
            // Drops leading blanks and shortens runs to one, because the reader returns separate
            // words and cells_of joins them with single blanks.
            if (!out.empty() && out.back() != ' ')
                out += ' ';
        } else if (c == 0xE9) {
            // The accented e is the one non-ASCII letter in the fixture's table cells, so no other
            // byte needs converting.
            out += "\xC3\xA9";
        } else {
            out += static_cast<char>(c);
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

TEST(ReportPdfPeers, PopplerReadsTextsAndHelvetica) {
    test::TempDir tmp;
    const std::string path = (tmp.path() / "report.pdf").string();
    const auto history = test::awkward_history(3);
    const std::string summary =
        pdf_summary_text(1741941012.0, "Sweep 20 MHz", history.size(), "52.000000, 4.000000");
    ASSERT_TRUE(write_unified_report_pdf(path, history, summary));

    const std::string text = test::run_reader({"pdftotext", "-layout", path, "-"});
    // The tag is searched in its cut form, "DUPLICATE/HARMON", as the table prints it.
    for (const std::string& want :
         {std::string("Orvane-Client V3"), summary,
          std::string("1. Discovered 1 MHz Signals (3 Total)"), std::string("First->Last"),
          std::string("GPS Location"), std::string("DUPLICATE/HARMON")})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;

    const std::string fonts = test::run_reader({"pdffonts", path});
    std::istringstream lines(fonts);
    std::vector<std::string> names;
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);  // title and dashes
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name, type;
        words >> name >> type;
        names.push_back(name);
        EXPECT_EQ(type, "Type") << line;  // "Type 1", a base-14 font
        EXPECT_NE(line.find("WinAnsi"), std::string::npos) << line;
        EXPECT_NE(line.find(" no "), std::string::npos) << "embedded? " << line;
    }
    std::sort(names.begin(), names.end());
    // Sorting makes the comparison independent of the order in which pdffonts lists the fonts, and
    // a third font would fail it.
    EXPECT_EQ(names, (std::vector<std::string>{"Helvetica", "Helvetica-Bold"})) << fonts;

    const std::string info = test::run_reader({"pdfinfo", path});
    EXPECT_NE(info.find("612 x 792 pts (letter)"), std::string::npos) << info;
}

TEST(ReportPdfPeers, TenThousandAwkwardRecordsEveryRowInPlace) {
    test::TempDir tmp;
    const std::string path = (tmp.path() / "big.pdf").string();
    const auto history = test::awkward_history(10000);
    ASSERT_TRUE(write_unified_report_pdf(path, history, "Generated: now"));

    const std::string info = test::run_reader({"pdfinfo", path});
    EXPECT_NE(info.find("Pages:           209\n"), std::string::npos) << info;

    const auto lines = tsv_lines(test::run_reader({"pdftotext", "-tsv", path, "-"}));
    // Indexed by order number, so slot 0 stays unused.
    std::vector<int> seen(history.size() + 1, 0);
    std::map<int, std::size_t> headers_per_page;
    for (const auto& [key, words] : lines) {
        // The title, summary and heading lines start at the margin, the table at its first column.
        const auto first =
            std::min_element(words.begin(), words.end(),
                             [](const Word& a, const Word& b) { return a.left < b.left; });
        // Keeps only the lines whose leftmost word is the first column title or an order number.
        if (first->text != "Order" && first->text[0] != '#')
            continue;
        const std::array<std::string, 9> cells = cells_of(words);
        if (cells[0] == "Order") {
            ++headers_per_page[key.first];
            continue;
        }
        if (cells[0].size() < 2 || cells[0][0] != '#')
            continue;
        const long order = std::stol(cells[0].substr(1));
        // Has to stop the test, because the number is used next as an index into seen and history.
        ASSERT_TRUE(order >= 1 && order <= 10000) << cells[0];
        ++seen[static_cast<std::size_t>(order)];
        const auto want = pdf_row_cells(history[static_cast<std::size_t>(order - 1)]);
        // Starts at 1, since column 0 already served to find the record.
        for (std::size_t c = 1; c < 9; ++c)
            EXPECT_EQ(cells[c], as_read_back(want[c])) << "order " << order << " column " << c;
    }
    // Exactly one sighting per record rules out both missing and repeated rows.
    for (std::size_t order = 1; order <= history.size(); ++order)
        ASSERT_EQ(seen[order], 1) << "order " << order;
    // As many pages with a header as pdfinfo counted, so no page of the table lacks one.
    EXPECT_EQ(headers_per_page.size(), 209u);
    for (const auto& [page, n] : headers_per_page)
        EXPECT_EQ(n, 1u) << "page " << page;
}

}  // namespace
}  // namespace orvane::logs
