#pragma once
// The desktop's upstream reporting without the toolkit: the settings record
// the Server Upstream tab rebuilds from its fields, the pending map of copied
// discovery entries with its counters and status, the worker thread that
// empties the map into ingest batches, Push All Now, and the connection test
// and certificate inspection the tab's buttons start.
//
// Thread-safety: DesktopUpstream may be called from any thread. Its one lock
// (`upstream_lock`) guards the settings record, the pending map, the counters,
// the status texts and the clock offset, and is never held across network I/O
// or while calling a hook. The hooks are called from the worker and task
// threads and must be thread-safe themselves (the tab passes the UI event
// queue). The GPS-dirty flag is an atomic set by the GUI thread and taken by
// the worker.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "diag/ordered_key_map.h"
#include "gps/fix_state.h"
#include "scan/desktop_tracker.h"
#include "upstream/cert_inspection.h"
#include "upstream/keep_alive_client.h"
#include "upstream/tls.h"

namespace orvane::ui {

inline constexpr std::size_t MAX_UPSTREAM_PENDING = 4000;
// A failed batch goes back into the map only while it holds fewer than this:
// a long outage with a busy band must not fill memory with stale copies.
inline constexpr std::size_t UPSTREAM_PUT_BACK_LIMIT = 2000;
inline constexpr double UPSTREAM_PUSH_TIMEOUT_SEC = 5.0;
inline constexpr double UPSTREAM_CLOCK_SYNC_PERIOD_SEC = 60.0;
inline constexpr double UPSTREAM_CLOCK_SYNC_TIMEOUT_SEC = 3.0;
inline constexpr double UPSTREAM_TEST_TIMEOUT_SEC = 4.0;
inline constexpr double UPSTREAM_INSPECT_TIMEOUT_SEC = 5.0;
// Position-only batches leave at most this often while the fix moves.
inline constexpr double UPSTREAM_GPS_PUSH_MIN_SEC = 3.0;
inline constexpr double UPSTREAM_MIN_INTERVAL_SEC = 0.5;
inline constexpr double UPSTREAM_MAX_INTERVAL_SEC = 60.0;
inline constexpr double UPSTREAM_DEFAULT_INTERVAL_SEC = 2.0;
inline constexpr const char* UPSTREAM_DEFAULT_URL = "http://127.0.0.1:8080/api/ingest";
inline constexpr const char* UPSTREAM_DEFAULT_NODE = "hackrf-node-test";
inline constexpr const char* UPSTREAM_IDLE_STATUS = "Idle (Auto-Upstream OFF)";

// The tab's TLS fields before anything is chosen: the strict system mode.
upstream::TlsSettings default_tls_settings();

// The TLS fields of the tab as one copy (`_snapshot_tls_cfg`).
struct TlsSnapshot {
    upstream::TlsSettings tls = default_tls_settings();
    std::string tls_sni;
    std::string tls_pin_sha256;
};

// `_upstream_cfg`. The password and API key are secrets: never log them.
struct DesktopUpstreamConfig {
    std::string url = UPSTREAM_DEFAULT_URL;
    std::string node = UPSTREAM_DEFAULT_NODE;
    double interval = UPSTREAM_DEFAULT_INTERVAL_SEC;
    std::string apikey;
    std::string password;
    bool auto_upstream = false;
    TlsSnapshot tls;
};

// The tab's fields as typed.
struct UpstreamFieldTexts {
    std::string url;
    std::string node;
    std::string interval;
    std::string apikey;
    std::string password;
    bool auto_upstream = false;
    std::string tls_mode;
    std::string ca_cert;
    std::string client_cert;
    std::string client_key;
    std::string tls_min_version;
    std::string tls_sni;
    std::string tls_pin_sha256;
};

// The push interval field: a number clamped to 0.5 .. 60 s; anything else 2.0.
double parse_push_interval(std::string_view text);
DesktopUpstreamConfig make_upstream_cfg(const UpstreamFieldTexts& f);

// One discovery entry as a signal object at assembly time `now_epoch`: its
// members in upload order with the missing capture and sighting times filled
// in, then `client_clock_offset_sec` (4 decimals) and `signature_hash`. The
// offset is only reported; no time is shifted by it.
nlohmann::ordered_json desktop_signal_json(const scan::DesktopDiscoveryEntry& e,
                                           double clock_offset_sec, double now_epoch);
// The whole GPS snapshot as the batch's `node_gps`.
nlohmann::ordered_json desktop_node_gps_json(const gps::GpsSnapshot& snap);

// What the tab's telemetry labels show.
struct UpstreamTelemetry {
    std::string status = UPSTREAM_IDLE_STATUS;
    std::size_t queued = 0;
    std::int64_t sent = 0;
    std::int64_t failed = 0;
    std::string last_push = "--:--:--";
    bool auto_upstream = false;
};
std::string telemetry_status_text(const UpstreamTelemetry& t);
std::string telemetry_status_colour(const UpstreamTelemetry& t);
std::string telemetry_counts_text(const UpstreamTelemetry& t);
std::string upstream_tab_title(bool auto_upstream);

// "Test Server Connection": the starting log line and the outcome.
struct ConnectionTestOutcome {
    std::string status;    // the new status text
    std::string log_line;  // "[✓] Reachable! ..." or "[!] Test failed: ..."
};
std::string connection_test_start_line(std::string_view health_url, const DesktopUpstreamConfig& cfg);
ConnectionTestOutcome connection_test_outcome(const upstream::PostResult& r, bool https);

// One outcome of `_flush_upstream_batch`, for tests and diagnostics.
struct FlushOutcome {
    bool posted = false;  // a request was attempted
    bool ok = false;
    std::size_t signals = 0;
    std::size_t put_back = 0;
};

class DesktopUpstream {
  public:
    struct Hooks {
        std::function<gps::GpsSnapshot()> gps_snapshot;
        // A line for the transmission log (the GUI prefixes the time).
        std::function<void(std::string)> log;
        // Asks the GUI for a refresh of the tab.
        std::function<void()> request_refresh;
        std::function<double()> monotonic_sec;  // the system's when empty
        std::function<double()> wall_epoch;     // the system's when empty
        std::function<std::string()> local_hms; // the system's when empty
    };

    explicit DesktopUpstream(Hooks hooks);
    ~DesktopUpstream();
    DesktopUpstream(const DesktopUpstream&) = delete;
    DesktopUpstream& operator=(const DesktopUpstream&) = delete;

    // Starts the worker thread (`_upstream_worker`).
    void start();
    // Stop event, wake event, then every thread joined. What is pending stays
    // unsent. The threads end within their network time-outs.
    void stop();

    void set_config(DesktopUpstreamConfig cfg);
    DesktopUpstreamConfig config() const;
    TlsSnapshot _snapshot_tls_cfg() const;

    // Copies already past auto-upstream and the filters: each stored under its
    // key, a new key in a full map dropping the oldest; wakes the worker.
    void queue_copies(const std::vector<scan::UpstreamCopy>& copies);
    // Enqueue-all: stored without the cap. The number stored.
    std::size_t enqueue_all(const std::vector<scan::UpstreamCopy>& copies);
    // The number of copies dropped.
    std::size_t clear_queue();

    // Applies the auto-upstream switch (record, status; on: GPS-dirty and wake).
    void set_auto_upstream(bool on);
    // The GPS display refresh: with auto-upstream on and a position, at most
    // once per 3 s, asks the worker for a position batch.
    void note_gps_refresh(bool has_position);
    void wake();

    // Push All Now after enqueue-all: one batch with the position on a thread
    // of its own. A click while one is under way asks for one more push after it.
    void push_now(const std::string& url, const std::string& node, const std::string& apikey,
                  const std::string& password, const TlsSnapshot& tls);
    // "Test Server Connection" and "Inspect Server SSL Cert" on threads of
    // their own; a click while the previous one still runs is ignored (false).
    bool start_connection_test(const std::string& health_url);
    bool start_inspection(const std::string& root_url);

    struct FlushRequest {
        std::string url;
        std::string node;
        std::string apikey;
        std::string password;  // empty: the record's
        bool include_gps = false;
        std::optional<TlsSnapshot> tls;  // absent: the current fields
    };
    FlushOutcome _flush_upstream_batch(const FlushRequest& req);

    UpstreamTelemetry telemetry() const;
    std::size_t pending_size() const;
    std::vector<std::int64_t> pending_keys() const;
    double clock_offset_sec() const;
    void set_status(std::string status);
    // Times the worker has woken (by an event or its interval), for tests
    // that must know it has looked at the map.
    std::uint64_t worker_wakeups() const { return worker_wakeups_.load(); }
    const upstream::UpstreamKeepAliveSpool& client() const { return *client_; }

  private:
    void _upstream_worker();
    void push_now_worker();
    void run_connection_test(std::string health_url);
    void run_inspection(std::string root_url);
    void maybe_sync_clock(const std::string& url, const std::string& apikey,
                          const std::string& password, const TlsSnapshot& tls);
    bool wait_for_wake(double timeout_sec);
    bool sleep_unless_stopped(double sec);
    void log(std::string line);
    void refresh();
    double mono() const;
    double wall() const;

    Hooks hooks_;
    std::unique_ptr<upstream::UpstreamKeepAliveSpool> client_;

    mutable std::mutex upstream_lock;  // guards every member up to the next blank line
    DesktopUpstreamConfig cfg_;
    diag::OrderedKeyMap<scan::DesktopDiscoveryEntry> pending_;
    std::int64_t upstream_sent_count = 0;
    std::int64_t upstream_failed_count = 0;
    std::string upstream_last_status = UPSTREAM_IDLE_STATUS;
    std::string upstream_last_push = "--:--:--";
    double upstream_clock_offset_sec = 0.0;
    std::optional<double> upstream_last_clock_sync;

    std::atomic<bool> upstream_gps_dirty{false};
    std::optional<double> upstream_last_gps_push;  // GUI thread only

    std::mutex event_mu_;  // the wake and stop events
    std::condition_variable event_cv_;
    bool wake_flag_ = false;
    bool stop_flag_ = false;

    // Push All Now: one thread, requests coalesced.
    std::mutex push_mu_;
    std::condition_variable push_cv_;
    std::optional<FlushRequest> push_request_;
    bool push_stopping_ = false;
    std::thread push_thread_;

    std::atomic<bool> test_busy_{false};
    std::atomic<bool> inspect_busy_{false};
    std::thread test_thread_;
    std::thread inspect_thread_;

    std::atomic<std::uint64_t> worker_wakeups_{0};
    std::thread worker_;
    bool started_ = false;
};

}  // namespace orvane::ui
