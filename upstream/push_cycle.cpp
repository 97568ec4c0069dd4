/*
 * Carries one upstream push from settings to result, and turns a failure into a console line and a
 * wait. push_post_options() must run first: its options and its error text both go into
 * post_signal_batch(). A filled error text skips the network, yet the attempt still carries the
 * assembled batch, so the caller can keep it. No state is held here between calls; the caller
 * passes the current back-off in and gets the next one back.
 */
#include "upstream/push_cycle.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "upstream/auth_headers.h"

namespace orvane::upstream {

namespace {

bool is_https(std::string_view url) {
    return url.size() >= 8 && ascii_lower(std::string(url.substr(0, 8))) == "https://";
}

}  // namespace

// A URL that is not https succeeds with a null context, so both opts.tls and tls_error stay empty
// and the post goes out in plain HTTP.
PostOptions push_post_options(const PushTarget& target, std::string& tls_error) {
    PostOptions opts;
    opts.timeout_sec = target.http_timeout_sec;
    opts.pin_sha256 = target.pin_sha256;
    opts.sni_override = target.sni_override;
    auto ctx = _build_upstream_ssl_context(target.url, target.tls);
    // Cleared on every call, so a string reused from an earlier failure cannot block a later post.
    tls_error.clear();
    if (ctx)
        opts.tls = ctx.value();
    else
        tls_error = ctx.error();
    return opts;
}

HeaderList push_headers(const PushTarget& target) {
    return _build_auth_headers(target.api_key, target.password, "application/json");
}

bool read_accepted(std::string_view body_text, std::int64_t& accepted, std::string& error) {
    const std::string body = trim_copy(body_text);
    // An empty body, or one that does not open with a brace, counts as success and leaves the
    // caller's count in place.
    if (body.empty() || body.front() != '{')
        return true;
    // With the last argument false the parser returns a discarded value instead of throwing, which
    // the next check relies on.
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) {
        error = "invalid JSON in the server's answer";
        return false;
    }
    if (j.is_object() && j.contains("accepted") && j["accepted"].is_number()) {
        // A fractional number is cut towards zero: 12.7 gives 12.
        accepted = j["accepted"].is_number_integer()
                       ? j["accepted"].get<std::int64_t>()
                       : static_cast<std::int64_t>(j["accepted"].get<double>());
    }
    return true;
}

PushAttempt post_signal_batch(UpstreamKeepAliveSpool& client, const PushTarget& target,
                              const PostOptions& opts, const std::string& tls_error,
                              nlohmann::ordered_json signals, double sent_at_epoch,
                              double clock_offset_sec, std::optional<NodeGps> node_gps) {
    PushAttempt a;
    a.has_signals = !signals.empty();
    // Must be read before signals is moved into the batch below. It stands as the result unless
    // the answer brings its own count.
    a.accepted = static_cast<std::int64_t>(signals.size());
    a.batch = make_ingest_batch(target.node_id, sent_at_epoch, clock_offset_sec,
                                std::move(signals), std::move(node_gps));
    if (!tls_error.empty()) {
        a.res.error_kind = PostErrorKind::transport;
        a.res.error = tls_error;
    } else {
        a.res = client.post_json(target.url, a.batch, push_headers(target), opts);
    }
    a.error_text = a.res.error;
    a.ok = a.res.ok();
    // An unreadable answer clears a.ok and sets a.error_text, but a.res still reports success.
    // Callers must therefore test a.ok, not a.res.ok().
    if (a.ok)
        a.ok = read_accepted(a.res.body, a.accepted, a.error_text);
    return a;
}

std::string push_failure_text(const PushAttempt& a, std::string_view url,
                              std::string_view spool_note, double retry_sec) {
    if (a.res.error_kind == PostErrorKind::http_status) {
        const std::string body = trim_copy(a.res.body);
        const std::string detail = body.empty() ? "" : " (" + utf8_prefix(body, 160) + ")";
        return fmt::format("[!] Upstream HTTP {} {}{}{} (retry in {:.0f}s)", a.res.status_code,
                           a.res.reason, detail, spool_note, retry_sec);
    }
    // Uses a.error_text rather than a.res.error, because the reason for an unreadable answer is
    // stored only there.
    const std::string hint = is_https(url) && is_certificate_verification_error(a.error_text)
                                 ? std::string(CERT_HINT_SERVICE_PUSH)
                                 : std::string();
    return fmt::format("[!] Upstream error: {}{}{} (retry in {:.0f}s)", a.error_text, hint,
                       spool_note, retry_sec);
}

double next_backoff_sec(double current_backoff_sec, double push_interval_sec) {
    // The cap is applied last, so it beats the interval. With an interval of 5, a back-off of 0
    // gives 5, 5 gives 10 and 20 gives 30; an interval of 60 also gives 30.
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

}  // namespace orvane::upstream
