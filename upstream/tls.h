#pragma once
// TLS trust for the ingest server: trust modes, the client context cache, the
// leaf certificate pin and the texts that go with certificate failures.
//
// Thread-safety: TlsContextCache is safe to share; a built TlsClientContext is
// immutable after construction and may be used by many connections at once.
#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "base/result.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// Only the connection code needs the whole of Asio's TLS context; the many
// readers of this header do not pay for parsing it.
namespace boost::asio::ssl {
class context;
}

namespace orvane::upstream {

inline constexpr std::string_view TLS_MODE_SKIP_VERIFY = "Allow Self-Signed (Skip Verify)";
inline constexpr std::string_view TLS_MODE_CUSTOM_CA = "Pinned Server Cert / Custom CA";
inline constexpr std::string_view TLS_MODE_CA_NO_HOST = "Custom CA + Skip Hostname Check";
inline constexpr std::string_view TLS_MODE_SYSTEM_STRICT = "System CA Store (Strict)";
inline constexpr std::array<std::string_view, 4> TLS_MODE_CHOICES = {
    TLS_MODE_SKIP_VERIFY, TLS_MODE_CUSTOM_CA, TLS_MODE_CA_NO_HOST, TLS_MODE_SYSTEM_STRICT};
inline constexpr std::array<std::string_view, 3> TLS_MIN_VERSION_CHOICES = {"Auto (TLS 1.2+)",
                                                                            "TLS 1.2", "TLS 1.3"};

// Hints appended to failure lines when a certificate did not verify.
inline constexpr std::string_view CERT_HINT_TEST =
    " (Select 'Allow Self-Signed (Skip Verify)' or load the server's CA/Cert .pem/.crt file.)";
inline constexpr std::string_view CERT_HINT_DESKTOP_PUSH =
    " (Select 'Allow Self-Signed (Skip Verify)' or load the server's CA/Cert file.)";
inline constexpr std::string_view CERT_HINT_SERVICE_PUSH =
    " \xE2\x80\x94 pass --tls-mode \"Allow Self-Signed (Skip Verify)\" or --ca-cert <cert.pem>";

// True for the error text of a failed certificate chain or host-name check.
bool is_certificate_verification_error(std::string_view error_text);

// The mode text in use: a non-empty text as given (an unknown one acts as the
// strict system mode); else skip-verify when the flag is set, the custom-CA
// mode when a CA file is given, the strict system mode otherwise.
std::string effective_tls_mode(std::string_view mode_text, bool allow_self_signed,
                               std::string_view ca_cert);

struct TlsSettings {
    std::string tls_mode;  // empty: derived by effective_tls_mode
    bool allow_self_signed = false;
    std::string ca_cert;
    std::string client_cert;
    std::string client_key;
    std::string tls_min_version = "Auto (TLS 1.2+)";
};

class TlsClientContext {
  public:
    explicit TlsClientContext(std::string mode);
    ~TlsClientContext();
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;
    boost::asio::ssl::context& context() { return *ctx_; }
    SSL_CTX* native_handle();
    const std::string& mode() const { return mode_; }
    bool verify_peer() const { return mode_ != TLS_MODE_SKIP_VERIFY; }
    // Host names are checked against the server name sent in the handshake.
    bool check_host() const {
        return mode_ == TLS_MODE_CUSTOM_CA || mode_ == TLS_MODE_SYSTEM_STRICT;
    }

  private:
    std::unique_ptr<boost::asio::ssl::context> ctx_;
    std::string mode_;
};
using TlsContextPtr = std::shared_ptr<TlsClientContext>;

// Contexts keyed by (effective mode, CA path, client certificate, client key,
// minimum version). Holding at most `capacity` entries, it empties itself when
// a new one would not fit: a long run that cycles through settings cannot grow it.
class TlsContextCache {
  public:
    static constexpr std::size_t CAPACITY = 24;
    TlsContextPtr find(
        const std::tuple<std::string, std::string, std::string, std::string, std::string>& key);
    void store(
        const std::tuple<std::string, std::string, std::string, std::string, std::string>& key,
        TlsContextPtr ctx);
    std::size_t size();
    void clear();

  private:
    std::mutex mu_;
    std::map<std::tuple<std::string, std::string, std::string, std::string, std::string>,
             TlsContextPtr>
        map_;
};

// The process-wide cache, so every caller with the same settings gets the same
// context object and a kept-alive connection survives.
TlsContextCache& ssl_ctx_cache();

// nullptr (success) for a URL whose scheme is not https. Errors: missing CA
// file, client certificate or key, or the TLS library's text for a bad file.
Result<TlsContextPtr> _build_upstream_ssl_context(std::string_view url, const TlsSettings& settings,
                                                  TlsContextCache& cache = ssl_ctx_cache());

// Lower case, only 0-9 and a-f kept; empty means no pin.
std::string _normalize_sha256_pin(std::string_view pin);

// Lower-case hexadecimal SHA-256 of the peer's leaf certificate (DER); empty
// when the peer sent none.
std::string leaf_sha256_hex(SSL* ssl);

std::string pin_mismatch_message(std::string_view expected, std::string_view actual);

// Passes at once for an empty normalised pin; otherwise the leaf must match.
Status _verify_tls_pin_sha256(SSL* ssl, std::string_view expected_pin);

}  // namespace orvane::upstream
