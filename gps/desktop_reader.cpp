/*
 * Runs one GPS session per call, from a gpsd socket or a serial port. Both paths have the same
 * shape: a worker fills in blank settings and runs a session, which opens its source and loops
 * over reads, feeding each chunk to a line splitter and parsing the complete lines. Every update
 * parsed goes through one helper into the shared fix state and then to the display hook. A session
 * returns an empty string for a quiet end and text for a failure; the worker turns exceptions into
 * the same text, so one check before logging covers both.
 */
#include "gps/desktop_reader.h"

#include <exception>
#include <string_view>

#include "base/numeric.h"
#include "base/text.h"
#include "gps/gpsd.h"
#include "gps/nmea.h"
#include "gps/transport.h"

namespace orvane::gps {
namespace {

// An unset is_current hook counts as current, which leaves the stop token alone to end the run.
// The token is tested first, so the hook is not called once a stop is requested.
bool running(const DesktopGpsHooks& hooks, const std::stop_token& stop) {
    return !stop.stop_requested() && (!hooks.is_current || hooks.is_current());
}

void log_line(const DesktopGpsHooks& hooks, const std::string& line) {
    if (hooks.log)
        hooks.log(line);
}

void apply(GpsFixState& fix, const DesktopGpsHooks& hooks, const FixUpdate& upd) {
    const GpsSnapshot snap = fix._set_gps_fix(upd);
    if (hooks.on_fix)
        hooks.on_fix(snap);
}

// One session of gpsd; an empty text means it ended without an error.
std::string gpsd_session(const std::string& host, int port, GpsFixState& fix,
                         const DesktopGpsHooks& hooks, const std::stop_token& stop,
                         const DesktopGpsTimings& timings) {
    const std::string where = host + ":" + std::to_string(port);
    auto conn = connect_tcp(host, port, timings.connect_timeout_sec, stop);
    if (!conn)
        return conn.error();
    // gpsd streams reports only to a client that has asked to watch, so this must go out before
    // the read loop.
    const Status sent =
        send_all(conn->get(), gpsd_watch_command(), timings.connect_timeout_sec, stop);
    if (!sent)
        return sent.error;
    log_line(hooks, "[✓] Connected to gpsd (" + where + ").");
    const std::string source = "gpsd " + where;
    // Kept across reads because a chunk can end in the middle of a line; the rest arrives with a
    // later one.
    LineSplitter lines;
    std::string chunk;
    std::string line;
    std::string error;
    while (running(hooks, stop)) {
        chunk.clear();
        const ReadStatus rs =
            read_some(conn->get(), chunk, timings.gpsd_read_timeout_sec, stop, error);
        // A quiet source is no failure: going back to the loop condition is what lets a
        // switched-off receiver be noticed between reports.
        if (rs == ReadStatus::Timeout)
            continue;
        if (rs == ReadStatus::Eof || rs == ReadStatus::Stopped)
            return {};
        if (rs == ReadStatus::Error)
            return error;
        lines.feed(chunk);
        while (lines.next_line(line)) {
            // Two levels: a failed result ends the session with its text, while a good but empty
            // one means the line brought no update and is passed over.
            const auto upd = _gpsd_fix_update(line, source);
            if (!upd)
                return upd.error();
            if (upd.value())
                apply(fix, hooks, *upd.value());
        }
    }
    return {};
}

std::string serial_session(const std::string& device, int baud, GpsFixState& fix,
                           const DesktopGpsHooks& hooks, const std::stop_token& stop,
                           const DesktopGpsTimings& timings) {
    auto port = open_serial_port(device, baud);
    if (!port)
        return port.error();
    log_line(hooks, "[✓] Serial GPS opened (" + device + " @ " + std::to_string(baud) + ").");
    LineSplitter lines;
    std::string chunk;
    std::string line;
    std::string error;
    while (running(hooks, stop)) {
        chunk.clear();
        const ReadStatus rs =
            read_some(port->get(), chunk, timings.serial_read_timeout_sec, stop, error);
        if (rs == ReadStatus::Timeout)
            continue;
        if (rs == ReadStatus::Stopped)
            return {};
        // Unlike gpsd closing its socket, end of file here is reported as an error.
        if (rs == ReadStatus::Eof)
            return "device disconnected";
        if (rs == ReadStatus::Error)
            return error;
        lines.feed(chunk);
        while (lines.next_line(line)) {
            if (const auto upd = _nmea_fix_update(line, device))
                apply(fix, hooks, *upd);
        }
    }
    return {};
}

}  // namespace

int gpsd_port_from_text(const std::string& text) {
    // " +2948 " is trimmed, loses its plus and gives 2948; "abc" or a blank field gives 2947.
    std::string_view t = trim_view(text);
    if (!t.empty() && t.front() == '+')
        t.remove_prefix(1);
    return parse_bare_integer<int>(t).value_or(2947);
}

void _gpsd_worker(const DesktopGpsdSettings& settings, GpsFixState& fix,
                  const DesktopGpsHooks& hooks, std::stop_token stop, DesktopGpsTimings timings) {
    std::string host = trim_copy(settings.host_text);
    if (host.empty())
        host = "127.0.0.1";
    const int port = gpsd_port_from_text(settings.port_text);
    log_line(hooks, "[*] Connecting to gpsd at " + host + ":" + std::to_string(port) + "...");
    std::string error;
    try {
        error = gpsd_session(host, port, fix, hooks, stop, timings);
    } catch (const std::exception& e) {
        error = e.what();
    }
    // Failures that surface after a stop or a newer run are dropped, so they don't appear in the
    // log of a receiver already switched off.
    if (!error.empty() && running(hooks, stop))
        log_line(hooks, "[!] gpsd Error: " + error);
}

void _serial_nmea_worker(const DesktopSerialSettings& settings, GpsFixState& fix,
                         const DesktopGpsHooks& hooks, std::stop_token stop,
                         DesktopGpsTimings timings) {
    std::string device = trim_copy(settings.port_text);
    if (device.empty())
        device = "/dev/ttyUSB0";
    log_line(hooks, "[*] Opening serial GPS " + device + " @ " + std::to_string(settings.baud) +
                        " baud...");
    std::string error;
    try {
        error = serial_session(device, settings.baud, fix, hooks, stop, timings);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty() && running(hooks, stop))
        log_line(hooks, "[!] Serial GPS Error: " + error);
}

}  // namespace orvane::gps
