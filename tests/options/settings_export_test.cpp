// The settings export: its switch list read back by the program's own option
// parser, the settings-file and unit texts, and systemd's verifier on the unit.
#include "options/settings_export.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "options/options.h"
#include "options/settings_file.h"
#include "platform/process.h"
#include "temp_dir.h"

namespace orvane::options {
namespace settings_export_test {

namespace fs = std::filesystem;

// Blank lines are kept as empty strings, but a final newline adds no extra entry. The fixed line
// indices and the ls.back() check further down depend on both.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Compares whole lines, so "--lna 4" is not satisfied by "--lna 40".
bool has_line(const std::string& text, const std::string& line) {
    const auto ls = lines_of(text);
    return std::find(ls.begin(), ls.end(), line) != ls.end();
}

// The lines of one "# --- title ---" group, up to its empty line.
std::vector<std::string> group_lines(const std::string& text, const std::string& title) {
    // Stays empty when the title is not found, so a missing group fails a comparison with expected
    // lines instead of passing unnoticed.
    std::vector<std::string> out;
    bool in = false;
    for (const auto& l : lines_of(text)) {
        if (l == "# --- " + title + " ---") {
            in = true;
            continue;
        }
        // Blank lines ahead of the heading do not count; the first one after it ends the group.
        if (in && l.empty())
            break;
        if (in)
            out.push_back(l);
    }
    return out;
}

// The desktop as it starts: the scanner tab's own defaults, nothing chosen.
DesktopExportSettings desktop_defaults() {
    // Several numbers are held as the text the user typed, so the exporter has to parse them and
    // cope with bad input. Tests start from this state and overwrite only the fields they are
    // about.
    DesktopExportSettings s;
    s.engine_choice = "20MHz IQ -> 1MHz FFT Match (TEST)";
    s.scope_choice = "Full Band (1-6000 MHz)";
    s.start_mhz_text = "1";
    s.stop_mhz_text = "6000";
    s.power_thresh_text = "-55";
    s.merge_res_text = "0.01";
    s.match_thresh_text = "55";
    s.lna_text = "40";
    s.vga_text = "20";
    s.min_snr_text = "6.0";
    s.fft20_size = 40000;
    s.slice_step_mhz = 0.5;
    s.gps_source = "gpsd (TCP)";
    s.gpsd_host = "127.0.0.1";
    s.gpsd_port = "2947";
    s.upstream_url = "";
    s.compute_mode = "auto";
    s.cpu_cores = 2;
    s.log_dir = "/srv/sdr/scan_logs";
    return s;
}

// Everything switched on, with awkward texts wherever the user types.
DesktopExportSettings desktop_busy(const std::string& dir) {
    // Mixes padded numbers, unparsable text and empty fields with paths that contain blanks. The
    // directory passed in should also be the one in the ExportContext, because the relative
    // reference below is expected to be resolved against it.
    DesktopExportSettings s = desktop_defaults();
    s.engine_choice = "Hybrid Sweep -> 20MHz IQ Trigger";
    s.scope_choice = "Custom Range (Start-Stop MHz)";
    s.start_mhz_text = " 433.5 ";
    s.stop_mhz_text = "not a number";
    s.power_thresh_text = "-61.25";
    s.lna_text = "16";
    s.vga_text = "x";
    s.fade_passes_text = "0";
    s.continuous = false;
    s.amp = true;
    s.bias_tee = true;
    s.dump_20mhz = true;
    s.baseline = true;
    s.fade = false;
    s.peak_center = false;
    s.rec1_file = dir + "/my recs/it's \"one\".bin";
    s.rec1_freq_text = "433.92";
    s.rec2_file = "";
    s.input_bw_text = "2.5";
    // Only the 868.3 entry is expected to come out as a --sig-file value. The first entry repeats
    // the path and frequency of recording 1, and the last has a frequency of zero.
    s.references = {{433.92, s.rec1_file}, {868.3, "refs/b $HOME.bin"}, {0.0, "/x.bin"}};
    s.gps_running = true;
    s.gps_source = "Manual / Static";
    s.manual_lat = " 52.370216 ";
    s.manual_lon = "4.895168";
    s.manual_alt = "";
    s.upstream_url = " https://ingest.test:8443/api/ingest ";
    s.node_id = "node 7";
    s.push_interval = "abc";
    // Holds a blank, both kinds of quote, a dollar and a percent sign, so that shell quoting and
    // systemd quoting each have something to get wrong.
    s.upstream_password = "pa ss'w\"ord$%1";
    s.api_key = "key%d";
    s.tls_mode = "System CA Store (Strict)";
    s.tls_min_version = "TLS 1.3";
    s.ca_cert = dir + "/pki/ca cert.pem";
    s.tls_pin_sha256 = "ab:cd";
    s.gps_only = true;
    s.matches_only = true;
    s.rf_diag = false;
    s.spur_mask_path = dir + "/spur mask.json";
    s.spur_mask_mode = "filter";
    s.spur_mask_tol_mhz = 0.25;
    s.cpu_affinity = true;
    s.log_dir = dir + "/logs with blanks";
    return s;
}

// Parses with empty environment defaults, so that only the words given can change a setting.
// Callers pass an exported argv from its second element on, because the first is the program.
ParseOutcome parse_words(const std::vector<std::string>& words) {
    return parse_command_line(words, "orvane-client-v3.bin", EnvironmentDefaults{});
}

TEST(SettingsExport, DefaultDesktopGivesTheServiceDefaults) {
    // The directory and the time stamp are fixed because both reappear in the header, which is
    // compared line by line.
    const ExportContext ctx{"/srv/sdr", "2026-12-17T00:00:00.000Z"};
    const auto sw = build_cli_service_switches(desktop_defaults(), ctx);
    for (const char* line :
         {"--engine 20mhz-iq", "--scope full-band", "--continuous", "--start-mhz 1",
          "--stop-mhz 6000", "--lna 40", "--vga 20", "--no-amp", "--power-thresh -55",
          "--merge-res 0.01", "--fft20-size 40000", "--slice-step 0.5", "--peak-center",
          "--trim-edges 2", "--fade", "--fade-passes 2", "--no-baseline", "--gps-mode none",
          "--rf-diag", "--compute auto", "--cpu-cores 2"})
        EXPECT_TRUE(has_line(sw.text, line)) << line;
    // A group with nothing to export still keeps its heading and one explanatory comment line.
    // Comparing the whole group also proves that no stray switch was written into it.
    EXPECT_EQ(group_lines(sw.text, "Tab 1 Raw .bin Inputs & Tab 3 Silent Auto-Compare"),
              std::vector<std::string>{"# (No Tab 1 Custom Rec 1 / Rec 2 .bin files selected — "
                                       "add --bin1 / --bin2 if needed)"});
    EXPECT_EQ(group_lines(sw.text, "Upstream Server, Auth & SSL/TLS"),
              std::vector<std::string>{"# (No Upstream URL configured in Tab 8 — add "
                                       "--upstream-url to stream to server)"});
    EXPECT_EQ(group_lines(sw.text, "GPS Tagging"), std::vector<std::string>{"--gps-mode none"});
    EXPECT_EQ(sw.text.find("--sig-match"), std::string::npos);
    EXPECT_EQ(sw.text.find("NOTE: Contains upstream credentials"), std::string::npos);

    // Header: separators, stamp, launch lines, the 16-line example, then groups.
    const auto ls = lines_of(sw.text);
    // Guards the fixed indices below, which go up to 30; operator[] on a vector does not check its
    // range.
    ASSERT_GT(ls.size(), 32u);
    EXPECT_EQ(ls[0], "# " + std::string(74, '='));
    EXPECT_EQ(ls[1], "# Orvane-Client V3 — Exported CLI / Service Settings");
    EXPECT_EQ(ls[2], "# Exported (UTC): 2026-12-17T00:00:00.000Z");
    EXPECT_EQ(ls[3], ls[0]);
    EXPECT_EQ(ls[6], "#   ./orvane-client-v3.bin --config /path/to/orvane_cli_switches.txt");
    EXPECT_EQ(ls[9], "#   " + sw.one_line);
    EXPECT_EQ(ls[12], "# [Unit]");
    EXPECT_EQ(ls[19], "# WorkingDirectory=/srv/sdr");
    EXPECT_EQ(ls[20], "# ExecStart=/opt/orvane/orvane-client-v3.bin --config "
                      "/path/to/orvane_cli_switches.txt");
    EXPECT_EQ(ls[27], "# WantedBy=multi-user.target");
    EXPECT_EQ(ls[28], ls[0]);
    EXPECT_EQ(ls[29], "");
    EXPECT_EQ(ls[30], "# --- Service & Run Mode ---");
    EXPECT_EQ(sw.text.back(), '\n');
    // The argument vector read back gives what the service would run with.
    const auto parsed = parse_words({sw.argv.begin() + 1, sw.argv.end()});
    ASSERT_EQ(parsed.kind, ParseOutcome::Kind::Parsed) << parsed.text;
    EXPECT_TRUE(parsed.settings.headless);
    EXPECT_FALSE(parsed.settings.single_pass);
    EXPECT_EQ(parsed.settings.log_dir, "/srv/sdr/scan_logs");
}

// Sends one set of settings along two routes, through the written file and through the argument
// vector, and expects the parser to end up with the same values both ways.
TEST(SettingsExport, SwitchesFileReadBackThroughConfigReproducesTheSettings) {
    test::TempDir dir;
    const std::string d = dir.path().string();
    const DesktopExportSettings s = desktop_busy(d);
    // The blank in the file name is deliberate: the quick launch line checked at the end must put
    // this path in quotes.
    const std::string cfg = d + "/exported switches.txt";
    const ExportContext ctx{d, "2026-12-17T00:00:00.000Z"};
    const auto sw = build_cli_service_switches(s, ctx, "./orvane-client-v3.bin", cfg);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back.
    std::ofstream(cfg, std::ios::binary) << sw.text;

    // Replaces the --config pair with the words read from the file; the parser then sees them as
    // if they had been typed.
    auto expanded = _expand_cli_config_args({"--config", cfg});
    ASSERT_TRUE(expanded) << expanded.error();
    const auto from_file = parse_words(expanded.value());
    ASSERT_EQ(from_file.kind, ParseOutcome::Kind::Parsed) << from_file.text;
    const auto from_argv = parse_words({sw.argv.begin() + 1, sw.argv.end()});
    ASSERT_EQ(from_argv.kind, ParseOutcome::Kind::Parsed) << from_argv.text;

    const CliSettings& p = from_file.settings;
    // What the user typed, unchanged through the quoting.
    EXPECT_EQ(p.bin1, s.rec1_file);
    EXPECT_EQ(p.upstream_password, s.upstream_password);
    EXPECT_EQ(p.api_key, "key%d");
    EXPECT_EQ(p.tls_mode, "System CA Store (Strict)");
    EXPECT_EQ(p.ca_cert, s.ca_cert);
    EXPECT_EQ(p.spur_mask, s.spur_mask_path);
    EXPECT_EQ(p.log_dir, s.log_dir);
    EXPECT_EQ(p.node_id, "node 7");
    EXPECT_EQ(p.upstream_url, "https://ingest.test:8443/api/ingest");
    // The relative path gets the context's directory in front, and $HOME stays literal text
    // instead of being expanded.
    EXPECT_EQ(p.sig_file,
              std::vector<std::string>{"868.3:" + d + "/refs/b $HOME.bin"});
    // Fallbacks for what did not parse, and the derived values.
    EXPECT_EQ(p.engine, "hybrid-trigger");
    EXPECT_EQ(p.scope, "custom");
    EXPECT_DOUBLE_EQ(p.start_mhz, 433.5);
    // What cannot be used falls back to a set value: "not a number" gives a stop of 500, "x" a vga
    // of 20, "abc" a push interval of 2 and an empty altitude 5. A count of 0 fade passes is
    // raised to 1.
    EXPECT_DOUBLE_EQ(p.stop_mhz, 500.0);
    EXPECT_EQ(p.vga, 20);
    EXPECT_EQ(p.fade_passes, 1);
    EXPECT_DOUBLE_EQ(p.push_interval, 2.0);
    EXPECT_DOUBLE_EQ(p.gps_alt, 5.0);
    // Both coordinates must be present before the optionals are dereferenced.
    ASSERT_TRUE(p.gps_lat && p.gps_lon);
    EXPECT_DOUBLE_EQ(*p.gps_lat, 52.370216);
    EXPECT_EQ(p.gps_mode, "manual");
    EXPECT_DOUBLE_EQ(p.bin1_freq, 433.92);
    EXPECT_DOUBLE_EQ(p.input_bw, 2.5);
    // desktop_busy sets neither auto-compare nor signature matching itself, and the default
    // desktop exports neither. Both must therefore follow from the other settings it fills in.
    EXPECT_EQ(p.auto_compare, std::optional<bool>(true));
    EXPECT_TRUE(p.sig_match);
    EXPECT_TRUE(p.single_pass && p.amp && p.bias_tee && p.dump_20mhz && p.baseline);
    EXPECT_FALSE(p.fade || p.peak_center || p.rf_diag);
    EXPECT_TRUE(p.gps_only && p.matches_only && p.cpu_affinity);
    EXPECT_EQ(p.spur_mask_mode, "filter");
    EXPECT_DOUBLE_EQ(p.spur_mask_tol, 0.25);
    EXPECT_DOUBLE_EQ(p.trim_edges, 2.0);

    // The file and the inline arguments are the same settings, field by field.
    const CliSettings& q = from_argv.settings;
    EXPECT_EQ(p.engine, q.engine);
    EXPECT_EQ(p.bin1, q.bin1);
    EXPECT_EQ(p.sig_file, q.sig_file);
    EXPECT_EQ(p.upstream_password, q.upstream_password);
    EXPECT_EQ(p.tls_mode, q.tls_mode);
    EXPECT_EQ(p.gps_lat, q.gps_lat);
    EXPECT_EQ(p.log_dir, q.log_dir);
    EXPECT_EQ(p.fade_passes, q.fade_passes);

    // Secrets: the note at the end, and quoting in the file.
    EXPECT_TRUE(sw.text.ends_with(
        "# NOTE: Contains upstream credentials. Protect with: chmod 600 <this_file>\n\n"));
    EXPECT_TRUE(has_line(sw.text, "--tls-mode 'System CA Store (Strict)'"));
    // No quotes are expected here, since a percent sign means nothing special in the settings
    // file. The systemd unit needs the same key written as key%%d.
    EXPECT_TRUE(has_line(sw.text, "--api-key key%d"));
    EXPECT_EQ(sw.quick_launch, "./orvane-client-v3.bin --config '" + cfg + "'");
}

TEST(SettingsExport, EngineScopeAndTrimRules) {
    struct Case {
        const char* engine_choice;
        bool trim_ticked;
        const char* engine;
        const char* trim;
    };
    // The tick box alone does not decide the trim. Ticked, it gives 2 for 20mhz-iq, hybrid-trigger
    // and legacy-sweep, but 0 for 20mhz-sweep. The legacy step label is also exported as
    // 20mhz-sweep, so it gets 0 too.
    const std::vector<Case> cases = {
        {"20MHz IQ -> 1MHz FFT Match (TEST)", true, "20mhz-iq", "2"},
        {"20MHz Sweep -> 1MHz FFT Match (TEST)", true, "20mhz-sweep", "0"},
        {"Hybrid Sweep -> 20MHz IQ Trigger", true, "hybrid-trigger", "2"},
        {"hackrf_transfer (Legacy Step + Match)", true, "20mhz-sweep", "0"},
        {"hackrf_sweep (Legacy Fast + Verify)", true, "legacy-sweep", "2"},
        {"hackrf_sweep (Legacy Fast + Verify)", false, "legacy-sweep", "0"},
    };
    for (const auto& c : cases) {
        DesktopExportSettings s = desktop_defaults();
        s.engine_choice = c.engine_choice;
        s.trim_edges_ticked = c.trim_ticked;
        // With the start moved from 1 to 100, this scope has to be exported as a custom range that
        // begins at 100, whichever engine is chosen.
        s.scope_choice = "Targets Only";
        s.start_mhz_text = "100";
        const auto sw = build_cli_service_switches(s, {"/", "t"});
        EXPECT_TRUE(has_line(sw.text, std::string("--engine ") + c.engine)) << c.engine_choice;
        EXPECT_TRUE(has_line(sw.text, std::string("--trim-edges ") + c.trim)) << c.engine_choice;
        EXPECT_TRUE(has_line(sw.text, "--scope custom"));
        EXPECT_TRUE(has_line(sw.text, "--start-mhz 100"));
    }
}

TEST(SettingsExport, GpsModeFollowsTheTab) {
    struct Case {
        bool running;
        bool has_lat;
        const char* source;
        std::vector<std::string> lines;
    };
    // With gpsd chosen, no running source and no latitude, the mode is none. A known latitude
    // alone is enough to export gpsd, and a running source alone is enough for serial. The manual
    // source is exported with neither of them.
    const std::vector<Case> cases = {
        {false, false, "gpsd (TCP)", {"--gps-mode none"}},
        {false, true, "gpsd (TCP)", {"--gps-mode gpsd", "--gpsd-host 10.0.0.5", "--gpsd-port 2947"}},
        {true, false, "Serial NMEA",
         {"--gps-mode serial", "--gps-serial-port /dev/ttyACM0", "--gps-baud 9600"}},
        {false, false, "Manual / Static",
         {"--gps-mode manual", "--gps-lat 0.0", "--gps-lon 0.0", "--gps-alt 5.0"}},
    };
    for (const auto& c : cases) {
        // Every row gets the same awkward texts, and only the chosen source's fields may show up.
        // Blanks around the host and serial port are trimmed, "port" becomes 2947 and an empty
        // baud rate 9600. The latitude "north" and the empty longitude become 0.0, and the
        // altitude "high" becomes 5.0.
        DesktopExportSettings s = desktop_defaults();
        s.gps_running = c.running;
        s.gps_has_lat = c.has_lat;
        s.gps_source = c.source;
        s.gpsd_host = " 10.0.0.5 ";
        s.gpsd_port = "port";
        s.serial_port = " /dev/ttyACM0 ";
        s.baud = "";
        s.manual_lat = "north";
        s.manual_lon = "";
        s.manual_alt = "high";
        const auto sw = build_cli_service_switches(s, {"/", "t"});
        // The whole group is compared, so a switch that belongs to another source fails the test
        // too.
        EXPECT_EQ(group_lines(sw.text, "GPS Tagging"), c.lines) << c.source;
        EXPECT_EQ(parse_words({sw.argv.begin() + 1, sw.argv.end()}).kind,
                  ParseOutcome::Kind::Parsed)
            << c.source;
    }
}

TEST(SettingsExport, ShellAndSystemdQuoting) {
    struct Case {
        const char* in;
        const char* shell;
        const char* systemd;
    };
    // Shell quoting leaves plain words bare and puts the rest in single quotes. A single quote
    // inside has to close the string, add a double-quoted one and reopen: it's becomes 'it'"'"'s'.
    // The systemd form uses double quotes, puts a backslash before inner double quotes and
    // backslashes, and doubles every percent sign, even in a bare word, because systemd expands %
    // specifiers.
    const std::vector<Case> cases = {
        {"", "''", ""},
        {"/opt/a_b@c%d+e=f:g,h.i/-9", "/opt/a_b@c%d+e=f:g,h.i/-9", "/opt/a_b@c%%d+e=f:g,h.i/-9"},
        {"System CA Store (Strict)", "'System CA Store (Strict)'", "\"System CA Store (Strict)\""},
        {"it's", "'it'\"'\"'s'", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'", "\"say \\\"hi\\\"\""},
        {"a\\b", "'a\\b'", "\"a\\\\b\""},
        {"$HOME", "'$HOME'", "\"$HOME\""},
        {"50%", "50%", "50%%"},
        {"50% off", "'50% off'", "\"50%% off\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell_quote(c.in), c.shell) << c.in;
        EXPECT_EQ(_systemd_quote(c.in), c.systemd) << c.in;
        // The settings-file reader gives every value back unchanged.
        auto words = split_settings_line("--x " + shell_quote(c.in));
        ASSERT_TRUE(words) << c.in;
        // Exactly two words means that the value stayed in one piece. This covers the empty value
        // as well, which would vanish from the line if it were not written as ''.
        ASSERT_EQ(words->size(), 2u) << c.in;
        EXPECT_EQ(words.value()[1], c.in);
    }
}

TEST(SettingsExport, ServiceBinaryDetection) {
    struct Case {
        const char* prog;
        const char* argv0;
        const char* want;
    };
    // A program path that is empty or blank gives way to argv0, which is trimmed and resolved
    // against /srv/sdr: ../bin/x.bin becomes /srv/bin/x.bin. A full program path wins over argv0.
    // The bare name without .bin and the empty argv0 both lead to the default under /opt/orvane.
    const std::vector<Case> cases = {
        {"", "./orvane-client-v3.bin", "/srv/sdr/orvane-client-v3.bin"},
        {" ", " ../bin/x.bin ", "/srv/bin/x.bin"},
        {"/usr/local/bin/orvane-client-v3.bin", "./other.bin", "/usr/local/bin/orvane-client-v3.bin"},
        {"", "orvane-client-v3", "/opt/orvane/orvane-client-v3.bin"},
        {"", "", "/opt/orvane/orvane-client-v3.bin"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_detect_service_binary_path(c.prog, c.argv0, "/srv/sdr"), c.want) << c.argv0;
}

TEST(SettingsExport, UnitCarriesEverySwitchInlineAndSystemdAcceptsIt) {
    test::TempDir dir;
    const std::string d = dir.path().string();
    // A real executable at the unit's path, as the verifier checks it.
    const std::string binary = d + "/orvane-client-v3.bin";
    std::ofstream(binary) << "#!/bin/sh\n";
    fs::permissions(binary, fs::perms::owner_all);
    DesktopExportSettings s = desktop_busy(d);
    s.references.clear();
    const ExportContext ctx{d, "t"};
    const ServiceUnit unit = build_systemd_service_unit(s, ctx, binary);
    const auto sw = build_cli_service_switches(s, ctx, binary);
    // The unit and the switch list are built separately from the same settings, so equal counts
    // show that the unit neither drops nor adds a switch.
    EXPECT_EQ(unit.switch_count, sw.pairs.size());
    EXPECT_EQ(unit.binary, binary);

    const auto ls = lines_of(unit.text);
    EXPECT_EQ(ls[0], "[Unit]");
    EXPECT_EQ(ls[8], "User=XXXX");
    EXPECT_EQ(ls[12], "WorkingDirectory=" + d);
    EXPECT_EQ(ls[15], "ExecStart=" + binary + " \\");
    // One continuation line per switch, the last without its backslash.
    ASSERT_EQ(ls[15 + unit.switch_count + 1], "Restart=on-failure");
    // The loop stops one short because the last switch ends the command and must not continue it.
    // With 3 switches, entries 16 and 17 end in a backslash, 18 does not, and 19 is Restart.
    for (std::size_t i = 1; i < unit.switch_count; ++i)
        EXPECT_TRUE(ls[15 + i].starts_with("  --") && ls[15 + i].ends_with(" \\")) << ls[15 + i];
    EXPECT_EQ(ls[15 + unit.switch_count], "  --cpu-affinity");
    EXPECT_TRUE(has_line(unit.text, "  --tls-mode \"System CA Store (Strict)\" \\"));
    EXPECT_TRUE(has_line(unit.text, "  --api-key key%%d \\"));
    // Within the double quotes only the inner double quote gets a backslash and the percent sign
    // is doubled; the single quote and the dollar stay as they are.
    EXPECT_TRUE(has_line(unit.text,
                         "  --upstream-password \"pa ss'w\\\"ord$%%1\" \\"));
    EXPECT_EQ(ls.back(), "WantedBy=multi-user.target");
    EXPECT_TRUE(unit.text.ends_with("WantedBy=multi-user.target\n"));

    // The checks on the text have already run by now, so their failures still count. GTEST_SKIP
    // returns from the test and leaves out only the part that needs the tool.
    if (!platform::find_on_path("systemd-analyze")) {
        GTEST_SKIP() << "systemd-analyze not installed";
    }
    const std::string unit_path = d + "/orvane-client.service";
    std::ofstream(unit_path) << unit.text;
    platform::RunRequest req;
    // --man=no stops the verifier from checking that man pages named in the unit exist, which
    // would depend on the machine.
    req.argv = {"systemd-analyze", "verify", "--man=no", unit_path};
    req.timeout_sec = 60.0;
    const platform::RunResult run = platform::run_capture(req);
    // Separates a verifier that could not be launched from one that ran and rejected the unit,
    // which the next check covers.
    ASSERT_TRUE(run.started()) << run.error;
    EXPECT_TRUE(run.output.status.ok()) << run.output.out << run.output.err;
    // Warnings go to stderr with a zero status: none may name the unit.
    EXPECT_EQ(run.output.err.find("orvane-client.service"), std::string::npos)
        << run.output.err;
}

}  // namespace settings_export_test
}  // namespace orvane::options
