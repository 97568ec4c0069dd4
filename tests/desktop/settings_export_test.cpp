// The scanner tab's settings exports from a whole window: the values of every
// tab reach the file, the file reads back through --config into the same
// settings, secrets stay in the file alone, and a cancelled dialog writes
// nothing.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/tab_gps.h"
#include "desktop/tab_record.h"
#include "desktop/scanner_settings.h"
#include "desktop/tab_scanner.h"
#include "desktop/tab_upstream.h"
#include "options/options.h"
#include "options/settings_file.h"
#include "platform/process.h"
#include "scanner_fixture.h"

namespace orvane::desktop {
namespace settings_export_test {

namespace fs = std::filesystem;

// Reads the file in binary mode, so the text comes back byte for byte. A path that cannot be
// opened yields an empty string rather than an error, which is why the tests check that a file
// exists before they read it.
std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A folder that cannot be read gives an empty list, because the error goes into ec instead of
// being thrown. The order of the result is whatever the directory yields, so callers should rely
// on the count or on a single match.
std::vector<fs::path> logs_named(const fs::path& folder, const std::string& prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        // rfind with position 0 can only match at the start of the name, so this is a prefix test
        // and not a search through the whole name.
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            out.push_back(e.path());
    }
    return out;
}

// Drives the exports through the real buttons, with Tk's two dialog commands replaced by Tcl
// procs. The tests talk to those procs through globals: save_answer is set before a button is
// pressed, save_args and boxes are read after it. boxes grows with each message, so a test that
// presses several buttons must count or clear it.
class SettingsExport : public test::ScannerFixture {
  protected:
    SettingsExport() : ScannerFixture("orvane_settings_export_test") {}

    // A fatal failure in the base SetUp returns only from that function, hence the check before
    // the application is built.
    void SetUp() override {
        ScannerFixture::SetUp();
        if (HasFatalFailure())
            return;
        // The log folder is fixed here because two tests depend on it: one compares it with the
        // exported log_dir, the other looks for its path in the exported text.
        make_app(dir.path() / "logs");
        // The save dialog answers with ::save_answer (empty: cancelled); boxes
        // are kept as "title|text" without being shown.
        ASSERT_TRUE(tcl->eval(R"tcl(
            set ::save_answer {}
            set ::save_args {}
            set ::boxes {}
            proc tk_getSaveFile {args} { set ::save_args $args; return $::save_answer }
            proc tk_messageBox {args} {
                array set o $args
                lappend ::boxes "$o(-title)|$o(-message)"
                return ok
            }
        )tcl"));
    }

    // The dialog's arguments form a flat Tcl list of options and values, which Tcl can read as a
    // dictionary. Asking for an option that was not passed is a Tcl error.
    std::string option_of(const std::string& args, const char* option) {
        return get({"dict", "get", args, option});
    }
};

TEST_F(SettingsExport, SwitchesFileCarriesEveryTabAndReadsBackThroughConfig) {
    namespace sui = scanner_ui;
    namespace up = upstream_ui;
    // The space and the apostrophe in this path make the round trip depend on correct quoting in
    // the exported file.
    const fs::path rec = dir.path() / "my recs" / "it's a.bin";
    fs::create_directories(rec.parent_path());
    std::ofstream(rec) << "x";
    set(sui::SCOPE_VAR, SCOPE_CUSTOM);
    set(sui::START_VAR, "400");
    set(sui::STOP_VAR, "480.5");
    set(sui::LNA_VAR, "32");
    set(RecordTab::CUSTOM1_VAR, "  " + rec.string() + " ");
    set(RecordTab::FREQ1_VAR, "433.92");
    set(gps_ui::SOURCE_VAR, "Manual / Static");
    set(gps_ui::LAT_VAR, "52.5");
    set(gps_ui::LON_VAR, "13.25");
    set(gps_ui::ALT_VAR, "40");
    // A space, a double quote and a dollar sign each have a meaning in shell-like quoting; the
    // password must come back with all three unchanged.
    const std::string password = "pa ss\"word$";
    set(up::URL_VAR, "https://ingest.example:8443/api/ingest");
    set(up::PASSWORD_VAR, password);

    const fs::path out = dir.path() / "export dir" / "switches.txt";
    fs::create_directories(out.parent_path());
    set("save_answer", out.string());
    get({sui::CLI_EXPORT_BUTTON, "invoke"});

    const std::string args = var("save_args");
    EXPECT_EQ(option_of(args, "-title"), "Export CLI / Service Switches (.txt)");
    EXPECT_EQ(option_of(args, "-defaultextension"), ".txt");
    EXPECT_EQ(option_of(args, "-initialfile").rfind("orvane_cli_switches_", 0), 0u);
    ASSERT_TRUE(fs::exists(out));
    // The password is in the file, so only its owner may read it.
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto boxes = list(var("boxes"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].rfind("CLI Switches Exported|Exported ", 0), 0u) << boxes[0];
    EXPECT_EQ(boxes[0].find(password), std::string::npos);
    const std::string feed = feed_text();
    EXPECT_NE(feed.find("[+] Exported CLI / Service switches to: " + out.string()),
              std::string::npos);
    EXPECT_EQ(feed.find(password), std::string::npos);

    // What the headless program would read from the file.
    auto expanded = options::_expand_cli_config_args({"--config", out.string()});
    ASSERT_TRUE(expanded) << expanded.error();
    const auto parsed = options::parse_command_line(expanded.value(), "orvane-client-v3.bin",
                                                    options::EnvironmentDefaults{});
    ASSERT_EQ(parsed.kind, options::ParseOutcome::Kind::Parsed) << parsed.text;
    const options::CliSettings& s = parsed.settings;
    EXPECT_TRUE(s.headless);
    EXPECT_DOUBLE_EQ(s.start_mhz, 400.0);
    EXPECT_DOUBLE_EQ(s.stop_mhz, 480.5);
    EXPECT_EQ(s.lna, 32);
    // The field was filled with blanks around the path, so equality here also shows that they were
    // trimmed, while the blank inside the path was kept.
    EXPECT_EQ(s.bin1, rec.string());
    EXPECT_DOUBLE_EQ(s.bin1_freq, 433.92);
    EXPECT_EQ(s.gps_mode, "manual");
    ASSERT_TRUE(s.gps_lat && s.gps_lon);
    EXPECT_DOUBLE_EQ(*s.gps_lat, 52.5);
    EXPECT_DOUBLE_EQ(*s.gps_lon, 13.25);
    EXPECT_EQ(s.upstream_url, "https://ingest.example:8443/api/ingest");
    EXPECT_EQ(s.upstream_password, password);
    EXPECT_EQ(s.log_dir, fs::absolute(dir.path() / "logs").string());
    // The core count is compared with the running pool, since it depends on the machine and has no
    // fixed expected value.
    EXPECT_EQ(s.cpu_cores, app->dsp_pool()->worker_count());
}

// Three presses in a fixed order: a cancelled dialog, a successful export, then a failing one. The
// single box expected after the second press also proves that the cancelled one added none.
TEST_F(SettingsExport, ServiceUnitBoxNamesTheInstallStepsAndACancelWritesNothing) {
    namespace sui = scanner_ui;
    const fs::path out = dir.path() / "orvane-client.service";
    set("save_answer", "");
    get({sui::SERVICE_EXPORT_BUTTON, "invoke"});
    EXPECT_EQ(option_of(var("save_args"), "-title"), "Export systemd .service File");
    EXPECT_EQ(option_of(var("save_args"), "-initialfile"), "orvane-client.service");
    EXPECT_TRUE(list(var("boxes")).empty());
    EXPECT_FALSE(fs::exists(out));

    // The unit starts the program that exported it.
    const std::string program = std::string(ORVANE_BINARY_DIR) + "/orvane-client-v3.bin";
    set_env("ORVANE_PROG", program);
    set("save_answer", out.string());
    get({sui::SERVICE_EXPORT_BUTTON, "invoke"});
    ASSERT_TRUE(fs::exists(out));
    const std::string unit = file_text(out);
    EXPECT_NE(unit.find("ExecStart=" + program), std::string::npos) << unit;
    EXPECT_NE(unit.find("--start-mhz"), std::string::npos);
    const auto boxes = list(var("boxes"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].rfind("systemd .service Exported|Exported ", 0), 0u) << boxes[0];
    EXPECT_NE(boxes[0].find("sudo systemctl daemon-reload && sudo systemctl enable --now "
                            "orvane-client.service"),
              std::string::npos);
    EXPECT_NE(feed_text().find("[+] Exported systemd service unit ("), std::string::npos);
    // systemd's own reading of the unit; warnings come with a zero status, so
    // none may name it.
    platform::RunRequest verify;
    // --man=no skips the check that documented man pages are installed, which says nothing about
    // the unit itself.
    verify.argv = {"systemd-analyze", "verify", "--man=no", out.string()};
    verify.timeout_sec = 60.0;
    const auto verified = platform::run_capture(verify);
    ASSERT_TRUE(verified.started()) << verified.error;
    EXPECT_TRUE(verified.output.status.ok()) << verified.output.out << verified.output.err;
    EXPECT_EQ(verified.output.err.find("orvane-client.service"), std::string::npos)
        << verified.output.err;

    // A folder that is not there: the error box, no file.
    set("save_answer", (dir.path() / "missing" / "x.service").string());
    set("boxes", "");
    get({sui::SERVICE_EXPORT_BUTTON, "invoke"});
    const auto failed = list(var("boxes"));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].rfind("Export Error|Failed to export .service file:", 0), 0u)
        << failed[0];
    EXPECT_FALSE(fs::exists(dir.path() / "missing" / "x.service"));
}

// Scans a band in the desktop, exports its settings, then runs the headless program on them as a
// separate process. Both must report the carrier at 433.92 MHz; the rest of their findings need
// not agree.
TEST_F(SettingsExport, HeadlessSinglePassFromTheExportedFileFindsWhatTheDesktopFound) {
    namespace sui = scanner_ui;
    set(sui::SCOPE_VAR, SCOPE_CUSTOM);
    set(sui::START_VAR, "420");
    set(sui::STOP_VAR, "445");
    set(sui::LNA_VAR, "16");
    set(sui::CONTINUOUS_VAR, "0");
    get({sui::START_BUTTON, "invoke"});
    ASSERT_TRUE(wait_idle(120.0)) << feed_text();
    test::pump_for(*tcl, 0.2);
    const auto carrier_in = [](const std::vector<double>& freqs) {
        // The tolerance is 0.05 MHz either way, so 433.90 counts as the carrier and 434.00 does
        // not.
        return std::any_of(freqs.begin(), freqs.end(),
                           [](double f) { return std::abs(f - 433.92) < 0.05; });
    };
    std::vector<double> desktop_found;
    for (const auto& e : app->tracker().history_snapshot())
        desktop_found.push_back(e.freq_mhz);
    // Without the carrier in the desktop's own result, the headless run would have nothing to be
    // compared with.
    ASSERT_TRUE(carrier_in(desktop_found)) << feed_text();

    const fs::path cfg = dir.path() / "switches.txt";
    set("save_answer", cfg.string());
    get({sui::CLI_EXPORT_BUTTON, "invoke"});
    ASSERT_TRUE(fs::exists(cfg));
    // The service logs into a folder of its own: in the desktop's, a session
    // started within the same second would share the desktop's file names.
    const fs::path desktop_logs = fs::absolute(dir.path() / "logs");
    const fs::path logs = dir.path() / "headless_logs";
    std::string text = file_text(cfg);
    // If the path were absent, the loop below would change nothing and the program would log into
    // the desktop's folder after all.
    ASSERT_NE(text.find(desktop_logs.string()), std::string::npos) << text;
    // Each search resumes behind the text just inserted, so a replacement is never scanned again
    // and the loop ends whatever the two paths contain.
    for (auto at = text.find(desktop_logs.string()); at != std::string::npos;
         at = text.find(desktop_logs.string(), at + logs.string().size()))
        text.replace(at, desktop_logs.string().size(), logs.string());
    // The temporary stream is closed at the end of this statement, so the full text is written
    // before the program opens the file.
    std::ofstream(cfg, std::ios::trunc) << text;

    // The simulator stays first on the program's PATH, unpaced.
    platform::RunRequest req;
    req.argv = {std::string(ORVANE_BINARY_DIR) + "/orvane-client-v3.bin", "--config",
                cfg.string()};
    req.timeout_sec = 120.0;
    // With both streams merged, the failure messages below show the program's errors along with
    // its normal output.
    req.stderr_mode = platform::StderrMode::MergeIntoStdout;
    const auto run = platform::run_capture(req);
    ASSERT_TRUE(run.started()) << run.error;
    ASSERT_EQ(run.output.status.exit_code, 0) << run.output.out;
    EXPECT_NE(run.output.out.find("| Band: 420-445 MHz"), std::string::npos) << run.output.out;

    const auto headless_events = logs_named(logs, "signal_events_");
    // Exactly one file means one session, and the assertion also guards the index used next.
    ASSERT_EQ(headless_events.size(), 1u) << run.output.out;
    std::vector<double> headless_found;
    std::istringstream rows(file_text(headless_events[0]));
    std::string row;
    std::getline(rows, row);  // header
    while (std::getline(rows, row)) {
        // Event,Event_Time,Captured_At_UTC,Captured_Epoch,Status,Frequency_MHz,...
        std::istringstream cells(row);
        std::string cell;
        // The loop has no body: after six reads, cell holds the sixth column, the frequency. The
        // split knows nothing of quoting, so it relies on the first six columns containing no
        // comma of their own.
        for (int i = 0; i < 6 && std::getline(cells, cell, ','); ++i) {
        }
        // strtod gives 0 for text that is not a number, which cannot be mistaken for the carrier.
        if (!cell.empty())
            headless_found.push_back(std::strtod(cell.c_str(), nullptr));
    }
    EXPECT_TRUE(carrier_in(headless_found)) << file_text(headless_events[0]);
}

}  // namespace settings_export_test
}  // namespace orvane::desktop
