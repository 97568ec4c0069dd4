/*
 * Keeps the service's position current from a background thread that reads either a gpsd
 * connection or a serial receiver. _start_headless_gps_reader picks the source from the mode text;
 * manual mode writes its position directly and starts no thread. Each loop connects, splits the
 * received chunks into lines, parses them and writes positions to the shared ServiceGpsState, then
 * pauses before trying again after a failure. That state is held by reference and must outlive the
 * reader. The stop token is passed into the reads and the pause, and stop() joins the thread.
 */
#include "gps/reader.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <exception>

#include "base/text.h"
#include "base/utc_time.h"
#include "gps/gpsd.h"
#include "gps/nmea.h"
#include "gps/transport.h"

namespace orvane::gps {
namespace {

// Bounds the history kept while a receiver stays away for a long time; attempts_ goes on counting
// past it.
constexpr std::size_t MAX_ATTEMPT_TIMES = 64;

}  // namespace

HeadlessGpsReader::HeadlessGpsReader(Kind kind, const HeadlessGpsOptions& opts,
                                     ServiceGpsState& fix, GpsReaderTimings timings)
    : fix_(fix), timings_(timings) {
    if (kind == Kind::Gpsd) {
        name_ = "headless_gpsd";
        host_ = trim_copy(opts.gpsd_host);
        if (host_.empty())
            host_ = "127.0.0.1";
        port_ = opts.gpsd_port == 0 ? 2947 : opts.gpsd_port;
        // Started only after host_ and port_ are set, because the loop reads them without a lock.
        thread_ = std::jthread([this](std::stop_token st) { _gpsd_loop(std::move(st)); });
    } else {
        name_ = "headless_serial_gps";
        device_ = trim_copy(opts.gps_serial_port);
        if (device_.empty())
            device_ = "/dev/ttyUSB0";
        baud_ = opts.gps_baud == 0 ? 9600 : opts.gps_baud;
        thread_ = std::jthread([this](std::stop_token st) { _serial_gps_loop(std::move(st)); });
    }
    // The kernel keeps at most 15 characters of a thread name.
    const std::string short_name = name_.substr(0, 15);
    // A longer name would be refused, not cut, so "headless_serial_gps" is set as
    // "headless_serial".
    pthread_setname_np(thread_.native_handle(), short_name.c_str());
}

HeadlessGpsReader::~HeadlessGpsReader() {
    stop();
}

// The request has to precede the join, or the loop would have no reason to end. After the join the
// thread is no longer joinable, so the destructor's call following an explicit stop() does
// nothing.
void HeadlessGpsReader::stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

std::vector<double> HeadlessGpsReader::attempt_times_sec() const {
    // The worker may be appending at this moment, so the vector is copied under the lock.
    std::lock_guard lock(times_mu_);
    return attempt_times_;
}

void HeadlessGpsReader::note_attempt() {
    attempts_.fetch_add(1);
    std::lock_guard lock(times_mu_);
    // With 64 times held, the 65th attempt drops the oldest, which keeps the list in time order.
    if (attempt_times_.size() >= MAX_ATTEMPT_TIMES)
        attempt_times_.erase(attempt_times_.begin());
    attempt_times_.push_back(monotonic_sec());
}

bool HeadlessGpsReader::pause_before_retry(const std::stop_token& st) {
    // Nobody notifies this local pair; it exists so that wait_for can sleep and still be woken by
    // the stop token.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    const auto pause = std::chrono::duration<double>(timings_.retry_sec);
    // The constant false predicate keeps a spurious wake-up from shortening the pause. wait_for
    // then returns false both on time-out and on stop, so the second test tells them apart: true
    // means the pause ran out and the loop may retry.
    return !cv.wait_for(lock, st, pause, [] { return false; }) && !st.stop_requested();
}

// Every failure is silent here: the service's journal would otherwise fill
// with one line every 3 s for as long as a receiver is unplugged.
void HeadlessGpsReader::_gpsd_loop(std::stop_token st) {
    const std::string source = "gpsd://" + host_ + ":" + std::to_string(port_);
    const std::string watch = gpsd_watch_command();
    while (!st.stop_requested()) {
        // Stays true for a failed connect, send or read, an unreadable report and an exception.
        // Only an end of stream after at least one line sets it to false.
        bool wait_first = true;
        try {
            note_attempt();
            auto conn = connect_tcp(host_, port_, timings_.gpsd_timeout_sec, st);
            if (conn && send_all(conn->get(), watch, timings_.gpsd_timeout_sec, st)) {
                // New for each connection, so half a line left from the previous one is not joined
                // to the first line of the next.
                LineSplitter lines;
                std::string chunk;
                std::string line;
                std::string error;
                bool got_line = false;
                bool failed = false;
                while (!failed && !st.stop_requested()) {
                    chunk.clear();
                    const ReadStatus rs =
                        read_some(conn->get(), chunk, timings_.gpsd_timeout_sec, st, error);
                    if (rs == ReadStatus::Eof) {
                        // An orderly close reconnects at once, unless the
                        // daemon closed before saying anything (then it is
                        // refusing us and the pause applies).
                        wait_first = !got_line;
                        break;
                    }
                    // A time-out counts as a failure here, unlike in the serial loop: a daemon
                    // silent for that long is connected to afresh.
                    if (rs != ReadStatus::Data) {
                        failed = true;
                        break;
                    }
                    lines.feed(chunk);
                    while (lines.next_line(line)) {
                        got_line = true;
                        const auto pos = _gpsd_service_position(line);
                        // A failed result means an unreadable report and ends the connection. A
                        // line merely to be skipped arrives as a good result holding no position.
                        // The break leaves only the line loop; failed ends the read loop.
                        if (!pos) {
                            failed = true;
                            break;
                        }
                        if (pos.value()) {
                            const GpsdPosition& p = *pos.value();
                            fix_.set_position(p.lat, p.lon, p.alt, ServiceGpsState::AbsentAlt::Keep,
                                              p.mode, source);
                        }
                    }
                }
            }
        } catch (const std::exception&) {
            // Allocation failure and the like: treated as any other error.
        }
        // Runs after the try block, so conn is already destroyed during the pause. After a stop
        // request pause_before_retry gives false and the thread ends.
        if (wait_first && !pause_before_retry(st))
            return;
    }
}

void HeadlessGpsReader::_serial_gps_loop(std::stop_token st) {
    while (!st.stop_requested()) {
        try {
            // Noted before the open, so attempts on a missing device count as well.
            note_attempt();
            auto port = open_serial_port(device_, baud_);
            if (port) {
                LineSplitter lines;
                std::string chunk;
                std::string line;
                std::string error;
                while (!st.stop_requested()) {
                    chunk.clear();
                    const ReadStatus rs =
                        read_some(port->get(), chunk, timings_.serial_read_timeout_sec, st, error);
                    // A read time-out is a quiet receiver, not a failure.
                    if (rs == ReadStatus::Timeout)
                        continue;
                    // End of stream takes the same way out as an error, and the pause below then
                    // always applies, which keeps a vanished device from being reopened in a tight
                    // loop.
                    if (rs != ReadStatus::Data)
                        break;
                    lines.feed(chunk);
                    while (lines.next_line(line)) {
                        // A sentence that gives no position is skipped without closing the port,
                        // since reading may well begin in the middle of one.
                        if (const auto pos = _nmea_service_position(line)) {
                            fix_.set_position(pos->lat, pos->lon, pos->alt,
                                              ServiceGpsState::AbsentAlt::Clear, "3D", device_);
                        }
                    }
                }
            }
        } catch (const std::exception&) {
            // As for gpsd: any failure closes the port and waits.
        }
        if (!pause_before_retry(st))
            return;
    }
}

std::unique_ptr<HeadlessGpsReader> _start_headless_gps_reader(const HeadlessGpsOptions& opts,
                                                              ServiceGpsState& fix,
                                                              GpsReaderTimings timings) {
    // Trimmed and lowered, so " GPSD " selects gpsd.
    const std::string mode = ascii_lower(trim_copy(opts.gps_mode));
    if (mode == "manual") {
        // With only one coordinate given, nothing is written. The altitude falls back to 5.0 and
        // is therefore always present, so the Clear argument has no effect here.
        if (opts.gps_lat && opts.gps_lon)
            fix.set_position(*opts.gps_lat, *opts.gps_lon, opts.gps_alt.value_or(5.0),
                             ServiceGpsState::AbsentAlt::Clear, "Manual", "Manual");
        return nullptr;
    }
    if (mode == "gpsd")
        return std::make_unique<HeadlessGpsReader>(HeadlessGpsReader::Kind::Gpsd, opts, fix,
                                                   timings);
    if (mode == "serial")
        return std::make_unique<HeadlessGpsReader>(HeadlessGpsReader::Kind::Serial, opts, fix,
                                                   timings);
    // Any other mode text starts no reader, so a null result means that no thread is running, as
    // it does for manual mode.
    return nullptr;
}

}  // namespace orvane::gps
