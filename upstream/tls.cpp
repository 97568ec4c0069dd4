/*
 * Turns TLS settings into client contexts and checks a peer's certificate against a pin.
 * _build_upstream_ssl_context() first reduces the settings to an effective mode, looks that up in
 * the cache together with the file paths and minimum version, and builds a context only on a miss.
 * The context is stored after its last step has succeeded, so a failed build is tried again on the
 * next call. The pin check is separate: it works on a live connection and takes no account of the
 * trust mode.
 */
#include "upstream/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>

#include <boost/asio/ssl/context.hpp>

namespace orvane::upstream {

TlsClientContext::TlsClientContext(std::string mode)
    : ctx_(std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client)),
      mode_(std::move(mode)) {}

// Defined here because the header only forward-declares the Asio context, and unique_ptr needs the
// complete type to delete it.
TlsClientContext::~TlsClientContext() = default;

SSL_CTX* TlsClientContext::native_handle() {
    return ctx_->native_handle();
}

namespace {

std::string openssl_error_text(std::string_view what) {
    // Takes the oldest queued error and drops the rest, so that leftovers do not turn up in the
    // text of a later, unrelated failure.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return std::string(what);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    return std::string(what) + ": " + buf;
}

bool file_exists(const std::string& path) {
    std::error_code ec;
    // A directory, a missing path and a path that cannot be examined all give false; the error
    // code overload keeps the check from throwing.
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

bool is_certificate_verification_error(std::string_view error_text) {
    // Matches either spelling by exact case anywhere in the text, so a prefix added by a caller
    // does no harm.
    return error_text.find("certificate verify failed") != std::string_view::npos ||
           error_text.find("CERTIFICATE_VERIFY_FAILED") != std::string_view::npos;
}

std::string effective_tls_mode(std::string_view mode_text, bool allow_self_signed,
                               std::string_view ca_cert) {
    // A non-empty text settles the mode alone, and the flag and CA path are not consulted. An
    // unknown text with allow_self_signed set therefore still gives the strict mode.
    if (!mode_text.empty()) {
        for (auto m : TLS_MODE_CHOICES) {
            if (m == mode_text)
                return std::string(m);
        }
        return std::string(TLS_MODE_SYSTEM_STRICT);
    }
    if (allow_self_signed)
        return std::string(TLS_MODE_SKIP_VERIFY);
    if (!ca_cert.empty())
        return std::string(TLS_MODE_CUSTOM_CA);
    return std::string(TLS_MODE_SYSTEM_STRICT);
}

TlsContextPtr TlsContextCache::find(
    const std::tuple<std::string, std::string, std::string, std::string, std::string>& key) {
    std::lock_guard lock(mu_);
    const auto it = map_.find(key);
    // Returns a shared pointer copied under the lock, so the context stays alive for the caller
    // even if the map is emptied right afterwards.
    return it == map_.end() ? nullptr : it->second;
}

void TlsContextCache::store(
    const std::tuple<std::string, std::string, std::string, std::string, std::string>& key,
    TlsContextPtr ctx) {
    std::lock_guard lock(mu_);
    // Replacing an existing key never empties the map. With 24 entries, a 25th key clears them all
    // and leaves one; connections that still hold an old context keep it alive.
    if (map_.size() >= CAPACITY && map_.find(key) == map_.end())
        map_.clear();
    map_[key] = std::move(ctx);
}

std::size_t TlsContextCache::size() {
    std::lock_guard lock(mu_);
    return map_.size();
}

void TlsContextCache::clear() {
    std::lock_guard lock(mu_);
    map_.clear();
}

TlsContextCache& ssl_ctx_cache() {
    // Built on first use, and the language makes that initialisation happen once even when several
    // threads arrive together.
    static TlsContextCache cache;
    return cache;
}

Result<TlsContextPtr> _build_upstream_ssl_context(std::string_view url, const TlsSettings& s,
                                                  TlsContextCache& cache) {
    using R = Result<TlsContextPtr>;
    const auto sep = url.find("://");
    // A URL without a scheme separator gives an empty scheme and so takes the same path as plain
    // HTTP: success with a null context.
    std::string scheme(sep == std::string_view::npos ? std::string_view{} : url.substr(0, sep));
    for (char& c : scheme)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (scheme != "https")
        return R::ok(nullptr);

    const std::string mode = effective_tls_mode(s.tls_mode, s.allow_self_signed, s.ca_cert);
    // Uses the effective mode, so an empty mode text with the skip flag shares its entry with the
    // explicit skip-verify text. The files enter by path, not content, and a hit does not read
    // them again.
    const auto key =
        std::make_tuple(mode, s.ca_cert, s.client_cert, s.client_key, s.tls_min_version);
    if (auto hit = cache.find(key))
        return R::ok(hit);

    auto ctx = std::make_shared<TlsClientContext>(mode);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION);
    if (mode == TLS_MODE_SKIP_VERIFY) {
        SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    } else {
        // Makes a client handshake fail when the chain does not verify. Host names are not set up
        // here; check_host() on the context tells which modes want that check.
        SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
        const bool custom = mode == TLS_MODE_CUSTOM_CA || mode == TLS_MODE_CA_NO_HOST;
        // A custom mode without a CA path falls through to the system store below.
        if (custom && !s.ca_cert.empty()) {
            if (!file_exists(s.ca_cert))
                return R::fail("TLS CA/Cert file not found: " + s.ca_cert);
            // The file alone is the trust anchor: the system store is not loaded.
            if (SSL_CTX_load_verify_locations(native, s.ca_cert.c_str(), nullptr) != 1)
                return R::fail(openssl_error_text("cannot load TLS CA/Cert file " + s.ca_cert));
        } else if (SSL_CTX_set_default_verify_paths(native) != 1) {
            return R::fail(openssl_error_text("cannot load the system CA store"));
        }
    }
    // Only the exact text TLS 1.3 raises the floor; every other value gives TLS 1.2.
    const int min_version = s.tls_min_version == "TLS 1.3" ? TLS1_3_VERSION : TLS1_2_VERSION;
    SSL_CTX_set_min_proto_version(native, min_version);

    // A client key given without a certificate is ignored, as the whole block depends on the
    // certificate path.
    if (!s.client_cert.empty()) {
        if (!file_exists(s.client_cert))
            return R::fail("mTLS Client Cert not found: " + s.client_cert);
        if (!s.client_key.empty() && !file_exists(s.client_key))
            return R::fail("mTLS Client Key not found: " + s.client_key);
        if (SSL_CTX_use_certificate_chain_file(native, s.client_cert.c_str()) != 1)
            return R::fail(
                openssl_error_text("cannot load mTLS client certificate " + s.client_cert));
        // Without a separate key path, the certificate's PEM file must hold the private key as
        // well.
        const std::string& key_file = s.client_key.empty() ? s.client_cert : s.client_key;
        if (SSL_CTX_use_PrivateKey_file(native, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
            return R::fail(openssl_error_text("cannot load mTLS client key " + key_file));
        if (SSL_CTX_check_private_key(native) != 1)
            return R::fail(openssl_error_text("mTLS client key does not match the certificate"));
    }
    cache.store(key, ctx);
    return R::ok(ctx);
}

std::string _normalize_sha256_pin(std::string_view pin) {
    std::string out;
    for (char c : pin) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        // Separators are dropped after lower-casing, so AB:CD and ab cd both become abcd.
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
            out.push_back(c);
    }
    return out;
}

std::string leaf_sha256_hex(SSL* ssl) {
    // This call hands over a reference of its own, so it is freed below before the digest result
    // is tested, covering both outcomes.
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert)
        return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // X509_digest hashes the DER encoding of the whole certificate.
    const int ok = X509_digest(cert, EVP_sha256(), md, &len);
    X509_free(cert);
    if (ok != 1)
        return {};
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High half first: the byte 0xAF becomes af, and the 32 digest bytes give 64 digits.
        out.push_back(HEX[md[i] >> 4]);
        out.push_back(HEX[md[i] & 0xF]);
    }
    return out;
}

std::string pin_mismatch_message(std::string_view expected, std::string_view actual) {
    // Shows just the first 16 digits of each side; a shorter or empty text is shown as it is.
    return "TLS SHA-256 fingerprint mismatch! Expected " + std::string(expected.substr(0, 16)) +
           "..., got " + std::string(actual.substr(0, 16)) + "...";
}

// Call it after the handshake: without a peer certificate the actual digest is empty and a set pin
// fails. The whole strings are compared, so a shortened pin does not match.
Status _verify_tls_pin_sha256(SSL* ssl, std::string_view expected_pin) {
    const std::string expected = _normalize_sha256_pin(expected_pin);
    if (expected.empty())
        return Status::ok();
    const std::string actual = leaf_sha256_hex(ssl);
    if (actual != expected)
        return Status::fail(pin_mismatch_message(expected, actual));
    return Status::ok();
}

}  // namespace orvane::upstream
