#pragma once
// The keep-alive client: every ingest post goes through one object that keeps
// one persistent connection (plain or TLS) to the ingest server, optionally
// gzips bodies, and owns the offline spool of undelivered batches.
//
// Thread-safety: every public operation takes the client's one lock for its
// whole run; a drain holds it across all its posts, so a concurrent post waits.
// pending_count() and has_spool() never take it: they read copies that the
// lock's holder refreshes after each change of the spool, so a status display
// never waits for a post (up to twice the time-out).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "upstream/auth_headers.h"
#include "upstream/http_connection.h"
#include "upstream/spool.h"
#include "upstream/tls.h"

namespace orvane::upstream {

struct PostOptions {
    double timeout_sec = 5.0;  // connect, and every read and write
    TlsContextPtr tls;         // null for plain HTTP
    std::string pin_sha256;    // any form; normalised before use
    std::string sni_override;  // TLS server name and Host header
};

enum class PostErrorKind { none, http_status, transport, pin_mismatch, bad_url };

struct PostResult {
    PostErrorKind error_kind = PostErrorKind::none;
    int status_code = 0;
    std::string reason;
    HeaderList headers;
    std::string body;   // UTF-8, invalid bytes dropped
    std::string error;  // "HTTP {code} {reason}" or the transport error text
    bool ok() const { return error_kind == PostErrorKind::none; }
    bool certificate_verify_failed() const { return is_certificate_verification_error(error); }
};

// JSON text as the ingest server reads it: members in insertion order, every
// non-ASCII character as a \u escape.
std::string dump_ingest_json(const nlohmann::ordered_json& value);

class UpstreamKeepAliveSpool {
  public:
    // Opens the spool when a path (trimmed) is given; the row cap follows
    // SqliteSpool::effective_max_rows.
    static Result<std::unique_ptr<UpstreamKeepAliveSpool>> create(std::string_view spool_path = {},
                                                                  long max_rows = 5000,
                                                                  bool gzip_push = false);
    ~UpstreamKeepAliveSpool();
    UpstreamKeepAliveSpool(const UpstreamKeepAliveSpool&) = delete;
    UpstreamKeepAliveSpool& operator=(const UpstreamKeepAliveSpool&) = delete;

    // Status 400 and above is an http_status error (never retried); a
    // transport error is retried once on a fresh connection; redirects are
    // returned as they are, never followed.
    PostResult post_json(std::string_view url, std::string_view payload_json,
                         const HeaderList& headers, const PostOptions& opts = {});
    PostResult post_json(std::string_view url, const nlohmann::ordered_json& payload,
                         const HeaderList& headers, const PostOptions& opts = {});

    // Posts up to max(1, max_batches) spooled batches oldest first, removing
    // each delivered one; stops at the first failure. The number delivered.
    int drain(std::string_view url, const HeaderList& headers, const PostOptions& opts,
              int max_batches = 10);

    // Rows in the spool after insertion and trimming; 0 without a spool; an
    // error (full disk, damaged file) leaves the spool as it was.
    Result<long> enqueue(std::string_view batch_json);
    Result<long> enqueue(const nlohmann::ordered_json& batch);

    // Rows in the spool as of its last change; 0 without a spool or after a
    // database error counting them. Never waits.
    long pending_count() const { return spool_rows_.load(); }
    void close();

    bool has_spool() const { return has_spool_.load(); }
    bool gzip_push() const { return gzip_push_; }
    long max_rows() const { return max_rows_; }
    const std::string& spool_path() const { return spool_path_; }
    // Connections opened so far, for tests and benchmarks of connection reuse.
    std::uint64_t connections_opened() const { return connections_opened_.load(); }

  private:
    UpstreamKeepAliveSpool(std::string spool_path, long max_rows, bool gzip_push)
        : spool_path_(std::move(spool_path)), max_rows_(max_rows), gzip_push_(gzip_push) {}
    PostResult _post_raw_locked(std::string_view url, const std::string& payload,
                                const HeaderList& headers, const PostOptions& opts);

    struct ConnectionKey {
        std::string scheme, host;
        int port = 0;
        const void* ctx = nullptr;
        long long timeout_centi = 0;
        std::string pin, sni;
        bool operator==(const ConnectionKey&) const = default;
    };

    std::mutex mu_;
    std::unique_ptr<HttpConnection> conn_;
    ConnectionKey key_;
    std::optional<SqliteSpool> spool_;
    std::string spool_path_;
    long max_rows_;
    bool gzip_push_;
    std::atomic<std::uint64_t> connections_opened_{0};
    // Written under mu_ by refresh_counts_locked(), read without it.
    std::atomic<long> spool_rows_{0};
    std::atomic<bool> has_spool_{false};

    void refresh_counts_locked();
};

// One request on a connection of its own (health checks, connection test),
// with the same TLS rules and pin check as the ingest posts. An HTTP status
// of 400 or more is an http_status error.
struct OneShotReply {
    PostResult result;
    double headers_at_epoch = 0.0;
};
OneShotReply http_get_once(std::string_view url, const HeaderList& headers,
                           const PostOptions& opts);

}  // namespace orvane::upstream
