#pragma once
// What every face's upstream worker does in one push: the ingest batch of the
// signal objects it was handed, posted with the authentication headers, the
// server's answer read, and on failure the back-off and the failure's text.
// The service's worker adds heartbeats, the spool and its timing around it;
// the desktop's worker puts a failed batch back into its pending map.
//
// Thread-safety: free functions; the client serialises its own posts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "upstream/ingest_batch.h"
#include "upstream/keep_alive_client.h"
#include "upstream/tls.h"

namespace orvane::upstream {

inline constexpr double UPSTREAM_MAX_BACKOFF_SEC = 30.0;

// Where and as whom batches are posted (the password is never printed).
struct PushTarget {
    std::string url;
    std::string node_id = "hackrf-node-headless";
    std::string api_key;
    std::string password;
    TlsSettings tls;
    std::string pin_sha256;
    std::string sni_override;
    double http_timeout_sec = 5.0;
};

// The options of one post. When no TLS context can be made for the URL,
// `tls_error` says why and nothing can be posted.
PostOptions push_post_options(const PushTarget& target, std::string& tls_error);

HeaderList push_headers(const PushTarget& target);

struct PushAttempt {
    nlohmann::ordered_json batch;
    bool has_signals = false;
    PostResult res;
    bool ok = false;
    std::int64_t accepted = 0;  // the server's "accepted", else the signals sent
    std::string error_text;     // why it failed
};

// The server's count of accepted signals from a 2xx answer's body: its
// `accepted` member when the trimmed body is a JSON object that has one;
// `accepted` is left as it is otherwise. A body that starts with "{" but is
// no JSON fails (with `error` set): the server may not have stored anything.
bool read_accepted(std::string_view body, std::int64_t& accepted, std::string& error);

// Assembles the batch of `signals` (an array of signal objects; empty for a
// heartbeat) stamped `sent_at_epoch` and posts it, unless `tls_error` already
// says it cannot be. A 2xx answer whose JSON body cannot be read is a failure.
PushAttempt post_signal_batch(UpstreamKeepAliveSpool& client, const PushTarget& target,
                              const PostOptions& opts, const std::string& tls_error,
                              nlohmann::ordered_json signals, double sent_at_epoch,
                              double clock_offset_sec, std::optional<NodeGps> node_gps);

// "[!] Upstream HTTP {code} {reason} ({body}){spool_note} (retry in {s}s)" or
// "[!] Upstream error: {error}{hint}{spool_note} (retry in {s}s)", without the
// time stamp.
std::string push_failure_text(const PushAttempt& attempt, std::string_view url,
                              std::string_view spool_note, double retry_sec);

// The wait after a failure: doubled, at least the push interval, at most 30 s.
double next_backoff_sec(double current_backoff_sec, double push_interval_sec);

// The URL with any user-info part replaced by "***", for console lines.
std::string url_for_display(std::string_view url);

}  // namespace orvane::upstream
