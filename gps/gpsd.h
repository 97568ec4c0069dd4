#pragma once
// gpsd's JSON protocol as read here: the watch request, and what one report
// line does to a fix. Pure functions on one line; the readers live in
// reader.h.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "gps/fix_state.h"

namespace orvane::gps {

// The request that makes gpsd stream JSON reports, line feed included:
// ?WATCH={"enable":true,"json":true}
std::string gpsd_watch_command();

// The desktop's reading of one line. Result: fail when the line is a report
// whose values cannot be read (the reader then ends with the error text);
// ok(nullopt) for lines to skip (blank, not JSON, not an object, classes other
// than TPV and SKY, a SKY without a satellite count); ok(update) otherwise.
//   TPV: mode 0/1 (or absent, or any unknown code) -> "No Fix", which clears the
//        position even when the report carries one; 2 -> "2D Fix"; 3 -> "3D Fix";
//        lat/lon, altitude from altMSL, else alt, else altHAE, speed m/s -> km/h,
//        source `source`.
//   SKY: sats = uSat, or the number of satellites marked used; nothing else.
Result<std::optional<FixUpdate>> _gpsd_fix_update(std::string_view line, const std::string& source);

// What the service takes from one line: a TPV with both lat and lon. The mode
// text is "{mode}D" (absent mode: 2). `alt` is absent when the report has none
// (the record then keeps its previous altitude). Fail for a report whose
// values cannot be read; ok(nullopt) for lines to skip.
struct GpsdPosition {
    double lat = 0.0;
    double lon = 0.0;
    std::optional<double> alt;
    std::string mode;
};
Result<std::optional<GpsdPosition>> _gpsd_service_position(std::string_view line);

}  // namespace orvane::gps
