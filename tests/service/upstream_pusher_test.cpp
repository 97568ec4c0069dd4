// The push cycle against real sockets on loopback: the recording ingest
// server, a port with nobody listening, and a minimal answering peer. Time is
// a hand-driven monotonic clock, so back-off and heartbeats need no waiting.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scan/tracking_rules.h"
#include "service/upstream_pusher.h"
#include "temp_dir.h"
#include "upstream/ingest_peers.h"
#include "upstream/spool.h"

namespace orvane::service {
namespace {

using test::IngestServer;

// Keeps each printed line for the tests to search. The mutex is needed because the pusher's worker
// thread and the test thread may both be printing or reading at the same moment.
class RecordingConsole : public ServiceConsole {
  public:
    void line(std::string_view text) override {
        std::lock_guard lock(mu_);
        lines_.emplace_back(text);
    }
    // Returns a copy made under the lock, so a caller can loop over it while the worker goes on
    // adding lines.
    std::vector<std::string> lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    std::string all() {
        // Takes no lock itself: lines() locks, and std::mutex must not be locked twice by one
        // thread.
        std::string s;
        for (const auto& l : lines())
            s += l + "\n";
        return s;
    }

  private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// Answers every request on `port` with 200 and `body` (default
// {"accepted": 7}), one request per connection, or, when `silent`, reads the
// request and never answers; bound to loopback only.
class AnsweringPeer {
  public:
    // Binds and listens before the thread starts, so a client can connect as soon as the
    // constructor returns. If either call fails, ok() is false and no thread runs; a test has to
    // check ok() first.
    explicit AnsweringPeer(int port, std::string body = "{\"accepted\": 7}", bool silent = false)
        : body_(std::move(body)), silent_(silent) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
        if (ok_)
            thread_ = std::thread([this] { serve(); });
    }
    // Shutting down the listening socket makes a blocked accept() fail, which ends serve() and
    // lets the join return. The held connections are closed after the join, because until then the
    // serving thread may still be adding to them.
    ~AnsweringPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable())
            thread_.join();
        for (const int c : held_)
            ::close(c);
    }
    bool ok() const { return ok_; }
    int requests() const { return requests_.load(); }

  private:
    // Handles one connection at a time on the serving thread: reads a whole request, counts it,
    // then answers and closes, or holds the connection when silent. A failing accept() ends the
    // loop.
    void serve() {
        for (;;) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            std::string req;
            char buf[4096];
            // Total request size in bytes, npos until the blank line after the headers has
            // arrived. With the header end at offset 120 and a Content-Length of 50, need becomes
            // 120 + 4 + 50 = 174.
            std::size_t need = std::string::npos;
            while (need == std::string::npos || req.size() < need) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                req.append(buf, static_cast<std::size_t>(n));
                // Searches the whole text read so far, since the blank line may be split between
                // two reads.
                const auto end = req.find("\r\n\r\n");
                if (need == std::string::npos && end != std::string::npos) {
                    std::size_t len = 0;
                    const auto cl = req.find("Content-Length: ");
                    // A match behind the header end belongs to the body and is not taken as the
                    // length. With no length header, len stays 0 and the request ends at the blank
                    // line.
                    if (cl != std::string::npos && cl < end)
                        len = std::stoul(req.substr(cl + 16));
                    need = end + 4 + len;
                }
            }
            // Counted before the answer goes out, so a client that has its answer already finds
            // the request in requests(). A connection that broke off early is counted too.
            ++requests_;
            // The loop returns to accept(), so a client that gives up and connects again is taken
            // in and counted as well.
            if (silent_) {
                held_.push_back(c);  // open and unanswered until the peer ends
                continue;
            }
            const std::string resp =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                "Connection: close\r\nContent-Length: " +
                std::to_string(body_.size()) + "\r\n\r\n" + body_;
            // A client that gives up on a long answer closes its end: no SIGPIPE.
            std::size_t off = 0;
            // One send() may take just part of a long body, so the loop goes on from off until
            // everything is written or the client is gone.
            while (off < resp.size()) {
                const ssize_t w = ::send(c, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
                if (w <= 0)
                    break;
                off += static_cast<std::size_t>(w);
            }
            ::close(c);
        }
    }
    std::string body_;
    bool silent_ = false;
    int fd_ = -1;
    bool ok_ = false;
    // Atomic because the test thread reads it through requests() while the serving thread counts.
    std::atomic<int> requests_{0};
    std::vector<int> held_;  // only the serving thread touches it before the join
    std::thread thread_;
};

// A minimal record whose merge key equals its frequency, so records at different frequencies stay
// apart.
scan::ServiceDiscoveryEntry entry(double mhz) {
    scan::ServiceDiscoveryEntry e;
    e.merge_key = mhz;
    e.freq_mhz = mhz;
    e.match_ref = "ref";
    return e;
}

// Pending key in steps of 0.0001 MHz: 433.92 gives 4339200. Adding 0.5 before the cast rounds to
// the nearest step, so a product just below the whole number is not cut down by one. This holds
// for non-negative frequencies.
std::int64_t key_of(double mhz) {
    return static_cast<std::int64_t>(mhz * 10000.0 + 0.5);
}

// Everything a pusher refers to, with a clock the test sets by hand. The pusher keeps references
// into the rig, so a test declares the rig first and thereby destroys it last.
struct Rig {
    orvane::test::TempDir dir;
    RecordingConsole console;
    scan::ServicePendingMap pending{scan::MAX_UPSTREAM_PENDING};
    gps::ServiceGpsState gps;
    // The clock's reading in seconds. Nothing but the test changes it, so time stands still
    // between two assignments.
    double now = 1000.0;
    std::unique_ptr<upstream::UpstreamKeepAliveSpool> client;

    UpstreamPushConfig config(const std::string& url) {
        UpstreamPushConfig c;
        c.url = url;
        c.node_id = "rig-node";
        // The back-off grows from this value: the first failure doubles it to 4 s, which is where
        // the "retry in 4s" texts come from.
        c.push_interval_sec = 2.0;
        c.heartbeat_interval_sec = 10.0;
        c.http_timeout_sec = 2.0;
        // With 0 no clock request shows up at the server, and the tests can compare the number of
        // records exactly.
        c.clock_sync_interval_sec = 0.0;
        return c;
    }
    // Replaces the rig's client, so a pusher made earlier must be destroyed before the second
    // call: it still refers to the old one. Left without a spool path, the pusher puts failed
    // records back into the pending map.
    std::unique_ptr<UpstreamPusher> pusher(const UpstreamPushConfig& c,
                                           const std::string& spool = {}) {
        client = upstream::UpstreamKeepAliveSpool::create(spool).value();
        // The clock lambda captures the rig's address and reads now at each call, so a later
        // change of rig.now takes effect at once. The rig must stay where it is.
        return std::make_unique<UpstreamPusher>(c, *client, pending, gps, console,
                                                [this] { return now; });
    }
};

// Walks the clock by hand through one heartbeat, one signal batch and a second heartbeat, then
// checks what the server recorded for each.
TEST(UpstreamPusher, HeartbeatOnlyWhenNothingIsPendingAndTheIntervalPassed) {
    Rig rig;
    IngestServer server(rig.dir.path());
    ASSERT_TRUE(server.ok());
    auto p = rig.pusher(rig.config(server.url()));

    ASSERT_TRUE(p->flush_pending(true));  // the start-up heartbeat
    EXPECT_DOUBLE_EQ(p->last_heartbeat(), 1000.0);
    rig.now = 1009.9;
    EXPECT_FALSE(p->run_cycle());  // nothing pending, heartbeat not yet due
    rig.pending.put(key_of(433.92), entry(433.92));
    EXPECT_TRUE(p->run_cycle());  // pending signals go at once
    // 19.8 s after the first heartbeat but 9.9 s after the signal batch at 1009.9: a delivered
    // signal batch also puts off the next heartbeat, so nothing is due yet.
    rig.now = 1019.8;
    EXPECT_FALSE(p->run_cycle());
    rig.now = 1019.9;
    EXPECT_TRUE(p->run_cycle());  // 10 s after the last success

    const auto recs = server.records();
    // Two of the five calls sent nothing, which leaves three requests. The assertion must stop the
    // test here on a mismatch, because the lines below index into recs.
    ASSERT_EQ(recs.size(), 3u);
    const auto hb1 = nlohmann::json::parse(recs[0].body);
    const auto sig = nlohmann::json::parse(recs[1].body);
    const auto hb2 = nlohmann::json::parse(recs[2].body);
    EXPECT_EQ(hb1["node"]["status"], "ONLINE");
    EXPECT_FALSE(hb1.contains("signals"));
    EXPECT_FALSE(hb1.contains("node_gps"));  // no fix
    // The two kinds of batch exclude each other here: the heartbeat has a node object and no
    // signals, the signal batch has signals and no node object.
    EXPECT_FALSE(sig.contains("node"));
    ASSERT_EQ(sig["signals"].size(), 1u);
    EXPECT_EQ(sig["signals"][0]["freq_mhz"], 433.92);
    EXPECT_TRUE(hb2.contains("node"));
    EXPECT_EQ(recs[1].header("Content-Type"), "application/json");
    EXPECT_EQ(p->sent_batches(), 3);
    EXPECT_EQ(p->sent_signals(), 1);  // the server's accepted count
    EXPECT_TRUE(p->connected());
    // One "connected" line for the whole run of successes.
    const std::string out = rig.console.all();
    // Equal first and last positions mean the text does not occur twice. Two misses would be equal
    // too, so the next check is needed to show that the line is there at all.
    EXPECT_EQ(out.find("Upstream connected"), out.rfind("Upstream connected")) << out;
    EXPECT_NE(out.find("[+] Upstream connected -> " + server.url() +
                       " (node=rig-node, HTTP 200, keep-alive)"),
              std::string::npos)
        << out;
}

// Fails five times against a port with no listener, then lets a peer answer on the same port and
// checks that the back-off starts afresh.
TEST(UpstreamPusher, BacksOffFourEightSixteenThirtyThirtyThenResetsOnSuccess) {
    Rig rig;
    const int port = test::free_tcp_port();
    auto p = rig.pusher(rig.config("http://127.0.0.1:" + std::to_string(port) + "/api/ingest"));
    rig.pending.put(key_of(433.92), entry(433.92));
    rig.pending.put(key_of(868.3), entry(868.3));

    // The first failure sets the 4 s wait; the loop then covers the four that follow. Its length
    // is checked further down through the console text.
    ASSERT_FALSE(p->flush_pending(false));
    // Each retry doubles the wait: 4 to 8, 8 to 16, then 16 to 32, which is capped at 30, where it
    // stays.
    for (double want : {8.0, 16.0, 30.0, 30.0}) {
        const double retry_at = p->next_retry_at();
        // Just before the retry time run_cycle() has to refuse, even though signals are pending;
        // exactly at the retry time it has to try. It returns true for an attempt that failed as
        // well.
        rig.now = retry_at - 0.01;
        EXPECT_FALSE(p->run_cycle()) << "retried before " << retry_at;
        rig.now = retry_at;
        EXPECT_TRUE(p->run_cycle());
        EXPECT_DOUBLE_EQ(p->backoff_sec(), want);
        EXPECT_DOUBLE_EQ(p->next_retry_at(), rig.now + want);
    }
    // One failure from the direct flush and four from the loop.
    EXPECT_EQ(p->failed(), 5);
    EXPECT_FALSE(p->connected());
    // Without a spool the records are back, in their order.
    const auto back = rig.pending.take_all();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].first, key_of(433.92));
    EXPECT_EQ(back[1].first, key_of(868.3));
    // take_all() emptied the map. One record goes back, so that the later cycle has something to
    // send.
    rig.pending.put(back[0].first, back[0].second);

    std::vector<std::string> retry_texts;
    for (const auto& l : rig.console.lines()) {
        EXPECT_NE(l.find("] [!] Upstream error: "), std::string::npos) << l;
        // Cuts out the tail of the line from the last " (retry in ", leaving out the error text,
        // which depends on the system.
        retry_texts.push_back(l.substr(l.rfind(" (retry in ")));
    }
    EXPECT_EQ(retry_texts,
              (std::vector<std::string>{" (retry in 4s)", " (retry in 8s)", " (retry in 16s)",
                                        " (retry in 30s)", " (retry in 30s)"}));

    AnsweringPeer peer(port);
    ASSERT_TRUE(peer.ok());
    rig.now = p->next_retry_at();
    EXPECT_TRUE(p->run_cycle());
    EXPECT_EQ(peer.requests(), 1);
    EXPECT_TRUE(p->connected());
    // Success takes the back-off back to the push interval and clears the retry time; 0 means that
    // no retry is being waited for.
    EXPECT_DOUBLE_EQ(p->backoff_sec(), 2.0);
    EXPECT_DOUBLE_EQ(p->next_retry_at(), 0.0);
    // The batch held one signal but the peer answered "accepted": 7, so 7 shows that the count
    // comes from the answer and not from the batch.
    EXPECT_EQ(p->sent_signals(), 7);  // as the peer counted them
    EXPECT_EQ(rig.pending.size(), 0u);
}

// Fills a spool file through one pusher that cannot reach its server, then has a second pusher on
// the same file deliver it. The inner block ends the first pusher before its client is replaced.
TEST(UpstreamPusher, FailedHeartbeatIsNeverSpooledButASignalBatchIsAndDrainsOldestFirst) {
    Rig rig;
    const auto spool = (rig.dir.path() / "spool.db").string();
    const int dead = test::free_tcp_port();
    {
        auto p = rig.pusher(rig.config("http://127.0.0.1:" + std::to_string(dead) + "/api/ingest"),
                            spool);
        EXPECT_FALSE(p->flush_pending(true));
        EXPECT_EQ(rig.client->pending_count(), 0);  // the heartbeat is gone
        rig.pending.put(key_of(100.0), entry(100.0));
        // The clock still stands at 1000, so flush_pending() has to take the record without
        // waiting for a retry time to pass.
        EXPECT_FALSE(p->flush_pending(false));
        rig.pending.put(key_of(200.0), entry(200.0));
        // Forcing a heartbeat does not make the batch disposable: as it carries a signal it is
        // spooled, which brings the count to 2.
        EXPECT_FALSE(p->flush_pending(true));  // forced, but it carries a signal
        EXPECT_EQ(rig.client->pending_count(), 2);
        EXPECT_EQ(rig.pending.size(), 0u);  // spooled, not put back
        EXPECT_NE(rig.console.all().find(" [spooled to SQLite: 2 batch(es)] (retry in "),
                  std::string::npos)
            << rig.console.all();
    }
    IngestServer server(rig.dir.path());
    ASSERT_TRUE(server.ok());
    auto p = rig.pusher(rig.config(server.url()), spool);
    // One flush makes three posts: first the heartbeat, which shows that the server is back, then
    // the two spooled batches in the order they were written.
    ASSERT_TRUE(p->flush_pending(true));
    const auto recs = server.records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_TRUE(nlohmann::json::parse(recs[0].body).contains("node"));
    EXPECT_EQ(nlohmann::json::parse(recs[1].body)["signals"][0]["freq_mhz"], 100.0);
    EXPECT_EQ(nlohmann::json::parse(recs[2].body)["signals"][0]["freq_mhz"], 200.0);
    // Drained batches count as sent: one heartbeat plus two from the spool.
    EXPECT_EQ(p->sent_batches(), 3);
    EXPECT_EQ(rig.client->pending_count(), 0);
    EXPECT_NE(rig.console.all().find(
                  "[+] Drained 2 offline-spooled batch(es) (0 remaining in SQLite spool)"),
              std::string::npos);
}

// A full disk (the file size limit fails every write beyond it, as ENOSPC
// would): the batch cannot be spooled, so its records stay pending.
TEST(UpstreamPusher, SpoolWriteFailureKeepsTheRecordsPending) {
    Rig rig;
    const auto spool = (rig.dir.path() / "spool.db").string();
    const int dead = test::free_tcp_port();
    // The spool has to be created before the limit is lowered; otherwise opening the file could
    // fail instead of the write that is tested.
    auto p =
        rig.pusher(rig.config("http://127.0.0.1:" + std::to_string(dead) + "/api/ingest"), spool);
    constexpr int RECORDS = 1500;  // a batch far larger than the limit below
    // Steps of 0.01 MHz give 1500 different keys, 1000000, 1000100 and so on, so no record
    // replaces another and the final size can be compared with RECORDS.
    for (int i = 0; i < RECORDS; ++i)
        rig.pending.put(key_of(100.0 + i * 0.01), entry(100.0 + i * 0.01));

    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. When it is ignored,
    // write() fails with an error that the spool can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Lowers the soft limit alone. The hard limit stays as it was, so the old value can be
    // restored without extra rights.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool sent = p->flush_pending(false);
    // The limit applies to the whole process, so it is lifted before any check writes output, and
    // before the signal gets its old handler back.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(sent);
    EXPECT_EQ(rig.client->pending_count(), 0);
    // All 1500 records are back in memory although a spool is configured: a record has to be in
    // one of the two places after a failed flush.
    EXPECT_EQ(rig.pending.size(), static_cast<std::size_t>(RECORDS));
    const std::string out = rig.console.all();
    EXPECT_NE(out.find("] [!] Offline spool write failed ("), std::string::npos) << out;
    EXPECT_NE(out.find("); the batch stays pending in memory"), std::string::npos) << out;
    EXPECT_EQ(out.find("[spooled to SQLite"), std::string::npos) << out;
}

// Runs the real worker thread: its start must send a heartbeat and shutdown() must send what is
// still pending, neither of them waiting for the push interval.
TEST(UpstreamPusher, WorkerSendsAtStartAndShutdownMakesTheFinalFlush) {
    Rig rig;
    IngestServer server(rig.dir.path());
    ASSERT_TRUE(server.ok());
    auto cfg = rig.config(server.url());
    cfg.push_interval_sec = 60.0;  // only the wake and the shutdown move it
    auto p = rig.pusher(cfg);
    // A position set by hand counts as a fix, so this heartbeat carries node_gps, unlike the one
    // of a rig without a position.
    rig.gps.set_position(52.355, 4.9, 5.0, gps::ServiceGpsState::AbsentAlt::Clear, "Manual",
                         "Manual");
    p->start();
    // The 20 s limit lies well below the 60 s interval, so a heartbeat seen in time comes from the
    // start and not from a timer.
    ASSERT_TRUE(test::wait_until([&] { return server.records().size() == 1; }, 20.0));
    // Added without a wake(), which leaves the flush inside shutdown() to send it.
    rig.pending.put(key_of(433.92), entry(433.92));
    p->shutdown();
    const auto recs = server.records();
    ASSERT_EQ(recs.size(), 2u);
    const auto hb = nlohmann::json::parse(recs[0].body);
    EXPECT_EQ(hb["node_gps"]["lat"], 52.355);
    EXPECT_EQ(hb["node_gps"]["source"], "Manual");
    EXPECT_EQ(nlohmann::json::parse(recs[1].body)["signals"].size(), 1u);
}

// What the server says after a 2xx decides whether the batch counts as
// delivered: only an answer the cycle cannot trust sends it to the spool.
TEST(UpstreamPusher, ServerAnswersDecideBetweenDeliveredAndSpooled) {
    // One answer of the peer and what the cycle must make of it. Each case flushes the same two
    // signals, so 2 means that the batch size was counted and 1 that the server's figure was used.
    struct Case {
        const char* name;
        std::string body;
        bool silent;
        bool delivered;
        std::int64_t signals_counted;  // sent_signals after the flush
        const char* error_part;        // in the failure line when not delivered
    };
    // Text without a leading brace is accepted as it is, while a leading brace makes the answer
    // count as JSON that must parse. The long answers are 1 MiB, which is still read, and 17 MiB,
    // which is beyond the limit.
    const std::vector<Case> cases = {
        {"plain text counts every signal", "stored, thanks", false, true, 2, ""},
        {"empty body counts every signal", "", false, true, 2, ""},
        {"JSON without accepted counts every signal", "{\"ok\": true}", false, true, 2, ""},
        {"accepted as a real number", "{\"accepted\": 1.0}", false, true, 1, ""},
        {"a long text answer is still read", std::string(1 << 20, 'x'), false, true, 2, ""},
        {"a brace that opens no JSON", "{accepted: two", false, false, 0,
         "invalid JSON in the server's answer"},
        {"an answer beyond the client's limit", std::string(17u << 20, 'y'), false, false, 0,
         "body limit"},
        {"a server that never answers", "", true, false, 0, "timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig and peer for each case, so the failure count, the spool and the back-off
        // start from nothing.
        Rig rig;
        const int port = test::free_tcp_port();
        AnsweringPeer peer(port, c.body, c.silent);
        ASSERT_TRUE(peer.ok());
        auto cfg = rig.config("http://127.0.0.1:" + std::to_string(port) + "/api/ingest");
        // Keeps the silent case short: the flush has to give up after this time.
        cfg.http_timeout_sec = 0.5;
        auto p = rig.pusher(cfg, (rig.dir.path() / "spool.db").string());
        rig.pending.put(key_of(433.92), entry(433.92));
        rig.pending.put(key_of(868.3), entry(868.3));

        EXPECT_EQ(p->flush_pending(false), c.delivered);
        // At least one rather than exactly one, so the check also holds if the client connects a
        // second time.
        EXPECT_GE(peer.requests(), 1);
        EXPECT_EQ(p->sent_signals(), c.signals_counted);
        EXPECT_EQ(p->connected(), c.delivered);
        EXPECT_EQ(rig.pending.size(), 0u);  // nothing put back beside the spool
        if (c.delivered) {
            EXPECT_EQ(rig.client->pending_count(), 0);
            EXPECT_EQ(p->failed(), 0);
        } else {
            // One spooled batch holds both signals; the spool counts batches, not signals.
            EXPECT_EQ(rig.client->pending_count(), 1) << rig.console.all();
            EXPECT_EQ(p->failed(), 1);
            const std::string out = rig.console.all();
            EXPECT_NE(out.find("] [!] Upstream error: "), std::string::npos) << out;
            EXPECT_NE(out.find(c.error_part), std::string::npos) << out;
            EXPECT_NE(out.find(" [spooled to SQLite: 1 batch(es)] (retry in 4s)"),
                      std::string::npos)
                << out;
        }
    }
}

// The worker and a second flushing thread (the runner's final flush when the
// worker overstays the join limit) share the back-off, heartbeat and clock
// state; run both hard against a dead port so that an unguarded field shows
// under ThreadSanitizer, and check that no batch went missing on the way.
TEST(UpstreamPusherConcurrency, OverlappingFlushesLoseNoRecordAndCountEveryFailure) {
    orvane::test::TempDir dir;
    RecordingConsole console;
    scan::ServicePendingMap pending{scan::MAX_UPSTREAM_PENDING};
    gps::ServiceGpsState gps;
    const std::string spool = (dir.path() / "spool.db").string();
    auto client = upstream::UpstreamKeepAliveSpool::create(spool).value();
    UpstreamPushConfig cfg;
    cfg.url = "http://127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/api/ingest";
    cfg.push_interval_sec = 0.001;
    cfg.heartbeat_interval_sec = 10.0;
    cfg.http_timeout_sec = 1.0;
    cfg.clock_sync_interval_sec = 0.001;  // a health request on every flush
    // Each reading is 100 s later, so no back-off ever holds a cycle back.
    std::atomic<std::int64_t> ticks{0};
    // The readings run 100, 200, 300 and so on. A step of 100 s is longer than the greatest
    // back-off and the 10 s heartbeat interval, so retries and heartbeats are due at each cycle.
    UpstreamPusher p(cfg, *client, pending, gps, console,
                     [&ticks] { return 100.0 * static_cast<double>(++ticks); });

    constexpr int RECORDS = 150;
    p.start();
    for (int i = 0; i < RECORDS; ++i) {
        const double mhz = 100.0 + i;
        pending.put(key_of(mhz), entry(mhz));
        p.wake();
        // Worker and test thread compete for the record just added. Whichever gets it, nobody
        // listens on the port, so this flush cannot report success. Every third call forces a
        // heartbeat.
        EXPECT_FALSE(p.flush_pending(i % 3 == 0));
        // The worker may change the back-off between these two reads, so they check its bounds and
        // not an exact value.
        EXPECT_LE(p.backoff_sec(), upstream::UPSTREAM_MAX_BACKOFF_SEC);
        EXPECT_GE(p.backoff_sec(), cfg.push_interval_sec);
    }
    // Ends the worker before the spool and the counters are read, so the figures below no longer
    // change.
    p.shutdown();

    // Every record left in exactly one spooled batch: none lost, none twice.
    auto db = upstream::SqliteSpool::open(spool, 5000);
    ASSERT_TRUE(db) << db.error();
    const auto rows = db.value().oldest(5000);
    ASSERT_TRUE(rows) << rows.error();
    // One counter per record: 100 MHz maps to index 0 and 249 MHz to 149. at() throws for a
    // frequency that no record had.
    std::vector<int> seen(RECORDS, 0);
    for (const auto& row : rows.value()) {
        const auto batch = nlohmann::json::parse(row.payload_json);
        for (const auto& s : batch["signals"])
            ++seen.at(static_cast<std::size_t>(std::lround(s["freq_mhz"].get<double>() - 100.0)));
    }
    for (int i = 0; i < RECORDS; ++i)
        EXPECT_EQ(seen[static_cast<std::size_t>(i)], 1) << "record " << i;
    EXPECT_EQ(pending.size(), 0u);

    std::int64_t failure_lines = 0;
    for (const auto& l : console.lines())
        failure_lines += l.find("] [!] Upstream error: ") != std::string::npos;
    // Each failure must have printed exactly one error line, even when both threads fail at the
    // same time.
    EXPECT_EQ(p.failed(), failure_lines);
    // The forced flushes are i = 0, 3, ... 147, which makes 50, and (150 + 2) / 3 is 50 too. The
    // worker's own failures come on top, hence a lower bound.
    EXPECT_GE(p.failed(), (RECORDS + 2) / 3);  // at least every forced heartbeat
    EXPECT_EQ(p.sent_batches(), 0);
    EXPECT_FALSE(p.connected());
}

}  // namespace
}  // namespace orvane::service
