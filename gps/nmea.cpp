/*
 * Turns one raw serial line into a fix update for the desktop or a position for the service. Both
 * entry points pass the line through valid_sentence, split the cleaned text into fields and choose
 * by sentence type. The fields are views into that cleaned string, so it must outlive them. An
 * unreadable or out-of-range coordinate discards the whole sentence, while an empty one is merely
 * absent. Nothing is remembered between calls.
 */
#include "gps/nmea.h"

#include <cmath>

#include "base/numeric.h"
#include "base/text.h"

namespace orvane::gps {
namespace {

// Rules out signs, blanks and exponents before text reaches a number parser. Empty text gives
// false, so read_coord tests separately for an empty fraction, which it allows.
bool all_digits(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Three outcomes: no coordinate (empty fields), a coordinate, or text that
// claims to be one but cannot be read, which makes the whole sentence
// unreadable.
enum class CoordKind { Absent, Value, Unreadable };
struct Coord {
    CoordKind kind = CoordKind::Absent;
    double deg = 0.0;
};

Coord read_coord(std::string_view value, std::string_view hemisphere) {
    if (value.empty() || hemisphere.empty())
        return {};
    const std::size_t p = value.find('.');
    // The two minute digits stand just before the point, so at least one
    // degree digit needs p >= 3.
    if (p == std::string_view::npos || p < 3)
        return {};
    // For "4807.038" the point is at index 4: the degrees are "48", the minutes "07.038", and the
    // result is 48 + 7.038 / 60 = 48.1173.
    const std::string_view deg_text = value.substr(0, p - 2);
    const std::string_view min_int = value.substr(p - 2, 2);
    const std::string_view min_frac = value.substr(p + 1);
    // A second point would land in min_frac and fail the digit test here.
    if (!all_digits(deg_text) || !all_digits(min_int) ||
        (!min_frac.empty() && !all_digits(min_frac)))
        return {CoordKind::Unreadable, 0.0};
    double degrees = 0.0;
    double minutes = 0.0;
    if (!parse_number_text(deg_text, degrees) || !parse_number_text(value.substr(p - 2), minutes))
        return {CoordKind::Unreadable, 0.0};
    double result = degrees + minutes / 60.0;
    if (hemisphere == "S" || hemisphere == "W")
        result = -result;
    return {CoordKind::Value, result};
}

// A plain finite decimal number; nan and infinities do not describe a fix.
bool read_number(std::string_view text, double& out) {
    return parse_number_text(text, out) && std::isfinite(out);
}

// Satellites: the field when it is all digits (and fits), else 0.
int read_sats(std::string_view text) {
    if (!all_digits(text))
        return 0;
    return parse_bare_integer<int>(text).value_or(0);
}

// Reads latitude and longitude from their four fields. False when either is
// unreadable or out of range; absent ones stay absent.
bool read_lat_lon(const std::vector<std::string_view>& f, std::size_t lat_idx,
                  std::optional<double>& lat, std::optional<double>& lon) {
    // Needs the four fields from lat_idx on. The callers' size checks guarantee them: GGA reads up
    // to index 5 here and RMC up to index 6.
    const Coord la = read_coord(f[lat_idx], f[lat_idx + 1]);
    const Coord lo = read_coord(f[lat_idx + 2], f[lat_idx + 3]);
    if (la.kind == CoordKind::Unreadable || lo.kind == CoordKind::Unreadable)
        return false;
    if (la.kind == CoordKind::Value) {
        // The limit applies to the combined value: "9000.0" is exactly 90 and passes, while
        // "9000.6" gives 90.01 and fails.
        if (std::fabs(la.deg) > 90.0)
            return false;
        lat = la.deg;
    }
    if (lo.kind == CoordKind::Value) {
        // lat may already be written when this fails, so callers must drop their partial result on
        // false, as they do.
        if (std::fabs(lo.deg) > 180.0)
            return false;
        lon = lo.deg;
    }
    return true;
}

// The sentence of a raw line when it is a "$" sentence passing its checksum.
std::optional<std::string> valid_sentence(std::string_view raw_line) {
    // The "$" test and the checksum both see the cleaned text, so bytes dropped by the cleaning do
    // not enter the XOR.
    std::string line = _clean_nmea_line(raw_line);
    if (line.empty() || line.front() != '$' || !_verify_nmea_checksum(line))
        return std::nullopt;
    return line;
}

}  // namespace

bool _verify_nmea_checksum(std::string_view sentence) {
    const std::size_t star = sentence.find('*');
    if (star == std::string_view::npos)
        return true;
    // Keeps the two reads at star + 1 and star + 2 in range. Anything after those two digits is
    // ignored.
    if (sentence.size() < star + 3)
        return false;
    const int hi = hex_digit_value(sentence[star + 1]);
    const int lo = hex_digit_value(sentence[star + 2]);
    if (hi < 0 || lo < 0)
        return false;
    // For "$AB*03" the XOR of 0x41 and 0x42 is 0x03, which equals 0 * 16 + 3, so the sentence
    // passes.
    unsigned sum = 0;
    // The body starts after the first character whatever it is; a sentence
    // that begins with "*" has an empty body.
    for (std::size_t i = 1; i < star; ++i)
        sum ^= static_cast<unsigned char>(sentence[i]);
    return sum == static_cast<unsigned>(hi * 16 + lo);
}

std::optional<double> _parse_nmea_coord(std::string_view value, std::string_view hemisphere) {
    // Folds absent and unreadable into one empty result and checks no range; the limits of 90 and
    // 180 are applied in read_lat_lon.
    const Coord c = read_coord(value, hemisphere);
    if (c.kind != CoordKind::Value)
        return std::nullopt;
    return c.deg;
}

std::string _clean_nmea_line(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        if (static_cast<unsigned char>(c) < 0x80)
            out.push_back(c);
    }
    return trim_copy(out);
}

std::vector<std::string_view> _nmea_fields(std::string_view sentence) {
    // Without a "*", find gives npos and substr takes the whole sentence.
    const std::string_view body = sentence.substr(0, sentence.find('*'));
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = body.find(',', start);
        if (comma == std::string_view::npos) {
            // The text after the last comma is a field even when empty: "a,,b," gives "a", "", "b"
            // and "". Empty fields must keep their place because the readers use fixed indexes.
            fields.push_back(body.substr(start));
            break;
        }
        fields.push_back(body.substr(start, comma - start));
        start = comma + 1;
    }
    return fields;
}

std::string_view _nmea_sentence_type(const std::vector<std::string_view>& fields) {
    if (fields.empty() || fields[0].size() < 6)
        return {};
    return fields[0].substr(3);
}

std::optional<FixUpdate> _nmea_fix_update(std::string_view raw_line, const std::string& source) {
    const auto line = valid_sentence(raw_line);
    if (!line)
        return std::nullopt;
    // f points into *line, so line has to stay alive and unchanged while the fields are read.
    const auto f = _nmea_fields(*line);
    const std::string_view type = _nmea_sentence_type(f);
    FixUpdate upd;
    upd.source = source;
    if (type == "GGA" && f.size() >= 10) {
        const std::string_view quality = f[6];
        // Decided before the coordinates are read, so unreadable text in them cannot hide the loss
        // of the fix.
        if (quality.empty() || quality == "0") {
            upd.mode = "No Fix";
            upd.sats = 0;
            return upd;
        }
        // Empty coordinate fields are no failure here: lat and lon stay unset, and
        // apply_fix_update then keeps the ones it has.
        if (!read_lat_lon(f, 2, upd.lat, upd.lon))
            return std::nullopt;
        upd.sats = read_sats(f[7]);
        if (!f[9].empty()) {
            double alt = 0.0;
            if (!read_number(f[9], alt))
                return std::nullopt;
            upd.alt = alt;
        }
        upd.mode = upd.alt ? "3D Fix" : "2D Fix";
        return upd;
    }
    if (type == "RMC" && f.size() >= 8) {
        if (f[2] == "V") {
            upd.mode = "No Fix";
            return upd;
        }
        // Any status besides "A" and "V" yields no update, which leaves the desktop record
        // untouched.
        if (f[2] != "A")
            return std::nullopt;
        if (!read_lat_lon(f, 3, upd.lat, upd.lon))
            return std::nullopt;
        if (!f[7].empty()) {
            double knots = 0.0;
            if (!read_number(f[7], knots))
                return std::nullopt;
            // One knot is 1.852 km/h, so 10 knots become 18.52.
            upd.speed_kmh = knots * 1.852;
        }
        upd.mode = "2D/3D Fix";
        return upd;
    }
    return std::nullopt;
}

std::optional<NmeaPosition> _nmea_service_position(std::string_view raw_line) {
    const auto line = valid_sentence(raw_line);
    if (!line)
        return std::nullopt;
    const auto f = _nmea_fields(*line);
    const std::string_view type = _nmea_sentence_type(f);
    // The length test must come first, since size() - 3 would wrap around on a shorter type.
    // Matching the ending accepts a type such as "XGGA", which _nmea_fix_update does not take.
    if (type.size() < 3 || type.substr(type.size() - 3) != "GGA" || f.size() < 10)
        return std::nullopt;
    // A lost fix yields nothing rather than a cleared position, so the service goes on holding its
    // last one.
    if (f[6].empty() || f[6] == "0")
        return std::nullopt;
    std::optional<double> lat;
    std::optional<double> lon;
    if (!read_lat_lon(f, 2, lat, lon) || !lat || !lon)
        return std::nullopt;
    NmeaPosition pos{*lat, *lon, std::nullopt};
    if (!f[9].empty()) {
        double alt = 0.0;
        // An altitude that is present but unreadable rejects the position too, unlike an empty
        // field.
        if (!read_number(f[9], alt))
            return std::nullopt;
        pos.alt = alt;
    }
    return pos;
}

}  // namespace orvane::gps
