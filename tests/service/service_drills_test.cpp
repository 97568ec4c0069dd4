// Drills of the whole service against the HackRF simulator and real GPS
// peers: the program runs as a child with the simulator first on PATH, and
// the test sees what an operator sees (console lines, CSV files, processes).
// Waits are bounded only so that a failing drill ends; nothing is asserted
// about how long anything took.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gps/gps_peers.h"
#include "gps/nmea_sentences.h"
#include "platform/process.h"
#include "program_run.h"
#include "sim_env.h"
#include "temp_dir.h"

namespace orvane::service {
namespace {

namespace fs = std::filesystem;
using test::wait_until;

using test::kSimDir;
const std::string kProgram = std::string(ORVANE_BINARY_DIR) + "/orvane-client-v3.bin";
constexpr double kDrillCarriersMhz[] = {426.4, 433.92};

// Every fault switch of the simulator, cleared for each run so that nothing
// the test process inherited leaks into a drill.
const char* const kSimVars[] = {"HACKRF_SIM_SCENE",
                                "HACKRF_SIM_SEED",
                                "HACKRF_SIM_50OHM",
                                "HACKRF_SIM_SPEED",
                                "HACKRF_SIM_NO_BOARD",
                                "HACKRF_SIM_START_DELAY_SEC",
                                "HACKRF_SIM_STALL_AFTER_LINES",
                                "HACKRF_SIM_STALL_AFTER_SEC",
                                "HACKRF_SIM_EXIT_AFTER_LINES",
                                "HACKRF_SIM_EXIT_CODE",
                                "HACKRF_SIM_CAPTURE",
                                "HACKRF_SIM_SHORT_BYTES",
                                "HACKRF_SIM_IGNORE_TERM"};

using test::files_with_prefix;
using test::read_all;

std::vector<std::string> split(std::string_view text, std::string_view sep) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t next = text.find(sep, at);
        if (next == std::string_view::npos) {
            out.emplace_back(text.substr(at));
            break;
        }
        out.emplace_back(text.substr(at, next - at));
        at = next + sep.size();
    }
    return out;
}

// One CSV row split into fields; a quoted field may hold commas and doubled
// quotes.
std::vector<std::string> csv_fields(std::string_view row) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (std::size_t i = 0; i < row.size(); ++i) {
        const char ch = row[i];
        if (quoted) {
            if (ch == '"' && i + 1 < row.size() && row[i + 1] == '"') {
                out.back() += '"';
                ++i;
            } else if (ch == '"') {
                quoted = false;
            } else {
                out.back() += ch;
            }
        } else if (ch == '"') {
            quoted = true;
        } else if (ch == ',') {
            out.emplace_back();
        } else {
            out.back() += ch;
        }
    }
    return out;
}

// Data rows of a CSV file (header and the empty tail after the last CR LF
// left out), split into fields.
std::vector<std::vector<std::string>> csv_rows(const fs::path& p) {
    std::vector<std::vector<std::string>> rows;
    const auto lines = split(read_all(p), "\r\n");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (!lines[i].empty())
            rows.push_back(csv_fields(lines[i]));
    }
    return rows;
}

// Processes of this drill other than the service: every simulator it starts
// carries the drill's own scene path in its environment, whoever its parent
// is now.
std::vector<int> drill_processes(const std::string& marker, int except_pid) {
    std::vector<int> pids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        const int pid = std::stoi(name);
        if (pid == except_pid || pid == ::getpid())
            continue;
        const std::string env = read_all(e.path() / "environ");
        if (env.find(marker) != std::string::npos)
            pids.push_back(pid);
    }
    return pids;
}

// The program with `args` under env(1): the simulator's switches cleared,
// then `env_vars` ("NAME=value") set, so the test process's own environment
// is never changed.
std::vector<std::string> service_argv(const std::vector<std::string>& env_vars,
                                      const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env"};
    for (const char* v : kSimVars) {
        argv.emplace_back("-u");
        argv.emplace_back(v);
    }
    argv.insert(argv.end(), env_vars.begin(), env_vars.end());
    argv.push_back(kProgram);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The service as a child process; a thread collects its console lines as
// they come.
class ServiceRun {
  public:
    ServiceRun(const std::vector<std::string>& env_vars, const std::vector<std::string>& args) {
        const auto argv = service_argv(env_vars, args);
        platform::ProcessOptions opts;
        opts.stderr_mode = platform::StderrMode::MergeIntoStdout;
        platform::SpawnFault fault = platform::SpawnFault::None;
        child_ = platform::ChildProcess::start(argv, opts, fault, error_);
        if (child_)
            reader_ = std::thread([this] { read_loop(); });
    }
    ~ServiceRun() {
        if (child_ && child_->running())
            child_->terminate(5.0);
        quit_ = true;
        if (reader_.joinable())
            reader_.join();
    }
    ServiceRun(const ServiceRun&) = delete;
    ServiceRun& operator=(const ServiceRun&) = delete;

    bool started() const { return child_.has_value(); }
    const std::string& error() const { return error_; }
    int pid() const { return child_ ? child_->pid() : -1; }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }
    std::string text() const {
        std::string out;
        for (const auto& l : lines())
            out += l + "\n";
        return out;
    }
    // Index of the first line at or after `from` that contains `needle`.
    std::optional<std::size_t> find(std::string_view needle, std::size_t from = 0) const {
        const auto all = lines();
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i].find(needle) != std::string::npos)
                return i;
        }
        return std::nullopt;
    }
    std::optional<std::size_t> wait_for(std::string_view needle, std::size_t from = 0,
                                        double limit_sec = 60.0) const {
        std::optional<std::size_t> at;
        wait_until(
            [&] {
                at = find(needle, from);
                return at.has_value();
            },
            limit_sec);
        return at;
    }

    void signal(int sig) { child_->signal(sig); }
    // The exit status once the service has ended and all its output is read.
    std::optional<platform::ExitStatus> wait_exit(double limit_sec) {
        auto st = child_->wait_for(limit_sec);
        if (st) {
            // The pipe ends with the service; what it wrote last is read
            // before the caller looks at the lines.
            wait_until([&] { return eof_.load(); }, 10.0);
        }
        return st;
    }

  private:
    void read_loop() {
        platform::LineReader reader(child_->stdout_fd());
        std::string line;
        while (!quit_) {
            const auto st = reader.read_line(line, 0.1);
            if (st == platform::LineReader::Status::Eof)
                break;
            if (st == platform::LineReader::Status::Line) {
                std::lock_guard<std::mutex> lock(mu_);
                lines_.push_back(line);
            }
        }
        eof_ = true;
    }

    std::optional<platform::ChildProcess> child_;
    std::string error_;
    std::thread reader_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> eof_{false};
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

class ServiceDrill : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access((kSimDir + "/hackrf_sweep").c_str(), X_OK) != 0 ||
            ::access(kProgram.c_str(), X_OK) != 0)
            GTEST_SKIP() << "program or simulator not built";
        std::ofstream(scene()) << R"({"seed": 3, "noise_dbfs_hz": -113, "carriers": [
            {"name": "a", "freq_mhz": 426.4, "level_db": -38, "kind": "tone"},
            {"name": "b", "freq_mhz": 433.92, "level_db": -40, "kind": "tone"}],
            "spurs": []})";
    }
    fs::path scene() const { return dir.path() / "scene.json"; }
    fs::path logs() const { return dir.path() / "logs"; }
    // The simulator first on PATH with the drill's scene, plus `extra`.
    std::vector<std::string> sim_env(const std::vector<std::string>& extra,
                                     const std::string& path_front = "") const {
        std::string path = kSimDir + ":/usr/bin:/bin";
        if (!path_front.empty())
            path = path_front + ":" + path;
        std::vector<std::string> env{"PATH=" + path, "HACKRF_SIM_SCENE=" + scene().string(),
                                     "XDG_CACHE_HOME=" + (dir.path() / "cache").string()};
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }
    std::string marker() const { return "HACKRF_SIM_SCENE=" + scene().string(); }

    std::vector<std::vector<std::string>> events() const {
        const auto f = files_with_prefix(logs(), "signal_events_");
        return f.size() == 1 ? csv_rows(f[0]) : std::vector<std::vector<std::string>>{};
    }
    // NEW rows of the events file near `mhz`.
    std::size_t new_rows_near(double mhz, double tol_mhz) const {
        std::size_t n = 0;
        for (const auto& r : events()) {
            if (r.size() == 18 && r[0] == "NEW" && std::fabs(std::stod(r[5]) - mhz) <= tol_mhz)
                ++n;
        }
        return n;
    }

    test::TempDir dir;
};

// Ends the run with `sig` (SIGTERM unless said) and checks the clean ending every drill shares:
// status 0, the signal line, "Stopped cleanly." last, and no tool restarted
// after the signal.
void stop_cleanly(ServiceRun& run, int sig = SIGTERM) {
    run.signal(sig);
    const auto st = run.wait_exit(30.0);
    ASSERT_TRUE(st.has_value()) << "the service did not stop\n" << run.text();
    EXPECT_EQ(st->exit_code, 0) << run.text();
    EXPECT_EQ(st->term_signal, 0);
    const auto at = run.find(fmt::format("] Received signal {} — shutting down cleanly...", sig));
    ASSERT_TRUE(at.has_value()) << run.text();
    EXPECT_FALSE(run.find("RF Engine started", *at).has_value()) << run.text();
    EXPECT_FALSE(run.find("restarting in", *at).has_value()) << run.text();
    const auto all = run.lines();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), "[Orvane-Client V3] Stopped cleanly.");
}

// Test names from the cases' own names.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& p) {
    return p.param.name;
}

// "Pass=N" of every status line from `from` on, in order.
std::vector<long> status_passes(const std::vector<std::string>& lines, std::size_t from,
                                std::size_t to) {
    std::vector<long> out;
    for (std::size_t i = from; i < std::min(to, lines.size()); ++i) {
        const auto at = lines[i].find("] Pass=");
        if (at != std::string::npos)
            out.push_back(std::stol(lines[i].substr(at + 7)));
    }
    return out;
}

// ---------------------------------------------------------------------------
// SIGTERM (or SIGINT) while a scan engine streams from the tool.

struct StopSignalCase {
    const char* name;
    const char* engine;
    bool tool_ignores_term;
    const char* active_line;
    int sig = SIGTERM;
};

class StopSignalDrill : public ServiceDrill,
                        public ::testing::WithParamInterface<StopSignalCase> {};

TEST_P(StopSignalDrill, EndsTheToolAtOnceAndSummarisesTheLiveEntries) {
    const StopSignalCase& c = GetParam();
    std::vector<std::string> extra{"HACKRF_SIM_SPEED=1"};
    if (c.tool_ignores_term)
        extra.emplace_back("HACKRF_SIM_IGNORE_TERM=1");
    ServiceRun run(
        sim_env(extra),
        {"--headless", "--silent", "--engine", c.engine, "--scope", "custom", "--start-mhz", "420",
         "--stop-mhz", "440", "--no-fade", "--status-interval", "0", "--log-dir", logs().string()});
    ASSERT_TRUE(run.started()) << run.error();
    ASSERT_TRUE(run.wait_for(c.active_line).has_value()) << run.text();
    for (double f : kDrillCarriersMhz) {
        ASSERT_TRUE(wait_until([&] { return new_rows_near(f, 0.6) > 0; }, 60.0)) << f << "\n"
                                                                                 << run.text();
    }
    // The sweep tool runs for as long as the engine reads it.
    std::vector<int> tools;
    if (std::string(c.engine) != "hybrid-trigger") {
        ASSERT_TRUE(wait_until(
            [&] {
                tools = drill_processes(marker(), run.pid());
                return !tools.empty();
            },
            10.0));
    }

    stop_cleanly(run, c.sig);
    // Every tool of the run ended with the service: none was left behind,
    // running or orphaned.
    EXPECT_EQ(drill_processes(marker(), run.pid()), std::vector<int>{}) << run.text();
    for (int pid : tools)
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << pid;

    // Without fading every entry is live: one summary row per NEW event.
    const auto ev = events();
    std::size_t news = 0;
    for (const auto& r : ev) {
        EXPECT_NE(r[0], "INACTIVE");
        news += r[0] == "NEW" ? 1 : 0;
    }
    const auto summary = files_with_prefix(logs(), "signal_all_found_");
    ASSERT_EQ(summary.size(), 1u);
    const auto rows = csv_rows(summary[0]);
    EXPECT_EQ(rows.size(), news);
    for (double f : kDrillCarriersMhz) {
        const bool found = std::any_of(rows.begin(), rows.end(), [&](const auto& r) {
            return r.size() == 16 && r[1] == "Active" && std::fabs(std::stod(r[0]) - f) <= 0.6;
        });
        EXPECT_TRUE(found) << f;
    }
    EXPECT_TRUE(files_with_prefix(logs(), "hybrid_iq_").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Engines, StopSignalDrill,
    ::testing::Values(StopSignalCase{"TwentyMhzSweep", "20mhz-sweep", false, "HackRF sweep active"},
                      StopSignalCase{"TwentyMhzSweepToolIgnoringTerm", "20mhz-sweep", true,
                                     "HackRF sweep active"},
                      StopSignalCase{"LegacySweep", "legacy-sweep", false, "HackRF sweep active"},
                      StopSignalCase{"LegacySweepInterrupted", "legacy-sweep", false,
                                     "HackRF sweep active", SIGINT},
                      StopSignalCase{"Hybrid", "hybrid-trigger", false,
                                     "HackRF hybrid sweep active"}),
    case_name<StopSignalCase>);

// ---------------------------------------------------------------------------
// A sweep tool that hangs: the watchdog ends it, the engine restarts it and
// the pass count goes on where it was.

struct StallCase {
    const char* name;
    bool tool_ignores_term;
    const char* exited_prefix;
};

class StallDrill : public ServiceDrill, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallDrill, WatchdogRestartsTheSweepAndKeepsThePass) {
    const StallCase& c = GetParam();
    std::vector<std::string> extra{"HACKRF_SIM_SPEED=1", "HACKRF_SIM_STALL_AFTER_SEC=2"};
    if (c.tool_ignores_term)
        extra.emplace_back("HACKRF_SIM_IGNORE_TERM=1");
    ServiceRun run(sim_env(extra),
                   {"--headless", "--silent", "--engine", "20mhz-sweep", "--bin-width", "100000",
                    "--scope", "custom", "--start-mhz", "420", "--stop-mhz", "440",
                    "--stall-timeout", "5", "--status-interval", "0.05", "--no-disk-logs"});
    ASSERT_TRUE(run.started()) << run.error();
    const auto stalled = run.wait_for("] Watchdog: hackrf_sweep stalled (");
    ASSERT_TRUE(stalled.has_value()) << run.text();
    const auto exited = run.wait_for("] [!] hackrf_sweep exited (", *stalled);
    ASSERT_TRUE(exited.has_value()) << run.text();
    const auto restarted = run.wait_for("] [+] RF Engine started: hackrf_sweep ", *exited);
    ASSERT_TRUE(restarted.has_value()) << run.text();
    const auto status_after = run.wait_for("] Pass=", *restarted);
    ASSERT_TRUE(status_after.has_value()) << run.text();
    stop_cleanly(run);

    const auto lines = run.lines();
    // The idle time the watchdog reports has reached the stall time-out.
    const std::string& w = lines[*stalled];
    const auto open = w.find("stalled (") + 9;
    EXPECT_GE(std::stod(w.substr(open)), 5.0) << w;
    EXPECT_TRUE(w.ends_with("s) — restarting...")) << w;
    // The tool's end, then a restart after the first delay.
    const std::string& x = lines[*exited];
    EXPECT_NE(x.find(c.exited_prefix), std::string::npos) << x;
    EXPECT_TRUE(x.ends_with("; restarting in 2s...")) << x;
    // The pass number survives the restart.
    const auto before = status_passes(lines, 0, *stalled);
    const auto after = status_passes(lines, *restarted, lines.size());
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    EXPECT_GE(before.back(), 2);
    EXPECT_GE(after.front(), before.back());
    EXPECT_TRUE(std::is_sorted(before.begin(), before.end()));
    EXPECT_TRUE(std::is_sorted(after.begin(), after.end()));
    EXPECT_EQ(drill_processes(marker(), run.pid()), std::vector<int>{});
}

INSTANTIATE_TEST_SUITE_P(
    Tools, StallDrill,
    ::testing::Values(StallCase{"EndsOnTerm", false, "hackrf_sweep exited (rc=0, lines="},
                      StallCase{"NeedsKill", true, "hackrf_sweep exited (rc=-9, lines="}),
    case_name<StallCase>);

// The hybrid engine's stage-1 sweep hangs part way: the watchdog ends it, and
// the candidates it delivered before are still zoomed on in the same pass.
TEST_F(ServiceDrill, HybridStallStillZoomsOnWhatTheSweepDelivered) {
    // About half of the 400-1000 MHz sweep gets out before the hang; both
    // carriers lie in its first lines.
    ServiceRun run(sim_env({"HACKRF_SIM_SPEED=1", "HACKRF_SIM_STALL_AFTER_LINES=60"}),
                   {"--headless", "--silent", "--engine", "hybrid-trigger", "--scope", "custom",
                    "--start-mhz", "400", "--stop-mhz", "1000", "--lna", "16", "--vga", "20",
                    "--stall-timeout", "5", "--log-dir", logs().string()});
    ASSERT_TRUE(run.started()) << run.error();
    const auto stalled = run.wait_for("] Watchdog: hybrid sweep stalled (");
    ASSERT_TRUE(stalled.has_value()) << run.text();
    for (double f : kDrillCarriersMhz) {
        ASSERT_TRUE(wait_until([&] { return new_rows_near(f, 0.1) > 0; }, 60.0)) << f << "\n"
                                                                                 << run.text();
    }
    stop_cleanly(run);
    EXPECT_TRUE(run.lines()[*stalled].ends_with("s) — restarting...")) << run.lines()[*stalled];
    EXPECT_FALSE(run.find("hybrid hackrf_sweep failed").has_value()) << run.text();
    // Zoomed in the pass whose sweep stalled.
    for (const auto& r : events()) {
        if (r[0] == "NEW") {
            EXPECT_EQ(r[12], "1") << r[5];
        }
    }
    EXPECT_EQ(drill_processes(marker(), run.pid()), std::vector<int>{});
    EXPECT_TRUE(files_with_prefix(logs(), "hybrid_iq_").empty());
}

// ---------------------------------------------------------------------------
// I/Q captures that hang or come back without enough data: one failure line
// (or a step warning for the hung tool), and the single pass still ends
// cleanly without a temporary capture left behind.

struct CaptureFaultCase {
    const char* name;
    const char* env;
    const char* expected;
};

class IqCaptureFaultDrill : public ServiceDrill,
                            public ::testing::WithParamInterface<CaptureFaultCase> {};

TEST_P(IqCaptureFaultDrill, FaultyCaptureIsReportedAndThePassEnds) {
    const CaptureFaultCase& c = GetParam();
    platform::RunRequest req;
    req.argv = service_argv(
        sim_env({"HACKRF_SIM_SPEED=0", c.env}),
        {"--headless", "--single-pass", "--silent", "--scope", "custom", "--start-mhz", "420",
         "--stop-mhz", "425", "--stall-timeout", "5", "--log-dir", logs().string()});
    req.stderr_mode = platform::StderrMode::MergeIntoStdout;
    req.timeout_sec = 120;
    const auto r = platform::run_capture(req);
    ASSERT_TRUE(r.started()) << r.error;
    const std::string& out = r.output.out;
    EXPECT_EQ(r.output.status.exit_code, 0) << out;
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    EXPECT_EQ(out.find("HackRF IQ active"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("[Orvane-Client V3] Stopped cleanly.\n")) << out;
    EXPECT_TRUE(files_with_prefix(logs(), "headless_iq_").empty());
    EXPECT_TRUE(files_with_prefix(logs(), "signal_all_found_").empty());
    EXPECT_EQ(drill_processes(marker(), -1), std::vector<int>{});
}

INSTANTIATE_TEST_SUITE_P(
    Captures, IqCaptureFaultDrill,
    ::testing::Values(CaptureFaultCase{"Short", "HACKRF_SIM_CAPTURE=short",
                                       "] [!] hackrf_transfer failed @ 430 MHz (rc=0): "},
                      CaptureFaultCase{"Empty", "HACKRF_SIM_CAPTURE=empty",
                                       "] [!] hackrf_transfer failed @ 430 MHz (rc=0): "},
                      CaptureFaultCase{"Missing", "HACKRF_SIM_CAPTURE=missing",
                                       "] [!] hackrf_transfer failed @ 430 MHz (rc=0): "},
                      CaptureFaultCase{
                          "Hung", "HACKRF_SIM_STALL_AFTER_SEC=0.01",
                          "] [!] IQ step warning (430 MHz): hackrf_transfer timed out after 5s"}),
    case_name<CaptureFaultCase>);

// ---------------------------------------------------------------------------
// A stop while an I/Q capture hangs (the board stuck in USB I/O): the capture
// is ended at once instead of at its time-out, which by default is 45 s, and
// the service stops cleanly with no tool left behind. Only hackrf_transfer
// hangs: a wrapper first on PATH sets the simulator's stall switch for it
// alone, so a hybrid run still gets its sweep.

// True while a process of this drill runs as hackrf_transfer.
bool transfer_running(const std::string& marker, int except_pid) {
    for (int pid : drill_processes(marker, except_pid)) {
        if (read_all("/proc/" + std::to_string(pid) + "/cmdline").find("hackrf_transfer") !=
            std::string::npos)
            return true;
    }
    return false;
}

struct HungCaptureCase {
    const char* name;
    const char* engine;
    bool tool_ignores_term;
};

class HungCaptureStopDrill : public ServiceDrill,
                             public ::testing::WithParamInterface<HungCaptureCase> {};

TEST_P(HungCaptureStopDrill, StopEndsTheCaptureWithoutWaitingForItsTimeout) {
    const HungCaptureCase& c = GetParam();
    const fs::path bin = dir.path() / "hangbin";
    fs::create_directories(bin);
    {
        std::ofstream script(bin / "hackrf_transfer");
        script << "#!/bin/sh\nHACKRF_SIM_STALL_AFTER_SEC=0.01 exec " << kSimDir
               << "/hackrf_transfer \"$@\"\n";
    }
    fs::permissions(bin / "hackrf_transfer", fs::perms::owner_all);
    std::vector<std::string> extra{"HACKRF_SIM_SPEED=0"};
    if (c.tool_ignores_term)
        extra.emplace_back("HACKRF_SIM_IGNORE_TERM=1");
    ServiceRun run(
        sim_env(extra, bin.string()),
        {"--headless", "--silent", "--engine", c.engine, "--scope", "custom", "--start-mhz", "420",
         "--stop-mhz", "440", "--status-interval", "0", "--log-dir", logs().string()});
    ASSERT_TRUE(run.started()) << run.error();
    ASSERT_TRUE(wait_until([&] { return transfer_running(marker(), run.pid()); }, 60.0))
        << run.text();

    run.signal(SIGTERM);
    // Well inside the 45 s the capture would otherwise be given.
    const auto st = run.wait_exit(10.0);
    ASSERT_TRUE(st.has_value()) << "the service waited for the hung capture\n" << run.text();
    EXPECT_EQ(st->exit_code, 0) << run.text();
    const auto at = run.find("] Received signal 15 — shutting down cleanly...");
    ASSERT_TRUE(at.has_value()) << run.text();
    // A capture ended by the stop is no failure of the radio.
    EXPECT_FALSE(run.find("[!]", *at).has_value()) << run.text();
    EXPECT_EQ(run.lines().back(), "[Orvane-Client V3] Stopped cleanly.");
    EXPECT_EQ(drill_processes(marker(), run.pid()), std::vector<int>{}) << run.text();
    EXPECT_TRUE(files_with_prefix(logs(), "headless_iq_").empty());
    EXPECT_TRUE(files_with_prefix(logs(), "hybrid_iq_").empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, HungCaptureStopDrill,
                         ::testing::Values(HungCaptureCase{"WidebandIq", "20mhz-iq", false},
                                           HungCaptureCase{"WidebandIqToolIgnoringTerm", "20mhz-iq",
                                                           true},
                                           HungCaptureCase{"HybridZoom", "hybrid-trigger", false}),
                         case_name<HungCaptureCase>);

// ---------------------------------------------------------------------------
// Sweep tools that fail to start, reject their range or vanish mid-run: one
// line per end naming the tool's own reason, the back-off doubling from 2 s
// while no data comes (and back to 2 s after data), and a stop that cuts the
// wait short.

struct SweepRestartCase {
    const char* name;
    const char* engine;
    std::vector<std::string> env;
    bool empty_path;
    const char* start_mhz;
    const char* stop_mhz;
    // One line each, in this order; "{path}" stands for the PATH value.
    std::vector<std::string> expected;
};

class SweepRestartDrill : public ServiceDrill,
                          public ::testing::WithParamInterface<SweepRestartCase> {};

TEST_P(SweepRestartDrill, ReportsEachEndAndBacksOff) {
    const SweepRestartCase& c = GetParam();
    auto env = sim_env(c.env);
    const std::string empty_dir = (dir.path() / "empty").string();
    if (c.empty_path)
        env[0] = "PATH=" + empty_dir;
    ServiceRun run(env, {"--headless", "--silent", "--engine", c.engine, "--scope", "custom",
                         "--start-mhz", c.start_mhz, "--stop-mhz", c.stop_mhz, "--bin-width",
                         "100000", "--status-interval", "0.05", "--no-disk-logs"});
    ASSERT_TRUE(run.started()) << run.error();
    std::size_t from = 0;
    for (std::string want : c.expected) {
        const auto at = want.find("{path}");
        if (at != std::string::npos)
            want.replace(at, 6, empty_dir);
        const auto found = run.wait_for(want, from, 30.0);
        ASSERT_TRUE(found.has_value()) << want << "\n" << run.text();
        // The whole line, from its time stamp on.
        const std::string line = run.lines()[*found];
        EXPECT_EQ(line.substr(0, 1), "[") << line;
        EXPECT_TRUE(line.ends_with(want)) << line;
        from = *found + 1;
    }
    stop_cleanly(run);
    // Restarts never reset the pass count.
    const auto passes = status_passes(run.lines(), 0, run.lines().size());
    EXPECT_TRUE(std::is_sorted(passes.begin(), passes.end()));
    EXPECT_EQ(drill_processes(marker(), run.pid()), std::vector<int>{});
}

const std::string kNoBoard = " | hackrf_open() failed: HackRF not found (-5)";
const std::string kVanished =
    "] [!] hackrf_sweep exited (rc=1, lines=40) | Sweeping from 420 MHz to 440 MHz ; Stop with "
    "Ctrl-C ; Couldn't transfer any data for one second.; restarting in 2s...";

INSTANTIATE_TEST_SUITE_P(
    Tools, SweepRestartDrill,
    ::testing::Values(
        SweepRestartCase{
            "NoBoard",
            "20mhz-sweep",
            {"HACKRF_SIM_NO_BOARD=1"},
            false,
            "420",
            "440",
            {"] [!] hackrf_sweep exited (rc=1, lines=0)" + kNoBoard + "; restarting in 2s...",
             "] [!] hackrf_sweep exited (rc=1, lines=0)" + kNoBoard + "; restarting in 4s...",
             "] [!] hackrf_sweep exited (rc=1, lines=0)" + kNoBoard + "; restarting in 8s..."}},
        SweepRestartCase{
            "HybridNoBoard",
            "hybrid-trigger",
            {"HACKRF_SIM_NO_BOARD=1"},
            false,
            "420",
            "440",
            {"] [!] hybrid hackrf_sweep failed (rc=1)" + kNoBoard + "; retrying in 2s...",
             "] [!] hybrid hackrf_sweep failed (rc=1)" + kNoBoard + "; retrying in 4s..."}},
        SweepRestartCase{"ToolMissing",
                         "legacy-sweep",
                         {},
                         true,
                         "420",
                         "440",
                         // The doubling once: NoBoard above waits it out to 8 s, and the
                         // sweep engine tests take it further on a stepped clock.
                         {"] [!] hackrf_sweep binary not found in PATH={path}; retrying in 2s...",
                          "] [!] hackrf_sweep binary not found in PATH={path}; retrying in 4s..."}},
        SweepRestartCase{"RangeBackwards",
                         "20mhz-sweep",
                         {},
                         false,
                         "500",
                         "450",
                         {"] [!] hackrf_sweep exited (rc=1, lines=0) | argument error: freq_max "
                          "must be greater than freq_min.; restarting in 2s..."}},
        SweepRestartCase{"RangeAboveTheTool",
                         "legacy-sweep",
                         {},
                         false,
                         "6990",
                         "7300",
                         {"] [!] hackrf_sweep exited (rc=1, lines=0) | argument error: freq_max "
                          "may not be higher than 7250.; restarting in 2s..."}},
        SweepRestartCase{"HybridRangeBackwards",
                         "hybrid-trigger",
                         {},
                         false,
                         "500",
                         "450",
                         {"] [!] hybrid hackrf_sweep failed (rc=1) | argument error: freq_max "
                          "must be greater than freq_min.; retrying in 2s..."}},
        // Data came before each end, so the delay stays at its first value.
        SweepRestartCase{"VanishesMidRun",
                         "20mhz-sweep",
                         {"HACKRF_SIM_EXIT_AFTER_LINES=40", "HACKRF_SIM_EXIT_CODE=1"},
                         false,
                         "420",
                         "440",
                         {kVanished, kVanished, kVanished}}),
    case_name<SweepRestartCase>);

// A band the I/Q engine has no centre for: one message, then a continuous
// service idles (no pass after pass of nothing) until it is stopped, and a
// single pass ends.
TEST_F(ServiceDrill, IqBandWithoutStepsIsReportedOnce) {
    const std::string said =
        "] [!] Band 500-450 MHz has no capture steps (--start-mhz is above --stop-mhz); nothing "
        "to scan";
    for (const bool single : {false, true}) {
        SCOPED_TRACE(single ? "single pass" : "continuous");
        std::vector<std::string> args{"--headless",  "--silent",     "--scope",    "custom",
                                      "--start-mhz", "500",          "--stop-mhz", "450",
                                      "--log-dir",   logs().string()};
        if (single)
            args.emplace_back("--single-pass");
        ServiceRun run(sim_env({}), args);
        ASSERT_TRUE(run.started()) << run.error();
        const auto at = run.wait_for(said);
        ASSERT_TRUE(at.has_value()) << run.text();
        if (single) {
            const auto st = run.wait_exit(30.0);
            ASSERT_TRUE(st.has_value());
            EXPECT_EQ(st->exit_code, 0);
            EXPECT_EQ(run.lines().back(), "[Orvane-Client V3] Stopped cleanly.");
        } else {
            // A spinning loop would print a start line for every empty
            // pass; none may follow the message.
            EXPECT_FALSE(run.wait_for("RF Engine started", *at, 1.0).has_value()) << run.text();
            stop_cleanly(run);
        }
        const auto lines = run.lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.ends_with(said); }),
                  1);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) {
                                    return l.find(
                                               "] [+] RF Engine started: hackrf_transfer "
                                               "(20mhz-iq) | Band: 500-450 MHz (0 steps") !=
                                           std::string::npos;
                                }),
                  1);
    }
}

// Failed captures back off doubling, each line carrying the tool's own last
// lines. The end of the pass after the third failure and the next pass
// starting over at the first centre with the first delay take another 10 s of
// waiting here; the I/Q engine tests check them on a stepped clock.
TEST_F(ServiceDrill, IqFailuresBackOffDoublingWithTheToolsReason) {
    ServiceRun run(sim_env({"HACKRF_SIM_SPEED=0", "HACKRF_SIM_EXIT_CODE=3"}),
                   {"--headless", "--silent", "--scope", "custom", "--start-mhz", "420",
                    "--stop-mhz", "470", "--log-dir", logs().string()});
    ASSERT_TRUE(run.started()) << run.error();
    // The tail is the tool's last three lines: the tuning, then its end.
    const auto failed = [](int mhz, int retry_sec) {
        return fmt::format(
            "] [!] hackrf_transfer failed @ {0} MHz (rc=3): call hackrf_set_freq({0}000000 "
            "Hz/{0}.000 MHz) | Stop with Ctrl-C | Couldn't transfer any data for one second. "
            "(retry in {1}s)",
            mhz, retry_sec);
    };
    const std::vector<std::string> expected = {failed(430, 2), failed(446, 4), failed(462, 8)};
    std::size_t from = 0;
    for (const auto& want : expected) {
        const auto found = run.wait_for(want, from, 30.0);
        ASSERT_TRUE(found.has_value()) << want << "\n" << run.text();
        EXPECT_TRUE(run.lines()[*found].ends_with(want));
        from = *found + 1;
    }
    stop_cleanly(run);
    EXPECT_TRUE(files_with_prefix(logs(), "headless_iq_").empty());
}

// ---------------------------------------------------------------------------
// A sweep tool printing garbage, cut-off headers and impossible values among
// its lines: only the sound data line becomes a detection, the run's end is
// reported and the tool restarted.

TEST_F(ServiceDrill, GarbledSweepLinesNeverBecomeDetections) {
    const fs::path bin = dir.path() / "fakebin";
    fs::create_directories(bin);
    {
        std::ofstream script(bin / "hackrf_sweep");
        script << "#!/bin/sh\n"
                  "echo 'hackrf_sweep version: fake'\n"
                  "printf 'garbage \\001\\002 not csv\\n'\n"
                  "echo '2026-12-16, 09:00:00.000000, 4250'\n"
                  "echo '2026-12-16, 09:00:00.000000, 420000000, 425000000, 100000.00, 20'\n"
                  "echo '2026-12-16, 09:00:00.000000, 420000000, abc, 100000.00, 20, -80.0'\n"
                  "echo '2026-12-16, 09:00:00.000000, 425000000, 430000000, 100000.00, 20, "
                  "-80.0, inf, nan, -80.0'\n"
                  "echo '2026-12-16, 09:00:00.000000, 430000000, 435000000, 100000.00, 20, "
                  "-80.0, 1e400, -80.0'\n"
                  "echo '2026-12-16, 09:00:00.000000, 420000000, 425000000, 100000.00, 20, "
                  "-80.0, -80.0, -30.0, -80.0, -80.0'\n"
                  "echo 'trailing noise'\n"
                  "exit 0\n";
    }
    fs::permissions(bin / "hackrf_sweep", fs::perms::owner_all);
    ServiceRun run(sim_env({}, bin.string()),
                   {"--headless", "--silent", "--engine", "legacy-sweep", "--scope", "custom",
                    "--start-mhz", "420", "--stop-mhz", "440", "--log-dir", logs().string()});
    ASSERT_TRUE(run.started()) << run.error();
    // One data line per run; the run ends cleanly, so no tail is shown, and
    // the delay stays at its first value because data came.
    const std::string exited = "] [!] hackrf_sweep exited (rc=0, lines=1); restarting in 2s...";
    const auto first = run.wait_for(exited);
    ASSERT_TRUE(first.has_value()) << run.text();
    ASSERT_TRUE(run.wait_for(exited, *first + 1).has_value()) << run.text();
    stop_cleanly(run);
    EXPECT_NE(
        run.find("] [+] HackRF sweep active: first RF data received (420.0-425.0 MHz, 5 bins)"),
        std::nullopt)
        << run.text();

    const auto ev = events();
    ASSERT_FALSE(ev.empty());
    for (const auto& r : ev) {
        ASSERT_EQ(r.size(), 18u);
        EXPECT_EQ(r[5], "420.25") << r[5];
        EXPECT_EQ(r[6], "-30.00");
        EXPECT_EQ(r[8], "50.00");
    }
}

// ---------------------------------------------------------------------------
// The position of a real gpsd, and of a serial receiver behind a pty, on the
// detections; the loss of the daemon goes unnoticed by the scan.

// 52°21.3' N, 4°54.0' E at 12.5 m, as the CSV files write it.
const std::string kLat = "52.355000";
const std::string kLon = "4.900000";
const std::string kAlt = "12.5";

bool carries_fix(const std::vector<std::string>& row, std::size_t lat_at) {
    return row.size() > lat_at + 2 && row[lat_at] == kLat && row[lat_at + 1] == kLon &&
           row[lat_at + 2] == kAlt;
}

// The I/Q engine on the two-carrier scene, slowed by the simulator's start
// delay so that the scan goes on for a while, with the given GPS switches.
std::vector<std::string> gps_scan_args(const fs::path& logs, std::vector<std::string> gps) {
    std::vector<std::string> args{"--headless",  "--silent",
                                  "--scope",     "custom",
                                  "--start-mhz", "420",
                                  "--stop-mhz",  "440",
                                  "--lna",       "16",
                                  "--vga",       "20",
                                  "--no-fade",   "--status-interval",
                                  "0.2",         "--log-dir",
                                  logs.string()};
    args.insert(args.end(), gps.begin(), gps.end());
    return args;
}

TEST_F(ServiceDrill, GpsdPositionTagsDetectionsAndItsLossGoesUnnoticed) {
    if (!test::GpsFake::available())
        GTEST_SKIP() << "gpsfake is not installed (tools/setup.sh installs it)";
    const int port = test::free_tcp_port();
    ASSERT_GT(port, 0);
    auto gpsd = std::make_unique<test::GpsFake>(
        dir.path(), port, test::nmea_fix_log("5221.300", "N", "00454.000", "E", "12.5"));
    ASSERT_TRUE(gpsd->ready());
    ServiceRun run(sim_env({"HACKRF_SIM_SPEED=1", "HACKRF_SIM_START_DELAY_SEC=0.5"}),
                   gps_scan_args(logs(), {"--gps-mode", "gpsd", "--gpsd-host", "127.0.0.1",
                                          "--gpsd-port", std::to_string(port)}));
    ASSERT_TRUE(run.started()) << run.error();
    ASSERT_TRUE(wait_until(
        [&] {
            const auto ev = events();
            return std::any_of(ev.begin(), ev.end(),
                               [](const auto& r) { return r[0] == "NEW" && carries_fix(r, 15); });
        },
        60.0))
        << run.text();

    // The daemon goes away; the scan goes on for a few more passes, through
    // at least one failed reconnection.
    gpsd->stop();
    gpsd.reset();
    ASSERT_FALSE(test::port_accepts(port));
    const std::size_t lost_at = run.lines().size();
    const auto before = status_passes(run.lines(), 0, lost_at);
    ASSERT_FALSE(before.empty()) << run.text();
    ASSERT_TRUE(wait_until(
        [&] {
            const auto after = status_passes(run.lines(), lost_at, run.lines().size());
            return !after.empty() && after.back() >= before.back() + 3;
        },
        60.0))
        << run.text();
    stop_cleanly(run);
    for (const auto& l : run.lines()) {
        EXPECT_EQ(l.find("gps"), std::string::npos) << l;
        EXPECT_EQ(l.find("[!]"), std::string::npos) << l;
    }
    // Every live entry carries the last position.
    const auto summary = files_with_prefix(logs(), "signal_all_found_");
    ASSERT_EQ(summary.size(), 1u);
    const auto rows = csv_rows(summary[0]);
    ASSERT_FALSE(rows.empty());
    for (const auto& r : rows)
        EXPECT_TRUE(carries_fix(r, 13)) << r[0];
}

TEST_F(ServiceDrill, SerialReceiverFixGetsThroughNoise) {
    if (!test::PtyPair::available())
        GTEST_SKIP() << "socat is not installed (tools/setup.sh installs it)";
    test::PtyPair pty(dir.path());
    ASSERT_TRUE(pty.ready());
    const std::string good =
        test::nmea("GPGGA,120000.00,5221.300,N,00454.000,E,1,08,0.9,12.5,M,,M,,");
    // Elsewhere, with a wrong checksum, and with a checksum that is no number.
    std::string bad_sum = test::nmea("GPGGA,120000.00,1000.000,N,02000.000,E,1,08,0.9,1.0,M,,M,,");
    bad_sum.back() = bad_sum.back() == '0' ? '1' : '0';
    const std::string not_hex = "$GPGGA,120000.00,1000.000,N,02000.000,E,1,08,0.9,1.0,M,,M,,*ZZ";
    // The good fix comes first, so a corrupt sentence taken for good would
    // replace it.
    const std::string burst = "no sentence at all\r\n\x01\x02\xfe\xff\r\n$GPGGA,1,52\r\n" + good +
                              "\r\n" + bad_sum + "\r\n" + not_hex + "\r\n";
    std::atomic<bool> quit{false};
    std::thread feeder([&] {
        while (!quit) {
            pty.write(burst);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    ServiceRun run(sim_env({"HACKRF_SIM_SPEED=1", "HACKRF_SIM_START_DELAY_SEC=0.5"}),
                   gps_scan_args(logs(), {"--gps-mode", "serial", "--gps-serial-port",
                                          pty.device().string(), "--gps-baud", "9600"}));
    const bool tagged = wait_until(
        [&] {
            const auto ev = events();
            return std::any_of(ev.begin(), ev.end(),
                               [](const auto& r) { return r[0] == "NEW" && carries_fix(r, 15); });
        },
        60.0);
    // A few more passes, each reading the noise again.
    const auto before = status_passes(run.lines(), 0, run.lines().size());
    if (tagged && !before.empty()) {
        wait_until(
            [&] {
                const auto all = status_passes(run.lines(), 0, run.lines().size());
                return !all.empty() && all.back() >= before.back() + 2;
            },
            30.0);
    }
    quit = true;
    feeder.join();
    ASSERT_TRUE(run.started()) << run.error();
    ASSERT_TRUE(tagged) << run.text();
    stop_cleanly(run);

    for (const auto& r : events())
        EXPECT_NE(r[15], "10.000000") << r[5];
    const auto summary = files_with_prefix(logs(), "signal_all_found_");
    ASSERT_EQ(summary.size(), 1u);
    const auto rows = csv_rows(summary[0]);
    ASSERT_FALSE(rows.empty());
    for (const auto& r : rows)
        EXPECT_TRUE(carries_fix(r, 13)) << r[0] << " " << r[13];
}

}  // namespace
}  // namespace orvane::service
