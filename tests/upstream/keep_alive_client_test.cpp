// The keep-alive client against our recording ingest server over plain HTTP.
#include "upstream/keep_alive_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "ingest_peers.h"
#include "temp_dir.h"
#include "upstream/clock_sync.h"
#include "upstream/gzip.h"

namespace orvane::upstream {
namespace {

using test::IngestServer;

std::string batch(int seq, bool reject = false) {
    nlohmann::ordered_json j;
    j["node_id"] = "node-7";
    j["seq"] = seq;
    j["signals"] =
        nlohmann::ordered_json::array({{{"freq_mhz", 433.92}, {"match_tag", "caf\u00e9"}}});
    if (reject)
        j["reject"] = true;
    return dump_ingest_json(j);
}

class PlainHttp : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server.ok()) << "ingest server did not start"; }
    orvane::test::TempDir dir;
    IngestServer server{dir.path(), 1000.0};
    PostOptions opts = [] {
        PostOptions o;
        o.timeout_sec = 3.0;
        return o;
    }();
};

TEST_F(PlainHttp, KeptAliveGzipPostsCarryTheRightHeaders) {
    auto client = UpstreamKeepAliveSpool::create("", 0, /*gzip_push=*/true);
    ASSERT_TRUE(client);
    const HeaderList h = _build_auth_headers("", "pw-only", "application/json");
    opts.sni_override = "ingest.test";
    for (int i = 1; i <= 3; ++i) {
        const PostResult r = client.value()->post_json(server.url("/api/ingest?node=a"),
                                                       std::string_view(batch(i)), h, opts);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.status_code, 200);
        EXPECT_EQ(r.body, R"({"accepted": 1})");
    }
    EXPECT_EQ(client.value()->connections_opened(), 1u);

    const auto recs = server.records();
    ASSERT_EQ(recs.size(), 3u);
    for (std::size_t i = 0; i < recs.size(); ++i) {
        const auto& r = recs[i];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/api/ingest?node=a");
        EXPECT_EQ(r.body, batch(static_cast<int>(i) + 1));
        EXPECT_EQ(r.header("Host"), "ingest.test");
        EXPECT_EQ(r.header_count("Host"), 1);
        EXPECT_EQ(r.header("User-Agent"), "Orvane-Client/2.3.1");
        EXPECT_EQ(r.header("X-Login-Password"), "pw-only");
        EXPECT_EQ(r.header("X-API-Key"), "pw-only");
        EXPECT_EQ(r.header("Connection"), "keep-alive");
        EXPECT_EQ(r.header("Content-Encoding"), "gzip");
        // Content-Length describes the compressed bytes actually sent.
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.raw_length));
        EXPECT_EQ(static_cast<std::size_t>(r.raw_length),
                  gzip_compress(batch(static_cast<int>(i) + 1)).size());
    }
}

TEST_F(PlainHttp, WithoutOverrideHostIsTheUrlsAndBodyIsPlain) {
    auto client = UpstreamKeepAliveSpool::create();
    ASSERT_TRUE(client);
    const PostResult r =
        client.value()->post_json(server.url(), std::string_view(batch(1)),
                                  _build_auth_headers("k", "", "application/json"), opts);
    ASSERT_TRUE(r.ok()) << r.error;
    const auto recs = server.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(recs[0].header("Content-Encoding"), "");
    EXPECT_EQ(recs[0].header("X-Login-Password"), "");
    EXPECT_EQ(recs[0].header("X-API-Key"), "k");
    EXPECT_EQ(recs[0].body, batch(1));
}

TEST_F(PlainHttp, ConnectionCloseIsHonouredAndKeyChangesReconnect) {
    auto client = UpstreamKeepAliveSpool::create();
    ASSERT_TRUE(client);
    auto& c = *client.value();
    ASSERT_TRUE(c.post_json(server.url("/close"), std::string_view(batch(1)), {}, opts).ok());
    ASSERT_TRUE(c.post_json(server.url(), std::string_view(batch(2)), {}, opts).ok());
    EXPECT_EQ(c.connections_opened(), 2u);  // the server's close was honoured
    ASSERT_TRUE(c.post_json(server.url(), std::string_view(batch(3)), {}, opts).ok());
    EXPECT_EQ(c.connections_opened(), 2u);
    PostOptions other = opts;
    other.timeout_sec = 3.5;  // another connection key
    ASSERT_TRUE(c.post_json(server.url(), std::string_view(batch(4)), {}, other).ok());
    EXPECT_EQ(c.connections_opened(), 3u);
    EXPECT_EQ(server.records().size(), 4u);
}

TEST_F(PlainHttp, HttpErrorIsReportedAndNotRetried) {
    auto client = UpstreamKeepAliveSpool::create();
    ASSERT_TRUE(client);
    const PostResult r =
        client.value()->post_json(server.url(), std::string_view(batch(1, true)), {}, opts);
    EXPECT_EQ(r.error_kind, PostErrorKind::http_status);
    EXPECT_EQ(r.status_code, 400);
    EXPECT_EQ(r.reason, "Bad Request");
    EXPECT_EQ(r.body, "rejected batch");
    EXPECT_EQ(r.error, "HTTP 400 Bad Request");
    EXPECT_EQ(server.records().size(), 1u);
    // The connection stays usable.
    EXPECT_TRUE(client.value()->post_json(server.url(), std::string_view(batch(2)), {}, opts).ok());
    EXPECT_EQ(client.value()->connections_opened(), 1u);
}

TEST_F(PlainHttp, DrainDeliversOldestFirstAndStopsAtTheFirstFailure) {
    struct Case {
        int reject_at;  // 0: none
        int max_batches;
        int want_delivered;
        long want_left;
    };
    const Case cases[] = {{0, 10, 10, 15}, {3, 10, 2, 23}, {0, 0, 1, 24}};
    for (const auto& c : cases) {
        SCOPED_TRACE("reject_at=" + std::to_string(c.reject_at) +
                     " max=" + std::to_string(c.max_batches));
        orvane::test::TempDir spool_dir;
        IngestServer fresh(spool_dir.path());
        ASSERT_TRUE(fresh.ok());
        auto client = UpstreamKeepAliveSpool::create((spool_dir.path() / "s.db").string(), 0, true);
        ASSERT_TRUE(client) << client.error();
        for (int i = 1; i <= 25; ++i)
            ASSERT_TRUE(client.value()->enqueue(std::string_view(batch(i, i == c.reject_at))));
        EXPECT_EQ(client.value()->drain(fresh.url(), {}, opts, c.max_batches), c.want_delivered);
        EXPECT_EQ(client.value()->pending_count(), c.want_left);
        const auto recs = fresh.records();
        const std::size_t attempted =
            static_cast<std::size_t>(c.want_delivered) + (c.reject_at ? 1u : 0u);
        ASSERT_EQ(recs.size(), attempted);
        for (std::size_t i = 0; i < recs.size(); ++i)
            EXPECT_EQ(recs[i].body,
                      batch(static_cast<int>(i) + 1, static_cast<int>(i) + 1 == c.reject_at));
    }
}

TEST_F(PlainHttp, DeadServerIsATransportErrorAfterTheRetry) {
    auto client = UpstreamKeepAliveSpool::create();
    ASSERT_TRUE(client);
    const int port = test::free_tcp_port();
    const PostResult r =
        client.value()->post_json("http://127.0.0.1:" + std::to_string(port) + "/api/ingest",
                                  std::string_view(batch(1)), {}, opts);
    EXPECT_EQ(r.error_kind, PostErrorKind::transport);
    EXPECT_NE(r.error.find("cannot connect"), std::string::npos) << r.error;
}

// A peer that accepts connections (the kernel's backlog) but never answers.
struct SilentPeer {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = -1;
    SilentPeer() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~SilentPeer() { ::close(fd); }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/api/ingest"; }
};

// The read time-out ends a post to a silent peer instead of hanging it.
TEST_F(PlainHttp, SilentPeerTimesOut) {
    SilentPeer peer;
    ASSERT_GT(peer.port, 0);
    auto client = UpstreamKeepAliveSpool::create();
    ASSERT_TRUE(client);
    PostOptions quick = opts;
    quick.timeout_sec = 0.2;
    const PostResult r = client.value()->post_json(
        peer.url(), std::string_view(batch(1)), {}, quick);
    EXPECT_EQ(r.error_kind, PostErrorKind::transport);
    EXPECT_NE(r.error.find("timeout"), std::string::npos) << r.error;
    EXPECT_EQ(client.value()->connections_opened(), 2u);  // the retry used a fresh connection
}

// Posts from several threads share the one connection: the client's lock
// serialises them, so each body arrives whole, once.
TEST_F(PlainHttp, ConcurrentPostsAreSerialisedOnOneConnection) {
    orvane::test::TempDir spool_dir;
    auto client = UpstreamKeepAliveSpool::create((spool_dir.path() / "s.db").string());
    ASSERT_TRUE(client);
    auto& c = *client.value();
    for (int i = 100; i < 105; ++i)
        ASSERT_TRUE(c.enqueue(std::string_view(batch(i))));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                if (!c.post_json(server.url(), std::string_view(batch(t * 10 + i)), {}, opts).ok())
                    ++failures;
            }
        });
    }
    threads.emplace_back([&] { c.drain(server.url(), {}, opts, 10); });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(c.pending_count(), 0);
    EXPECT_EQ(c.connections_opened(), 1u);
    std::set<std::string> bodies;
    for (const auto& r : server.records())
        bodies.insert(r.body);
    EXPECT_EQ(bodies.size(), 37u);
    EXPECT_EQ(server.records().size(), 37u);
}

// A reader of the counts (the desktop's status line) never waits for a post:
// one post hangs against a peer that accepts and never answers while the
// counts are read from another thread.
TEST_F(PlainHttp, ConcurrentCountsAnswerWhileAPostIsStalled) {
    SilentPeer peer;
    ASSERT_GT(peer.port, 0);
    orvane::test::TempDir spool_dir;
    auto client = UpstreamKeepAliveSpool::create((spool_dir.path() / "s.db").string());
    ASSERT_TRUE(client);
    auto& c = *client.value();
    ASSERT_TRUE(c.enqueue(std::string_view(batch(1))));
    ASSERT_TRUE(c.enqueue(std::string_view(batch(2))));

    PostOptions slow = opts;
    slow.timeout_sec = 1.5;  // with its retry the post stalls for 3 s
    std::atomic<bool> post_done{false};
    std::thread poster([&] {
        c.drain(peer.url(), {}, slow);
        post_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the drain is in its post
    ASSERT_FALSE(post_done.load());
    auto counts = std::async(std::launch::async, [&] {
        return std::make_pair(c.pending_count(), c.has_spool());
    });
    const bool answered = counts.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the counts waited for the stalled post";
    EXPECT_FALSE(post_done.load()) << "the post ended before the counts were read";
    const auto [rows, has_spool] = counts.get();
    EXPECT_EQ(rows, 2);
    EXPECT_TRUE(has_spool);
    poster.join();
    EXPECT_EQ(c.pending_count(), 2);  // nothing delivered, nothing lost
}

TEST_F(PlainHttp, ClockOffsetFromTheHealthEndpoint) {
    const HeaderList h = _build_auth_headers("", "pw", "");
    for (ClockRule rule : {ClockRule::desktop, ClockRule::service}) {
        const auto off = fetch_clock_offset(server.url("/api/ingest"), h, opts, rule);
        ASSERT_TRUE(off.has_value());
        EXPECT_NEAR(*off, 1000.0, 5.0);
    }
    const auto recs = server.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].method, "GET");
    EXPECT_EQ(recs[0].path, "/api/health");
    EXPECT_EQ(recs[0].header("Content-Type"), "");
    EXPECT_EQ(recs[0].header("X-Login-Password"), "pw");
    // No health endpoint there: the offset is left to the caller.
    EXPECT_FALSE(fetch_clock_offset("http://127.0.0.1:1/api/ingest", h, opts, ClockRule::service)
                     .has_value());
}

}  // namespace
}  // namespace orvane::upstream
