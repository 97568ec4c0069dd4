/*
 * Checks how TLS settings turn into verification modes, fingerprint pins and ready contexts. Each
 * context test owns a fresh cache and passes it to the builder with a URL and settings, then
 * inspects the result and often the cache size. The builder's result has three outcomes: an error
 * text, a context, or success with a null pointer when the URL needs no TLS. No test opens a
 * connection, so failures are provoked with absent or malformed files and the pin check receives a
 * null handle.
 */
#include "upstream/tls.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "temp_dir.h"

namespace orvane::upstream {
namespace {

TEST(Pin, Normalisation) {
    const std::pair<const char*, const char*> cases[] = {
        {"AB:CD:EF:01", "abcdef01"},
        {"abcdef01", "abcdef01"},
        {" sha256/Ab-Cd ", "a256abcd"},  // only hexadecimal digits survive, "sha" keeps its "a"
        {"xyz:ghij", ""},
        {"", ""},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(_normalize_sha256_pin(in), want) << in;
}

TEST(Pin, MismatchMessageShowsSixteenDigitsOfEach) {
    // Both inputs have 20 digits, so the tails 0011 and 0022 must be cut from the message.
    EXPECT_EQ(
        pin_mismatch_message("0123456789abcdef0011", "fedcba98765432100022"),
        "TLS SHA-256 fingerprint mismatch! Expected 0123456789abcdef..., got fedcba9876543210...");
}

TEST(Pin, EmptyPinPassesWithoutAConnection) {
    EXPECT_TRUE(_verify_tls_pin_sha256(nullptr, ""));
    // "::zz::" holds no hexadecimal digit, so it reduces to an empty pin and must be accepted
    // before the null connection is touched.
    EXPECT_TRUE(_verify_tls_pin_sha256(nullptr, "::zz::"));
}

TEST(TlsMode, EffectiveMode) {
    struct Case {
        const char* mode;
        bool allow_self_signed;
        const char* ca;
        std::string_view want;
    };
    // The flag and the CA path matter only while the mode is empty, and then the flag wins over
    // the path. A known mode is taken as given, and unknown text falls back to the strict system
    // mode even with the flag set.
    const Case cases[] = {
        {"", false, "", TLS_MODE_SYSTEM_STRICT},
        {"", true, "/ca.pem", TLS_MODE_SKIP_VERIFY},
        {"", false, "/ca.pem", TLS_MODE_CUSTOM_CA},
        {"Custom CA + Skip Hostname Check", true, "", TLS_MODE_CA_NO_HOST},
        {"something else", true, "", TLS_MODE_SYSTEM_STRICT},
    };
    for (const auto& c : cases)
        EXPECT_EQ(effective_tls_mode(c.mode, c.allow_self_signed, c.ca), c.want) << c.mode;
}

TEST(TlsContext, PlainHttpBuildsNone) {
    TlsContextCache cache;
    TlsSettings s;
    s.tls_mode = std::string(TLS_MODE_CUSTOM_CA);
    s.ca_cert = "/does/not/exist.pem";
    // The scheme is judged before the settings: the CA file does not exist, yet no error appears.
    // "h:443/api" counts as plain because port 443 alone does not imply TLS.
    for (const char* url : {"http://h/api/ingest", "h:443/api", ""}) {
        auto r = _build_upstream_ssl_context(url, s, cache);
        ASSERT_TRUE(r) << url;
        EXPECT_EQ(r.value(), nullptr);
    }
    EXPECT_EQ(cache.size(), 0u);
}

TEST(TlsContext, MissingFilesAreNamed) {
    TlsContextCache cache;
    struct Case {
        TlsSettings s;
        const char* want;
    };
    TlsSettings ca;
    ca.tls_mode = std::string(TLS_MODE_CUSTOM_CA);
    ca.ca_cert = "/nope/ca.pem";
    TlsSettings cert;
    cert.tls_mode = std::string(TLS_MODE_SKIP_VERIFY);
    cert.client_cert = "/nope/client.pem";
    const Case cases[] = {{ca, "TLS CA/Cert file not found: /nope/ca.pem"},
                          {cert, "mTLS Client Cert not found: /nope/client.pem"}};
    for (const auto& c : cases) {
        // The upper-case scheme has to be recognised as https; otherwise the call would succeed
        // with a null context and the missing file would go unnoticed.
        auto r = _build_upstream_ssl_context("HTTPS://h/", c.s, cache);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
    }
    // A CA file given with the strict system mode is ignored, so it may be missing.
    TlsSettings strict;
    strict.tls_mode = std::string(TLS_MODE_SYSTEM_STRICT);
    strict.ca_cert = "/nope/ca.pem";
    EXPECT_TRUE(_build_upstream_ssl_context("https://h/", strict, cache));
}

TEST(TlsContext, MalformedPemFailsWithTheLibraryText) {
    test::TempDir dir;
    const std::string bad = (dir.path() / "bad.pem").string();
    FILE* f = std::fopen(bad.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The file exists, so the lookup passes and the failure comes from parsing the body between
    // the markers.
    std::fputs("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n", f);
    std::fclose(f);
    TlsContextCache cache;
    TlsSettings s;
    s.tls_mode = std::string(TLS_MODE_CUSTOM_CA);
    s.ca_cert = bad;
    auto r = _build_upstream_ssl_context("https://h/", s, cache);
    ASSERT_FALSE(r);
    // Only the path is compared, because the rest of the message is OpenSSL's wording and may
    // differ between versions.
    EXPECT_NE(r.error().find(bad), std::string::npos);
    EXPECT_EQ(cache.size(), 0u);
}

TEST(TlsContext, CacheKeepsIdentityAndEmptiesAtCapacity) {
    TlsContextCache cache;
    TlsSettings s;
    s.tls_mode = std::string(TLS_MODE_SKIP_VERIFY);
    auto first = _build_upstream_ssl_context("https://a/", s, cache);
    // The host differs but the context is the same object, so the host is not part of the cache
    // key.
    auto again = _build_upstream_ssl_context("https://other-host/", s, cache);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first.value().get(), again.value().get());

    // "TLS 1.2" and the automatic choice build the same protocol floor, but
    // are distinct keys.
    TlsSettings v12 = s;
    v12.tls_min_version = "TLS 1.2";
    auto c12 = _build_upstream_ssl_context("https://a/", v12, cache);
    ASSERT_TRUE(c12);
    EXPECT_NE(c12.value().get(), first.value().get());
    EXPECT_EQ(SSL_CTX_get_min_proto_version(c12.value()->native_handle()),
              SSL_CTX_get_min_proto_version(first.value()->native_handle()));

    // Two entries are present already, so 22 variants bring the cache to 24. Each unknown version
    // string must be accepted and add a new key, or the loop would not advance towards its end.
    for (int i = 0; cache.size() < TlsContextCache::CAPACITY; ++i) {
        TlsSettings k = s;
        k.tls_min_version = "variant " + std::to_string(i);
        ASSERT_TRUE(_build_upstream_ssl_context("https://a/", k, cache));
    }
    EXPECT_EQ(cache.size(), 24u);
    TlsSettings extra = s;
    extra.tls_min_version = "TLS 1.3";
    auto c13 = _build_upstream_ssl_context("https://a/", extra, cache);
    ASSERT_TRUE(c13);
    EXPECT_EQ(cache.size(), 1u);  // emptied, then the new one stored
    // These settings hit the cache at the start of the test; a different pointer now shows that
    // their old entry went with the rest.
    auto rebuilt = _build_upstream_ssl_context("https://a/", s, cache);
    EXPECT_NE(rebuilt.value().get(), first.value().get());
}

TEST(TlsHints, CertificateFailuresAreRecognised) {
    // Recognition works on the error text alone, so a change of wording where handshake errors are
    // produced can break it.
    EXPECT_TRUE(
        is_certificate_verification_error("TLS handshake failed: certificate verify failed (SSL "
                                          "routines) (self-signed certificate)"));
    EXPECT_FALSE(
        is_certificate_verification_error("cannot connect to 127.0.0.1:1: Connection refused"));
}

}  // namespace
}  // namespace orvane::upstream
