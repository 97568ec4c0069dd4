#pragma once
// The service's upstream push cycle: a worker thread that empties the pending
// map into one ingest batch per cycle, heartbeats while nothing is found,
// backs off after failures and spools undelivered batches.
//
// Thread-safety: the counters and the clock offset are atomics, read freely
// by the scan thread. The back-off, heartbeat and clock-sync state is guarded
// by one cycle lock held for a whole flush, so the runner's final flush waits
// for a worker that is still posting after the join limit instead of running
// beside it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "gps/fix_state.h"
#include "scan/service_tracker.h"
#include "scan/tracking_rules.h"
#include "service/service_console.h"
#include "upstream/keep_alive_client.h"
#include "upstream/push_cycle.h"
#include "upstream/tls.h"

namespace orvane::service {

struct ServiceSettings;

inline constexpr std::size_t UPSTREAM_PUT_BACK_LIMIT = scan::MAX_UPSTREAM_PENDING;
inline constexpr double UPSTREAM_JOIN_WAIT_SEC = 3.0;
inline constexpr int UPSTREAM_DRAIN_BATCHES = 10;

// The batch assembly, posting and failure texts are upstream's, shared with
// the desktop's worker; this cycle adds heartbeats, back-off timing, the spool
// and the pending map of the service's tracker.
struct UpstreamPushConfig {
    std::string url;
    std::string node_id = "hackrf-node-headless";
    std::string api_key;
    std::string password;  // never printed
    upstream::TlsSettings tls;
    std::string pin_sha256;
    std::string sni_override;
    double push_interval_sec = 2.0;
    double heartbeat_interval_sec = 10.0;
    double http_timeout_sec = 5.0;
    double clock_sync_interval_sec = 300.0;  // 0 or less: no clock sync
};

UpstreamPushConfig upstream_push_config(const ServiceSettings& s);

// The detection record as a signal object: its members in the service order,
// then `client_clock_offset_sec` (4 decimals) and `signature_hash`.
nlohmann::ordered_json service_signal_json(const scan::ServiceDiscoveryEntry& e,
                                           double clock_offset_sec);

// "[Orvane-Client V3] Upstream -> ..." (never the password itself).
std::string upstream_banner(const ServiceSettings& s, std::string_view spool_path);

class UpstreamPusher {
  public:
    using MonotonicClock = std::function<double()>;

    // The client, map, fix and console must outlive the pusher. `monotonic`
    // is injectable so back-off and heartbeat timing can be driven by tests.
    UpstreamPusher(UpstreamPushConfig cfg, upstream::UpstreamKeepAliveSpool& client,
                   scan::ServicePendingMap& pending, const gps::ServiceGpsState& gps,
                   ServiceConsole& console, MonotonicClock monotonic = {});
    ~UpstreamPusher();
    UpstreamPusher(const UpstreamPusher&) = delete;
    UpstreamPusher& operator=(const UpstreamPusher&) = delete;

    // Starts the worker: the start-up heartbeat, then a cycle on every wake-up
    // or push interval.
    void start();
    void wake();
    // Stop and wake the worker, wait at most 3 s for it, make the final flush
    // from the calling thread without a forced heartbeat, close the client.
    void shutdown();

    // One batch of everything pending (or a heartbeat when asked); true only
    // after a successful post.
    bool flush_pending(bool force_heartbeat);
    // The body of one worker cycle after its wait: back-off check, heartbeat
    // due, flush. True when a flush was attempted.
    bool run_cycle();

    double clock_offset_sec() const { return clock_offset_sec_.load(); }
    std::int64_t sent_batches() const { return sent_batches_.load(); }
    std::int64_t sent_signals() const { return sent_signals_.load(); }
    std::int64_t failed() const { return failed_.load(); }
    bool connected() const { return connected_.load(); }
    double last_heartbeat() const;
    double backoff_sec() const;
    double next_retry_at() const;

  private:
    void worker();
    // The flush itself; the caller holds cycle_mu_.
    bool flush_locked(bool force_heartbeat);
    void sync_clock_if_needed(const upstream::PostOptions& opts);
    void on_failure(const upstream::PushAttempt& attempt,
                    const std::vector<std::pair<std::int64_t, scan::ServiceDiscoveryEntry>>& taken);

    const UpstreamPushConfig cfg_;
    upstream::UpstreamKeepAliveSpool& client_;
    scan::ServicePendingMap& pending_;
    const gps::ServiceGpsState& gps_;
    ServiceConsole& console_;
    MonotonicClock monotonic_;

    std::atomic<std::int64_t> sent_batches_{0};
    std::atomic<std::int64_t> sent_signals_{0};
    std::atomic<std::int64_t> failed_{0};
    std::atomic<bool> connected_{false};
    std::atomic<double> clock_offset_sec_{0.0};

    mutable std::mutex cycle_mu_;  // guards the five members below
    double last_heartbeat_ = 0.0;
    double backoff_sec_;
    double next_retry_at_ = 0.0;
    double last_clock_sync_ = 0.0;
    bool clock_synced_once_ = false;

    std::mutex wake_mu_;
    std::condition_variable wake_cv_;
    bool wake_flag_ = false;
    bool stop_flag_ = false;
    bool worker_done_ = false;
    std::thread thread_;
};

}  // namespace orvane::service
