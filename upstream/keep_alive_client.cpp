/*
 * Posts JSON over one kept connection and holds undelivered batches in an optional SQLite spool. A
 * failed post is not spooled here: the caller decides to enqueue, and drain later resends the
 * oldest rows through the same posting path. Posting, draining, enqueueing and closing take mu_,
 * which guards the connection, its key and the spool; helpers ending in _locked expect it to be
 * held. The one-shot GET shares none of this state and opens its own connection.
 */
#include "upstream/keep_alive_client.h"

#include <cmath>

#include "base/text.h"
#include "base/utc_time.h"
#include "upstream/gzip.h"

namespace orvane::upstream {

namespace {

// Header names are compared without regard to case, as HTTP requires.
bool has_header(const HeaderList& h, std::string_view name) {
    for (const auto& [n, v] : h) {
        if (ascii_lower(n) == ascii_lower(std::string(name)))
            return true;
    }
    return false;
}

// Caller headers minus the ones the client itself owns, so a value is never sent twice.
HeaderList request_headers(const HeaderList& caller, const RequestTarget& t, const std::string& sni,
                           bool gzip) {
    HeaderList h;
    const bool caller_host = has_header(caller, "Host");
    for (const auto& [n, v] : caller) {
        const std::string ln = ascii_lower(n);
        // exchange derives the length from the bytes actually sent, which differ from the caller's
        // once gzip is applied. A caller's Host gives way only when a server name override is set.
        if (ln == "content-length" || ln == "content-encoding" || (ln == "host" && !sni.empty()))
            continue;
        h.emplace_back(n, v);
    }
    if (!sni.empty())
        h.emplace_back("Host", sni);
    else if (!caller_host)
        h.emplace_back("Host", t.host_header());
    // A caller's own Connection value wins over keep-alive.
    if (!has_header(caller, "Connection"))
        h.emplace_back("Connection", "keep-alive");
    if (gzip)
        h.emplace_back("Content-Encoding", "gzip");
    return h;
}

// Reduces the raw body to valid UTF-8 and records an error from status 400 up. A 302 is passed
// back as it came, with no error text and no second request.
void fill_reply(PostResult& r, HttpReply&& reply) {
    r.status_code = reply.status_code;
    r.reason = std::move(reply.reason);
    r.headers = std::move(reply.headers);
    r.body = utf8_drop_invalid(reply.body);
    if (r.status_code >= 400) {
        r.error_kind = PostErrorKind::http_status;
        r.error = "HTTP " + std::to_string(r.status_code) + " " + r.reason;
    }
}

}  // namespace

std::string dump_ingest_json(const nlohmann::ordered_json& value) {
    // Compact output with non-ASCII characters escaped; invalid UTF-8 in a string is replaced,
    // where the default handler would throw.
    return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::unique_ptr<UpstreamKeepAliveSpool>> UpstreamKeepAliveSpool::create(
    std::string_view spool_path, long max_rows, bool gzip_push) {
    using R = Result<std::unique_ptr<UpstreamKeepAliveSpool>>;
    // A blank path gives a client without a spool, which can still post. A path that cannot be
    // opened fails the whole creation.
    std::string path = trim_copy(spool_path);
    std::unique_ptr<UpstreamKeepAliveSpool> client(
        new UpstreamKeepAliveSpool(path, SqliteSpool::effective_max_rows(max_rows), gzip_push));
    if (!path.empty()) {
        auto opened = SqliteSpool::open(path, client->max_rows_);
        if (!opened)
            return R::fail(opened.error());
        client->spool_.emplace(std::move(opened).value());
    }
    {
        std::lock_guard lock(client->mu_);
        client->refresh_counts_locked();
    }
    return R::ok(std::move(client));
}

UpstreamKeepAliveSpool::~UpstreamKeepAliveSpool() {
    close();
}

PostResult UpstreamKeepAliveSpool::post_json(std::string_view url, std::string_view payload_json,
                                             const HeaderList& headers, const PostOptions& opts) {
    const std::string body(payload_json);
    std::lock_guard lock(mu_);
    return _post_raw_locked(url, body, headers, opts);
}

PostResult UpstreamKeepAliveSpool::post_json(std::string_view url,
                                             const nlohmann::ordered_json& payload,
                                             const HeaderList& headers, const PostOptions& opts) {
    // Serialised before the lock is taken, so a large payload does not hold up other callers.
    const std::string body = dump_ingest_json(payload);
    std::lock_guard lock(mu_);
    return _post_raw_locked(url, body, headers, opts);
}

// Needs mu_ held. Reuses conn_ when the key matches, otherwise opens a new connection, and returns
// either the server's reply or the error of the last attempt.
PostResult UpstreamKeepAliveSpool::_post_raw_locked(std::string_view url,
                                                    const std::string& payload,
                                                    const HeaderList& headers,
                                                    const PostOptions& opts) {
    PostResult result;
    std::string url_error;
    const auto target = split_request_target(url, &url_error);
    if (!target) {
        result.error_kind = PostErrorKind::bad_url;
        result.error = url_error;
        return result;
    }
    // Compressed once, ahead of the loop, so both attempts send identical bytes.
    const std::string body = gzip_push_ ? gzip_compress(payload, 6) : payload;
    const HeaderList hdrs = request_headers(headers, *target, opts.sni_override, gzip_push_);
    const bool tls = target->scheme == "https";

    // Everything that must match for a connection to be reused. The time-out is compared in
    // hundredths of a second, so 2.5 and 2.504 both give 250 and share one. For plain HTTP the TLS
    // context and pin are blanked, so changing them does not drop the connection.
    ConnectionKey key{target->scheme,
                      target->host,
                      target->port,
                      tls ? static_cast<const void*>(opts.tls.get()) : nullptr,
                      std::llround(opts.timeout_sec * 100.0),
                      tls ? _normalize_sha256_pin(opts.pin_sha256) : std::string{},
                      opts.sni_override};
    if (conn_ && !(key == key_))
        conn_.reset();

    // The second attempt covers a kept connection that the server closed while it was idle. It
    // also means that a request whose answer was lost is sent again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!conn_) {
            std::string error;
            TransferError kind = TransferError::none;
            conn_ = HttpConnection::open(*target, opts.timeout_sec, tls ? opts.tls : nullptr,
                                         key.pin, opts.sni_override, error, kind);
            if (!conn_) {
                result.error = error;
                // Returned at once, without a second attempt, unlike the transport errors below.
                if (kind == TransferError::pin_mismatch) {
                    result.error_kind = PostErrorKind::pin_mismatch;
                    return result;
                }
                result.error_kind = PostErrorKind::transport;
                continue;
            }
            ++connections_opened_;
            // Stored only after a successful open, so key_ describes the connection in conn_.
            key_ = key;
        }
        HttpReply reply;
        std::string error;
        if (!conn_->exchange("POST", target->target, hdrs, body, reply, error)) {
            conn_.reset();
            result.error_kind = PostErrorKind::transport;
            result.error = error;
            continue;
        }
        // The reply has been read in full; dropping the connection now makes the next post open a
        // new one instead of failing first.
        if (reply.server_closes)
            conn_.reset();
        // Clears the error that a failed first attempt may have left.
        result = PostResult{};
        fill_reply(result, std::move(reply));
        return result;
    }
    return result;
}

// Returns how many rows were both sent and removed. Without a spool, or when it cannot be read,
// that is 0; a max_batches below 1 is treated as 1.
int UpstreamKeepAliveSpool::drain(std::string_view url, const HeaderList& headers,
                                  const PostOptions& opts, int max_batches) {
    std::lock_guard lock(mu_);
    if (!spool_)
        return 0;
    auto rows = spool_->oldest(std::max(1, max_batches));
    if (!rows)
        return 0;
    int delivered = 0;
    for (const auto& row : rows.value()) {
        const PostResult r = _post_raw_locked(url, row.payload_json, headers, opts);
        // Stopping at the first failure keeps the remaining rows in order for a later drain.
        if (!r.ok())
            break;
        // A row that cannot be removed would be sent again later; stop here so
        // the duplicate stays a single one.
        const bool removed = static_cast<bool>(spool_->remove(row.id));
        refresh_counts_locked();
        if (!removed)
            break;
        ++delivered;
    }
    return delivered;
}

Result<long> UpstreamKeepAliveSpool::enqueue(std::string_view batch_json) {
    std::lock_guard lock(mu_);
    // Without a spool the batch is not stored, and the result is still ok, with 0 rows.
    if (!spool_)
        return Result<long>::ok(0);
    auto rows = spool_->enqueue(batch_json, now_epoch());
    refresh_counts_locked();
    return rows;
}

Result<long> UpstreamKeepAliveSpool::enqueue(const nlohmann::ordered_json& batch) {
    // The overload called here takes the lock. The temporary string lives until that call returns,
    // so the view stays valid.
    return enqueue(std::string_view(dump_ingest_json(batch)));
}

// Copies the spool's state into has_spool_ and spool_rows_, so it must follow every change to the
// spool. A failed count is shown as 0 rows.
void UpstreamKeepAliveSpool::refresh_counts_locked() {
    has_spool_ = spool_.has_value();
    long rows = 0;
    if (spool_) {
        auto n = spool_->count();
        rows = n ? n.value() : 0;
    }
    spool_rows_ = rows;
}

// Can be called repeatedly, and the destructor does so. Afterwards enqueue and drain find no spool
// and return 0, while a post would open a new connection.
void UpstreamKeepAliveSpool::close() {
    std::lock_guard lock(mu_);
    conn_.reset();
    spool_.reset();
    refresh_counts_locked();
}

// Makes a single attempt with no retry; the connection is closed when conn goes out of scope.
OneShotReply http_get_once(std::string_view url, const HeaderList& headers,
                           const PostOptions& opts) {
    OneShotReply out;
    std::string error;
    const auto target = split_request_target(url, &error);
    if (!target) {
        out.result.error_kind = PostErrorKind::bad_url;
        out.result.error = error;
        return out;
    }
    const bool tls = target->scheme == "https";
    TransferError kind = TransferError::none;
    auto conn = HttpConnection::open(*target, opts.timeout_sec, tls ? opts.tls : nullptr,
                                     tls ? _normalize_sha256_pin(opts.pin_sha256) : std::string{},
                                     opts.sni_override, error, kind);
    if (!conn) {
        out.result.error_kind = kind == TransferError::pin_mismatch ? PostErrorKind::pin_mismatch
                                                                    : PostErrorKind::transport;
        out.result.error = error;
        return out;
    }
    HeaderList hdrs = request_headers(headers, *target, opts.sni_override, false);
    // request_headers has made sure that a Connection header exists, so overwriting is enough; a
    // caller's own value is replaced too.
    for (auto& [n, v] : hdrs) {
        if (ascii_lower(n) == "connection")
            v = "close";
    }
    HttpReply reply;
    if (!conn->exchange("GET", target->target, hdrs, {}, reply, error)) {
        out.result.error_kind = PostErrorKind::transport;
        out.result.error = error;
        return out;
    }
    out.headers_at_epoch = reply.headers_at_epoch;
    fill_reply(out.result, std::move(reply));
    return out;
}

}  // namespace orvane::upstream
