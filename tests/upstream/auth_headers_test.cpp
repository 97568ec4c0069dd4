/*
 * Checks the header list built for requests: its order, which secret goes under which name, and
 * that no secret shows in a redacted copy or in the error text of a failed post. The first two
 * tests only compare lists, while the last drives a real client against loopback URLs that cannot
 * work.
 */
#include "upstream/auth_headers.h"

#include <gtest/gtest.h>

#include "upstream/keep_alive_client.h"

namespace orvane::upstream {
namespace {

TEST(AuthHeaders, OrderAndWhichSecretGoesWhere) {
    struct Case {
        const char* api_key;
        const char* password;
        const char* content_type;
        HeaderList want;
    };
    // Without a key the password also fills X-API-Key; a key takes that header for itself and
    // leaves the password in X-Login-Password. An empty input adds no header of its own.
    const Case cases[] = {
        {"", "", "", {{"User-Agent", "Orvane-Client/2.3.1"}}},
        {"",
         "pw-1",
         "application/json",
         {{"User-Agent", "Orvane-Client/2.3.1"},
          {"Content-Type", "application/json"},
          {"X-Login-Password", "pw-1"},
          {"X-API-Key", "pw-1"}}},
        {"key-9", "", "", {{"User-Agent", "Orvane-Client/2.3.1"}, {"X-API-Key", "key-9"}}},
        {"key-9",
         "pw-1",
         "application/json",
         {{"User-Agent", "Orvane-Client/2.3.1"},
          {"Content-Type", "application/json"},
          {"X-Login-Password", "pw-1"},
          {"X-API-Key", "key-9"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_build_auth_headers(c.api_key, c.password, c.content_type), c.want)
            << "key=" << c.api_key << " ct=" << c.content_type;
}

TEST(AuthHeaders, RedactedCopyHidesEverySecret) {
    // Both sample secrets contain the word "secret", so a single search per value finds either
    // one.
    const HeaderList h = _build_auth_headers("key-secret-7", "pw-secret-3", "application/json");
    const HeaderList r = redact_headers(h);
    // Redaction must mask values and keep the entries, or the fixed indexes below would point at
    // other headers.
    ASSERT_EQ(r.size(), h.size());
    for (const auto& [name, value] : r) {
        EXPECT_EQ(value.find("secret"), std::string::npos) << name;
    }
    EXPECT_EQ(r[0].second, "Orvane-Client/2.3.1");
    EXPECT_EQ(r[1].second, "application/json");
}

// Error texts reach logs and the console; they must never carry a secret.
TEST(AuthHeaders, FailedPostErrorTextsCarryNoSecret) {
    auto client = UpstreamKeepAliveSpool::create();
    ASSERT_TRUE(client);
    const HeaderList h = _build_auth_headers("key-secret-7", "pw-secret-3", "application/json");
    PostOptions opts;
    opts.timeout_sec = 1.0;
    // Port 1 on loopback: nothing listens, the connect is refused.
    for (const char* url :
         {"http://127.0.0.1:1/api/ingest", "http://127.0.0.1:notaport/api/ingest"}) {
        // The second URL has a port that is not a number, so a malformed address is covered beside
        // the refused connect; both must come back as a result with an error text.
        const PostResult r = client.value()->post_json(url, std::string_view("{}"), h, opts);
        EXPECT_FALSE(r.ok()) << url;
        EXPECT_FALSE(r.error.empty());
        EXPECT_EQ(r.error.find("secret"), std::string::npos) << r.error;
    }
}

}  // namespace
}  // namespace orvane::upstream
