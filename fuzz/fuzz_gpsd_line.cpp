// Lines as gpsd (or anything else listening on its port) might send them:
// both readings of a report must return an update, a skip or an error for any
// text, and never hand out a coordinate that is not a finite number.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gps/gpsd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto upd = orvane::gps::_gpsd_fix_update(line, "gpsd 127.0.0.1:2947");
    if (upd && upd.value()) {
        const auto& u = *upd.value();
        for (const auto& v : {u.lat, u.lon, u.alt, u.speed_kmh}) {
            if (v && !std::isfinite(*v))
                __builtin_trap();
        }
        if (u.sats && *u.sats < 0)
            __builtin_trap();
    }
    if (!upd && upd.error().empty())
        __builtin_trap();
    const auto pos = orvane::gps::_gpsd_service_position(line);
    if (pos && pos.value()) {
        const auto& p = *pos.value();
        if (!std::isfinite(p.lat) || !std::isfinite(p.lon) || p.mode.empty() ||
            p.mode.back() != 'D')
            __builtin_trap();
    }
    return 0;
}
