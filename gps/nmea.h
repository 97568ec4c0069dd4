#pragma once
// NMEA 0183 sentences as a serial GPS receiver sends them: checksum, the
// ddmm.mmmm coordinate form, and what GGA and RMC sentences do to a fix.
// Pure functions on text; the readers that feed them live in reader.h.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gps/fix_state.h"

namespace orvane::gps {

// A sentence without "*" is accepted. Otherwise the XOR of the characters
// between the first character and the first "*" must equal the two hex digits
// (either case) that follow the "*"; fewer than two, or anything that is not a
// hex digit there, makes the sentence invalid.
bool _verify_nmea_checksum(std::string_view sentence);

// ddmm.mmmm / dddmm.mmmm with its hemisphere to signed degrees. Absent when
// either text is empty, the value has no "." or no degree digits before the
// two minute digits, or holds anything but digits and that one point.
// "S" and "W" (exactly) negate.
std::optional<double> _parse_nmea_coord(std::string_view value, std::string_view hemisphere);

// One raw line as read from the port: bytes outside 7-bit ASCII dropped, blanks
// around it trimmed.
std::string _clean_nmea_line(std::string_view raw);

// The fields of a sentence (the text before the first "*", split at ",") and
// its type: the first field from its fourth character on when that field has
// at least 6 characters ("$GPGGA" and "$GNGGA" both give "GGA"), else empty.
std::vector<std::string_view> _nmea_fields(std::string_view sentence);
std::string_view _nmea_sentence_type(const std::vector<std::string_view>& fields);

// The desktop's reading of one raw line. GGA (at least 10 fields): with a fix
// quality other than empty or "0" the position, satellites, altitude and
// "3D Fix" (altitude read) or "2D Fix"; otherwise "No Fix" with 0 satellites.
// RMC (at least 8 fields): status "A" gives the position, speed in km/h and
// "2D/3D Fix"; "V" gives "No Fix". The source is `source` in every case.
// Absent when the line is not a valid "$" sentence, is of another type, or has
// fields that cannot be read (including a latitude beyond 90 or a longitude
// beyond 180 degrees).
std::optional<FixUpdate> _nmea_fix_update(std::string_view raw_line, const std::string& source);

// What the service takes from one raw line: a GGA (any type ending in "GGA")
// with a fix and both coordinates. The altitude is absent when its field is
// empty.
struct NmeaPosition {
    double lat = 0.0;
    double lon = 0.0;
    std::optional<double> alt;
};
std::optional<NmeaPosition> _nmea_service_position(std::string_view raw_line);

}  // namespace orvane::gps
