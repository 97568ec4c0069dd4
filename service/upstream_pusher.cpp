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

bool is_https(std::string_view url) {
    if (url.size() < 8)
        return false;
    std::string head(url.substr(0, 8));
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return head == "https://";
}

}  // namespace

UpstreamPushConfig upstream_push_config(const ServiceSettings& s) {
    UpstreamPushConfig c;
    c.url = s.upstream_url;
    c.node_id = s.node_id;
    c.api_key = s.api_key;
    c.password = s.upstream_password;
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
    j["client_clock_offset_sec"] = round_decimals_half_away(clock_offset_sec, 4);
    j["signature_hash"] = upstream::signature_hash(e.match_ref);
    return j;
}

double next_backoff_sec(double current_backoff_sec, double push_interval_sec) {
    return std::min(UPSTREAM_MAX_BACKOFF_SEC,
                    std::max(push_interval_sec, 2.0 * current_backoff_sec));
}

std::string url_for_display(std::string_view url) {
    const auto scheme_end = url.find("://");
    const std::size_t host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const auto authority_end = url.find_first_of("/?#", host_start);
    const std::string_view authority = url.substr(
        host_start, authority_end == std::string_view::npos ? std::string_view::npos
                                                            : authority_end - host_start);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos)
        return std::string(url);
    return std::string(url.substr(0, host_start)) + "***" +
           std::string(url.substr(host_start + at));
}

std::string upstream_banner(const ServiceSettings& s, std::string_view spool_path) {
    std::string auth_tag;
    if (!s.upstream_password.empty())
        auth_tag = " [Password]";
    else if (!s.api_key.empty())
        auth_tag = " [API Key]";
    std::string extra = " [Keep-Alive]";
    if (s.gzip_push)
        extra += " [Gzip]";
    if (!spool_path.empty())
        extra += fmt::format(" [SQLite Spool: {}]", spool_path);
    return fmt::format("[Orvane-Client V3] Upstream -> {}{} [TLS: {}]{} (node={}, interval={:g}s)",
                       url_for_display(s.upstream_url), auth_tag,
                       upstream::effective_tls_mode(s.tls_mode, false, s.ca_cert), extra, s.node_id,
                       s.push_interval_given);
}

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

UpstreamPusher::~UpstreamPusher() {
    {
        std::lock_guard lock(wake_mu_);
        stop_flag_ = true;
        wake_flag_ = true;
    }
    wake_cv_.notify_all();
    // A worker still inside a post ends with its time-out.
    if (thread_.joinable())
        thread_.join();
}

void UpstreamPusher::start() {
    if (thread_.joinable() || cfg_.url.empty())
        return;
    thread_ = std::thread([this] { worker(); });
    // Thread names hold 15 characters.
    pthread_setname_np(thread_.native_handle(), "headless-upstre");
}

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
            wake_cv_.wait_for(lock, std::chrono::duration<double>(UPSTREAM_JOIN_WAIT_SEC),
                              [this] { return worker_done_; });
        }
    }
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
            wake_cv_.wait_for(lock, std::chrono::duration<double>(cfg_.push_interval_sec),
                              [this] { return wake_flag_ || stop_flag_; });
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
    if (next_retry_at_ > 0.0 && now < next_retry_at_)
        return false;
    const bool has_pending = pending_.size() > 0;
    const bool heartbeat_due = now - last_heartbeat_ >= cfg_.heartbeat_interval_sec;
    if (!has_pending && !heartbeat_due)
        return false;
    flush_locked(heartbeat_due);
    return true;
}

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

void UpstreamPusher::sync_clock_if_needed(const upstream::PostOptions& opts) {
    if (cfg_.clock_sync_interval_sec <= 0.0)
        return;
    const double now = monotonic_();
    if (clock_synced_once_ && now - last_clock_sync_ < cfg_.clock_sync_interval_sec)
        return;
    clock_synced_once_ = true;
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
    Taken taken = pending_.take_all();
    if (taken.empty() && !force_heartbeat)
        return false;

    upstream::PostOptions opts;
    opts.timeout_sec = cfg_.http_timeout_sec;
    opts.pin_sha256 = cfg_.pin_sha256;
    opts.sni_override = cfg_.sni_override;
    auto ctx = upstream::_build_upstream_ssl_context(cfg_.url, cfg_.tls);
    std::string ctx_error;
    if (ctx)
        opts.tls = ctx.value();
    else
        ctx_error = ctx.error();

    if (ctx_error.empty())
        sync_clock_if_needed(opts);
    const double offset = clock_offset_sec_.load();
    const double sent_at = now_epoch() + offset;

    nlohmann::ordered_json signals = nlohmann::ordered_json::array();
    for (const auto& [key, record] : taken)
        signals.push_back(service_signal_json(record, offset));
    const bool has_signals = !signals.empty();
    const std::size_t n_signals = signals.size();

    std::optional<upstream::NodeGps> node_gps;
    const gps::ServiceGpsFix fix = gps_.snapshot();
    if (fix.has_position())
        node_gps = upstream::NodeGps{*fix.lat, *fix.lon, fix.alt, fix.mode, fix.source};
    const nlohmann::ordered_json batch =
        upstream::make_ingest_batch(cfg_.node_id, sent_at, offset, std::move(signals), node_gps);

    const auto headers =
        upstream::_build_auth_headers(cfg_.api_key, cfg_.password, "application/json");
    upstream::PostResult res;
    if (!ctx_error.empty()) {
        res.error_kind = upstream::PostErrorKind::transport;
        res.error = ctx_error;
    } else {
        res = client_.post_json(cfg_.url, batch, headers, opts);
    }

    std::int64_t accepted = static_cast<std::int64_t>(n_signals);
    std::string error_text = res.error;
    bool ok = res.ok();
    if (ok) {
        const std::string body = trim_copy(res.body);
        if (!body.empty() && body.front() == '{') {
            const auto j = nlohmann::json::parse(body, nullptr, false);
            if (j.is_discarded()) {
                ok = false;
                error_text = "invalid JSON in the server's answer";
            } else if (j.is_object() && j.contains("accepted") && j["accepted"].is_number()) {
                accepted = j["accepted"].is_number_integer()
                               ? j["accepted"].get<std::int64_t>()
                               : static_cast<std::int64_t>(j["accepted"].get<double>());
            }
        }
    }
    if (!ok) {
        on_failure(res, error_text, batch, has_signals, taken);
        return false;
    }

    sent_batches_ += 1;
    sent_signals_ += accepted;
    const bool was_connected = connected_.exchange(true);
    last_heartbeat_ = monotonic_();
    backoff_sec_ = cfg_.push_interval_sec;
    next_retry_at_ = 0.0;
    if (!was_connected) {
        console_.line(fmt::format(
            "[{}] [+] Upstream connected -> {} (node={}, HTTP {}, keep-alive)",
            utc_iso_from_epoch(), url_for_display(cfg_.url), cfg_.node_id, res.status_code));
    }
    if (client_.has_spool() && client_.pending_count() > 0) {
        const int drained = client_.drain(cfg_.url, headers, opts, UPSTREAM_DRAIN_BATCHES);
        if (drained > 0) {
            sent_batches_ += drained;
            console_.line(fmt::format(
                "[{}] [+] Drained {} offline-spooled batch(es) ({} remaining in SQLite spool)",
                utc_iso_from_epoch(), drained, client_.pending_count()));
        }
    }
    return true;
}

void UpstreamPusher::on_failure(const upstream::PostResult& res, const std::string& error_text,
                                const nlohmann::ordered_json& batch, bool has_signals,
                                const Taken& taken) {
    std::string spool_note;
    bool kept = false;
    if (client_.has_spool() && has_signals) {
        const auto rows = client_.enqueue(batch);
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
    backoff_sec_ = next_backoff_sec(backoff_sec_, cfg_.push_interval_sec);
    next_retry_at_ = monotonic_() + backoff_sec_;

    if (res.error_kind == upstream::PostErrorKind::http_status) {
        const std::string body = trim_copy(res.body);
        const std::string detail = body.empty() ? "" : " (" + utf8_prefix(body, 160) + ")";
        console_.line(fmt::format("[{}] [!] Upstream HTTP {} {}{}{} (retry in {:.0f}s)",
                                  utc_iso_from_epoch(), res.status_code, res.reason, detail,
                                  spool_note, backoff_sec_));
    } else {
        const std::string hint =
            is_https(cfg_.url) && upstream::is_certificate_verification_error(error_text)
                ? std::string(upstream::CERT_HINT_SERVICE_PUSH)
                : std::string();
        console_.line(fmt::format("[{}] [!] Upstream error: {}{}{} (retry in {:.0f}s)",
                                  utc_iso_from_epoch(), error_text, hint, spool_note,
                                  backoff_sec_));
    }
}

}  // namespace orvane::service
