/*
 * Turns the history into a KML document held in memory and hands it to write_report_file. Records
 * lacking a latitude or longitude are skipped; the others become a placemark whose name and
 * description are first built as plain text and then passed through kml_text. Escaping happens
 * only at that last step, so the two text builders must not escape anything themselves.
 */
#include "logs/report_kml.h"

#include <optional>

#include <fmt/format.h>

#include "base/numeric.h"
#include "base/utc_time.h"
#include "logs/report_file.h"
#include "logs/report_text.h"

namespace orvane::logs {

namespace {

constexpr std::string_view REPLACEMENT_CHAR = "\xEF\xBF\xBD";

// The gaps between the ranges leave out the other control characters, the surrogates D800 to DFFF,
// and FFFE and FFFF.
bool is_xml_char(char32_t cp) {
    return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
}

std::string or_text(const std::string& text, const char* absent) {
    return text.empty() ? std::string(absent) : text;
}

}  // namespace

bool has_map_position(const scan::DesktopDiscoveryEntry& entry) {
    return entry.lat.has_value() && entry.lon.has_value();
}

std::string kml_placemark_name(const scan::DesktopDiscoveryEntry& e) {
    std::string name =
        fmt::format("#{} - {} MHz ({:.1f} dB)", e.order, format_g(e.freq_mhz), e.max_db);
    if ((e.match_tag == "PRIMARY" || e.match_tag == "DUPLICATE/HARMONIC") && e.match_sim)
        name += fmt::format(" [{} {:.0f}%]", e.match_tag, *e.match_sim);
    return name;
}

// Missing values get a placeholder, so the description has the same fields for every record.
std::string kml_placemark_description(const scan::DesktopDiscoveryEntry& e) {
    return fmt::format(
        "Order: #{} | Status: {} | Freq: {} MHz | Max: {:.1f} dB | Match: {} ({}, {})", e.order,
        or_text(e.status, "Active"), format_g(e.freq_mhz), e.max_db, or_text(e.match_tag, "--"),
        or_text(e.match_ref, "--"),
        e.match_sim ? fmt::format("{:.1f}%", *e.match_sim) : std::string("--"));
}

std::string kml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        // decode_utf8 moves i past what it read; the loop relies on that to end, and start keeps
        // the beginning so the original bytes can be copied unchanged.
        const std::optional<char32_t> cp = decode_utf8(text, i);
        if (!cp || !is_xml_char(*cp)) {
            out += REPLACEMENT_CHAR;
        } else if (*cp == '&') {
            out += "&amp;";
        } else if (*cp == '<') {
            out += "&lt;";
        } else if (*cp == '>') {
            out += "&gt;";
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

std::string unified_report_kml(const std::vector<scan::DesktopDiscoveryEntry>& history,
                               double now_epoch) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n"
        "  <Document>\n";
    // The bare > in this fixed name is legal in element text, so it needs no kml_text.
    out += fmt::format("    <name>HackRF 20MHz->1MHz Detections ({})</name>\n",
                       local_time_text(now_epoch, "%Y-%m-%d %H:%M:%S"));
    for (const scan::DesktopDiscoveryEntry& e : history) {
        if (!has_map_position(e))
            continue;
        out += "    <Placemark>\n";
        out += fmt::format("      <name>{}</name>\n", kml_text(kml_placemark_name(e)));
        out += fmt::format("      <description>{}</description>\n",
                           kml_text(kml_placemark_description(e)));
        out += "      <Point>\n";
        // KML puts longitude before latitude: latitude 52.5 and longitude 13.4 without an altitude
        // give "13.400000,52.500000,0.0".
        out += fmt::format("        <coordinates>{:.6f},{:.6f},{:.1f}</coordinates>\n", *e.lon,
                           *e.lat, e.alt.value_or(0.0));
        out += "      </Point>\n";
        out += "    </Placemark>\n";
    }
    out += "  </Document>\n</kml>";
    return out;
}

Status write_unified_report_kml(const std::string& path,
                                const std::vector<scan::DesktopDiscoveryEntry>& history,
                                double now_epoch) {
    return write_report_file(path, unified_report_kml(history, now_epoch));
}

}  // namespace orvane::logs
