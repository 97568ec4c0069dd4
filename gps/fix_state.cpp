/*
 * Merges partial updates into the GPS records and renders positions as text. A desktop update,
 * whether parsed or built by manual_fix_update, goes through _set_gps_fix, which takes a time
 * stamp, applies apply_fix_update under the lock and returns a copy with its display text. The
 * service's record takes whole positions through set_position and is read through snapshot.
 */
#include "gps/fix_state.h"

#include <fmt/format.h>

#include "base/numeric.h"

#include <cmath>
#include <ctime>
#include <utility>

namespace orvane::gps {

std::string format_gps_position(const GpsFix& fix) {
    if (!fix.has_position())
        return "No GPS Fix";
    std::string out = fmt::format("{:.6f}, {:.6f}", *fix.lat, *fix.lon);
    if (fix.alt)
        out += fmt::format(" ({:.1f}m)", *fix.alt);
    return out;
}

void apply_fix_update(GpsFix& fix, const FixUpdate& upd, const std::string& updated_text) {
    // This branch wins over coordinates in the same update. It leaves sats alone: an RMC with
    // status "V" keeps the old count, while a GGA without a fix passes 0 and so resets it below.
    if (upd.mode && *upd.mode == "No Fix") {
        fix.lat.reset();
        fix.lon.reset();
        fix.alt.reset();
        fix.speed_kmh.reset();
    } else {
        // Values merge one by one, so an update holding only sats, as from a SKY report, leaves
        // position and mode as they were.
        if (upd.lat)
            fix.lat = upd.lat;
        if (upd.lon)
            fix.lon = upd.lon;
        if (upd.alt)
            fix.alt = upd.alt;
        if (upd.speed_kmh)
            fix.speed_kmh = upd.speed_kmh;
    }
    if (upd.mode)
        fix.mode = *upd.mode;
    if (upd.sats)
        fix.sats = *upd.sats;
    if (upd.source)
        fix.source = *upd.source;
    fix.updated = updated_text;
}

Result<FixUpdate> manual_fix_update(const std::string& lat_text, const std::string& lon_text,
                                    const std::string& alt_text) {
    double lat = 0.0;
    double lon = 0.0;
    double alt = 0.0;
    // Range checks written so that NaN fails them; infinite altitudes are no
    // place either.
    const bool ok = parse_number_text(lat_text, lat) && parse_number_text(lon_text, lon) &&
                    parse_number_text(alt_text, alt) && lat >= -90.0 && lat <= 90.0 &&
                    lon >= -180.0 && lon <= 180.0 && std::isfinite(alt);
    if (!ok)
        return Result<FixUpdate>::fail("Enter valid Latitude, Longitude, and Altitude.");
    FixUpdate upd;
    upd.lat = lat;
    upd.lon = lon;
    upd.alt = alt;
    upd.mode = "Static Fix";
    upd.sats = 0;
    upd.source = "Manual";
    return Result<FixUpdate>::ok(std::move(upd));
}

std::string manual_fix_log_line(const FixUpdate& upd) {
    return fmt::format("[✓] Static GPS fix applied: {:.6f}, {:.6f} (Alt: {:.1f} m)",
                       upd.lat.value_or(0.0), upd.lon.value_or(0.0), upd.alt.value_or(0.0));
}

std::string local_hms_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills the caller's own tm; localtime would share one static buffer between
    // threads.
    localtime_r(&t, &tm);
    char buf[16];
    const std::size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return std::string(buf, n);
}

// An empty function falls back to local_hms_now, because calling it in _set_gps_fix would throw
// std::bad_function_call.
GpsFixState::GpsFixState(std::function<std::string()> clock_text)
    : clock_text_(clock_text ? std::move(clock_text)
                             : std::function<std::string()>(local_hms_now)) {}

GpsSnapshot GpsFixState::get_current_gps() const {
    GpsFix copy;
    {
        std::lock_guard lock(gps_lock_);
        copy = gps_state_;
    }
    std::string text = format_gps_position(copy);
    return {std::move(copy), std::move(text)};
}

GpsSnapshot GpsFixState::_set_gps_fix(const FixUpdate& upd) {
    // The clock is read before the lock so a slow time-zone lookup never runs
    // under it.
    const std::string stamp = clock_text_();
    GpsFix copy;
    {
        std::lock_guard lock(gps_lock_);
        apply_fix_update(gps_state_, upd, stamp);
        copy = gps_state_;
    }
    // Formats the copy, so the text matches the returned record even if another thread has changed
    // gps_state_ since.
    std::string text = format_gps_position(copy);
    return {std::move(copy), std::move(text)};
}

ServiceGpsFix ServiceGpsState::snapshot() const {
    std::lock_guard lock(mu_);
    return fix_;
}

void ServiceGpsState::set_position(double lat, double lon, std::optional<double> alt,
                                   AbsentAlt absent_alt, std::string mode, std::string source) {
    std::lock_guard lock(mu_);
    fix_.lat = lat;
    fix_.lon = lon;
    if (alt || absent_alt == AbsentAlt::Clear)
        fix_.alt = alt;
    fix_.mode = std::move(mode);
    fix_.source = std::move(source);
    // Counted under the same lock as the fields, so a snapshot cannot pair a new count with old
    // coordinates.
    ++fix_.updates;
}

}  // namespace orvane::gps
