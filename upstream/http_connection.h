#pragma once
// One HTTP/1.1 connection to the ingest server, plain or TLS, every operation
// bounded by the time-out. Used by the keep-alive client and by one-off
// requests (health, connection test).
//
// Thread-safety: one thread at a time.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "upstream/auth_headers.h"
#include "upstream/tls.h"
#include "upstream/url.h"

namespace orvane::upstream {

enum class TransferError { none, transport, pin_mismatch };

struct HttpReply {
    int status_code = 0;
    std::string reason;
    HeaderList headers;
    std::string body;               // raw bytes as received
    double headers_at_epoch = 0.0;  // wall clock when the status line and headers had arrived
    bool server_closes = false;     // the server asked to close (or cannot keep alive)
};

// Bytes that are not well-formed UTF-8 are dropped.
std::string utf8_drop_invalid(std::string_view bytes);

// What the handshake showed of the server (certificate inspection).
struct TlsSessionInfo {
    std::string tls_version;  // "Unknown" when the library names none
    std::string cipher;
    int bits = 0;
    std::string sha256_hex;  // upper case
};

class HttpConnection {
  public:
    struct Opened;
    // Connects (TLS handshake, server name and host check for https), then the
    // pin check before anything is written. On failure, error and kind say why.
    static std::unique_ptr<HttpConnection> open(const RequestTarget& target, double timeout_sec,
                                                const TlsContextPtr& tls, std::string_view pin,
                                                std::string_view sni_override, std::string& error,
                                                TransferError& kind);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Sends one request and reads the whole response. Any failure is a
    // transport error; the connection is then unusable.
    bool exchange(std::string_view method, const std::string& target, const HeaderList& headers,
                  const std::string& body, HttpReply& reply, std::string& error);

    // Empty for a plain connection.
    std::optional<TlsSessionInfo> tls_info() const;

  private:
    struct Impl;
    explicit HttpConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::upstream
