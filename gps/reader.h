#pragma once
// The service's GPS reader: a manual position, or a thread that keeps a gpsd
// connection or a serial NMEA port open for the whole run, reconnecting after
// every failure, silently, and writing the service fix record.
//
// Thread-safety: the reader thread is the only writer of the fix record while
// it runs; stop() and the destructor may be called from any one thread and
// join it. attempts() may be read from any thread.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gps/fix_state.h"

namespace orvane::gps {

// The service's GPS switches, as parsed.
struct HeadlessGpsOptions {
    std::string gps_mode = "none";  // none | manual | gpsd | serial (trimmed, any case)
    std::optional<double> gps_lat;  // manual
    std::optional<double> gps_lon;  // manual
    std::optional<double> gps_alt;  // manual; absent gives 5.0
    std::string gpsd_host;          // empty gives "127.0.0.1"
    int gpsd_port = 0;              // 0 gives 2947
    std::string gps_serial_port;    // empty gives "/dev/ttyUSB0"
    int gps_baud = 0;               // 0 gives 9600
};

// Waits of the reader; tests shorten them.
struct GpsReaderTimings {
    double gpsd_timeout_sec = 5.0;  // connect, and the longest silence of a connection
    double serial_read_timeout_sec = 1.0;
    double retry_sec = 3.0;  // pause after a failure before the next attempt
};

class HeadlessGpsReader {
  public:
    enum class Kind { Gpsd, Serial };

    HeadlessGpsReader(Kind kind, const HeadlessGpsOptions& opts, ServiceGpsState& fix,
                      GpsReaderTimings timings);
    ~HeadlessGpsReader();
    HeadlessGpsReader(const HeadlessGpsReader&) = delete;
    HeadlessGpsReader& operator=(const HeadlessGpsReader&) = delete;

    // Asks the thread to end and joins it; every wait of the thread watches
    // the stop request, so this returns within about 0.1 s.
    void stop();

    // "headless_gpsd" or "headless_serial_gps".
    const std::string& name() const { return name_; }
    // Connection or open attempts so far.
    int attempts() const { return attempts_.load(); }
    // Monotonic start times of the most recent attempts (at most 64).
    std::vector<double> attempt_times_sec() const;

  private:
    void _gpsd_loop(std::stop_token st);
    void _serial_gps_loop(std::stop_token st);
    void note_attempt();
    // Sleeps the retry pause; false when a stop request cut it short.
    bool pause_before_retry(const std::stop_token& st);

    ServiceGpsState& fix_;
    GpsReaderTimings timings_;
    std::string name_;
    std::string host_;
    int port_ = 0;
    std::string device_;
    int baud_ = 0;
    std::atomic<int> attempts_{0};
    mutable std::mutex times_mu_;
    std::vector<double> attempt_times_;  // guarded by times_mu_
    std::jthread thread_;                // last: started after everything it reads
};

// Starts what --gps-mode asks for. "manual" with both coordinates fills the
// record at once and starts no thread; "gpsd" and "serial" start a reader;
// "none" and unknown modes do nothing. Returns the running reader, if any.
std::unique_ptr<HeadlessGpsReader> _start_headless_gps_reader(const HeadlessGpsOptions& opts,
                                                              ServiceGpsState& fix,
                                                              GpsReaderTimings timings = {});

}  // namespace orvane::gps
