#pragma once
// GPS fix records: the desktop's full record with its update rule, and the
// service's smaller record. Both are owned by one object holding one lock;
// everyone else gets copies.
//
// Thread-safety: GpsFixState and ServiceGpsState may be used from any thread.
// Each holds its own mutex only for the duration of one call and never calls
// out while holding it, so they never take part in a lock order.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"

namespace orvane::gps {

// The desktop fix record (`gps_state`).
struct GpsFix {
    std::string mode = "No Fix";  // "No Fix", "2D Fix", "3D Fix", "2D/3D Fix", "Static Fix",
                                  // "Disconnected"
    std::optional<double> lat;    // degrees, north positive
    std::optional<double> lon;    // degrees, east positive
    std::optional<double> alt;    // metres
    int sats = 0;
    std::optional<double> speed_kmh;
    std::string source = "Disconnected";
    std::string updated = "--:--:--";  // local "%H:%M:%S" of the last change

    // Every consumer decides "tagged or not" by exactly this test.
    bool has_position() const { return lat.has_value() && lon.has_value(); }
};

// What a snapshot hands out: the record plus its display text.
struct GpsSnapshot {
    GpsFix fix;
    std::string formatted;  // "{lat:.6f}, {lon:.6f}" [+ " ({alt:.1f}m)"] or "No GPS Fix"
};

// The arguments of one update; every member is optional.
struct FixUpdate {
    std::optional<double> lat;
    std::optional<double> lon;
    std::optional<double> alt;
    std::optional<std::string> mode;
    std::optional<int> sats;
    std::optional<double> speed_kmh;
    std::optional<std::string> source;

    bool operator==(const FixUpdate&) const = default;
};

// "{lat:.6f}, {lon:.6f}" followed by " ({alt:.1f}m)" when the altitude is
// known, or "No GPS Fix" without a position.
std::string format_gps_position(const GpsFix& fix);

// The update rule on a bare record: mode "No Fix" drops the position and
// speed whatever was passed; any other mode (or none) replaces only the values
// given; mode, sats and source replace theirs when given; `updated` is always
// set to `updated_text`.
void apply_fix_update(GpsFix& fix, const FixUpdate& upd, const std::string& updated_text);

// The desktop's static fix from the three text fields of the GPS tab: mode
// "Static Fix", 0 satellites, source "Manual", speed untouched. Fails with
// "Enter valid Latitude, Longitude, and Altitude." (box title
// "Invalid Coordinates") unless all three are finite numbers, the latitude
// within -90..90 and the longitude within -180..180.
Result<FixUpdate> manual_fix_update(const std::string& lat_text, const std::string& lon_text,
                                    const std::string& alt_text);
// "[✓] Static GPS fix applied: {lat:.6f}, {lon:.6f} (Alt: {alt:.1f} m)"
std::string manual_fix_log_line(const FixUpdate& upd);

// Local wall-clock time as "%H:%M:%S".
std::string local_hms_now();

class GpsFixState {
  public:
    // `clock_text` gives the `updated` stamp; tests replace it.
    explicit GpsFixState(std::function<std::string()> clock_text = local_hms_now);

    GpsSnapshot get_current_gps() const;
    // Applies the update rule under the lock and returns the record as it then
    // is, so the caller can post its display refresh after the lock is gone.
    GpsSnapshot _set_gps_fix(const FixUpdate& upd);

  private:
    std::function<std::string()> clock_text_;
    mutable std::mutex gps_lock_;
    GpsFix gps_state_;  // guarded by gps_lock_
};

// The service's record. Once it holds a position it never loses it.
struct ServiceGpsFix {
    std::optional<double> lat;
    std::optional<double> lon;
    std::optional<double> alt;
    std::string mode = "No Fix";  // then "Manual", "{n}D" from gpsd or "3D" from serial
    std::string source = "None";  // then "Manual", "gpsd://{host}:{port}" or the device path
    // Position writes so far: lets an observer tell a live reader from a
    // stale position without comparing coordinates.
    std::uint64_t updates = 0;

    bool has_position() const { return lat.has_value() && lon.has_value(); }
};

class ServiceGpsState {
  public:
    ServiceGpsFix snapshot() const;
    // What an absent altitude does: gpsd reports without one keep the previous
    // altitude, a serial GGA without one clears it.
    enum class AbsentAlt { Clear, Keep };
    // Replaces the position; the readers call it only with both coordinates,
    // which is what keeps a position from ever being cleared.
    void set_position(double lat, double lon, std::optional<double> alt, AbsentAlt absent_alt,
                      std::string mode, std::string source);

  private:
    mutable std::mutex mu_;
    ServiceGpsFix fix_;  // guarded by mu_
};

}  // namespace orvane::gps
