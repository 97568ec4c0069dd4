/*
 * Checks the KML map at three levels: the exact text of a small document, the helpers for
 * placemark names and escaping, and a large file read back by xmllint and Python. Entries without
 * a full position are dropped, and the rest keep their order and their numbers. The helpers for
 * names and descriptions return plain text, while escaping happens when the document is built, so
 * parsed text can be compared with them directly.
 */
#include "logs/report_kml.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/utc_time.h"
#include "report_fixtures.h"
#include "temp_dir.h"

namespace orvane::logs {
namespace {

// Sets just the three values that the tests always want to choose; position, match and status are
// filled in by the test that needs them.
scan::DesktopDiscoveryEntry entry(std::int64_t order, double freq_mhz, double max_db) {
    scan::DesktopDiscoveryEntry e;
    e.order = order;
    e.freq_mhz = freq_mhz;
    e.max_db = max_db;
    return e;
}

TEST(ReportKml, WholeDocument) {
    auto a = entry(12, 2437.12, -41.3);
    a.status = "Fading (1/2)";
    a.match_tag = "DUPLICATE/HARMONIC";
    a.match_ref = "AT&T <x> \"q\"";
    // One similarity appears with two precisions: 81% in the placemark name and 81.3% in the
    // description.
    a.match_sim = 81.26;
    // KML puts the longitude first, so this position is written as 4.250000,52.500000 followed by
    // the altitude.
    a.lat = 52.5;
    a.lon = 4.25;
    a.alt = 12.34;
    auto b = entry(13, 433.92, -60.0);  // no position: not on the map
    // A latitude without a longitude is not a position. The next placemark is still #14, because
    // numbers come from the entry and are not counted anew.
    b.lat = 52.5;
    auto c = entry(14, 100.0, -50.0);
    // An empty status is shown as "Active", missing match values as "--" and a missing altitude as
    // 0.0.
    c.status.clear();
    c.lat = -33.8;
    c.lon = 151.2;
    const double now = 1741941012.0;
    // Comparing the whole string also fixes the indentation and the absence of a line feed after
    // the closing tag. Quotes stay as they are, since XML needs them escaped only inside attribute
    // values.
    EXPECT_EQ(
        unified_report_kml({a, b, c}, now),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n"
        "  <Document>\n"
        "    <name>HackRF 20MHz->1MHz Detections (" +
            local_time_text(now, "%Y-%m-%d %H:%M:%S") +
            ")</name>\n"
            "    <Placemark>\n"
            "      <name>#12 - 2437.12 MHz (-41.3 dB) [DUPLICATE/HARMONIC 81%]</name>\n"
            "      <description>Order: #12 | Status: Fading (1/2) | Freq: 2437.12 MHz | Max: "
            "-41.3 dB | Match: DUPLICATE/HARMONIC (AT&amp;T &lt;x&gt; \"q\", 81.3%)</description>\n"
            "      <Point>\n"
            "        <coordinates>4.250000,52.500000,12.3</coordinates>\n"
            "      </Point>\n"
            "    </Placemark>\n"
            "    <Placemark>\n"
            "      <name>#14 - 100 MHz (-50.0 dB)</name>\n"
            "      <description>Order: #14 | Status: Active | Freq: 100 MHz | Max: -50.0 dB | "
            "Match: -- (--, --)</description>\n"
            "      <Point>\n"
            "        <coordinates>151.200000,-33.800000,0.0</coordinates>\n"
            "      </Point>\n"
            "    </Placemark>\n"
            "  </Document>\n"
            "</kml>");
}

TEST(ReportKml, MatchSuffixOnlyForMatchedTagsWithSimilarity) {
    const struct {
        const char* tag;
        std::optional<double> sim;
        const char* suffix;
    } cases[] = {{"PRIMARY", 99.6, " [PRIMARY 100%]"},
                 {"PRIMARY", 90.5, " [PRIMARY 90%]"},  // an exact tie rounds to even
                 {"DUPLICATE/HARMONIC", 81.26, " [DUPLICATE/HARMONIC 81%]"},
                 {"DUPLICATE/HARMONIC", std::nullopt, ""},
                 {"No Match", 42.0, ""},
                 {"", 42.0, ""}};
    for (const auto& c : cases) {
        // 5800.125 is exact in binary, so it is a true tie and rounds to the even digit, 5800.12.
        auto e = entry(7, 5800.125, -39.95);
        e.match_tag = c.tag;
        e.match_sim = c.sim;
        EXPECT_EQ(kml_placemark_name(e), std::string("#7 - 5800.12 MHz (-40.0 dB)") + c.suffix)
            << c.tag;
    }
}

TEST(ReportKml, ElementTextEscaping) {
    const struct {
        // std::string with an explicit length keeps the NUL inside the input. The expected text is
        // split before "bell" because 'b' and 'e' are hex digits and would be read as part of the
        // escape \xBD.
        std::string in, out;
    } cases[] = {{"a & b < c > d", "a &amp; b &lt; c &gt; d"},
                 {"\"quoted\" 'single'", "\"quoted\" 'single'"},
                 {"r\xC3\xA9seau \xE6\x97\xA5", "r\xC3\xA9seau \xE6\x97\xA5"},
                 {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
                 {std::string("nul\0bell\x07", 9),
                  "nul\xEF\xBF\xBD"
                  "bell\xEF\xBF\xBD"},
                 {"bad\xFF byte \xC3", "bad\xEF\xBF\xBD byte \xEF\xBF\xBD"}};
    for (const auto& c : cases)
        EXPECT_EQ(kml_text(c.in), c.out) << c.in;
}

// CR LF and lone CR reach an XML reader as LF.
std::string xml_normalised(std::string s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += '\n';
            // Skips the LF of a CR LF pair, so "cr\r\nlf" becomes "cr\nlf" with one line feed; the
            // bound keeps a final CR from reading past the end.
            if (i + 1 < s.size() && s[i + 1] == '\n')
                ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

TEST(ReportKml, XmllintAndPythonReadTheAwkwardHistory) {
    test::TempDir tmp;
    const std::string path = (tmp.path() / "map.kml").string();
    auto history = test::awkward_history(3000);
    // Index 4 has a position, so this entry does reach the map.
    history[4].match_ref = std::string("ctl\x01\x1F", 5);  // no XML 1.0 character
    ASSERT_TRUE(write_unified_report_kml(path, history, 1741941012.0));

    // The pointers refer into history, which must not change size from here on. They keep its
    // order, which is also the order of the placemarks.
    std::vector<const scan::DesktopDiscoveryEntry*> placed;
    for (const auto& e : history)
        if (has_map_position(e))
            placed.push_back(&e);
    ASSERT_EQ(placed.size(), 2000u);

    // --noout only parses; a document that is not well-formed ends in an error exit, which
    // run_reader reports.
    test::run_reader({"xmllint", "--noout", path});
    // XPath names without a prefix match no namespace, so /kml would find nothing; local-name()
    // gets round the default namespace.
    EXPECT_EQ(test::run_reader({"xmllint", "--xpath",
                                "count(/*[local-name()='kml' and "
                                "namespace-uri()='http://www.opengis.net/kml/2.2']"
                                "/*[local-name()='Document']/*[local-name()='Placemark'])",
                                path}),
              "2000\n");
    // XPath counts from 1, so [2] is placed[1]; the line feed is added by xmllint.
    EXPECT_EQ(
        test::run_reader({"xmllint", "--xpath",
                          "string(//*[local-name()='Placemark'][2]/*[local-name()='name'])", path}),
        kml_placemark_name(*placed[1]) + "\n");

    // ElementTree resolves the entities, so the strings that return are the unescaped ones.
    const std::string out = test::run_reader(
        {"/usr/bin/python3", "-c",
         "import json, sys, xml.etree.ElementTree as ET\n"
         "ns = {'k': 'http://www.opengis.net/kml/2.2'}\n"
         "doc = ET.parse(sys.argv[1]).getroot().find('k:Document', ns)\n"
         "print(json.dumps([[p.find('k:name', ns).text, p.find('k:description', ns).text,\n"
         "                   p.find('k:Point/k:coordinates', ns).text]\n"
         "                  for p in doc.findall('k:Placemark', ns)]))\n",
         path});
    const auto marks = nlohmann::json::parse(out).get<std::vector<std::vector<std::string>>>();
    ASSERT_EQ(marks.size(), placed.size());
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const auto& e = *placed[i];
        ASSERT_EQ(marks[i][0], kml_placemark_name(e)) << i;
        // A copy takes the text expected in the file: the two control characters each become
        // U+FFFD, and history itself stays as written.
        scan::DesktopDiscoveryEntry shown = e;
        if (&e == &history[4])
            shown.match_ref = "ctl\xEF\xBF\xBD\xEF\xBF\xBD";
        // The parser turns CR into LF, so the expected text must go through the same change. Names
        // need none, since they do not contain the reference.
        const std::string desc = xml_normalised(kml_placemark_description(shown));
        ASSERT_EQ(marks[i][1], desc) << i;
        ASSERT_EQ(marks[i][2],
                  fmt::format("{:.6f},{:.6f},{:.1f}", *e.lon, *e.lat, e.alt.value_or(0.0)))
            << i;
    }
}

}  // namespace
}  // namespace orvane::logs
