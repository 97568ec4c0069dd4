// The keep-alive client through nginx as a TLS front with a private CA.
#include <gtest/gtest.h>

#include <memory>

#include "ingest_peers.h"
#include "temp_dir.h"
#include "upstream/cert_inspection.h"
#include "upstream/keep_alive_client.h"
#include "upstream/tls.h"

namespace orvane::upstream {
namespace {

using test::IngestServer;
using test::NginxFront;
using test::TestPki;

class TlsPeers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!NginxFront::available())
            return;
        dir_ = new orvane::test::TempDir();
        pki_ = new TestPki(dir_->path() / "pki");
        if (!pki_->error.empty())
            return;
        server_ = new IngestServer(dir_->path());
        if (!server_->ok())
            return;
        nginx_ = new NginxFront(dir_->path() / "nginx", *pki_, server_->port());
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete server_;
        delete pki_;
        delete dir_;
        nginx_ = nullptr;
        server_ = nullptr;
        pki_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!NginxFront::available())
            GTEST_SKIP() << "nginx is not installed (tools/setup.sh installs nginx-light)";
        ASSERT_TRUE(pki_->error.empty()) << pki_->error;
        ASSERT_TRUE(server_->ok());
        ASSERT_TRUE(nginx_->ready()) << nginx_->error_log();
        auto c = UpstreamKeepAliveSpool::create();
        ASSERT_TRUE(c);
        client_ = std::move(c).value();
    }

    TlsContextPtr context(std::string_view mode, bool with_ca = true, bool with_client_cert = false,
                          const std::string& min_version = "Auto (TLS 1.2+)") {
        TlsSettings s;
        s.tls_mode = std::string(mode);
        if (with_ca)
            s.ca_cert = pki_->ca().string();
        if (with_client_cert) {
            s.client_cert = pki_->cert("client").string();
            s.client_key = pki_->key("client").string();
        }
        s.tls_min_version = min_version;
        auto r = _build_upstream_ssl_context("https://x/", s, cache_);
        EXPECT_TRUE(r) << r.error();
        return r ? r.value() : nullptr;
    }
    PostOptions options(TlsContextPtr ctx, std::string sni = "ingest.test", std::string pin = {}) {
        PostOptions o;
        o.timeout_sec = 3.0;
        o.tls = std::move(ctx);
        o.sni_override = std::move(sni);
        o.pin_sha256 = std::move(pin);
        return o;
    }
    PostResult post(const std::string& url, const PostOptions& o, int seq = 1) {
        const std::string body =
            R"({"node_id":"tls","seq":)" + std::to_string(seq) + R"(,"signals":[{}]})";
        return client_->post_json(url, std::string_view(body),
                                  _build_auth_headers("", "pw", "application/json"), o);
    }

    static orvane::test::TempDir* dir_;
    static TestPki* pki_;
    static IngestServer* server_;
    static NginxFront* nginx_;
    TlsContextCache cache_;
    std::unique_ptr<UpstreamKeepAliveSpool> client_;
};
orvane::test::TempDir* TlsPeers::dir_ = nullptr;
TestPki* TlsPeers::pki_ = nullptr;
IngestServer* TlsPeers::server_ = nullptr;
NginxFront* TlsPeers::nginx_ = nullptr;

TEST_F(TlsPeers, CaModeChecksTheHostAgainstTheServerName) {
    const auto ctx = context(TLS_MODE_CUSTOM_CA);
    const std::size_t before = server_->records().size();
    const std::size_t log_before = nginx_->access_log().size();
    const PostResult ok = post(nginx_->url(nginx_->main_port), options(ctx));
    ASSERT_TRUE(ok.ok()) << ok.error;
    EXPECT_EQ(ok.status_code, 200);
    const auto recs = server_->records();
    ASSERT_EQ(recs.size(), before + 1);
    EXPECT_EQ(recs.back().header("Host"), "ingest.test");
    const auto log = nginx_->access_log_with(log_before + 1);
    ASSERT_EQ(log.size(), log_before + 1);
    EXPECT_NE(log.back().find("|ingest.test|ingest.test|POST /api/ingest HTTP/1.1|200"),
              std::string::npos)
        << log.back();

    // Without the override the name is the address; the default server's
    // certificate (other.test) cannot match it.
    struct Case {
        std::string_view mode;
        const char* sni;
        bool want_verify_failure;
        int want_status;  // when the handshake passes
    };
    const Case cases[] = {
        {TLS_MODE_CUSTOM_CA, "", true, 0},
        {TLS_MODE_CUSTOM_CA, "wrong.test", true, 0},  // nginx falls back to other.test
        {TLS_MODE_CUSTOM_CA, "other.test", false, 421},
        {TLS_MODE_CA_NO_HOST, "", false, 421},             // chain verified, name not checked
        {TLS_MODE_SYSTEM_STRICT, "ingest.test", true, 0},  // private CA is not in the system store
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " sni=" + c.sni);
        const PostResult r = post(nginx_->url(nginx_->main_port), options(context(c.mode), c.sni));
        if (c.want_verify_failure) {
            EXPECT_EQ(r.error_kind, PostErrorKind::transport);
            EXPECT_TRUE(r.certificate_verify_failed()) << r.error;
        } else {
            EXPECT_EQ(r.error_kind, PostErrorKind::http_status) << r.error;
            EXPECT_EQ(r.status_code, c.want_status);
        }
    }
}

TEST_F(TlsPeers, PinMatchAndMismatch) {
    const std::string fp = pki_->fingerprint_colon("ingest.test");
    ASSERT_EQ(fp.size(), 95u) << fp;  // 32 colon-separated pairs
    const auto skip = context(TLS_MODE_SKIP_VERIFY, false);

    const std::size_t log_start = nginx_->access_log().size();
    const PostResult ok = post(nginx_->url(nginx_->main_port), options(skip, "ingest.test", fp));
    ASSERT_TRUE(ok.ok()) << ok.error;

    const std::size_t records_before = server_->records().size();
    const std::size_t log_before = nginx_->access_log_with(log_start + 1).size();
    ASSERT_EQ(log_before, log_start + 1);
    const std::string wrong = std::string(64, 'a');
    for (const char* sni : {"ingest.test", ""}) {  // other.test's certificate does not match either
        const PostResult r = post(nginx_->url(nginx_->main_port), options(skip, sni, wrong));
        EXPECT_EQ(r.error_kind, PostErrorKind::pin_mismatch);
        const std::string actual =
            _normalize_sha256_pin(sni[0] ? fp : pki_->fingerprint_colon("other.test"));
        EXPECT_EQ(r.error, "TLS SHA-256 fingerprint mismatch! Expected aaaaaaaaaaaaaaaa..., got " +
                               actual.substr(0, 16) + "...");
    }
    const OneShotReply health = http_get_once(nginx_->url(nginx_->main_port, "/api/health"), {},
                                              options(skip, "ingest.test", wrong));
    EXPECT_EQ(health.result.error_kind, PostErrorKind::pin_mismatch);
    // Nothing reached the server: none at the backend, and the next line in
    // nginx's log (written once a later good request is done) is that request.
    EXPECT_EQ(server_->records().size(), records_before);
    ASSERT_TRUE(post(nginx_->url(nginx_->main_port), options(skip, "ingest.test", fp), 99).ok());
    const auto log = nginx_->access_log_with(log_before + 1);
    EXPECT_EQ(log.size(), log_before + 1);
    EXPECT_EQ(server_->records().size(), records_before + 1);
}

TEST_F(TlsPeers, MutualTls) {
    const PostResult without =
        post(nginx_->url(nginx_->mtls_port), options(context(TLS_MODE_CUSTOM_CA)));
    // TLS 1.3 lets nginx finish the handshake and refuse at the HTTP level
    // ("400 No required SSL certificate was sent"); an alert would also do.
    EXPECT_TRUE((without.error_kind == PostErrorKind::http_status && without.status_code == 400) ||
                without.error_kind == PostErrorKind::transport)
        << without.error;

    const PostResult with = post(nginx_->url(nginx_->mtls_port),
                                 options(context(TLS_MODE_CUSTOM_CA, true, /*client=*/true)));
    ASSERT_TRUE(with.ok()) << with.error;
    EXPECT_EQ(with.status_code, 200);
}

TEST_F(TlsPeers, IdleConnectionClosedByTheServerIsRetriedOnce) {
    const auto ctx = context(TLS_MODE_CUSTOM_CA);
    const auto o = options(ctx);
    ASSERT_TRUE(post(nginx_->url(nginx_->short_port), o, 1).ok());
    const std::size_t records_before = server_->records().size();
    // nginx closes the idle connection after 1 s (keepalive_timeout 1s).
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    const PostResult r = post(nginx_->url(nginx_->short_port), o, 2);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(client_->connections_opened(), 2u);
    EXPECT_EQ(server_->records().size(), records_before + 1);  // delivered once
}

TEST_F(TlsPeers, RedirectIsReturnedAnd503IsAFailure) {
    const auto o = options(context(TLS_MODE_CUSTOM_CA));
    const PostResult redirect = post(nginx_->url(nginx_->main_port, "/redirect"), o);
    ASSERT_TRUE(redirect.ok()) << redirect.error;
    EXPECT_EQ(redirect.status_code, 302);
    const PostResult unavailable = post(nginx_->url(nginx_->main_port, "/unavailable"), o);
    EXPECT_EQ(unavailable.error_kind, PostErrorKind::http_status);
    EXPECT_EQ(unavailable.status_code, 503);
    EXPECT_EQ(unavailable.error.rfind("HTTP 503 ", 0), 0u) << unavailable.error;
    // Both answers came on the one kept-alive connection, and the redirect was not followed.
    EXPECT_EQ(client_->connections_opened(), 1u);
    for (const auto& line : nginx_->access_log())
        EXPECT_EQ(line.find("/elsewhere"), std::string::npos) << line;
}

TEST_F(TlsPeers, SameSettingsKeepTheConnectionOtherPinReconnects) {
    const std::string fp = pki_->fingerprint_colon("ingest.test");
    ASSERT_TRUE(post(nginx_->url(nginx_->main_port), options(context(TLS_MODE_CUSTOM_CA))).ok());
    // A second build with the same settings is the same cached context.
    ASSERT_TRUE(post(nginx_->url(nginx_->main_port), options(context(TLS_MODE_CUSTOM_CA))).ok());
    EXPECT_EQ(client_->connections_opened(), 1u);
    ASSERT_TRUE(post(nginx_->url(nginx_->main_port),
                     options(context(TLS_MODE_CUSTOM_CA), "ingest.test", fp))
                    .ok());
    EXPECT_EQ(client_->connections_opened(), 2u);
}

TEST_F(TlsPeers, MinimumTls13IsNegotiated) {
    const std::size_t log_before = nginx_->access_log().size();
    const PostResult r = post(nginx_->url(nginx_->main_port),
                              options(context(TLS_MODE_CUSTOM_CA, true, false, "TLS 1.3")));
    ASSERT_TRUE(r.ok()) << r.error;
    const auto log = nginx_->access_log_with(log_before + 1);
    ASSERT_EQ(log.size(), log_before + 1);
    EXPECT_NE(log.back().find("|TLSv1.3"), std::string::npos) << log.back();
}

TEST_F(TlsPeers, InspectionShowsTheLeafThatTheServerNameSelects) {
    const auto skip = context(TLS_MODE_SKIP_VERIFY, false);
    const std::size_t log_before = nginx_->access_log().size();
    struct Case {
        const char* sni;
        const char* leaf;
    };
    for (const Case& c : {Case{"ingest.test", "ingest.test"}, Case{"", "other.test"}}) {
        SCOPED_TRACE(c.sni);
        auto d = _inspect_server_tls_cert(nginx_->url(nginx_->main_port), skip, 3.0, c.sni);
        ASSERT_TRUE(d) << d.error();
        EXPECT_EQ(d->sha256_colon, pki_->fingerprint_colon(c.leaf));
        EXPECT_EQ(d->sha256_hex.size(), 64u);
        EXPECT_EQ(d->sni, c.sni[0] ? c.sni : "127.0.0.1");
        EXPECT_EQ(d->port, nginx_->main_port);
        EXPECT_EQ(d->tls_version, "TLSv1.3");
        EXPECT_GT(d->bits, 0);
        EXPECT_EQ(describe_inspection(d.value()).rfind(
                      "[\xE2\x9C\x93] TLS TLSv1.3 | Cipher: " + d->cipher, 0),
                  0u);
    }
    auto plain = _inspect_server_tls_cert("http://127.0.0.1:1/", skip);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "URL must use https:// to inspect an SSL/TLS certificate.");
    // No request is sent: a later request is the next line in nginx's log.
    ASSERT_TRUE(post(nginx_->url(nginx_->main_port), options(skip)).ok());
    EXPECT_EQ(nginx_->access_log_with(log_before + 1).size(), log_before + 1);
}

}  // namespace
}  // namespace orvane::upstream
