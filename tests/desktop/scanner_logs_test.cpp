// The scanner tab's log files, from live scans against the simulated radio:
// the events CSV, the summary CSV and the activity log read back and compared
// with what the window shows, the summary at close, the 20 MHz dumps read by
// numpy, a log directory that cannot be made, and the "Logs Folder" button.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utc_time.h"
#include "desktop/application.h"
#include "desktop/scanner_settings.h"
#include "desktop/tab_scanner.h"
#include "gui_pump.h"
#include "logs/scan_log_rows.h"
#include "platform/process.h"
#include "scan/desktop_iq_pass.h"
#include "scanner_fixture.h"

namespace orvane::desktop {
namespace {

namespace sui = scanner_ui;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Records of a CSV text, each split into fields (quotes removed).
std::vector<std::vector<std::string>> csv_records(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row(1);
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (quoted) {
            if (ch == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                row.back() += '"';
                ++i;
            } else if (ch == '"') {
                quoted = false;
            } else {
                row.back() += ch;
            }
        } else if (ch == '"') {
            quoted = true;
        } else if (ch == ',') {
            row.emplace_back();
        } else if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            rows.push_back(std::move(row));
            row.assign(1, std::string());
            ++i;
        } else {
            row.back() += ch;
        }
    }
    EXPECT_TRUE(row.size() == 1 && row[0].empty()) << "a record without CR LF at the end";
    return rows;
}

template <std::size_t N>
std::vector<std::string> header_of(const std::array<const char*, N>& columns) {
    return {columns.begin(), columns.end()};
}

// What the tree shows of one row, by order number.
struct ShownRow {
    std::string tier_text;
    double freq_mhz = 0.0;
    std::string first_pass;
    std::string first_seen;
    std::string gps;
    std::string hits;
};

class ScannerLogs : public test::ScannerFixture {
  protected:
    ScannerLogs() : ScannerFixture("orvane-scanner-logs-test") {}

    std::map<std::int64_t, ShownRow> shown_rows() {
        std::map<std::int64_t, ShownRow> rows;
        for (const auto& tier : list(get({sui::TREE, "children", ""}))) {
            const std::string tier_text = get({sui::TREE, "item", tier, "-text"});
            for (const auto& row : list(get({sui::TREE, "children", tier}))) {
                // "#12 Signal (TIER4)"
                const std::string label = get({sui::TREE, "item", row, "-text"});
                const std::int64_t order = std::stoll(label.substr(1));
                const auto v = list(get({sui::TREE, "item", row, "-values"}));
                EXPECT_EQ(v.size(), 12u);
                if (v.size() != 12u)
                    continue;
                rows[order] = {tier_text, std::stod(v[0]), v[8], v[9], v[10], v[11]};
            }
        }
        return rows;
    }

    void single_pass(const std::string& engine, const std::string& start,
                     const std::string& stop, bool dump) {
        set(sui::ENGINE_VAR, engine);
        set(sui::SCOPE_VAR, "Custom Range (Start-Stop MHz)");
        set(sui::START_VAR, start);
        set(sui::STOP_VAR, stop);
        set(sui::CONTINUOUS_VAR, "0");
        set(sui::DUMP_VAR, dump ? "1" : "0");
        tcl->call({sui::START_BUTTON, "invoke"});
        ASSERT_TRUE(app->is_scanning.load()) << feed_text();
        ASSERT_TRUE(wait_idle(120.0)) << feed_text();
        test::pump_for(*tcl, 0.3);  // the last drain's rows and lines
    }

    // Waits for the writer thread to have put `path` in place with `n` records.
    bool wait_records(const fs::path& path, std::size_t n, double sec = 10.0) {
        return test::pump_until(*tcl, [&] {
            return fs::exists(path) && csv_records(slurp(path)).size() == n;
        }, sec);
    }
};

const char* const IQ_ENGINE = "20MHz IQ -> 1MHz FFT Match (TEST)";
const char* const SWEEP_ENGINE = "20MHz Sweep -> 1MHz FFT Match (TEST)";

TEST_F(ScannerLogs, SinglePassWritesEventsSummaryAndActivityLikeTheWindowShows) {
    const fs::path log_dir = dir.path() / "logs";
    make_app(log_dir);
    EXPECT_EQ(app->scan_log().log_dir(), log_dir.string());
    EXPECT_FALSE(fs::exists(log_dir));  // nothing before the first scan
    single_pass(IQ_ENGINE, "2420", "2460", false);
    const auto shown = shown_rows();
    ASSERT_FALSE(shown.empty()) << feed_text();
    const logs::ScanLogPaths paths = app->scan_log().current_paths();

    // Events CSV: its header, then one NEW row per tree row, matching it.
    ASSERT_TRUE(wait_records(paths.events, shown.size() + 1)) << slurp(paths.events);
    const auto events = csv_records(slurp(paths.events));
    EXPECT_EQ(events[0], header_of(logs::EVENTS_CSV_COLUMNS));
    std::map<std::int64_t, int> seen;
    for (std::size_t i = 1; i < events.size(); ++i) {
        const auto& r = events[i];
        ASSERT_EQ(r.size(), 29u) << i;
        EXPECT_EQ(r[0], "NEW");
        const std::int64_t order = std::stoll(r[4]);
        ++seen[order];
        ASSERT_TRUE(shown.count(order)) << "row of order " << order << " not in the tree";
        const ShownRow& s = shown.at(order);
        EXPECT_EQ(r[5], s.tier_text);
        EXPECT_EQ(r[6], "Active");
        // Six significant digits in the file, four decimals in the tree.
        EXPECT_NEAR(std::stod(r[7]), s.freq_mhz, 0.006) << r[7];
        EXPECT_EQ(r[13], s.first_pass);
        EXPECT_EQ(r[24], s.gps);
        EXPECT_EQ(r[24], "No GPS Fix");
        EXPECT_TRUE(r[20].empty() && r[21].empty() && r[22].empty());
        EXPECT_TRUE(std::regex_match(r[1], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
            << r[1];
    }
    EXPECT_EQ(seen.size(), shown.size());
    for (const auto& [order, n] : seen)
        EXPECT_EQ(n, 1) << order;

    // Summary CSV after the scan: every discovery with its final state.
    ASSERT_TRUE(wait_records(paths.summary, shown.size() + 1)) << slurp(paths.summary);
    const auto summary = csv_records(slurp(paths.summary));
    EXPECT_EQ(summary[0], header_of(logs::SUMMARY_CSV_COLUMNS));
    for (std::size_t i = 1; i < summary.size(); ++i) {
        const auto& r = summary[i];
        ASSERT_EQ(r.size(), 25u) << i;
        const ShownRow& s = shown.at(std::stoll(r[0]));
        EXPECT_EQ(r[1], s.tier_text);
        EXPECT_NEAR(std::stod(r[3]), s.freq_mhz, 0.006);
        EXPECT_EQ(r[9], s.first_pass);
        EXPECT_EQ(r[12], s.first_seen);  // local time, as the tree shows it
        EXPECT_EQ(r[15], s.hits);
        EXPECT_EQ(r[20], s.gps);
    }

    // Activity log: every feed line, stamped, in the feed's order.
    ASSERT_TRUE(test::pump_until(*tcl, [&] {
        return fs::exists(paths.activity) &&
               slurp(paths.activity).find("single-pass scan completed") != std::string::npos;
    }, 10.0));
    const std::string activity = slurp(paths.activity);
    std::size_t at = 0;
    std::size_t checked = 0;
    const std::regex stamp(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] )");
    for (const auto& line : app->scan_feed_history()) {
        if (line.empty() || line[0] == '\n')
            continue;
        const std::size_t found = activity.find("] " + line + "\n", at);
        ASSERT_NE(found, std::string::npos) << "feed line missing or out of order: " << line;
        const std::size_t open = activity.rfind('[', found);
        EXPECT_TRUE(std::regex_match(activity.substr(open, found + 2 - open), stamp))
            << activity.substr(open, found + 2 - open);
        at = found + line.size();
        ++checked;
    }
    EXPECT_GE(checked, shown.size());

    // Clear keeps the ending session's summary and starts a new session. Ids
    // come from the local time to the second and a pass can take less than
    // one, so the clear waits for the second that gives a new id.
    const std::string old_session = app->scan_log().session_id();
    ASSERT_TRUE(test::pump_until(*tcl, [&] {
        return logs::scan_log_session_id(now_epoch()) != old_session;
    }, 3.0));
    tcl->call({sui::CLEAR_BUTTON, "invoke"});
    EXPECT_NE(app->scan_log().session_id(), old_session);
    EXPECT_NE(app->scan_log().current_paths().events, paths.events);
    test::pump_for(*tcl, 0.5);
    EXPECT_EQ(csv_records(slurp(paths.summary)).size(), shown.size() + 1);
    EXPECT_EQ(csv_records(slurp(paths.events)).size(), shown.size() + 1);
}

TEST_F(ScannerLogs, ClosingTheWindowMidScanWritesTheSummary) {
    make_app(dir.path() / "logs");
    set(sui::ENGINE_VAR, SWEEP_ENGINE);
    set(sui::SCOPE_VAR, "Custom Range (Start-Stop MHz)");
    set(sui::START_VAR, "2400");
    set(sui::STOP_VAR, "2480");
    app->start_unified_scan();
    ASSERT_TRUE(test::pump_until(*tcl, [&] { return app->tracker().history_size() > 0; }, 60.0))
        << feed_text();
    test::pump_for(*tcl, 0.3);
    ASSERT_TRUE(app->is_scanning.load());
    // The first flush comes with the next resource tick; the next one only a
    // minute later. Once it is on disk it goes: only the close writes now.
    const fs::path summary = app->scan_log().current_paths().summary;
    ASSERT_TRUE(test::pump_until(*tcl, [&] { return fs::exists(summary); }, 5.0));
    test::pump_for(*tcl, 0.3);
    ASSERT_TRUE(fs::remove(summary));
    const std::size_t history = app->tracker().history_size();

    ASSERT_TRUE(tcl->eval(get({"wm", "protocol", ".", "WM_DELETE_WINDOW"})));
    ASSERT_TRUE(app->closed());
    ASSERT_TRUE(fs::exists(summary));
    const auto records = csv_records(slurp(summary));
    EXPECT_EQ(records[0], header_of(logs::SUMMARY_CSV_COLUMNS));
    EXPECT_EQ(records.size(), history + 1);
}

struct DumpCase {
    const char* engine;
    const char* start;
    const char* stop;
    const char* tag;
};

class ScannerDumps : public ScannerLogs {
  protected:
    void check_dumps(const DumpCase& c);
};

TEST_F(ScannerDumps, TickedDumpBoxWritesIqDumpsThatNumpyReads) {
    check_dumps({IQ_ENGINE, "2420", "2460", "iq20"});
}

TEST_F(ScannerDumps, TickedDumpBoxWritesSweepDumpsThatNumpyReads) {
    check_dumps({SWEEP_ENGINE, "2400", "2480", "swp20"});
}

void ScannerDumps::check_dumps(const DumpCase& c) {
    {
        const fs::path log_dir = dir.path() / (std::string("logs_") + c.tag);
        make_app(log_dir);
        single_pass(c.engine, c.start, c.stop, true);
        const auto settings = desktop_scan_settings(app->read_scan_tab_values());
        ASSERT_TRUE(settings) << settings.error();
        const fs::path dumps = log_dir / "fft_20mhz_dumps";
        ASSERT_TRUE(fs::is_directory(dumps)) << feed_text();

        std::vector<std::string> argv = {
            "/usr/bin/python3", "-c",
            "import sys, numpy as np\n"
            "for p in sys.argv[1:]:\n"
            "    d = np.load(p)\n"
            "    a, b, s = d['f_start_hz'], d['f_stop_hz'], d['psd_db']\n"
            "    print(p.rsplit('/', 1)[1], a.dtype.str, a.shape, b.dtype.str, b.shape,\n"
            "          '%.1f' % float(a), '%.1f' % float(b), s.dtype.str, s.ndim, s.size,\n"
            "          int(np.isfinite(s).all()))\n"};
        const std::regex name(std::string(c.tag) +
                              R"(_p1_(\d+\.\d\d)_(\d+\.\d\d)MHz_\d{6}\.npz)");
        std::size_t files = 0;
        for (const auto& e : fs::directory_iterator(dumps)) {
            argv.push_back(e.path().string());
            ++files;
        }
        ASSERT_GT(files, 0u);
        platform::RunRequest req;
        req.argv = argv;
        req.timeout_sec = 60.0;
        const auto run = platform::run_capture(req);
        ASSERT_TRUE(run.started()) << run.error;
        ASSERT_TRUE(run.output.status.ok()) << run.output.err;

        std::istringstream out(run.output.out);
        std::string line;
        std::size_t read_back = 0;
        while (std::getline(out, line)) {
            std::istringstream f(line);
            std::string file, a_type, a_shape, b_type, b_shape, a_hz, b_hz, s_type;
            int ndim = 0, finite = 0;
            std::size_t n = 0;
            f >> file >> a_type >> a_shape >> b_type >> b_shape >> a_hz >> b_hz >> s_type >> ndim >>
                n >> finite;
            std::smatch m;
            ASSERT_TRUE(std::regex_match(file, m, name)) << file;
            EXPECT_EQ(a_type, "<f8");
            EXPECT_EQ(a_shape, "()");
            EXPECT_EQ(b_type, "<f8");
            EXPECT_EQ(b_shape, "()");
            EXPECT_EQ(s_type, "<f4");
            EXPECT_EQ(ndim, 1);
            EXPECT_EQ(finite, 1) << file;
            const double lo = std::stod(a_hz), hi = std::stod(b_hz);
            // The name carries the same edges, in MHz.
            EXPECT_NEAR(std::stod(m[1].str()), lo / 1e6, 0.006) << file;
            EXPECT_NEAR(std::stod(m[2].str()), hi / 1e6, 0.006) << file;
            EXPECT_NEAR(hi - lo, 20e6, 1e5) << file;
            if (std::string(c.tag) == "iq20") {
                // A capture step's centre minus and plus 10 MHz, N = the FFT size.
                const auto plan = scan::desktop_iq_plan(settings.value()).centres_mhz;
                EXPECT_TRUE(std::any_of(plan.begin(), plan.end(), [&](double centre) {
                    return lo == (centre - 10.0) * 1e6 && hi == (centre + 10.0) * 1e6;
                })) << file;
                EXPECT_EQ(n, static_cast<std::size_t>(settings.value().fft20_size)) << file;
            } else {
                EXPECT_GE(lo, (std::stod(c.start) - 10.0) * 1e6) << file;
                EXPECT_LE(hi, (std::stod(c.stop) + 10.0) * 1e6) << file;
                EXPECT_GT(n, 100u) << file;
            }
            ++read_back;
        }
        EXPECT_EQ(read_back, files);
        if (std::string(c.tag) == "iq20") {
            // One dump per capture step of the pass.
            EXPECT_EQ(files, scan::desktop_iq_plan(settings.value()).centres_mhz.size());
        }
    }
}

TEST_F(ScannerLogs, UnwritableLogDirectoryGivesOneMessageAndTheScanGoesOn) {
    // A regular file where the folder should be.
    const fs::path blocked = dir.path() / "scan_logs";
    std::ofstream(blocked) << "not a folder\n";
    make_app(blocked);
    single_pass(IQ_ENGINE, "2420", "2460", false);
    test::pump_for(*tcl, 0.5);  // the writer's failure reaches the next drain
    const std::string feed = feed_text();
    EXPECT_NE(feed.find("single-pass scan completed"), std::string::npos) << feed;
    EXPECT_FALSE(shown_rows().empty()) << feed;
    const std::string message = "[!] Scan log files turned off: ";
    const std::size_t first = feed.find(message);
    ASSERT_NE(first, std::string::npos) << feed;
    EXPECT_EQ(feed.find(message, first + 1), std::string::npos) << feed;
    EXPECT_NE(feed.find("(scanning goes on without them)", first), std::string::npos);
    EXPECT_EQ(slurp(blocked), "not a folder\n");
    EXPECT_FALSE(app->is_scanning.load());
}

// Without a file browser the button explains in a box, which the engines'
// tests answer; here one is on PATH.
TEST_F(ScannerLogs, LogsFolderButtonOpensTheDirectory) {
    const fs::path log_dir = dir.path() / "logs";
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    make_app(log_dir);
    EXPECT_EQ(get({sui::LOGS_BUTTON, "instate", "disabled"}), "0");

    // A file browser that records what it was asked to open.
    const fs::path out = dir.path() / "opened.txt";
    const fs::path opener = bin / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s|' \"$@\" > \"$FAKE_XDG_OPEN_OUT.tmp\"\n"
                             "mv \"$FAKE_XDG_OPEN_OUT.tmp\" \"$FAKE_XDG_OPEN_OUT\"\n";
    ::chmod(opener.c_str(), 0755);
    set_env("FAKE_XDG_OPEN_OUT", out.string());
    set_env("PATH", bin.string() + ":/usr/bin:/bin");
    const std::string feed = feed_text();
    tcl->call({sui::LOGS_BUTTON, "invoke"});
    EXPECT_TRUE(fs::is_directory(log_dir));
    ASSERT_TRUE(test::pump_until(*tcl, [&] { return fs::exists(out); }, 10.0));
    EXPECT_EQ(slurp(out), log_dir.string() + "|");  // the folder, as its only argument
    // Reaped by the resource tick once it has ended.
    EXPECT_TRUE(test::pump_until(*tcl, [&] { return app->opener_child_count() == 0; }, 6.0));
    EXPECT_EQ(feed_text(), feed);
}

}  // namespace
}  // namespace orvane::desktop
