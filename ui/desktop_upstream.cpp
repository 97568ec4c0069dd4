/*
 * Queues discovered signals and sends them as JSON batches to an ingest server from a background
 * worker, and runs a connection test and a certificate inspection on threads of their own. Copies
 * land in a pending map; a wake-up or the push interval makes the worker empty it into one flush,
 * which refreshes the clock offset, posts the batch and, on failure, puts entries back. A manual
 * push runs the same flush on a second thread. The settings, map, counters and status are shared
 * under upstream_lock, while wake-ups and push requests have separate mutexes. The worker runs
 * only after start(); stop() joins the threads.
 */
#include "ui/desktop_upstream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>
#include <utility>

#include "base/numeric.h"
#include "base/text.h"
#include "base/utc_time.h"
#include "upstream/auth_headers.h"
#include "upstream/clock_sync.h"
#include "upstream/ingest_batch.h"
#include "upstream/push_cycle.h"
#include "upstream/url.h"

namespace orvane::ui {

namespace {

bool is_https(std::string_view url) {
    return ascii_lower(std::string(url.substr(0, std::min<std::size_t>(url.size(), 8)))) ==
           "https://";
}

upstream::TlsSettings tls_settings_of(const TlsSnapshot& s) {
    return s.tls;
}

// The pin and the SNI override travel in the options of each request, beside the context built
// from the other TLS fields, so a caller must take both from the same snapshot.
upstream::PostOptions post_options(const TlsSnapshot& s, double timeout_sec,
                                   upstream::TlsContextPtr ctx) {
    upstream::PostOptions o;
    o.timeout_sec = timeout_sec;
    o.tls = std::move(ctx);
    o.pin_sha256 = s.tls_pin_sha256;
    o.sni_override = s.tls_sni;
    return o;
}

// Empty lines in the middle are kept, a final newline adds no extra line, and an empty text gives
// no lines: "a\n\nb\n" yields "a", "" and "b".
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

}  // namespace

upstream::TlsSettings default_tls_settings() {
    upstream::TlsSettings t;
    t.tls_mode = std::string(upstream::TLS_MODE_SYSTEM_STRICT);
    return t;
}

double parse_push_interval(std::string_view text) {
    double v = 0.0;
    // NaN has to be caught here because std::clamp would hand it back unchanged, and the worker
    // would then wait on it.
    if (!parse_number_text(text, v) || std::isnan(v))
        return UPSTREAM_DEFAULT_INTERVAL_SEC;
    // For example "0.1" becomes 0.5 and "90" becomes 60.
    return std::clamp(v, UPSTREAM_MIN_INTERVAL_SEC, UPSTREAM_MAX_INTERVAL_SEC);
}

// Turns the typed texts into a complete record. Surrounding blanks are trimmed from the
// credentials, paths, SNI and pin, so a pasted newline does not end up in a header or a file name.
DesktopUpstreamConfig make_upstream_cfg(const UpstreamFieldTexts& f) {
    DesktopUpstreamConfig c;
    c.url = upstream::_normalize_ingest_url(f.url);
    c.node = trim_copy(f.node);
    if (c.node.empty())
        c.node = UPSTREAM_DEFAULT_NODE;
    c.interval = parse_push_interval(f.interval);
    c.apikey = trim_copy(f.apikey);
    c.password = trim_copy(f.password);
    c.auto_upstream = f.auto_upstream;
    c.tls.tls.tls_mode = f.tls_mode;
    // Derived from the mode rather than read from a field of its own, so the two cannot disagree
    // in a record built here.
    c.tls.tls.allow_self_signed = f.tls_mode == upstream::TLS_MODE_SKIP_VERIFY;
    c.tls.tls.ca_cert = trim_copy(f.ca_cert);
    c.tls.tls.client_cert = trim_copy(f.client_cert);
    c.tls.tls.client_key = trim_copy(f.client_key);
    c.tls.tls.tls_min_version =
        f.tls_min_version.empty() ? std::string(upstream::TLS_MIN_VERSION_CHOICES[0])
                                  : f.tls_min_version;
    c.tls.tls_sni = trim_copy(f.tls_sni);
    c.tls.tls_pin_sha256 = trim_copy(f.tls_pin_sha256);
    return c;
}

nlohmann::ordered_json desktop_signal_json(const scan::DesktopDiscoveryEntry& e,
                                           double clock_offset_sec, double now_epoch) {
    using upstream::json_or_null;
    // Entries made before their first capture time was known carry zeros;
    // the server sorts by these, so each falls back to the nearest known time.
    const double captured_epoch =
        e.captured_epoch != 0.0 ? e.captured_epoch
                                : (e.last_seen_epoch != 0.0 ? e.last_seen_epoch : now_epoch);
    // Runs after captured_epoch is settled, since that is the fallback for both sightings. With
    // captured 0, first 0 and last 100, all three become 100; with all three at 0 they become
    // now_epoch.
    const double first_epoch = e.first_seen_epoch != 0.0 ? e.first_seen_epoch : captured_epoch;
    const double last_epoch = e.last_seen_epoch != 0.0 ? e.last_seen_epoch : captured_epoch;
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["order"] = e.order;
    j["merge_key"] = e.merge_key;
    j["freq_mhz"] = e.freq_mhz;
    j["power_db"] = e.power_db;
    j["max_db"] = e.max_db;
    j["first_pass"] = e.first_pass;
    j["last_pass"] = e.last_pass;
    // A signal that has not faded still carries the key, with a JSON null as its value.
    j["faded_pass"] = e.faded_pass ? nlohmann::ordered_json(*e.faded_pass) : nullptr;
    j["missed_passes"] = e.missed_passes;
    j["fade_alpha"] = e.fade_alpha;
    j["status"] = e.status;
    // The first_seen and last_seen texts are filled in from the epochs when the entry has none,
    // while the *_iso members below pass the stored text on as it is, even when empty.
    j["first_seen"] = e.first_seen_iso.empty() ? utc_iso_from_epoch(first_epoch) : e.first_seen_iso;
    j["last_seen"] = e.last_seen_iso.empty() ? utc_iso_from_epoch(last_epoch) : e.last_seen_iso;
    j["first_seen_iso"] = e.first_seen_iso;
    j["last_seen_iso"] = e.last_seen_iso;
    j["first_seen_epoch"] = first_epoch;
    j["last_seen_epoch"] = last_epoch;
    j["captured_at"] = e.captured_at.empty() ? utc_iso_from_epoch(captured_epoch) : e.captured_at;
    j["captured_epoch"] = captured_epoch;
    j["faded_at"] = e.faded_at;
    j["hits"] = e.hits;
    j["lat"] = json_or_null(e.lat);
    j["lon"] = json_or_null(e.lon);
    j["alt"] = json_or_null(e.alt);
    j["gps_mode"] = e.gps_mode;
    j["gps_str"] = e.gps_str;
    j["match_tag"] = e.match_tag;
    j["match_ref"] = e.match_ref;
    j["match_sim"] = json_or_null(e.match_sim);
    j["signal_type"] = e.signal_type;
    j["rf_diag"] = e.rf_diag;
    j["band_hint"] = e.band_hint;
    j["stability"] = e.stability;
    j["motion"] = e.motion;
    j["is_spur"] = e.is_spur;
    j["harmonic_of"] = json_or_null(e.harmonic_of);
    j["verified"] = e.verified;
    j["client_clock_offset_sec"] = round_decimals_half_away(clock_offset_sec, 4);
    j["signature_hash"] = upstream::signature_hash(e.match_ref);
    return j;
}

// Missing readings are sent as null instead of being left out, so the set of keys is the same for
// each snapshot.
nlohmann::ordered_json desktop_node_gps_json(const gps::GpsSnapshot& snap) {
    using upstream::json_or_null;
    const gps::GpsFix& f = snap.fix;
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["mode"] = f.mode;
    j["lat"] = json_or_null(f.lat);
    j["lon"] = json_or_null(f.lon);
    j["alt"] = json_or_null(f.alt);
    j["sats"] = f.sats;
    j["speed_kmh"] = json_or_null(f.speed_kmh);
    j["source"] = f.source;
    j["updated"] = f.updated;
    j["formatted"] = snap.formatted;
    return j;
}

std::string telemetry_status_text(const UpstreamTelemetry& t) {
    return "Status: " + t.status;
}

// An error outranks the switch: a failed push shows red even while auto-upstream is on. The match
// is case-sensitive and relies on the "Error: " prefix that the flush and the connection test give
// their status texts, so changing that wording also changes the colour.
std::string telemetry_status_colour(const UpstreamTelemetry& t) {
    if (t.status.find("Error") != std::string::npos)
        return "#b71c1c";
    return t.auto_upstream ? "#2e7d32" : "#444444";
}

// The units differ: Sent adds up signals the server accepted, whereas Failed goes up by one per
// failed batch, whatever its size.
std::string telemetry_counts_text(const UpstreamTelemetry& t) {
    return "Queued: " + std::to_string(t.queued) + " | Sent: " + std::to_string(t.sent) +
           " | Failed: " + std::to_string(t.failed) + " | Last Push: " + t.last_push;
}

std::string upstream_tab_title(bool auto_upstream) {
    return std::string(" 8. Server Upstream (") + (auto_upstream ? "LIVE" : "OFF") + ") ";
}

// Names the kind of credential in use but never its value, because the line goes to a log.
std::string connection_test_start_line(std::string_view health_url,
                                       const DesktopUpstreamConfig& cfg) {
    std::string tls_note;
    if (is_https(health_url)) {
        // The effective mode is worked out from the mode, the self-signed flag and the CA field
        // together, so the line may show something other than the raw mode setting.
        const std::string mode = upstream::effective_tls_mode(
            cfg.tls.tls.tls_mode, cfg.tls.tls.allow_self_signed, cfg.tls.tls.ca_cert);
        tls_note = " [HTTPS: " + mode + ", " + cfg.tls.tls.tls_min_version + "]";
        if (!cfg.tls.tls.client_cert.empty())
            tls_note += " [mTLS]";
        if (!cfg.tls.tls_pin_sha256.empty())
            tls_note += " [SHA-256 Pin]";
    }
    std::string auth_note;
    // With both credentials set, only the password is mentioned.
    if (!cfg.password.empty())
        auth_note = " [Password]";
    else if (!cfg.apikey.empty())
        auth_note = " [API Key]";
    return "[*] Testing connection to " + std::string(health_url) + tls_note + auth_note + "...";
}

// Sorts a result into three cases: an HTTP error status, a success with a usable body, and
// everything else, which includes transport errors and a success whose body is not JSON.
ConnectionTestOutcome connection_test_outcome(const upstream::PostResult& r, bool https) {
    ConnectionTestOutcome out;
    if (r.error_kind == upstream::PostErrorKind::http_status) {
        out.status = "Error: HTTP " + std::to_string(r.status_code);
        const std::string body = trim_copy(r.body);
        out.log_line = "[!] Test failed: HTTP " + std::to_string(r.status_code) + " " + r.reason +
                       (body.empty() ? "" : " (" + utf8_prefix(body, 120) + ")");
        return out;
    }
    std::string error = r.error;
    if (r.ok()) {
        const std::string body = trim_copy(r.body);
        // An empty body counts as an empty object, so a bare success still reads as reachable with
        // "Stored: ?". Parsing runs with exceptions off; bad JSON comes back as a discarded value
        // and falls through to the error path below.
        const auto j = body.empty() ? nlohmann::json::object()
                                    : nlohmann::json::parse(body, nullptr, false);
        if (!j.is_discarded()) {
            std::string stored = "?";
            std::string ver_txt;
            // Valid JSON that is not an object, such as a list, still counts as reachable but
            // gives no details. The contains() checks must come first, because operator[] on a
            // const JSON object requires the key to exist.
            if (j.is_object()) {
                // Strings are taken without quotes and other values are dumped: {"signals_stored":
                // 12, "version": "2.1"} gives "Stored: 12 | Server: 2.1".
                if (j.contains("signals_stored") && !j["signals_stored"].is_null())
                    stored = j["signals_stored"].is_string() ? j["signals_stored"].get<std::string>()
                                                             : j["signals_stored"].dump();
                if (j.contains("version")) {
                    const std::string v = j["version"].is_string() ? j["version"].get<std::string>()
                                                                   : j["version"].dump();
                    // A JSON null dumps as "null", so this test also hides a version the server
                    // left unset.
                    if (!v.empty() && v != "null")
                        ver_txt = " | Server: " + v;
                }
            }
            out.status = "Connected (HTTP " + std::to_string(r.status_code) + ")";
            out.log_line = "[\xE2\x9C\x93] Reachable! Stored: " + stored + ver_txt;
            return out;
        }
        error = "invalid JSON in the server's answer";
    }
    // The status label gets a text cut to 45, while the log line below keeps the whole error and,
    // for HTTPS certificate failures, a hint.
    out.status = "Error: " + utf8_prefix(error, 45);
    const std::string hint = https && upstream::is_certificate_verification_error(error)
                                 ? std::string(upstream::CERT_HINT_TEST)
                                 : std::string();
    out.log_line = "[!] Test failed: " + error + hint;
    return out;
}

// ---------------------------------------------------------------------------

DesktopUpstream::DesktopUpstream(Hooks hooks) : hooks_(std::move(hooks)) {
    // No spool and no compression: the desktop puts a failed batch back into
    // its pending map instead.
    auto created = upstream::UpstreamKeepAliveSpool::create();
    // If creation fails, client_ stays null; the flush checks for that and reports a failed push
    // instead of using it.
    if (created)
        client_ = std::move(created).value();
}

// Destroying a std::thread that is still joinable ends the program, so the threads are joined
// before the members go away.
DesktopUpstream::~DesktopUpstream() {
    stop();
}

// Used for measuring spans, namely the clock-sync period and the GPS push limit, so setting the
// system clock does not disturb them. Times written into a batch come from wall().
double DesktopUpstream::mono() const {
    return hooks_.monotonic_sec ? hooks_.monotonic_sec() : monotonic_sec();
}

double DesktopUpstream::wall() const {
    return hooks_.wall_epoch ? hooks_.wall_epoch() : now_epoch();
}

void DesktopUpstream::log(std::string line) {
    // Calling an empty std::function throws, so an unset hook is skipped.
    if (hooks_.log)
        hooks_.log(std::move(line));
}

void DesktopUpstream::refresh() {
    if (hooks_.request_refresh)
        hooks_.request_refresh();
}

void DesktopUpstream::start() {
    // The flag is not reset by stop(), so the worker is started at most once per object and does
    // not come back after a stop.
    if (started_)
        return;
    started_ = true;
    worker_ = std::thread([this] { _upstream_worker(); });
}

// May be called again, as the destructor does after an explicit stop: joined threads are no longer
// joinable and are skipped.
void DesktopUpstream::stop() {
    {
        // The flags are set under the mutex the waiters use. Otherwise a waiter could test its
        // condition, miss the notification and sleep on until its time-out.
        std::lock_guard<std::mutex> lk(event_mu_);
        stop_flag_ = true;
        wake_flag_ = true;
    }
    event_cv_.notify_all();
    {
        std::lock_guard<std::mutex> lk(push_mu_);
        push_stopping_ = true;
        // A manual push that was requested but not yet picked up is dropped; one already running
        // is waited for by the join below.
        push_request_.reset();
    }
    push_cv_.notify_all();
    for (std::thread* t : {&worker_, &push_thread_, &test_thread_, &inspect_thread_})
        if (t->joinable())
            t->join();
}

void DesktopUpstream::set_config(DesktopUpstreamConfig cfg) {
    std::lock_guard<std::mutex> lk(upstream_lock);
    cfg_ = std::move(cfg);
}

DesktopUpstreamConfig DesktopUpstream::config() const {
    std::lock_guard<std::mutex> lk(upstream_lock);
    return cfg_;
}

TlsSnapshot DesktopUpstream::_snapshot_tls_cfg() const {
    std::lock_guard<std::mutex> lk(upstream_lock);
    return cfg_.tls;
}

// Stores the copies under the lock but wakes the worker after releasing it, so event_mu_ is not
// taken while upstream_lock is held.
void DesktopUpstream::queue_copies(const std::vector<scan::UpstreamCopy>& copies) {
    if (copies.empty())
        return;
    {
        std::lock_guard<std::mutex> lk(upstream_lock);
        for (const auto& c : copies) {
            // Only a new key costs an old entry; a key already queued is updated in place of being
            // counted as growth. With 4000 entries queued, a new key pushes out the oldest and the
            // size stays at 4000.
            if (pending_.find(c.key) == nullptr && pending_.size() >= MAX_UPSTREAM_PENDING)
                pending_.pop_oldest();
            pending_.put(c.key, c.entry);
        }
    }
    wake();
}

// Does not wake the worker, so the caller has to follow up with a push. The result is the number
// of copies handed in, which exceeds the growth of the map when some keys were already queued.
std::size_t DesktopUpstream::enqueue_all(const std::vector<scan::UpstreamCopy>& copies) {
    std::lock_guard<std::mutex> lk(upstream_lock);
    for (const auto& c : copies)
        pending_.put(c.key, c.entry);
    return copies.size();
}

std::size_t DesktopUpstream::clear_queue() {
    std::lock_guard<std::mutex> lk(upstream_lock);
    const std::size_t n = pending_.size();
    pending_.clear();
    return n;
}

// Switching off leaves queued entries in the map; the worker reads the switch on each round and
// simply stops sending them. Either way the previous status text, including an error, is replaced.
void DesktopUpstream::set_auto_upstream(bool on) {
    {
        std::lock_guard<std::mutex> lk(upstream_lock);
        cfg_.auto_upstream = on;
        upstream_last_status = on ? "Auto-Streaming Active" : UPSTREAM_IDLE_STATUS;
    }
    if (on) {
        // Marking the position as due makes the next round send a batch even when no signals are
        // queued, provided there is a fix.
        upstream_gps_dirty.store(true);
        wake();
    }
}

void DesktopUpstream::note_gps_refresh(bool has_position) {
    if (!has_position)
        return;
    {
        std::lock_guard<std::mutex> lk(upstream_lock);
        if (!cfg_.auto_upstream)
            return;
    }
    const double now = mono();
    // The optional is empty at first, so the first position goes out at once. After a push at
    // 10.0, a call at 12.0 is refused and one at 13.0 passes, since exactly 3 seconds is enough.
    if (upstream_last_gps_push && now - *upstream_last_gps_push < UPSTREAM_GPS_PUSH_MIN_SEC)
        return;
    upstream_last_gps_push = now;
    upstream_gps_dirty.store(true);
    wake();
}

// The flag outlives the notification: a wake that arrives while the worker is busy is found at its
// next wait. Several wakes before that wait merge into one.
void DesktopUpstream::wake() {
    {
        std::lock_guard<std::mutex> lk(event_mu_);
        wake_flag_ = true;
    }
    event_cv_.notify_all();
}

// Returns true for a wake and for a time-out alike, as both mean a round is due; false means stop.
bool DesktopUpstream::wait_for_wake(double timeout_sec) {
    std::unique_lock<std::mutex> lk(event_mu_);
    event_cv_.wait_for(lk, std::chrono::duration<double>(timeout_sec),
                       [&] { return wake_flag_ || stop_flag_; });
    wake_flag_ = false;
    return !stop_flag_;
}

// Ignores wakes but leaves wake_flag_ set, so copies queued during this pause cause another round
// straight after the current one.
bool DesktopUpstream::sleep_unless_stopped(double sec) {
    std::unique_lock<std::mutex> lk(event_mu_);
    event_cv_.wait_for(lk, std::chrono::duration<double>(sec), [&] { return stop_flag_; });
    return !stop_flag_;
}

// Each round waits, checks the switch, pauses briefly to gather a burst, then flushes. The
// settings are read afresh every round; a new interval takes effect with the next wait, since
// set_config() does not wake the worker.
void DesktopUpstream::_upstream_worker() {
    for (;;) {
        double interval = UPSTREAM_DEFAULT_INTERVAL_SEC;
        {
            std::lock_guard<std::mutex> lk(upstream_lock);
            interval = cfg_.interval;
        }
        if (!wait_for_wake(interval))
            return;
        bool auto_on = false;
        {
            std::lock_guard<std::mutex> lk(upstream_lock);
            auto_on = cfg_.auto_upstream;
        }
        if (!auto_on) {
            worker_wakeups_.fetch_add(1);
            continue;
        }
        // A burst of detections queued one by one leaves as one batch.
        if (!sleep_unless_stopped(std::min(0.4, 0.25 * interval)))
            return;
        // The request is filled under a single lock, so the URL, credentials and TLS fields all
        // belong to the same record.
        FlushRequest req;
        bool non_empty = false;
        {
            std::lock_guard<std::mutex> lk(upstream_lock);
            non_empty = pending_.size() > 0;
            req.url = cfg_.url;
            req.node = cfg_.node;
            req.apikey = cfg_.apikey;
            req.password = cfg_.password;
            // Reading and clearing in one atomic step means a position flagged during the flush is
            // kept for the next round rather than wiped afterwards.
            req.include_gps = upstream_gps_dirty.exchange(false);
            req.tls = cfg_.tls;
        }
        if ((non_empty || req.include_gps) && !req.url.empty())
            _flush_upstream_batch(req);
        // Counted after the flush, so an observer who sees the number rise knows that round is
        // finished.
        worker_wakeups_.fetch_add(1);
    }
}

// Refreshes the clock offset at most once per period. Failure is silent and leaves the last known
// offset in use, because the batch can be sent without a new one.
void DesktopUpstream::maybe_sync_clock(const std::string& url, const std::string& apikey,
                                       const std::string& password, const TlsSnapshot& tls) {
    if (upstream::health_url_from(url).empty())
        return;
    {
        // The check and the new time stamp share one lock, so when the worker and a manual push
        // arrive together only one of them asks the server.
        std::lock_guard<std::mutex> lk(upstream_lock);
        const double now = mono();
        if (upstream_last_clock_sync &&
            now - *upstream_last_clock_sync < UPSTREAM_CLOCK_SYNC_PERIOD_SEC)
            return;
        // Recorded before the attempt: a server that never answers is asked
        // once a minute, not once a batch.
        upstream_last_clock_sync = now;
    }
    auto ctx = upstream::_build_upstream_ssl_context(url, tls_settings_of(tls));
    // Nothing is reported here: the flush builds a context from the same settings and reports the
    // error itself.
    if (!ctx)
        return;
    const auto offset = upstream::fetch_clock_offset(
        url, upstream::_build_auth_headers(apikey, password),
        post_options(tls, UPSTREAM_CLOCK_SYNC_TIMEOUT_SEC, ctx.value()), upstream::ClockRule::desktop);
    if (offset) {
        std::lock_guard<std::mutex> lk(upstream_lock);
        upstream_clock_offset_sec = *offset;
    }
}

// Takes everything pending, builds one batch and posts it, without holding the lock during the
// request. Both the worker and the manual push thread call it. Entries belong to this call from
// the moment the map is emptied until they are accepted, put back or dropped.
FlushOutcome DesktopUpstream::_flush_upstream_batch(const FlushRequest& req) {
    FlushOutcome out;
    std::vector<std::pair<std::int64_t, scan::DesktopDiscoveryEntry>> taken;
    std::string password = req.password;
    {
        std::lock_guard<std::mutex> lk(upstream_lock);
        if (pending_.size() == 0 && !req.include_gps)
            return out;
        // Taking the entries and clearing the map under one lock keeps two flushes from sending
        // the same entry. Copies queued during the request collect in the emptied map.
        taken.assign(std::make_move_iterator(pending_.entries().begin()),
                     std::make_move_iterator(pending_.entries().end()));
        pending_.clear();
        if (password.empty())
            password = cfg_.password;
    }
    const TlsSnapshot tls = req.tls ? *req.tls : _snapshot_tls_cfg();

    maybe_sync_clock(req.url, req.apikey, password, tls);
    double offset = 0.0;
    {
        std::lock_guard<std::mutex> lk(upstream_lock);
        offset = upstream_clock_offset_sec;
    }
    // Read after the clock sync, which may take seconds, so sent_at is close to the actual
    // sending. One value serves the whole batch, including entries that lack times.
    const double now = wall();
    nlohmann::ordered_json signals = nlohmann::ordered_json::array();
    for (const auto& [key, entry] : taken)
        signals.push_back(desktop_signal_json(entry, offset, now));
    out.signals = taken.size();

    const gps::GpsSnapshot snap = hooks_.gps_snapshot ? hooks_.gps_snapshot() : gps::GpsSnapshot{};
    nlohmann::ordered_json batch = nlohmann::ordered_json::object();
    batch["node_id"] = req.node;
    batch["sent_at"] = now;
    batch["sent_at_iso"] = utc_iso_from_epoch(now);
    batch["client_clock_offset_sec"] = round_decimals_half_away(offset, 4);
    batch["signals"] = std::move(signals);
    // A known position is attached to any batch, whether or not it was asked for. Without one, a
    // batch with signals still goes out, but a position-only batch has nothing to say and ends
    // here with posted left false.
    if (snap.fix.has_position())
        batch["node_gps"] = desktop_node_gps_json(snap);
    else if (taken.empty())
        return out;

    out.posted = true;
    upstream::PostResult res;
    auto ctx = upstream::_build_upstream_ssl_context(req.url, tls_settings_of(tls));
    // Local failures are recorded as transport errors so that they take the same path as a failed
    // request, which returns the taken entries to the map.
    if (!ctx) {
        res.error_kind = upstream::PostErrorKind::transport;
        res.error = ctx.error();
    } else if (client_ == nullptr) {
        res.error_kind = upstream::PostErrorKind::transport;
        res.error = "upstream client unavailable";
    } else {
        res = client_->post_json(
            req.url, batch, upstream::_build_auth_headers(req.apikey, password, "application/json"),
            post_options(tls, UPSTREAM_PUSH_TIMEOUT_SEC, ctx.value()));
    }

    // Starts as the number of signals sent, and read_accepted() may change it from the reply.
    std::int64_t accepted = static_cast<std::int64_t>(taken.size());
    std::string error = res.error;
    bool ok = res.ok();
    // A success status is not enough: if the reply body is rejected here, the batch counts as
    // failed and its entries are put back.
    if (ok)
        ok = upstream::read_accepted(res.body, accepted, error);

    if (ok) {
        out.ok = true;
        {
            std::lock_guard<std::mutex> lk(upstream_lock);
            upstream_sent_count += accepted;
            upstream_last_push = hooks_.local_hms ? hooks_.local_hms() : gps::local_hms_now();
            upstream_last_status = (cfg_.auto_upstream ? "Auto-Streaming (HTTP " : "Connected (HTTP ") +
                                   std::to_string(res.status_code) + ")";
        }
        // Position-only pushes succeed without a log line, which keeps regular GPS updates from
        // flooding the log.
        if (!taken.empty())
            log("[\xE2\x9C\x93] Pushed " + std::to_string(accepted) + " signal(s) -> HTTP " +
                std::to_string(res.status_code));
    } else {
        std::string status;
        std::string line;
        if (res.error_kind == upstream::PostErrorKind::http_status) {
            status = "Error: HTTP " + std::to_string(res.status_code);
            const std::string body = trim_copy(res.body);
            line = "[!] Upstream push failed: HTTP " + std::to_string(res.status_code) + " " +
                   res.reason + (body.empty() ? "" : " (" + utf8_prefix(body, 120) + ")");
        } else {
            status = "Error: " + utf8_prefix(error, 45);
            const std::string hint =
                is_https(req.url) && upstream::is_certificate_verification_error(error)
                    ? std::string(upstream::CERT_HINT_DESKTOP_PUSH)
                    : std::string();
            line = "[!] Upstream push failed: " + error + hint;
        }
        {
            std::lock_guard<std::mutex> lk(upstream_lock);
            for (auto& [key, entry] : taken) {
                // The size is tested before each entry. If 1990 newer entries arrived during the
                // request and 50 others were taken, 10 go back and 40 are dropped.
                if (pending_.size() >= UPSTREAM_PUT_BACK_LIMIT)
                    break;
                // A key queued again meanwhile holds the newer copy.
                if (pending_.find(key) != nullptr)
                    continue;
                pending_.put(key, std::move(entry));
                ++out.put_back;
            }
            upstream_failed_count += 1;
            upstream_last_status = status;
        }
        log(std::move(line));
    }
    // Reached after success and failure alike, once the counters and status are updated. The early
    // returns above change neither and ask for no refresh.
    refresh();
    return out;
}

// Hands the request to a dedicated thread and returns at once. There is a single slot, so a later
// call replaces a request that has not been picked up yet.
void DesktopUpstream::push_now(const std::string& url, const std::string& node,
                               const std::string& apikey, const std::string& password,
                               const TlsSnapshot& tls) {
    {
        std::lock_guard<std::mutex> lk(push_mu_);
        // Checked under the same mutex stop() uses to set it, so no push thread can be started
        // after stop() has passed that point and be missed by its join.
        if (push_stopping_)
            return;
        push_request_ = FlushRequest{url, node, apikey, password, true, tls};
        // The thread is created on the first push and reused for later ones; holding the mutex
        // keeps two callers from each creating one.
        if (!push_thread_.joinable())
            push_thread_ = std::thread([this] { push_now_worker(); });
    }
    push_cv_.notify_all();
}

void DesktopUpstream::push_now_worker() {
    for (;;) {
        FlushRequest req;
        {
            std::unique_lock<std::mutex> lk(push_mu_);
            push_cv_.wait(lk, [&] { return push_request_.has_value() || push_stopping_; });
            if (push_stopping_)
                return;
            req = std::move(*push_request_);
            // Moving out of the optional's value leaves it engaged, so it must be reset or the
            // loop would run again with an emptied request. The slot is then free for a new
            // request while this one is being sent.
            push_request_.reset();
        }
        _flush_upstream_batch(req);
    }
}

bool DesktopUpstream::start_connection_test(const std::string& health_url) {
    // exchange() tests and claims the flag in one step, so of two simultaneous callers only one
    // goes on.
    if (test_busy_.exchange(true))
        return false;
    // A finished thread stays joinable until joined, and assigning over a joinable std::thread
    // ends the program. The wait is short, because the busy flag is cleared as the thread's last
    // act.
    if (test_thread_.joinable())
        test_thread_.join();
    test_thread_ = std::thread([this, health_url] {
        run_connection_test(health_url);
        test_busy_.store(false);
    });
    return true;
}

// Works from a copy of the settings and makes its own single request instead of using client_. The
// status changes, but the sent and failed counters do not.
void DesktopUpstream::run_connection_test(std::string health_url) {
    const DesktopUpstreamConfig cfg = config();
    upstream::PostResult res;
    auto ctx = upstream::_build_upstream_ssl_context(health_url, tls_settings_of(cfg.tls));
    if (!ctx) {
        res.error_kind = upstream::PostErrorKind::transport;
        res.error = ctx.error();
    } else {
        res = upstream::http_get_once(health_url,
                                      upstream::_build_auth_headers(cfg.apikey, cfg.password),
                                      post_options(cfg.tls, UPSTREAM_TEST_TIMEOUT_SEC, ctx.value()))
                  .result;
    }
    const ConnectionTestOutcome o = connection_test_outcome(res, is_https(health_url));
    set_status(o.status);
    log(o.log_line);
    refresh();
}

bool DesktopUpstream::start_inspection(const std::string& root_url) {
    if (inspect_busy_.exchange(true))
        return false;
    // The previous thread has to be joined before it is replaced, as in start_connection_test().
    if (inspect_thread_.joinable())
        inspect_thread_.join();
    inspect_thread_ = std::thread([this, root_url] {
        run_inspection(root_url);
        inspect_busy_.store(false);
    });
    return true;
}

// Results and errors go to the log only; the status text and the counters stay as they were.
void DesktopUpstream::run_inspection(std::string root_url) {
    const TlsSnapshot snap = _snapshot_tls_cfg();
    // Skip-verify, so that a self-signed server's certificate (and the pin to
    // configure for it) can be shown at all.
    upstream::TlsSettings t = snap.tls;
    // Only this local copy is loosened. The stored settings are untouched, so pushes go on
    // verifying as configured.
    t.tls_mode = std::string(upstream::TLS_MODE_SKIP_VERIFY);
    t.allow_self_signed = true;
    t.ca_cert.clear();
    std::string error;
    auto ctx = upstream::_build_upstream_ssl_context(root_url, t);
    if (!ctx) {
        error = ctx.error();
    } else {
        auto d = upstream::_inspect_server_tls_cert(root_url, ctx.value(),
                                                    UPSTREAM_INSPECT_TIMEOUT_SEC, snap.tls_sni);
        if (d) {
            for (auto& line : split_lines(upstream::describe_inspection(d.value())))
                log(std::move(line));
            return;
        }
        error = d.error();
    }
    log("[!] SSL Cert inspection failed: " + error);
}

// All values are read under one lock, so they describe the same moment. Entries taken by a running
// flush are not in the queued number until they are put back.
UpstreamTelemetry DesktopUpstream::telemetry() const {
    std::lock_guard<std::mutex> lk(upstream_lock);
    UpstreamTelemetry t;
    t.status = upstream_last_status;
    t.queued = pending_.size();
    t.sent = upstream_sent_count;
    t.failed = upstream_failed_count;
    t.last_push = upstream_last_push;
    t.auto_upstream = cfg_.auto_upstream;
    return t;
}

std::size_t DesktopUpstream::pending_size() const {
    std::lock_guard<std::mutex> lk(upstream_lock);
    return pending_.size();
}

std::vector<std::int64_t> DesktopUpstream::pending_keys() const {
    std::lock_guard<std::mutex> lk(upstream_lock);
    std::vector<std::int64_t> keys;
    keys.reserve(pending_.size());
    for (const auto& [k, v] : pending_.entries())
        keys.push_back(k);
    return keys;
}

// The last offset successfully fetched, or 0.0 before the first success.
double DesktopUpstream::clock_offset_sec() const {
    std::lock_guard<std::mutex> lk(upstream_lock);
    return upstream_clock_offset_sec;
}

void DesktopUpstream::set_status(std::string status) {
    std::lock_guard<std::mutex> lk(upstream_lock);
    upstream_last_status = std::move(status);
}

}  // namespace orvane::ui
