// The service streaming to the recording ingest server as a user runs it: the
// program, the simulated radio first on PATH, one pass over the 433.92 MHz
// carrier of the scene.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "program_run.h"
#include "temp_dir.h"
#include "upstream/ingest_peers.h"
#include "upstream/spool.h"

namespace orvane::service {
namespace {

namespace fs = std::filesystem;
using test::IngestServer;

// Distinctive texts, so that finding one in the output or in a log can only mean that the program
// wrote it there.
const std::string PASSWORD = "pw-Zq81-never-printed";
const std::string API_KEY = "key-Lm42-never-printed";

using orvane::test::read_all;

// Runs the client program as a child process against a server in the test. dir is declared before
// sim, whose cache path is built from it.
class UpstreamRun : public ::testing::Test {
  protected:
    orvane::test::TempDir dir;
    orvane::test::SimulatorOnPath sim{dir.path() / "cache"};

    fs::path logs() const { return dir.path() / "logs"; }

    // Runs one headless pass from 420 to 445 MHz, a range that includes the 433.92 MHz carrier,
    // and returns the captured output. The extra arguments go behind the common ones, and a run is
    // given 120 seconds.
    platform::RunResult run(const std::string& url, const std::vector<std::string>& extra) {
        platform::RunRequest req;
        req.argv = {ORVANE_BINARY_DIR "/orvane-client-v3.bin",
                    "--headless",
                    "--single-pass",
                    "--scope",
                    "custom",
                    "--start-mhz",
                    "420",
                    "--stop-mhz",
                    "445",
                    "--lna",
                    "16",
                    "--log-dir",
                    logs().string(),
                    "--node-id",
                    "run-node",
                    "--upstream-url",
                    url};
        req.argv.insert(req.argv.end(), extra.begin(), extra.end());
        req.timeout_sec = 120;
        return platform::run_capture(req);
    }
};

using test::has_carrier;

TEST_F(UpstreamRun, HeartbeatFirstThenTheDetectionsWithoutLeakingSecrets) {
    IngestServer server(dir.path());
    ASSERT_TRUE(server.ok());
    const auto r = run(server.url(), {"--upstream-password", PASSWORD, "--api-key", API_KEY,
                                      "--status-interval", "0.001"});
    ASSERT_TRUE(r.started()) << r.error;
    const std::string& out = r.output.out;
    // Checked with the output attached, because the child's own text is the best hint at why it
    // failed.
    EXPECT_EQ(r.output.status.exit_code, 0) << out << r.output.err;
    EXPECT_NE(out.find("[Orvane-Client V3] Upstream -> " + server.url() +
                       " [Password] [TLS: System CA Store (Strict)] [Keep-Alive] [SQLite Spool: "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[+] Upstream connected -> " + server.url() + " (node=run-node, HTTP 200"),
              std::string::npos)
        << out;

    const auto recs = server.records();
    std::vector<nlohmann::json> batches;
    for (const auto& rec : recs) {
        // The server records other requests besides the posted batches; those have no batch body
        // to parse.
        if (rec.method != "POST")
            continue;
        batches.push_back(nlohmann::json::parse(rec.body));
        // Checked on each batch, so the heartbeat must carry the credentials as well as the
        // detections.
        EXPECT_EQ(rec.header("X-Login-Password"), PASSWORD);
        EXPECT_EQ(rec.header("X-API-Key"), API_KEY);
    }
    // The start-up heartbeat and at least one batch with detections. The exact number is left
    // open.
    ASSERT_GE(batches.size(), 2u) << out;
    EXPECT_EQ(batches.front()["node"]["status"], "ONLINE");
    EXPECT_EQ(batches.front()["node_id"], "run-node");
    // The carrier may arrive in any of the batches, so one batch that has it is enough.
    bool carrier = false;
    for (const auto& b : batches)
        carrier = carrier || has_carrier(b);
    EXPECT_TRUE(carrier) << out;

    // The same secrets that had to reach the server in the headers must not show in standard
    // output, standard error or the CSV logs.
    for (const auto& secret : {PASSWORD, API_KEY}) {
        EXPECT_EQ(out.find(secret), std::string::npos);
        EXPECT_EQ(r.output.err.find(secret), std::string::npos);
        for (const auto& e : fs::directory_iterator(logs()))
            if (e.path().extension() == ".csv") {
                EXPECT_EQ(read_all(e.path()).find(secret), std::string::npos) << e.path();
            }
    }
}

// Two separate runs of the program share one spool file: the first finds no server and leaves its
// batch there, the second delivers it.
TEST_F(UpstreamRun, BatchSpooledWhileTheServerIsDownArrivesWithTheNextRun) {
    const fs::path spool = dir.path() / "spool.db";
    const int dead = test::free_tcp_port();
    const auto down = run("http://127.0.0.1:" + std::to_string(dead) + "/api/ingest",
                          {"--offline-spool", spool.string()});
    ASSERT_TRUE(down.started()) << down.error;
    // An unreachable server does not make the run fail: the scan itself was completed.
    EXPECT_EQ(down.output.status.exit_code, 0) << down.output.out;
    EXPECT_NE(down.output.out.find("[SQLite Spool: " + spool.string() + "]"), std::string::npos)
        << down.output.out;
    EXPECT_NE(down.output.out.find(" [spooled to SQLite: 1 batch(es)]"), std::string::npos)
        << down.output.out;
    {
        // Looks into the file from the test process. The block closes the database again before
        // the second run opens it.
        auto db = upstream::SqliteSpool::open(spool.string(), 5000);
        ASSERT_TRUE(db) << db.error();
        EXPECT_EQ(db.value().count().value(), 1);
    }

    IngestServer server(dir.path());
    ASSERT_TRUE(server.ok());
    const auto up = run(server.url(), {"--offline-spool", spool.string()});
    ASSERT_TRUE(up.started()) << up.error;
    EXPECT_NE(up.output.out.find("[+] Drained 1 offline-spooled batch(es) (0 remaining"),
              std::string::npos)
        << up.output.out;
    std::vector<nlohmann::json> batches;
    for (const auto& rec : server.records())
        if (rec.method == "POST")
            batches.push_back(nlohmann::json::parse(rec.body));
    ASSERT_GE(batches.size(), 2u);
    // The start-up heartbeat, then the spooled batch of the first run.
    EXPECT_TRUE(batches[0].contains("node"));
    EXPECT_TRUE(has_carrier(batches[1]));
    // The spooled batch keeps the sending time of the first run, so it is older than the heartbeat
    // posted before it. An equal or later time would mean that the payload had been built anew.
    EXPECT_LT(batches[1]["sent_at"].get<double>(), batches[0]["sent_at"].get<double>());
}

}  // namespace
}  // namespace orvane::service
