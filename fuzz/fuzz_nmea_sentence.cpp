// Bytes from a serial GPS receiver, real sentences or line noise, through the
// line splitter and both readings of NMEA sentences. Nothing may crash, and
// every coordinate that comes out must be a finite position on the globe.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gps/nmea.h"
#include "gps/transport.h"

namespace {

void check_lat_lon(const std::optional<double>& lat, const std::optional<double>& lon) {
    if (lat && (!std::isfinite(*lat) || std::fabs(*lat) > 90.0))
        __builtin_trap();
    if (lon && (!std::isfinite(*lon) || std::fabs(*lon) > 180.0))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    orvane::gps::LineSplitter lines(256);
    // Uneven chunks, as a port delivers them.
    for (std::size_t at = 0; at < bytes.size(); at += 7)
        lines.feed(bytes.substr(at, 7));
    std::string line;
    while (lines.next_line(line)) {
        if (line.size() > 256)
            __builtin_trap();
        (void)orvane::gps::_verify_nmea_checksum(line);
        const auto fields = orvane::gps::_nmea_fields(line);
        for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
            const auto deg = orvane::gps::_parse_nmea_coord(fields[i], fields[i + 1]);
            if (deg && !std::isfinite(*deg))
                __builtin_trap();
        }
        if (const auto upd = orvane::gps::_nmea_fix_update(line, "/dev/ttyUSB0")) {
            check_lat_lon(upd->lat, upd->lon);
            if (upd->mode == "No Fix" && (upd->lat || upd->lon || upd->alt))
                __builtin_trap();
        }
        if (const auto pos = orvane::gps::_nmea_service_position(line))
            check_lat_lon(pos->lat, pos->lon);
    }
    return 0;
}
