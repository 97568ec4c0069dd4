/*
 * Runs one HTTP/1.1 connection as blocking calls built on asynchronous Beast operations. Opening
 * resolves, connects and, for https, does the handshake and pin check; only then does a caller get
 * an object on which to exchange requests. Each operation is driven to its end on an io_context
 * private to the connection, so no other thread is involved in its handlers. Failures come back as
 * text plus a kind, and a connection whose exchange failed must be discarded.
 */
#include "upstream/http_connection.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>

#include "base/text.h"
#include "base/utc_time.h"

namespace orvane::upstream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Copies well-formed sequences and skips the rest one byte at a time. The lead byte fixes the
// expected length and the first bits of the code point, and the continuation bytes add six bits
// each. For example C3 A9 gives (3 << 6) | 0x29 = 0xE9, which is kept.
std::string utf8_drop_invalid(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        unsigned cp = 0;
        if (c < 0x80) {
            out.push_back(s[i]);
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07u;
        } else {
            // Stray continuation bytes land here, as do C0 and C1, which could only start overlong
            // forms, and F5 and above, which would pass U+10FFFF.
            ++i;
            continue;
        }
        // The length test comes first and the loop depends on it, so a sequence cut off at the end
        // of the input is never read past.
        bool ok = i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0u) != 0x80u)
                ok = false;
            else
                cp = (cp << 6) | (cc & 0x3Fu);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                   (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // Only the lead byte is dropped, so what follows is examined afresh: E2 41 loses E2
            // but keeps the letter A.
            ++i;
        }
    }
    return out;
}

// The io_context is declared first so that it is destroyed last, after the streams that refer to
// it. After a successful open exactly one of plain and tls is set.
struct HttpConnection::Impl {
    asio::io_context ioc;
    std::unique_ptr<beast::tcp_stream> plain;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
    TlsContextPtr ctx;  // kept alive as long as the stream that uses it
    std::chrono::milliseconds timeout{5000};
    beast::flat_buffer buffer;

    beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

    // Runs one asynchronous operation to completion on our private io_context;
    // the stream's expiry turns a stalled peer into beast::error::timeout.
    template <class Start>
    error_code run(Start&& start) {
        // A placeholder that the completion handler overwrites. Capturing it by reference works
        // because run() does not return before the handler has been called.
        error_code result = asio::error::would_block;
        start([&result](error_code ec, auto&&...) { result = ec; });
        // An io_context that ran out of work stays stopped; without restart the next run() would
        // return at once and leave would_block as the result.
        ioc.restart();
        ioc.run();
        return result;
    }

    // Closes the socket directly, with no TLS shutdown exchange, so destruction does not wait for
    // the peer.
    ~Impl() {
        if (plain || tls) {
            error_code ec;
            lowest().socket().close(ec);
        }
    }
};

HttpConnection::HttpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
HttpConnection::~HttpConnection() = default;

namespace {

std::string ascii_upper_hex(std::string hex) {
    for (char& c : hex)
        c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    return hex;
}

// Accepts IPv4 and IPv6 text by trying to parse it; no lookup takes place.
bool is_ip_literal(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// OpenSSL's verify result tells why a certificate was refused, which the handshake error alone may
// not. The prefix is added only when the text lacks it, so it does not appear twice.
std::string handshake_error_text(SSL* ssl, const error_code& ec) {
    std::string text = ec.message();
    const long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK) {
        if (text.find("certificate verify failed") == std::string::npos)
            text = "certificate verify failed: " + text;
        text += " (" + std::string(X509_verify_cert_error_string(vr)) + ")";
    }
    return "TLS handshake failed: " + text;
}

}  // namespace

std::unique_ptr<HttpConnection> HttpConnection::open(
    const RequestTarget& target, double timeout_sec, const TlsContextPtr& tls_ctx,
    std::string_view pin, std::string_view sni_override, std::string& error, TransferError& kind) {
    // Set first so that the early returns below report a transport failure; only the pin check
    // changes it to pin_mismatch, and it becomes none just before success.
    kind = TransferError::transport;
    auto impl = std::make_unique<Impl>();
    // Whole milliseconds, so 2.5 becomes 2500. The budget is renewed for each step instead of
    // being shared, so a slow open can take longer than this in total.
    impl->timeout = std::chrono::milliseconds(static_cast<long long>(timeout_sec * 1000.0));
    const bool use_tls = target.scheme == "https";
    if (use_tls && !tls_ctx) {
        error = "HTTPS URL without a TLS context";
        return nullptr;
    }

    // Name resolution has no stream yet, so its time-out is a timer that
    // cancels the resolver.
    tcp::resolver::results_type endpoints;
    {
        tcp::resolver resolver(impl->ioc);
        asio::steady_timer timer(impl->ioc);
        error_code rec = asio::error::would_block;
        bool timed_out = false;
        timer.expires_after(impl->timeout);
        timer.async_wait([&](error_code tec) {
            // A cancelled wait also calls this handler, with an error set; only a real expiry may
            // count as a time-out.
            if (!tec) {
                timed_out = true;
                resolver.cancel();
            }
        });
        resolver.async_resolve(target.host, std::to_string(target.port),
                               [&](error_code ec, tcp::resolver::results_type r) {
                                   rec = ec;
                                   endpoints = std::move(r);
                                   // Without this, run() would keep waiting for the timer after
                                   // the name had been resolved.
                                   timer.cancel();
                               });
        impl->ioc.run();
        if (rec) {
            error =
                "cannot resolve " + target.host + ": " + (timed_out ? "timed out" : rec.message());
            return nullptr;
        }
    }

    if (use_tls) {
        impl->ctx = tls_ctx;
        impl->tls =
            std::make_unique<beast::ssl_stream<beast::tcp_stream>>(impl->ioc, tls_ctx->context());
    } else {
        impl->plain = std::make_unique<beast::tcp_stream>(impl->ioc);
    }
    // One deadline covers the whole connect, however many endpoints are tried.
    impl->lowest().expires_after(impl->timeout);
    error_code ec = impl->run(
        [&](auto handler) { impl->lowest().async_connect(endpoints, std::move(handler)); });
    if (ec) {
        error = "cannot connect to " + target.host + ":" + std::to_string(target.port) + ": " +
                ec.message();
        return nullptr;
    }
    // Best effort: the outcome is not examined, and the connection goes ahead either way.
    impl->lowest().socket().set_option(tcp::no_delay(true), ec);

    if (use_tls) {
        SSL* ssl = impl->tls->native_handle();
        // The override replaces the name for both SNI and the certificate check, while the TCP
        // connection still goes to target.host.
        const std::string name = sni_override.empty() ? target.host : std::string(sni_override);
        const bool ip = is_ip_literal(name);
        // Server names are host names; an address is never sent as SNI.
        // SSL_set_tlsext_host_name is a macro with a C cast; this is its expansion.
        if (!ip && SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                            const_cast<char*>(name.c_str())) != 1) {
            error = "cannot set TLS server name " + name;
            return nullptr;
        }
        // Has to be set before the handshake, because OpenSSL matches the name while verifying the
        // certificate. Addresses need their own call, since they are compared with the
        // certificate's IP entries and not its DNS names.
        if (tls_ctx->check_host()) {
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str())
                              : SSL_set1_host(ssl, name.c_str());
            if (ok != 1) {
                error = "cannot set TLS host check for " + name;
                return nullptr;
            }
        }
        impl->lowest().expires_after(impl->timeout);
        ec = impl->run([&](auto handler) {
            impl->tls->async_handshake(asio::ssl::stream_base::client, std::move(handler));
        });
        if (ec) {
            error = handshake_error_text(ssl, ec);
            return nullptr;
        }
        // The pin is checked on every new connection, resumed sessions
        // included, before a single request byte is written.
        if (Status st = _verify_tls_pin_sha256(ssl, pin); !st) {
            kind = TransferError::pin_mismatch;
            error = st.error;
            return nullptr;
        }
    }
    kind = TransferError::none;
    return std::unique_ptr<HttpConnection>(new HttpConnection(std::move(impl)));
}

// Reads the live TLS session, so the values describe the handshake already done in open; a missing
// cipher leaves the name empty and bits at 0.
std::optional<TlsSessionInfo> HttpConnection::tls_info() const {
    if (!impl_->tls)
        return std::nullopt;
    SSL* ssl = impl_->tls->native_handle();
    TlsSessionInfo info;
    const char* version = SSL_get_version(ssl);
    info.tls_version = version && *version ? version : "Unknown";
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    if (cipher) {
        info.cipher = SSL_CIPHER_get_name(cipher);
        info.bits = SSL_CIPHER_get_bits(cipher, nullptr);
    }
    info.sha256_hex = ascii_upper_hex(leaf_sha256_hex(ssl));
    return info;
}

// Writes the request, reads the header, then reads the body, each step under a fresh deadline. On
// false the reply may be partly filled: headers_at_epoch is already set when only the body failed.
bool HttpConnection::exchange(std::string_view method, const std::string& target,
                              const HeaderList& headers, const std::string& body, HttpReply& reply,
                              std::string& error) {
    Impl& c = *impl_;
    http::request<http::string_body> req;
    req.method_string(beast::string_view(method.data(), method.size()));
    req.target(target);
    req.version(11);
    // insert adds a field without replacing an earlier one, so repeated names are all sent.
    for (const auto& [name, value] : headers)
        req.insert(name, value);
    // A POST with an empty body still announces a length of 0, while a GET without a body carries
    // no length at all.
    if (method == "POST" || !body.empty()) {
        req.body() = body;
        req.content_length(body.size());
    }

    auto write = [&](auto handler) {
        if (c.tls)
            http::async_write(*c.tls, req, std::move(handler));
        else
            http::async_write(*c.plain, req, std::move(handler));
    };
    c.lowest().expires_after(c.timeout);
    if (error_code ec = c.run(write)) {
        error = "request not sent: " + ec.message();
        return false;
    }

    http::response_parser<http::string_body> parser;
    // The limit is 16 << 20 = 16777216 bytes; a larger body makes the exchange fail instead of
    // being cut.
    parser.body_limit(16u << 20);
    auto read_header = [&](auto handler) {
        if (c.tls)
            http::async_read_header(*c.tls, c.buffer, parser, std::move(handler));
        else
            http::async_read_header(*c.plain, c.buffer, parser, std::move(handler));
    };
    c.lowest().expires_after(c.timeout);
    if (error_code ec = c.run(read_header)) {
        // end_of_stream means the peer closed before any byte of a response, as happens when a
        // server drops an idle connection.
        error = ec == http::error::end_of_stream ? "server closed the connection without a response"
                                                 : "no response: " + ec.message();
        return false;
    }
    // Taken between the two reads so that the time spent on the body does not count.
    reply.headers_at_epoch = now_epoch();
    auto read_rest = [&](auto handler) {
        // Continues with the same parser and buffer, because the header read may already have
        // pulled in part of the body.
        if (c.tls)
            http::async_read(*c.tls, c.buffer, parser, std::move(handler));
        else
            http::async_read(*c.plain, c.buffer, parser, std::move(handler));
    };
    c.lowest().expires_after(c.timeout);
    if (error_code ec = c.run(read_rest)) {
        error = "response not read: " + ec.message();
        return false;
    }
    // Lifts the deadline, which belonged to this request, while the connection waits for the next
    // one.
    c.lowest().expires_never();
    auto& res = parser.get();
    reply.status_code = static_cast<int>(res.result_int());
    reply.reason = std::string(res.reason());
    reply.headers.clear();
    for (const auto& f : res)
        reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    reply.body = std::move(res.body());
    const std::string conn = ascii_lower(trim_copy(std::string(res[http::field::connection])));
    // keep_alive() also looks at the version: an HTTP/1.0 response without a keep-alive header
    // counts as closing.
    reply.server_closes = conn == "close" || !res.keep_alive();
    return true;
}

}  // namespace orvane::upstream
