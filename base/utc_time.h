#pragma once
#include <string>

namespace orvane {

// Wall-clock seconds since the Unix epoch.
double now_epoch();
// Seconds of a monotonic clock; every interval, throttle and time-out uses it.
double monotonic_sec();

// UTC "YYYY-MM-DDTHH:MM:SS.mmmZ". The epoch is first rounded to whole
// microseconds, then the microseconds are truncated to milliseconds, so a value
// half a microsecond below a whole second reads as that second with ".000".
std::string utc_iso_from_epoch(double ep);
std::string utc_iso_from_epoch();

// Local wall-clock time of an epoch in a strftime format ("%H:%M:%S" for the
// desktop's logs), the fraction of the second dropped.
std::string local_time_text(double ep, const char* format);

}  // namespace orvane
