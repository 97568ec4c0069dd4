/*
 * Reads the wall and monotonic clocks as seconds in doubles and turns epochs into UTC or local
 * text, taking a non-finite epoch as 0.
 */
#include "base/utc_time.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace orvane {

double now_epoch() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double monotonic_sec() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string utc_iso_from_epoch(double ep) {
    if (!std::isfinite(ep))
        ep = 0.0;
    // Whole microseconds, ties to even like the calendar conversion it mirrors.
    const double micros_f = std::nearbyint(ep * 1e6);
    auto micros = static_cast<std::int64_t>(micros_f);
    std::int64_t secs = micros / 1000000;
    std::int64_t frac = micros % 1000000;
    // Division truncates toward zero, so an epoch before 1970 can leave a negative remainder:
    // -0.25 gives secs 0 and frac -250000, which become -1 and 750000 and print as 23:59:59.750.
    if (frac < 0) {
        frac += 1000000;
        secs -= 1;
    }
    const auto t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return fmt::format("{}.{:03d}Z", buf, static_cast<int>(frac / 1000));
}

std::string utc_iso_from_epoch() {
    return utc_iso_from_epoch(now_epoch());
}

std::string local_time_text(double ep, const char* format) {
    if (!std::isfinite(ep))
        ep = 0.0;
    // floor puts -0.5 in second -1, which contains it; a bare cast would give 0.
    const auto t = static_cast<std::time_t>(std::floor(ep));
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[128];
    // The formats are the callers' literals; strftime cannot overrun the buffer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
#pragma GCC diagnostic pop
    // The count bounds the copy: strftime leaves the buffer unspecified when it returns 0, and the
    // text is then empty.
    return std::string(buf, n);
}

}  // namespace orvane
