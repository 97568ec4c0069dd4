// Upstream transport benchmarks. Each figure is read as a ratio against its
// baseline from the same run:
//   PostNewConnection / PostKeptAlive : what keeping the HTTPS connection saves
//   SpoolDrainRow / SpoolEnqueue      : cost of delivering a spooled batch
//                                       against storing it
// The HTTPS peer is a private nginx on loopback with a private CA (the test
// fixture's), answering at once so the client and TLS costs dominate.
#include <benchmark/benchmark.h>

#include <memory>

#include "temp_dir.h"
#include "upstream/ingest_peers.h"
#include "upstream/keep_alive_client.h"
#include "upstream/tls.h"

namespace orvane::upstream {
namespace {

struct Peer {
    orvane::test::TempDir dir;
    test::TestPki pki{dir.path() / "pki"};
    test::IngestServer backend{dir.path()};
    std::unique_ptr<test::NginxFront> nginx;
    TlsContextPtr ctx;
    std::string error;

    Peer() {
        if (!test::NginxFront::available()) {
            error = "nginx is not installed";
            return;
        }
        if (!pki.error.empty() || !backend.ok()) {
            error = pki.error.empty() ? "ingest server did not start" : pki.error;
            return;
        }
        nginx = std::make_unique<test::NginxFront>(dir.path() / "nginx", pki, backend.port());
        if (!nginx->ready()) {
            error = "nginx did not start";
            return;
        }
        TlsSettings s;
        s.tls_mode = std::string(TLS_MODE_CUSTOM_CA);
        s.ca_cert = pki.ca().string();
        auto r = _build_upstream_ssl_context("https://x/", s);
        if (!r)
            error = r.error();
        else
            ctx = r.value();
    }
    PostOptions options() const {
        PostOptions o;
        o.timeout_sec = 5.0;
        o.tls = ctx;
        o.sni_override = "ingest.test";
        return o;
    }
    std::string url() const { return nginx->url(nginx->main_port, "/fast"); }
};

Peer& peer() {
    static Peer p;
    return p;
}

const std::string& body() {
    static const std::string b = [] {
        std::string s = R"({"node_id":"bench","signals":[)";
        for (int i = 0; i < 20; ++i)
            s += R"({"freq_mhz":433.92,"power_db":-41.5,"match_tag":"x"},)";
        return s + "{}]}";
    }();
    return b;
}

void post_loop(benchmark::State& state, bool reconnect) {
    Peer& p = peer();
    if (!p.error.empty()) {
        state.SkipWithError(p.error.c_str());
        return;
    }
    auto client = UpstreamKeepAliveSpool::create();
    const auto opts = p.options();
    const HeaderList h = _build_auth_headers("", "pw", "application/json");
    for (auto _ : state) {
        if (reconnect)
            client.value()->close();
        const PostResult r = client.value()->post_json(p.url(), std::string_view(body()), h, opts);
        if (!r.ok()) {
            state.SkipWithError(r.error.c_str());
            return;
        }
    }
    state.counters["connections"] = static_cast<double>(client.value()->connections_opened());
}

void BM_PostKeptAlive(benchmark::State& state) {
    post_loop(state, false);
}
void BM_PostNewConnection(benchmark::State& state) {
    post_loop(state, true);
}
BENCHMARK(BM_PostKeptAlive)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PostNewConnection)->Unit(benchmark::kMicrosecond);

void BM_SpoolEnqueue(benchmark::State& state) {
    orvane::test::TempDir dir;
    auto client = UpstreamKeepAliveSpool::create((dir.path() / "s.db").string(), 5000);
    for (auto _ : state) {
        auto n = client.value()->enqueue(std::string_view(body()));
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_SpoolEnqueue)->Unit(benchmark::kMicrosecond);

// One spooled batch delivered over the kept-alive HTTPS connection and
// removed; refilling the spool is outside the timing.
void BM_SpoolDrainRow(benchmark::State& state) {
    Peer& p = peer();
    if (!p.error.empty()) {
        state.SkipWithError(p.error.c_str());
        return;
    }
    orvane::test::TempDir dir;
    auto client = UpstreamKeepAliveSpool::create((dir.path() / "s.db").string(), 5000);
    const auto opts = p.options();
    for (auto _ : state) {
        state.PauseTiming();
        client.value()->enqueue(std::string_view(body()));
        state.ResumeTiming();
        if (client.value()->drain(p.url(), {}, opts, 1) != 1) {
            state.SkipWithError("drain delivered nothing");
            return;
        }
    }
}
BENCHMARK(BM_SpoolDrainRow)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvane::upstream

BENCHMARK_MAIN();
