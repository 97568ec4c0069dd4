#pragma once
// The desktop's GPS receivers: one gpsd connection or one serial port per
// run, no reconnecting; the run ends with the connection and the caller then
// posts its stop for this run number. The GPS tab owns the run state, the
// buttons and the posting; these bodies only read, update the fix and report.
//
// Thread-safety: each worker runs on its own thread; the hooks are called on
// that thread and must be safe to call from it (the tab posts them onward).
#include <functional>
#include <stop_token>
#include <string>

#include "gps/fix_state.h"

namespace orvane::gps {

struct DesktopGpsHooks {
    // One log line for the tab's GPS log (the caller posts it to the GUI thread).
    std::function<void(const std::string&)> log;
    // False once the receiver was switched off or the run number moved on.
    std::function<bool()> is_current;
    // After every fix update, with the record as it then is (display refresh).
    std::function<void(const GpsSnapshot&)> on_fix;
};

// The tab's text fields as typed.
struct DesktopGpsdSettings {
    std::string host_text;  // "gpsd Host:"; empty gives "127.0.0.1"
    std::string port_text;  // "gpsd Port:"; not a whole number gives 2947
};
struct DesktopSerialSettings {
    std::string port_text;  // "Serial Port:"; empty gives "/dev/ttyUSB0"
    int baud = 9600;        // "Baud Rate:"
};

struct DesktopGpsTimings {
    double connect_timeout_sec = 3.0;
    double gpsd_read_timeout_sec = 1.5;  // a quiet daemon: read again
    double serial_read_timeout_sec = 1.0;
};

// "gpsd Port:" as a whole number (blanks around and a sign allowed), else 2947.
int gpsd_port_from_text(const std::string& text);

// Runs one gpsd session until the daemon closes the connection, an error, a
// stop request or is_current() turning false. Errors are logged as
// "[!] gpsd Error: {e}" while the run is current.
void _gpsd_worker(const DesktopGpsdSettings& settings, GpsFixState& fix,
                  const DesktopGpsHooks& hooks, std::stop_token stop,
                  DesktopGpsTimings timings = {});

// Runs one serial NMEA session until an error, a stop request or is_current()
// turning false. Errors are logged as "[!] Serial GPS Error: {e}" while the run
// is current; corrupt sentences are skipped silently.
void _serial_nmea_worker(const DesktopSerialSettings& settings, GpsFixState& fix,
                         const DesktopGpsHooks& hooks, std::stop_token stop,
                         DesktopGpsTimings timings = {});

}  // namespace orvane::gps
