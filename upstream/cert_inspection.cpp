/*
 * Opens a TLS connection to an https URL, copies what the handshake reported into a description,
 * and formats that as text for the log. No request is sent over the connection, which is dropped
 * when the inspection returns. Failures come back as an error result.
 */
#include "upstream/cert_inspection.h"

#include "base/text.h"
#include "upstream/http_connection.h"
#include "upstream/url.h"

namespace orvane::upstream {

Result<TlsCertDescription> _inspect_server_tls_cert(std::string_view url, const TlsContextPtr& ctx,
                                                    double timeout_sec,
                                                    std::string_view sni_override) {
    using R = Result<TlsCertDescription>;
    std::string error;
    const auto target = split_request_target(url, &error);
    if (!target)
        return R::fail(error);
    // URL, scheme and context are all checked before a connection is opened.
    if (target->scheme != "https")
        return R::fail("URL must use https:// to inspect an SSL/TLS certificate.");
    if (!ctx)
        return R::fail("no TLS context");
    // This trimmed name is only for the report; the connection gets the override as passed in.
    const std::string sni = sni_override.empty() ? target->host : trim_copy(sni_override);
    TransferError kind = TransferError::none;
    const auto conn =
        HttpConnection::open(*target, timeout_sec, ctx, {}, sni_override, error, kind);
    if (!conn)
        return R::fail(error);
    const auto info = conn->tls_info();
    TlsCertDescription d;
    d.host = target->host;
    d.port = target->port;
    d.sni = sni;
    d.tls_version = info->tls_version;
    d.cipher = info->cipher;
    d.bits = info->bits;
    d.sha256_hex = info->sha256_hex;
    // Two hex digits make one byte, so "AB12CD" becomes "AB:12:CD", with no colon in front.
    for (std::size_t i = 0; i < d.sha256_hex.size(); i += 2) {
        if (i)
            d.sha256_colon += ':';
        d.sha256_colon += d.sha256_hex.substr(i, 2);
    }
    return R::ok(std::move(d));
}

std::string describe_inspection(const TlsCertDescription& d) {
    std::string out = "[\xE2\x9C\x93] TLS " + d.tls_version + " | Cipher: " + d.cipher + " (" +
                      std::to_string(d.bits) + "b) | SNI: " + d.sni +
                      "\n    SHA-256 Pin: " + d.sha256_colon;
    // The inspection above leaves both dates empty, so its reports end at the pin.
    if (!d.notBefore.empty() || !d.notAfter.empty())
        out += "\n    Valid: " + d.notBefore + " -> " + d.notAfter;
    return out;
}

}  // namespace orvane::upstream
