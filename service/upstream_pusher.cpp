/*
 * Turns pending detections into upstream posts. The worker flushes once at start, then sleeps
 * until a wake, a stop or the push interval, and run_cycle decides whether the back-off, the
 * pending records or a due heartbeat call for a flush. flush_locked takes the whole map and posts
 * it as one batch; success resets the back-off and drains part of the spool, failure goes to
 * on_failure, which spools the records or puts them back. cycle_mu_ is held for a whole flush and
 * wake_mu_ only around the flags, so wake() does not wait for a post in progress.
 */
#include "service/upstream_pusher.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/numeric.h"
#include "base/text.h"
#include "base/utc_time.h"
#include "service/service_settings.h"
#include "upstream/clock_sync.h"
#include "upstream/ingest_batch.h"

namespace orvane::service {

namespace {

using Taken = std::vector<std::pair<std::int64_t, scan::ServiceDiscoveryEntry>>;

}  // namespace

UpstreamPushConfig upstream_push_config(const ServiceSettings& s) {
    UpstreamPushConfig c;
    c.url = s.upstream_url;
    c.node_id = s.node_id;
    c.api_key = s.api_key;
    c.password = s.upstream_password;
    // upstream_banner makes the same call with the same arguments; keep the two alike, or the
    // printed TLS mode will differ from the one used.
    c.tls.tls_mode = upstream::effective_tls_mode(s.tls_mode, false, s.ca_cert);
    c.tls.ca_cert = s.ca_cert;
    c.tls.client_cert = s.client_cert;
    c.tls.client_key = s.client_key;
    c.tls.tls_min_version = s.tls_min_version;
    c.pin_sha256 = s.tls_pin_sha256;
    c.sni_override = s.tls_sni;
    c.push_interval_sec = s.push_interval_sec;
    c.heartbeat_interval_sec = s.heartbeat_interval_sec;
    c.http_timeout_sec = s.http_timeout_sec;
    c.clock_sync_interval_sec = s.clock_sync_interval_sec;
    return c;
}

nlohmann::ordered_json service_signal_json(const scan::ServiceDiscoveryEntry& e,
                                           double clock_offset_sec) {
    using upstream::json_or_null;
    // ordered_json keeps keys in insertion order, so the order of these assignments is the order
    // in the serialized object.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["merge_key"] = e.merge_key;
    j["freq_mhz"] = e.freq_mhz;
    j["power_db"] = e.power_db;
    j["max_db"] = e.max_db;
    j["snr_db"] = e.snr_db;
    j["hits"] = e.hits;
    j["first_pass"] = e.first_pass;
    j["last_pass"] = e.last_pass;
    j["missed_passes"] = e.missed_passes;
    j["status"] = e.status;
    j["match_tag"] = e.match_tag;
    j["match_ref"] = e.match_ref;
    j["match_sim"] = json_or_null(e.match_sim);
    j["captured_epoch"] = e.captured_epoch;
    j["captured_at"] = e.captured_at;
    j["first_seen"] = e.first_seen;
    j["last_seen"] = e.last_seen;
    j["first_seen_epoch"] = e.first_seen_epoch;
    j["last_seen_epoch"] = e.last_seen_epoch;
    j["lat"] = json_or_null(e.lat);
    j["lon"] = json_or_null(e.lon);
    j["alt"] = json_or_null(e.alt);
    j["signal_type"] = e.signal_type;
    j["rf_diag"] = e.rf_diag;
    j["band_hint"] = e.band_hint;
    j["stability"] = e.stability;
    j["motion"] = e.motion;
    j["is_spur"] = e.is_spur;
    // The caller passes one offset for the whole batch; 1.23456 is sent as 1.2346.
    j["client_clock_offset_sec"] = round_decimals_half_away(clock_offset_sec, 4);
    j["signature_hash"] = upstream::signature_hash(e.match_ref);
    return j;
}

std::string upstream_banner(const ServiceSettings& s, std::string_view spool_path) {
    std::string auth_tag;
    // The password wins when both credentials are set, and with neither the tag stays empty.
    if (!s.upstream_password.empty())
        auth_tag = " [Password]";
    else if (!s.api_key.empty())
        auth_tag = " [API Key]";
    std::string extra = " [Keep-Alive]";
    if (s.gzip_push)
        extra += " [Gzip]";
    if (!spool_path.empty())
        extra += fmt::format(" [SQLite Spool: {}]", spool_path);
    // {:g} drops trailing zeros, so 2.0 prints as "2s" and 2.5 as "2.5s". The figure is
    // push_interval_given, while the worker waits on push_interval_sec.
    return fmt::format("[Orvane-Client V3] Upstream -> {}{} [TLS: {}]{} (node={}, interval={:g}s)",
                       upstream::url_for_display(s.upstream_url), auth_tag,
                       upstream::effective_tls_mode(s.tls_mode, false, s.ca_cert), extra, s.node_id,
                       s.push_interval_given);
}

// An empty `monotonic` falls back to monotonic_sec. backoff_sec_ reads cfg_, which works because
// cfg_ is declared first in the class and so is initialized first.
UpstreamPusher::UpstreamPusher(UpstreamPushConfig cfg, upstream::UpstreamKeepAliveSpool& client,
                               scan::ServicePendingMap& pending, const gps::ServiceGpsState& gps,
                               ServiceConsole& console, MonotonicClock monotonic)
    : cfg_(std::move(cfg)),
      client_(client),
      pending_(pending),
      gps_(gps),
      console_(console),
      monotonic_(monotonic ? std::move(monotonic) : MonotonicClock(&monotonic_sec)),
      backoff_sec_(cfg_.push_interval_sec) {}

// Joins without a limit, because destroying a joinable std::thread would terminate the process. It
// neither flushes nor closes the client; that is left to shutdown().
UpstreamPusher::~UpstreamPusher() {
    {
        // The flags change under wake_mu_, so a worker between testing its predicate and going to
        // sleep cannot miss the notification.
        std::lock_guard lock(wake_mu_);
        stop_flag_ = true;
        wake_flag_ = true;
    }
    wake_cv_.notify_all();
    // A worker still inside a post ends with its time-out.
    if (thread_.joinable())
        thread_.join();
}

// A second call does nothing while a thread is held, and an empty URL starts none; shutdown()
// still works then, since flush_locked also returns early on an empty URL.
void UpstreamPusher::start() {
    if (thread_.joinable() || cfg_.url.empty())
        return;
    thread_ = std::thread([this] { worker(); });
    // Thread names hold 15 characters.
    pthread_setname_np(thread_.native_handle(), "headless-upstre");
}

// The flag outlasts the notification, so a wake during a post is seen at the next wait. Several
// wakes before that wait merge into one cycle.
void UpstreamPusher::wake() {
    {
        std::lock_guard lock(wake_mu_);
        wake_flag_ = true;
    }
    wake_cv_.notify_all();
}

void UpstreamPusher::shutdown() {
    {
        std::unique_lock lock(wake_mu_);
        stop_flag_ = true;
        wake_flag_ = true;
        wake_cv_.notify_all();
        if (thread_.joinable()) {
            // std::thread::join has no time limit, so the wait is on worker_done_ and the join
            // itself happens in the destructor. Waiting releases wake_mu_, which the worker needs
            // to see the stop and to report that it is done.
            wake_cv_.wait_for(lock, std::chrono::duration<double>(UPSTREAM_JOIN_WAIT_SEC),
                              [this] { return worker_done_; });
        }
    }
    // This path does not look at next_retry_at_, so the last attempt is made even in the middle of
    // a back-off. The client is closed only afterwards, because the flush posts through it.
    flush_pending(false);
    client_.close();
}

void UpstreamPusher::worker() {
    // Nothing a cycle throws may end the process from this thread.
    auto guarded = [this](auto&& step) {
        try {
            step();
        } catch (const std::exception& e) {
            console_.line(
                fmt::format("[{}] [!] Upstream error: {}", utc_iso_from_epoch(), e.what()));
        }
    };
    guarded([this] { flush_pending(true); });
    for (;;) {
        {
            std::unique_lock lock(wake_mu_);
            // A time-out and a wake both lead to a cycle; the predicate only filters out spurious
            // wake-ups.
            wake_cv_.wait_for(lock, std::chrono::duration<double>(cfg_.push_interval_sec),
                              [this] { return wake_flag_ || stop_flag_; });
            // Cleared before the cycle, not after it, so a wake() that arrives during run_cycle
            // survives and the next wait returns at once.
            wake_flag_ = false;
            if (stop_flag_)
                break;
        }
        guarded([this] { run_cycle(); });
    }
    {
        std::lock_guard lock(wake_mu_);
        worker_done_ = true;
    }
    wake_cv_.notify_all();
}

bool UpstreamPusher::run_cycle() {
    std::lock_guard lock(cycle_mu_);
    const double now = monotonic_();
    // A next_retry_at_ of 0.0 means no back-off. After a failure at 100 s with a 4 s back-off, a
    // cycle at 102 s returns here and one at 104 s goes on. A wake in between is used up, and the
    // records stay in the map.
    if (next_retry_at_ > 0.0 && now < next_retry_at_)
        return false;
    const bool has_pending = pending_.size() > 0;
    // last_heartbeat_ is set by each successful post, not just by heartbeats. With a 10 s interval
    // and a success at 50 s, an idle node posts again at 60 s.
    const bool heartbeat_due = now - last_heartbeat_ >= cfg_.heartbeat_interval_sec;
    if (!has_pending && !heartbeat_due)
        return false;
    // Calls the locked form because cycle_mu_ is already held and a std::mutex cannot be taken
    // twice by one thread.
    flush_locked(heartbeat_due);
    return true;
}

// This getter and the two below take cycle_mu_, so a caller can block for as long as a running
// post takes.
double UpstreamPusher::last_heartbeat() const {
    std::lock_guard lock(cycle_mu_);
    return last_heartbeat_;
}

double UpstreamPusher::backoff_sec() const {
    std::lock_guard lock(cycle_mu_);
    return backoff_sec_;
}

double UpstreamPusher::next_retry_at() const {
    std::lock_guard lock(cycle_mu_);
    return next_retry_at_;
}

// Runs inside a flush with cycle_mu_ held, which guards both sync fields.
void UpstreamPusher::sync_clock_if_needed(const upstream::PostOptions& opts) {
    if (cfg_.clock_sync_interval_sec <= 0.0)
        return;
    const double now = monotonic_();
    // The flag makes the first sync independent of the clock's start value: at 40 s, 40 - 0 < 300
    // would otherwise skip it.
    if (clock_synced_once_ && now - last_clock_sync_ < cfg_.clock_sync_interval_sec)
        return;
    clock_synced_once_ = true;
    // Stamped before the request, so a failed fetch also waits a full interval before the next
    // try, and the previous offset stays in use.
    last_clock_sync_ = now;
    const auto headers = upstream::_build_auth_headers(cfg_.api_key, cfg_.password);
    if (auto off =
            upstream::fetch_clock_offset(cfg_.url, headers, opts, upstream::ClockRule::service))
        clock_offset_sec_.store(*off);
}

bool UpstreamPusher::flush_pending(bool force_heartbeat) {
    std::lock_guard lock(cycle_mu_);
    return flush_locked(force_heartbeat);
}

bool UpstreamPusher::flush_locked(bool force_heartbeat) {
    if (cfg_.url.empty())
        return false;
    // Taking everything up front leaves the map free to collect new detections during the post;
    // they go out with a later cycle.
    Taken taken = pending_.take_all();
    if (taken.empty() && !force_heartbeat)
        return false;

    const upstream::PushTarget target{cfg_.url,     cfg_.node_id,    cfg_.api_key,
                                      cfg_.password, cfg_.tls,        cfg_.pin_sha256,
                                      cfg_.sni_override, cfg_.http_timeout_sec};
    std::string tls_error;
    const upstream::PostOptions opts = upstream::push_post_options(target, tls_error);
    // With unusable TLS settings no clock request is made; the error travels on to
    // post_signal_batch and is reported with the attempt.
    if (tls_error.empty())
        sync_clock_if_needed(opts);
    // Read once, after the sync, so that the signals and sent_at in a batch carry the same offset.
    const double offset = clock_offset_sec_.load();
    const double sent_at = now_epoch() + offset;

    nlohmann::ordered_json signals = nlohmann::ordered_json::array();
    for (const auto& [key, record] : taken)
        signals.push_back(service_signal_json(record, offset));

    std::optional<upstream::NodeGps> node_gps;
    const gps::ServiceGpsFix fix = gps_.snapshot();
    if (fix.has_position())
        node_gps = upstream::NodeGps{*fix.lat, *fix.lon, fix.alt, fix.mode, fix.source};
    const upstream::PushAttempt attempt = upstream::post_signal_batch(
        client_, target, opts, tls_error, std::move(signals), sent_at, offset, std::move(node_gps));
    if (!attempt.ok) {
        on_failure(attempt, taken);
        return false;
    }

    sent_batches_ += 1;
    sent_signals_ += attempt.accepted;
    // exchange returns the former state, so the line below appears only on a change to connected
    // and not on every post.
    const bool was_connected = connected_.exchange(true);
    last_heartbeat_ = monotonic_();
    backoff_sec_ = cfg_.push_interval_sec;
    next_retry_at_ = 0.0;
    if (!was_connected) {
        console_.line(fmt::format(
            "[{}] [+] Upstream connected -> {} (node={}, HTTP {}, keep-alive)",
            utc_iso_from_epoch(), upstream::url_for_display(cfg_.url), cfg_.node_id,
            attempt.res.status_code));
    }
    // The spool is tried only after a live post got through, and at most ten batches at a time to
    // bound how long cycle_mu_ is held. With 25 spooled batches and no failures, three flushes
    // empty it: 10, 10 and 5.
    if (client_.has_spool() && client_.pending_count() > 0) {
        const int drained = client_.drain(cfg_.url, upstream::push_headers(target), opts,
                                          UPSTREAM_DRAIN_BATCHES);
        if (drained > 0) {
            sent_batches_ += drained;
            console_.line(fmt::format(
                "[{}] [+] Drained {} offline-spooled batch(es) ({} remaining in SQLite spool)",
                utc_iso_from_epoch(), drained, client_.pending_count()));
        }
    }
    return true;
}

void UpstreamPusher::on_failure(const upstream::PushAttempt& attempt, const Taken& taken) {
    std::string spool_note;
    bool kept = false;
    // A failed heartbeat carries no signals and is not spooled; a later cycle sends a fresh one.
    if (client_.has_spool() && attempt.has_signals) {
        const auto rows = client_.enqueue(attempt.batch);
        if (rows) {
            kept = true;
            spool_note = fmt::format(" [spooled to SQLite: {} batch(es)]", rows.value());
        } else {
            console_.line(
                fmt::format("[{}] [!] Offline spool write failed ({}); the batch stays "
                            "pending in memory",
                            utc_iso_from_epoch(), rows.error()));
        }
    }
    // Without a spool (or when writing it failed) the records go back to the
    // map so that the next cycle carries them.
    if (!kept)
        pending_.put_back_if_absent(taken, UPSTREAM_PUT_BACK_LIMIT);

    failed_ += 1;
    connected_.store(false);
    // The new back-off must be computed before the retry time that uses it: at 100 s with a result
    // of 4 s, the next attempt is due at 104 s. The same value goes into the failure text.
    backoff_sec_ = upstream::next_backoff_sec(backoff_sec_, cfg_.push_interval_sec);
    next_retry_at_ = monotonic_() + backoff_sec_;
    console_.line(fmt::format("[{}] {}", utc_iso_from_epoch(),
                              upstream::push_failure_text(attempt, cfg_.url, spool_note,
                                                          backoff_sec_)));
}

}  // namespace orvane::service
