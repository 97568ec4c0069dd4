// Drills of the whole service against real peers: the program with the
// simulated radio first on PATH, streaming through nginx under each trust
// mode, riding out an outage, surviving kill -9 with its spool intact, and
// keeping on scanning when the spool cannot be used.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "program_run.h"
#include "temp_dir.h"
#include "upstream/ingest_peers.h"
#include "upstream/spool.h"
#include "upstream/tls.h"

namespace orvane::service {
namespace {

namespace fs = std::filesystem;
using test::free_tcp_port;
using test::IngestServer;
using test::NginxFront;
using test::TestPki;
using test::wait_until;

using orvane::test::read_all;

using test::has_carrier;

std::vector<nlohmann::json> posted_batches(const IngestServer& server) {
    std::vector<nlohmann::json> out;
    for (const auto& rec : server.records())
        if (rec.method == "POST")
            out.push_back(nlohmann::json::parse(rec.body));
    return out;
}

std::vector<nlohmann::json> spooled_batches(const fs::path& spool) {
    std::vector<nlohmann::json> out;
    auto db = upstream::SqliteSpool::open(spool.string(), 5000);
    if (!db)
        return out;
    auto rows = db.value().oldest(5000);
    if (!rows)
        return out;
    for (const auto& r : rows.value())
        out.push_back(nlohmann::json::parse(r.payload_json));
    return out;
}

// The "(retry in Ns)" waits of the failure lines, in order.
std::vector<int> announced_waits(const std::vector<std::string>& lines) {
    std::vector<int> waits;
    const std::string mark = "(retry in ";
    for (const auto& l : lines) {
        const auto at = l.rfind(mark);
        if (at != std::string::npos && l.find("] [!] Upstream ") != std::string::npos)
            waits.push_back(std::atoi(l.c_str() + at + mark.size()));
    }
    return waits;
}

// Children of `pid` (the radio tools the service started).
std::vector<int> children_of(int pid) {
    std::vector<int> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = read_all(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == pid)
            out.push_back(std::atoi(name.c_str()));
    }
    return out;
}

// The service as a child process whose output is collected on a thread as it
// comes, so its pipe never fills and a test can wait for a given line.
class ServiceProcess {
  public:
    explicit ServiceProcess(const std::vector<std::string>& argv) {
        platform::ProcessOptions opts;
        opts.stderr_mode = platform::StderrMode::MergeIntoStdout;
        platform::SpawnFault fault = platform::SpawnFault::None;
        child_ = platform::ChildProcess::start(argv, opts, fault, error_);
        if (child_)
            reader_ = std::thread([this] { collect(); });
    }
    ~ServiceProcess() {
        if (child_ && child_->running())
            child_->terminate(5.0);
        finish_reading();
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    bool started() const { return child_.has_value(); }
    const std::string& error() const { return error_; }
    int pid() const { return child_ ? child_->pid() : -1; }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    std::string text() const {
        std::string s;
        for (const auto& l : lines())
            s += l + "\n";
        return s;
    }
    bool wait_for_line(const std::string& part, double limit_sec) const {
        return wait_until(
            [&] {
                for (const auto& l : lines())
                    if (l.find(part) != std::string::npos)
                        return true;
                return false;
            },
            limit_sec);
    }
    // Sends `sig` and waits for the end; the output is complete afterwards.
    std::optional<platform::ExitStatus> stop(int sig, double limit_sec) {
        child_->signal(sig);
        auto status = child_->wait_for(limit_sec);
        finish_reading();
        return status;
    }
    std::optional<platform::ExitStatus> wait(double limit_sec) {
        auto status = child_->wait_for(limit_sec);
        finish_reading();
        return status;
    }

  private:
    void collect() {
        platform::LineReader reader(child_->stdout_fd());
        std::string line;
        // A radio tool left behind by kill -9 may hold the pipe open, so the
        // end of the stream is not the only way out.
        while (!quit_.load()) {
            const auto st = reader.read_line(line, 0.1);
            if (st == platform::LineReader::Status::Eof)
                break;
            if (st == platform::LineReader::Status::Line) {
                std::lock_guard lock(mu_);
                lines_.push_back(line);
            }
        }
        at_end_ = true;
    }
    void finish_reading() {
        if (!reader_.joinable())
            return;
        // The child has ended: its last lines are in the pipe before the end
        // of the stream, unless a leftover tool still holds the pipe open.
        wait_until([&] { return at_end_.load(); }, 3.0);
        quit_ = true;
        reader_.join();
    }

    std::optional<platform::ChildProcess> child_;
    std::string error_;
    std::thread reader_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> at_end_{false};
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

class UpstreamDrill : public ::testing::Test {
  protected:
    orvane::test::TempDir dir;
    orvane::test::SimulatorOnPath sim{dir.path() / "cache"};

    fs::path logs() const { return dir.path() / "logs"; }

    std::vector<std::string> argv(const std::string& url, bool single_pass,
                                  const std::vector<std::string>& extra) const {
        std::vector<std::string> a = {ORVANE_BINARY_DIR "/orvane-client-v3.bin",
                                      "--headless",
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
                                      "drill-node",
                                      "--upstream-url",
                                      url};
        if (single_pass)
            a.push_back("--single-pass");
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    platform::RunResult run_single_pass(const std::string& url,
                                        const std::vector<std::string>& extra) const {
        platform::RunRequest req;
        req.argv = argv(url, true, extra);
        req.timeout_sec = 120;
        req.stderr_mode = platform::StderrMode::MergeIntoStdout;
        return platform::run_capture(req);
    }
};

// ---------------------------------------------------------------------------
// Trust modes through nginx. One private CA for the suite; every case gets a
// fresh ingest server and nginx so that each access log holds its run alone.

struct TrustCase {
    const char* name;
    bool mtls_port;  // the port that demands a client certificate
    std::function<std::vector<std::string>(const TestPki&)> options;
    const char* banner_mode;  // the mode the banner names
    bool delivered;
    // Failure cases: a part of the failure line, and whether any request may
    // have reached nginx at all.
    std::function<std::string(const TestPki&)> failure_part;
    bool nginx_sees_requests;
};

class UpstreamTrustDrill : public UpstreamDrill {
  protected:
    static void SetUpTestSuite() {
        if (!NginxFront::available())
            return;
        pki_dir_ = new orvane::test::TempDir();
        pki_ = new TestPki(pki_dir_->path() / "pki");
    }
    static void TearDownTestSuite() {
        delete pki_;
        delete pki_dir_;
        pki_ = nullptr;
        pki_dir_ = nullptr;
    }
    static orvane::test::TempDir* pki_dir_;
    static TestPki* pki_;
};
orvane::test::TempDir* UpstreamTrustDrill::pki_dir_ = nullptr;
TestPki* UpstreamTrustDrill::pki_ = nullptr;

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(UpstreamTrustDrill, EachTrustModeDeliversOrSpoolsWithItsOwnMessage) {
    if (!NginxFront::available())
        GTEST_SKIP() << "nginx is not installed (tools/setup.sh installs nginx-light)";
    ASSERT_TRUE(pki_->error.empty()) << pki_->error;
    const std::string SKIP(upstream::TLS_MODE_SKIP_VERIFY);
    const std::string CA(upstream::TLS_MODE_CUSTOM_CA);
    const std::string SYSTEM(upstream::TLS_MODE_SYSTEM_STRICT);
    auto ca_mode = [CA](const TestPki& k) {
        return std::vector<std::string>{"--tls-mode",    CA,          "--ca-cert",
                                        k.ca().string(), "--tls-sni", "ingest.test"};
    };
    auto client_cert = [](const TestPki& k) {
        return std::vector<std::string>{"--client-cert", k.cert("client").string(), "--client-key",
                                        k.key("client").string()};
    };
    const std::vector<TrustCase> cases = {
        {"private CA, certificate name through the server-name override", false, ca_mode,
         "Pinned Server Cert / Custom CA", true, nullptr, true},
        {"no verification", false,
         [SKIP](const TestPki&) {
             return std::vector<std::string>{"--tls-mode", SKIP, "--tls-sni", "ingest.test"};
         },
         "Allow Self-Signed (Skip Verify)", true, nullptr, true},
        {"the right pin", false,
         [SKIP](const TestPki& k) {
             return std::vector<std::string>{
                 "--tls-mode",       SKIP,
                 "--tls-sni",        "ingest.test",
                 "--tls-pin-sha256", k.fingerprint_colon("ingest.test")};
         },
         "Allow Self-Signed (Skip Verify)", true, nullptr, true},
        {"a wrong pin", false,
         [SKIP](const TestPki&) {
             return std::vector<std::string>{"--tls-mode",       SKIP,
                                             "--tls-sni",        "ingest.test",
                                             "--tls-pin-sha256", std::string(64, 'a')};
         },
         "Allow Self-Signed (Skip Verify)", false,
         [](const TestPki& k) {
             return "] [!] Upstream error: TLS SHA-256 fingerprint mismatch! Expected "
                    "aaaaaaaaaaaaaaaa..., got " +
                    upstream::_normalize_sha256_pin(k.fingerprint_colon("ingest.test"))
                        .substr(0, 16) +
                    "...";
         },
         false},
        {"mutual TLS with the client certificate", true,
         [=](const TestPki& k) { return with(ca_mode(k), client_cert(k)); },
         "Pinned Server Cert / Custom CA", true, nullptr, true},
        {"mutual TLS without a client certificate", true, ca_mode, "Pinned Server Cert / Custom CA",
         false,
         [](const TestPki&) { return std::string("] [!] Upstream HTTP 400 Bad Request (<html>"); },
         true},
        {"system store against the private CA", false,
         [SYSTEM](const TestPki&) {
             return std::vector<std::string>{"--tls-mode", SYSTEM, "--tls-sni", "ingest.test"};
         },
         "System CA Store (Strict)", false,
         [](const TestPki&) {
             return "certificate verify failed (unable to get local issuer certificate)" +
                    std::string(upstream::CERT_HINT_SERVICE_PUSH);
         },
         false},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path run_dir = dir.path() / ("run-" + std::to_string(&c - cases.data()));
        fs::create_directories(run_dir);
        IngestServer server(run_dir);
        ASSERT_TRUE(server.ok());
        NginxFront nginx(run_dir / "nginx", *pki_, server.port());
        ASSERT_TRUE(nginx.ready()) << nginx.error_log();
        const std::string url = nginx.url(c.mtls_port ? nginx.mtls_port : nginx.main_port);
        const fs::path spool = run_dir / "spool.db";

        const auto r =
            run_single_pass(url, with(c.options(*pki_), {"--offline-spool", spool.string()}));
        ASSERT_TRUE(r.started()) << r.error;
        const std::string& out = r.output.out;
        EXPECT_EQ(r.output.status.exit_code, 0) << out;
        EXPECT_NE(out.find("[Orvane-Client V3] Upstream -> " + url + " [TLS: " + c.banner_mode +
                           "] [Keep-Alive] [SQLite Spool: " + spool.string() + "]"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("[Orvane-Client V3] Stopped cleanly."), std::string::npos) << out;

        const auto batches = posted_batches(server);
        const auto spooled = spooled_batches(spool);
        if (c.delivered) {
            EXPECT_NE(out.find("] [+] Upstream connected -> " + url +
                               " (node=drill-node, HTTP 200, keep-alive)"),
                      std::string::npos)
                << out;
            EXPECT_EQ(out.find("] [!] Upstream"), std::string::npos) << out;
            ASSERT_GE(batches.size(), 2u) << out;
            EXPECT_EQ(batches.front()["node"]["status"], "ONLINE");
            EXPECT_FALSE(batches.front().contains("signals"));
            EXPECT_TRUE(std::any_of(batches.begin() + 1, batches.end(), has_carrier)) << out;
            EXPECT_TRUE(spooled.empty());
            // The override reached nginx as the server name and as Host.
            const auto log = nginx.access_log_with(batches.size());
            ASSERT_FALSE(log.empty());
            for (const auto& line : log)
                EXPECT_NE(line.find("|ingest.test|ingest.test|"), std::string::npos) << line;
            for (const auto& rec : server.records())
                EXPECT_EQ(rec.header("Host"), "ingest.test");
        } else {
            EXPECT_NE(out.find(c.failure_part(*pki_)), std::string::npos) << out;
            EXPECT_NE(out.find(" [spooled to SQLite: 1 batch(es)] (retry in "), std::string::npos)
                << out;
            EXPECT_EQ(out.find("Upstream connected"), std::string::npos) << out;
            EXPECT_TRUE(batches.empty()) << "the ingest server got a batch";
            // Nothing lost: the detections wait in the spool.
            ASSERT_FALSE(spooled.empty()) << out;
            EXPECT_TRUE(std::any_of(spooled.begin(), spooled.end(), has_carrier));
            if (!c.nginx_sees_requests) {
                // Give nginx the moment it takes to log a finished request.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                EXPECT_TRUE(nginx.access_log().empty())
                    << "a request reached nginx: " << nginx.access_log().front();
                EXPECT_TRUE(server.records().empty());  // no health request either
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Outage: the server is down for several push cycles and comes up on the
// port the service keeps trying.

TEST_F(UpstreamDrill, OutageBacksOffDoublingThenDeliversEverySpooledBatchOldestFirst) {
    const int port = free_tcp_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/ingest";
    const fs::path spool = dir.path() / "spool.db";
    ::setenv("HACKRF_SIM_SPEED", "1", 1);  // a paced radio: the run is long, not busy
    // At the shortest push interval the waits run 1, 2, 4, 8 s.
    ServiceProcess svc(argv(
        url, false,
        {"--push-interval", "0.5", "--offline-spool", spool.string(), "--status-interval", "0"}));
    ASSERT_TRUE(svc.started()) << svc.error();
    ASSERT_TRUE(svc.wait_for_line("(retry in 8s)", 60.0)) << svc.text();
    // A failed cycle spools only a batch that carries signals; on a loaded
    // machine the paced radio may not have found any by the fourth failure.
    std::vector<nlohmann::json> waiting;
    ASSERT_TRUE(wait_until(
        [&] {
            waiting = spooled_batches(spool);
            return !waiting.empty();
        },
        60.0))
        << svc.text();
    IngestServer server(dir.path(), 0.0, port);
    ASSERT_TRUE(server.ok());
    std::set<double> waiting_sent_at;
    for (const auto& b : waiting)
        waiting_sent_at.insert(b["sent_at"].get<double>());
    const bool all_arrived = wait_until(
        [&] {
            std::set<double> seen;
            for (const auto& b : posted_batches(server))
                seen.insert(b["sent_at"].get<double>());
            return std::includes(seen.begin(), seen.end(), waiting_sent_at.begin(),
                                 waiting_sent_at.end());
        },
        40.0);
    const auto status = svc.stop(SIGTERM, 30.0);
    ASSERT_TRUE(status.has_value()) << "the service did not stop";
    EXPECT_EQ(status->exit_code, 0);
    EXPECT_EQ(status->term_signal, 0);
    const std::string out = svc.text();
    EXPECT_TRUE(all_arrived) << out;
    EXPECT_NE(out.find("[Orvane-Client V3] Stopped cleanly."), std::string::npos) << out;
    EXPECT_NE(out.find("] [+] Upstream connected -> " + url), std::string::npos) << out;
    EXPECT_NE(out.find("] [+] Drained "), std::string::npos) << out;

    // The waits the failure lines announced, up to the recovery.
    const auto waits = announced_waits(svc.lines());
    ASSERT_GE(waits.size(), 4u) << out;
    EXPECT_EQ(std::vector<int>(waits.begin(), waits.begin() + 4), (std::vector<int>{1, 2, 4, 8}))
        << out;

    // Every spooled batch arrived, the spooled ones oldest first, and the
    // spool is empty now.
    std::vector<double> drained_order;
    std::set<double> counted;
    for (const auto& b : posted_batches(server)) {
        const double t = b["sent_at"].get<double>();
        if (waiting_sent_at.count(t) != 0 && counted.insert(t).second)
            drained_order.push_back(t);
    }
    EXPECT_EQ(drained_order.size(), waiting_sent_at.size());
    EXPECT_TRUE(std::is_sorted(drained_order.begin(), drained_order.end()));
    const auto left = spooled_batches(spool);
    EXPECT_TRUE(left.empty()) << left.size() << " batch(es) left in the spool";
}

// ---------------------------------------------------------------------------
// kill -9 while batches are being spooled: the file stays sound and the next
// run delivers what it holds.

TEST_F(UpstreamDrill, KillNineLeavesASoundSpoolThatTheNextRunDelivers) {
    const auto sqlite3_shell = platform::find_on_path("sqlite3");
    if (!sqlite3_shell)
        GTEST_SKIP() << "the sqlite3 shell is not installed (tools/setup.sh installs it)";
    const std::string dead = "http://127.0.0.1:" + std::to_string(free_tcp_port()) + "/api/ingest";
    const fs::path spool = dir.path() / "spool.db";
    ::setenv("HACKRF_SIM_SPEED", "1", 1);
    {
        ServiceProcess svc(argv(dead, false,
                                {"--push-interval", "0.5", "--offline-spool", spool.string(),
                                 "--status-interval", "0"}));
        ASSERT_TRUE(svc.started()) << svc.error();
        ASSERT_TRUE(svc.wait_for_line("[spooled to SQLite: 2 batch(es)]", 60.0)) << svc.text();
        const std::vector<int> tools = children_of(svc.pid());
        const auto status = svc.stop(SIGKILL, 10.0);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->term_signal, SIGKILL);
        // The radio tool it left behind ends on its own once its pipe is
        // gone; make sure of it.
        for (const int pid : tools) {
            if (!wait_until([pid] { return ::kill(pid, 0) != 0; }, 5.0))
                ::kill(pid, SIGKILL);
        }
    }

    const std::string check =
        test::run_out({*sqlite3_shell, spool.string(), "PRAGMA integrity_check;"});
    EXPECT_EQ(check, "ok\n");
    const auto waiting = spooled_batches(spool);
    ASSERT_GE(waiting.size(), 2u);

    ::setenv("HACKRF_SIM_SPEED", "0", 1);
    IngestServer server(dir.path());
    ASSERT_TRUE(server.ok());
    const auto r = run_single_pass(server.url(), {"--offline-spool", spool.string()});
    ASSERT_TRUE(r.started()) << r.error;
    EXPECT_EQ(r.output.status.exit_code, 0) << r.output.out;
    std::set<double> seen;
    for (const auto& b : posted_batches(server))
        seen.insert(b["sent_at"].get<double>());
    for (const auto& b : waiting)
        EXPECT_EQ(seen.count(b["sent_at"].get<double>()), 1u)
            << "spooled batch not delivered: " << b.dump();
    EXPECT_TRUE(spooled_batches(spool).empty());
    EXPECT_NE(r.output.out.find("] [+] Drained " + std::to_string(waiting.size()) +
                                " offline-spooled batch(es) (0 remaining in SQLite spool)"),
              std::string::npos)
        << r.output.out;
}

// ---------------------------------------------------------------------------
// A spool the service cannot use: it says so, streams without one and keeps
// scanning. Without a spool a failed batch goes back to the pending map, so
// with the server up every detection still arrives.

TEST_F(UpstreamDrill, UnusableSpoolStopsTheServiceWithTheError) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path&)> make;  // prepares the spool path in a directory
        bool needs_unprivileged;
    };
    const std::string garbage = "this is no database\x01\x02\x03" + std::string(4096, '\x5a');
    const std::vector<Case> cases = {
        {"a file of garbage bytes",
         [&](const fs::path& d) {
             std::ofstream(d / "spool.db", std::ios::binary) << garbage;
             return d / "spool.db";
         },
         false},
        {"a directory without write permission",
         [](const fs::path& d) {
             fs::create_directories(d / "ro");
             fs::permissions(d / "ro", fs::perms::owner_read | fs::perms::owner_exec);
             return d / "ro" / "spool.db";
         },
         true},
        {"a parent that is a regular file",
         [](const fs::path& d) {
             std::ofstream(d / "plain") << "x";
             return d / "plain" / "spool.db";
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_unprivileged && ::geteuid() == 0) {
            // Permissions do not hold back root; the regular-file parent
            // covers the unwritable location instead.
            std::cout << "[ SKIPPED  ] " << c.name << ": running as root\n";
            continue;
        }
        const fs::path case_dir = dir.path() / ("case-" + std::to_string(&c - cases.data()));
        fs::create_directories(case_dir);
        const fs::path spool = c.make(case_dir);
        const std::string before = fs::is_regular_file(spool) ? read_all(spool) : std::string();
        IngestServer server(case_dir);
        ASSERT_TRUE(server.ok());

        const auto r = run_single_pass(server.url(), {"--offline-spool", spool.string()});
        ASSERT_TRUE(r.started()) << r.error;
        const std::string& out = r.output.out;
        EXPECT_EQ(r.output.status.exit_code, 1) << out;
        EXPECT_NE(out.find("[!] Offline spool unavailable (" + spool.string() + "): "),
                  std::string::npos)
            << out;
        EXPECT_TRUE(out.ends_with(". Fix the path or run with --offline-spool off.\n")) << out;
        // Nothing was scanned or sent on a node that cannot keep its batches.
        EXPECT_EQ(out.find("Stopped cleanly."), std::string::npos) << out;
        EXPECT_TRUE(server.records().empty()) << out;
        // The user's file is left as it was.
        if (!before.empty()) {
            EXPECT_EQ(read_all(spool), before);
        }
        fs::permissions(case_dir, fs::perms::owner_all);
        if (fs::exists(case_dir / "ro"))
            fs::permissions(case_dir / "ro", fs::perms::owner_all);
    }
}

// The default spool lives in the log directory. When that directory cannot be
// created the run goes on without CSV files, and so without the default spool:
// one warning, then streaming as usual. The same place given explicitly as the
// spool path still stops the service.
TEST_F(UpstreamDrill, DefaultSpoolInAnUncreatableLogDirectoryIsDroppedWithAWarning) {
    struct Case {
        const char* name;
        bool explicit_spool;
    };
    for (const Case& c : {Case{"auto spool", false}, Case{"explicit spool", true}}) {
        SCOPED_TRACE(c.name);
        const fs::path case_dir = dir.path() / (c.explicit_spool ? "explicit" : "auto");
        fs::create_directories(case_dir);
        std::ofstream(case_dir / "plain") << "x";
        const fs::path bad_logs = case_dir / "plain" / "logs";
        const fs::path spool = bad_logs / "upstream_spool.db";
        IngestServer server(case_dir);
        ASSERT_TRUE(server.ok());

        std::vector<std::string> extra{"--log-dir", bad_logs.string()};
        if (c.explicit_spool) {
            extra.emplace_back("--offline-spool");
            extra.push_back(spool.string());
        }
        const auto r = run_single_pass(server.url(), extra);
        ASSERT_TRUE(r.started()) << r.error;
        const std::string& out = r.output.out;
        const std::string unavailable = "[!] Offline spool unavailable (" + spool.string() + "): ";
        const auto warned = out.find(unavailable);
        ASSERT_NE(warned, std::string::npos) << out;
        EXPECT_EQ(out.find(unavailable, warned + 1), std::string::npos) << out;
        if (c.explicit_spool) {
            EXPECT_EQ(r.output.status.exit_code, 1) << out;
            EXPECT_TRUE(out.ends_with(". Fix the path or run with --offline-spool off.\n")) << out;
            EXPECT_TRUE(server.records().empty()) << out;
            continue;
        }
        EXPECT_EQ(r.output.status.exit_code, 0) << out;
        EXPECT_NE(out.find("; streaming on without an offline spool.\n", warned), std::string::npos)
            << out;
        EXPECT_NE(out.find("[!] Could not initialize log dir '" + bad_logs.string() + "': "),
                  std::string::npos)
            << out;
        // The banner names no spool, and the detections still reach the server.
        EXPECT_NE(out.find("[Orvane-Client V3] Upstream -> " + server.url()), std::string::npos)
            << out;
        EXPECT_EQ(out.find("[SQLite Spool:"), std::string::npos) << out;
        EXPECT_NE(out.find("[Orvane-Client V3] Stopped cleanly."), std::string::npos) << out;
        const auto batches = posted_batches(server);
        EXPECT_TRUE(std::any_of(batches.begin(), batches.end(), has_carrier)) << out;
        EXPECT_FALSE(fs::exists(spool));
    }
}

}  // namespace
}  // namespace orvane::service
