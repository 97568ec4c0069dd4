/*
 * Checks the functions that take upstream URLs apart and rebuild them, using tables of input and
 * expected text. One group covers the strict split into scheme, host, port and target for a
 * request; the other covers the forgiving handling of what a user types into an address field. The
 * fallbacks differ by function: an address without a scheme may become https, yield a loopback
 * address or give an empty string, so the tables pin down each choice separately.
 */
#include "upstream/url.h"

#include <gtest/gtest.h>

namespace orvane::upstream {
namespace {

TEST(RequestTarget, DefaultsAndPorts) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        int port;
        const char* target;
        const char* host_header;
    };
    // The scheme is lowered while the host keeps its case. The host header leaves out a default
    // port, so 443 under https vanishes but 8443 stays, and an IPv6 host loses its brackets in the
    // host field and regains them in the header. Credentials and fragments are dropped, and an
    // absent host becomes 127.0.0.1.
    const Case cases[] = {
        {"https://ingest.example/api/ingest", "https", "ingest.example", 443, "/api/ingest",
         "ingest.example"},
        {"http://ingest.example/api/ingest", "http", "ingest.example", 80, "/api/ingest",
         "ingest.example"},
        {"HTTPS://Host:8443/api/ingest?node=a&x=1", "https", "Host", 8443, "/api/ingest?node=a&x=1",
         "Host:8443"},
        {"http://:9000", "http", "127.0.0.1", 9000, "/", "127.0.0.1:9000"},
        {"/only/path", "http", "127.0.0.1", 80, "/only/path", "127.0.0.1"},
        {"http://user:pw@[::1]:8081/p", "http", "::1", 8081, "/p", "[::1]:8081"},
        {"http://h/p#frag", "http", "h", 80, "/p", "h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto t = split_request_target(c.url);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->scheme, c.scheme);
        EXPECT_EQ(t->host, c.host);
        EXPECT_EQ(t->port, c.port);
        EXPECT_EQ(t->target, c.target);
        EXPECT_EQ(t->host_header(), c.host_header);
    }
}

TEST(RequestTarget, BadPortIsRefused) {
    // One port above 65535, one that is no number, and zero, which would parse but cannot be
    // connected to.
    for (const char* url : {"http://h:99999/", "http://h:abc/", "http://h:0/"}) {
        std::string error;
        EXPECT_FALSE(split_request_target(url, &error).has_value()) << url;
        EXPECT_NE(error.find("port"), std::string::npos);
    }
}

TEST(IngestUrl, Normalise) {
    // A bare host gets https, and the ingest path is added only where the path is empty or just a
    // slash. A custom path stays as typed, and blank input stays empty instead of turning into a
    // default address.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"   ", ""},
        {" 10.0.0.5:8443 ", "https://10.0.0.5:8443/api/ingest"},
        {"http://host:8080/", "http://host:8080/api/ingest"},
        {"https://host/custom/path", "https://host/custom/path"},
        {"host:8080?node=1", "https://host:8080/api/ingest?node=1"},
        {"https://host/x?a=1#top", "https://host/x?a=1#top"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(_normalize_ingest_url(in), want) << in;
}

TEST(IngestUrl, ServerRoot) {
    // Only scheme, host and port survive, with the host's case kept.
    const std::pair<const char*, const char*> cases[] = {
        {"", "http://127.0.0.1:8080"},
        {"https://Ingest.Test:8443/api/ingest?x=1", "https://Ingest.Test:8443"},
        {"ingest.test:8443/api/ingest",
         "http://127.0.0.1:8080"},  // typed without a scheme: fallback
        {"http:///api/ingest", "http://127.0.0.1:8080"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(_derive_server_root_url(in), want) << in;
}

TEST(IngestUrl, PortButtons) {
    struct Case {
        const char* field;
        int port;
        const char* want;
    };
    // The port is replaced while path, query and fragment stay. Credentials are removed and the
    // host is lowered. A missing scheme becomes https, but an empty field starts from http on
    // loopback.
    const Case cases[] = {
        {"", 8081, "http://127.0.0.1:8081/api/ingest"},
        {"https://user:pw@Ingest.Test:8080/", 8081, "https://ingest.test:8081/api/ingest"},
        {"ingest.test/api/x?q=1#f", 8080, "https://ingest.test:8080/api/x?q=1#f"},
        {"http://[fe80::1]:9/api/ingest", 8080, "http://[fe80::1]:8080/api/ingest"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_set_upstream_port(c.field, c.port), c.want) << c.field;
}

TEST(IngestUrl, HealthUrl) {
    // The whole path and the query give way to the health path. Without a scheme or a host the
    // result is empty, not the loopback fallback that the server root uses.
    EXPECT_EQ(health_url_from("https://ingest.test:8443/api/ingest?x=1"),
              "https://ingest.test:8443/api/health");
    EXPECT_EQ(health_url_from("ingest.test/api/ingest"), "");
    EXPECT_EQ(health_url_from("http:///api/ingest"), "");
}

}  // namespace
}  // namespace orvane::upstream
