/*
 * Turns the desktop's settings into checked groups of command-line switches, then renders those
 * groups as a settings file, a one-line shell command and a systemd unit. build_switch_groups
 * makes the decisions: it parses the typed texts, puts in fallbacks and checks each switch against
 * the option table. build_cli_service_switches flattens the groups into argv and pairs and writes
 * the settings text, and build_systemd_service_unit reuses those pairs for ExecStart. Values stay
 * raw until they are written out, because the shell and systemd need different quoting. Nothing
 * here touches the disk; paths are resolved as text against the given working directory.
 */
#include "options/settings_export.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "base/numeric.h"
#include "base/text.h"
#include "options/options.h"

namespace orvane::options {

namespace {

namespace fs = std::filesystem;

// The isfinite test sends a parsed infinity or NaN to the fallback as well, so the callers only
// ever format a finite number.
double number_or(const std::string& text, double fallback) {
    double v = 0.0;
    if (parse_number_text(text, v) && std::isfinite(v))
        return v;
    return fallback;
}

// There is no range check here: any integer that parses is returned, and a caller needing a limit
// applies it, as --fade-passes does.
long long integer_or(const std::string& text, long long fallback) {
    return parse_signed_integer(trim_view(text)).value_or(fallback);
}

std::string trimmed_or(const std::string& text, const char* fallback) {
    std::string t = trim_copy(text);
    return t.empty() ? std::string(fallback) : t;
}

// A typed number kept as typed (trimmed) when the option parser will take
// it, else the fallback: the service must never refuse its own settings file.
std::string number_text_or(const std::string& text, const char* fallback) {
    const std::string t = trim_copy(text);
    // The optional is tested before it is dereferenced, and the parsed number serves only as a
    // check. The text itself is returned, so an accepted " 2.50 " is written as "2.50" and not
    // reformatted.
    const auto v = parse_bare_number(t);
    return v && std::isfinite(*v) ? t : std::string(fallback);
}
std::string integer_text_or(const std::string& text, const char* fallback) {
    const std::string t = trim_copy(text);
    return parse_bare_integer<long long>(t) ? t : std::string(fallback);
}

// Normalising is purely lexical: "." and ".." are folded without looking at the disk, so the file
// need not exist and symlinks are not followed. With cwd "/home/u", "rec/../a.bin" becomes
// "/home/u/a.bin".
std::string absolute_path(const std::string& path, const std::string& cwd) {
    const fs::path p(path);
    if (p.is_absolute())
        return p.lexically_normal().string();
    return (fs::path(cwd) / p).lexically_normal().string();
}

// The result points into the option table's own storage, so it may be used only while that table
// lives. The empty-alias test keeps an empty name from matching every option that has no alias.
const OptionSpec* find_switch(std::string_view name) {
    for (const auto& opt : option_table())
        if (opt.name == name || (!opt.alias.empty() && opt.alias == name))
            return &opt;
    return nullptr;
}

// Appends items to one group, each checked against the option table.
class GroupBuilder {
  public:
    // Items keep the order of the calls, and that order carries through to argv, the settings file
    // and the unit.
    explicit GroupBuilder(std::string title) { group_.title = std::move(title); }

    GroupBuilder& flag(std::string_view name) {
        check(name, true);
        group_.items.push_back({std::string(name), {}, false});
        return *this;
    }
    // If the option lists choices, v must equal one of them exactly, case and blanks included, or
    // this throws std::logic_error. A new fixed value such as an engine name must therefore be in
    // the table before it is exported here.
    GroupBuilder& value(std::string_view name, std::string v) {
        const OptionSpec* opt = check(name, false);
        if (!opt->choices.empty() &&
            std::find(opt->choices.begin(), opt->choices.end(), v) == opt->choices.end())
            throw std::logic_error("settings export: " + std::string(name) +
                                   " has no choice \"" + v + "\"");
        group_.items.push_back({std::string(name), std::move(v), true});
        return *this;
    }
    // The line skips the table check and must begin with "#". SwitchItem::is_comment looks only at
    // that first character, so without it the text would end up in argv as a switch.
    GroupBuilder& comment(std::string line) {
        group_.items.push_back({std::move(line), {}, false});
        return *this;
    }
    // Moves the group out, so call it last and drop the builder afterwards.
    SwitchGroup done() { return std::move(group_); }

  private:
    // The kind has to match as well as the name: a flag written with a value, or a valued switch
    // written without one, would shift how the following words are read. The name is stored as
    // passed, so an alias would be exported as the alias.
    static const OptionSpec* check(std::string_view name, bool is_flag) {
        const OptionSpec* opt = find_switch(name);
        if (opt == nullptr || opt->is_flag != is_flag)
            throw std::logic_error("settings export: switch not in the option table as written: " +
                                   std::string(name));
        return opt;
    }
    SwitchGroup group_;
};

// Only the start of the engine box's text is compared, so whatever follows the prefix can change
// freely. An empty or unknown choice ends up as "20mhz-sweep".
std::string engine_switch(const std::string& choice) {
    if (choice.rfind("20MHz IQ", 0) == 0)
        return "20mhz-iq";
    if (choice.rfind("Hybrid Sweep", 0) == 0)
        return "hybrid-trigger";
    if (choice.rfind("hackrf_sweep", 0) == 0)
        return "legacy-sweep";
    return "20mhz-sweep";
}

// A stopped receiver is still exported if it left a latitude behind: "Serial NMEA" gives "serial"
// with a latitude and "none" without one. The manual source needs neither, and any other source
// text that gets past the first test is taken as gpsd.
std::string gps_mode_switch(const DesktopExportSettings& s) {
    const bool manual = s.gps_source == "Manual / Static";
    if (!s.gps_running && !s.gps_has_lat && !manual)
        return "none";
    if (s.gps_source == "Serial NMEA")
        return "serial";
    return manual ? "manual" : "gpsd";
}

constexpr const char* SEPARATOR =
    "# ==========================================================================";

}  // namespace

// Trimming here matches the trimming in build_switch_groups, where a credential of blanks alone is
// dropped and never written.
bool export_has_secrets(const DesktopExportSettings& s) {
    return !trim_view(s.upstream_password).empty() || !trim_view(s.api_key).empty();
}

std::vector<SwitchGroup> build_switch_groups(const DesktopExportSettings& s,
                                            const std::string& cwd) {
    std::vector<SwitchGroup> groups;
    const std::string engine = engine_switch(s.engine_choice);
    // Unlike the engine, the scope is compared whole, so rewording that entry in the box would
    // silently turn a full-band export into "custom".
    const bool full_band = s.scope_choice == "Full Band (1-6000 MHz)";
    const std::string rec1 = trim_copy(s.rec1_file);
    const std::string rec2 = trim_copy(s.rec2_file);

    {
        GroupBuilder g("Service & Run Mode");
        g.flag("--service").flag("--silent").value("--engine", engine);
        g.value("--scope", full_band ? "full-band" : "custom");
        g.flag(s.continuous ? "--continuous" : "--single-pass");
        g.value("--stall-timeout", "45.0").value("--log-dir", s.log_dir);
        g.value("--status-interval", "30.0");
        groups.push_back(g.done());
    }
    {
        GroupBuilder g("Tab 1 Raw .bin Inputs & Tab 3 Silent Auto-Compare");
        if (!rec1.empty()) {
            g.value("--bin1", absolute_path(rec1, cwd));
            g.value("--bin1-freq", format_g(number_or(s.rec1_freq_text, 19.0)));
        }
        if (!rec2.empty()) {
            g.value("--bin2", absolute_path(rec2, cwd));
            g.value("--bin2-freq", format_g(number_or(s.rec2_freq_text, 39.0)));
        }
        // One recording is enough to turn on the comparison; the input bandwidth is shared by both
        // and so is written once.
        if (!rec1.empty() || !rec2.empty()) {
            g.value("--input-bw", format_g(number_or(s.input_bw_text, 4.0)));
            g.flag("--auto-compare").flag("--silent-compare");
        } else {
            g.comment("# (No Tab 1 Custom Rec 1 / Rec 2 .bin files selected — add --bin1 / "
                      "--bin2 if needed)");
        }
        groups.push_back(g.done());
    }
    {
        GroupBuilder g("Frequency Range & RF Front-End");
        // Full band overrides the typed limits, so stale start and stop texts cannot narrow it.
        // Otherwise a text that does not parse gives 10 or 500 MHz.
        const double start = full_band ? 1.0 : number_or(s.start_mhz_text, 10.0);
        const double stop = full_band ? 6000.0 : number_or(s.stop_mhz_text, 500.0);
        g.value("--start-mhz", format_g(start)).value("--stop-mhz", format_g(stop));
        g.value("--lna", std::to_string(integer_or(s.lna_text, 24)));
        g.value("--vga", std::to_string(integer_or(s.vga_text, 20)));
        g.flag(s.amp ? "--amp" : "--no-amp");
        if (s.bias_tee)
            g.flag("--bias-tee");
        groups.push_back(g.done());
    }
    {
        GroupBuilder g("20 MHz -> 1 MHz Sweep & DSP");
        g.value("--power-thresh", format_g(number_or(s.power_thresh_text, -55.0)));
        g.value("--min-snr", format_g(number_or(s.min_snr_text, 6.0)));
        g.value("--merge-res", format_g(number_or(s.merge_res_text, 1.0)));
        g.value("--fft20-size", std::to_string(s.fft20_size));
        g.value("--bin-width", "0");
        g.value("--slice-step", format_g(s.slice_step_mhz));
        g.flag(s.peak_center ? "--peak-center" : "--no-peak-center");
        // The tick counts only for engines other than "20mhz-sweep". With the tick on,
        // "hybrid-trigger" gets 2.0, while the plain sweep gets 0.0; the switch is written either
        // way, so the service does not depend on its own default.
        const double trim = s.trim_edges_ticked && engine != "20mhz-sweep" ? 2.0 : 0.0;
        g.value("--trim-edges", format_g(trim));
        g.value("--max-pending-blocks", "16");
        if (s.dump_20mhz)
            g.flag("--dump-20mhz");
        groups.push_back(g.done());
    }
    {
        GroupBuilder g("Baseline, Fade-Out & Signature Matching");
        g.flag(s.fade ? "--fade" : "--no-fade");
        // At least one pass is exported: a typed "0" or "-3" becomes 1, while text that does not
        // parse becomes 2.
        g.value("--fade-passes", std::to_string(std::max(1LL, integer_or(s.fade_passes_text, 2))));
        g.flag(s.baseline ? "--baseline" : "--no-baseline");
        // A chosen recording turns matching on even when the box is not ticked.
        const bool matching = s.sig_match_ticked || !rec1.empty() || !rec2.empty();
        if (matching) {
            g.flag("--sig-match");
            g.value("--match-thresh", format_g(number_or(s.match_thresh_text, 70.0)));
            // An unset recording must stay an empty string here. absolute_path would turn it into
            // the working directory itself, which is not a recording.
            const std::string abs1 = rec1.empty() ? std::string() : absolute_path(rec1, cwd);
            const std::string abs2 = rec2.empty() ? std::string() : absolute_path(rec2, cwd);
            for (const auto& ref : s.references) {
                // Written as !(freq > 0) so that a NaN frequency is skipped along with zero and
                // negative ones; a plain "<= 0" test would let NaN through.
                if (ref.path.empty() || !(ref.freq_mhz > 0.0))
                    continue;
                const std::string abs = absolute_path(ref.path, cwd);
                // Recordings already given by --bin1 or --bin2 are not repeated as references.
                // Both sides are normalised absolute paths, so "./a.bin" and "a.bin" count as the
                // same file, but two names linked to one file do not.
                if (abs == abs1 || abs == abs2)
                    continue;
                // The frequency comes first, so the first colon always ends it even if the path
                // contains colons, as in "433.92:/data/key.bin". References are not compared with
                // each other, so a path listed twice is written twice.
                g.value("--sig-file", format_g(ref.freq_mhz) + ":" + abs);
            }
        }
        groups.push_back(g.done());
    }
    {
        GroupBuilder g("GPS Tagging");
        const std::string mode = gps_mode_switch(s);
        g.value("--gps-mode", mode);
        // Only the chosen mode's switches are written. Ports, baud and coordinates keep the user's
        // own digits when they parse, so a long latitude loses no places to reformatting.
        if (mode == "gpsd") {
            g.value("--gpsd-host", trimmed_or(s.gpsd_host, "127.0.0.1"));
            g.value("--gpsd-port", integer_text_or(s.gpsd_port, "2947"));
        } else if (mode == "serial") {
            g.value("--gps-serial-port", trimmed_or(s.serial_port, "/dev/ttyUSB0"));
            g.value("--gps-baud", integer_text_or(s.baud, "9600"));
        } else if (mode == "manual") {
            g.value("--gps-lat", number_text_or(s.manual_lat, "0.0"));
            g.value("--gps-lon", number_text_or(s.manual_lon, "0.0"));
            g.value("--gps-alt", number_text_or(s.manual_alt, "5.0"));
        }
        groups.push_back(g.done());
    }
    {
        GroupBuilder g("Upstream Server, Auth & SSL/TLS");
        const std::string url = trim_copy(s.upstream_url);
        if (!url.empty()) {
            g.value("--upstream-url", url);
            g.value("--node-id", trimmed_or(s.node_id, "hackrf-node-headless"));
            g.value("--push-interval", number_text_or(s.push_interval, "2.0"));
            // The table holds pointers to the strings in s, so nothing is copied until a text is
            // trimmed. Its order is the order in the export.
            const std::pair<const char*, const std::string*> texts[] = {
                {"--upstream-password", &s.upstream_password},
                {"--api-key", &s.api_key},
                {"--tls-mode", &s.tls_mode},
                {"--tls-min-version", &s.tls_min_version},
                {"--ca-cert", &s.ca_cert},
                {"--client-cert", &s.client_cert},
                {"--client-key", &s.client_key},
                {"--tls-sni", &s.tls_sni},
                {"--tls-pin-sha256", &s.tls_pin_sha256},
            };
            for (const auto& [name, text] : texts) {
                std::string t = trim_copy(*text);
                // A blank text leaves its switch out altogether, so the service applies its own
                // default instead of receiving an empty value.
                if (!t.empty())
                    g.value(name, std::move(t));
            }
            if (s.gps_only)
                g.flag("--gps-only");
            if (s.matches_only)
                g.flag("--matches-only");
            g.value("--clock-sync-interval", "300.0").value("--http-timeout", "5.0");
        } else {
            g.comment("# (No Upstream URL configured in Tab 8 — add --upstream-url to stream to "
                      "server)");
        }
        groups.push_back(g.done());
    }
    {
        GroupBuilder g("RF Diagnostics & Spur Mask");
        g.flag(s.rf_diag ? "--rf-diag" : "--no-rf-diag");
        // The mode and tolerance mean nothing without a mask, so all three switches appear
        // together or not at all.
        if (!s.spur_mask_path.empty()) {
            g.value("--spur-mask", s.spur_mask_path);
            g.value("--spur-mask-mode", s.spur_mask_mode);
            g.value("--spur-mask-tol", format_g(s.spur_mask_tol_mhz));
        }
        groups.push_back(g.done());
    }
    {
        GroupBuilder g("Compute & Hardware");
        g.value("--compute", s.compute_mode.empty() ? std::string("auto") : s.compute_mode);
        g.value("--cpu-cores", std::to_string(s.cpu_cores));
        if (s.cpu_affinity)
            g.flag("--cpu-affinity");
        groups.push_back(g.done());
    }
    return groups;
}

std::string shell_quote(std::string_view token) {
    // Without the quotes an empty word would vanish from the command line and the next word would
    // take its place.
    if (token.empty())
        return "''";
    bool safe = true;
    for (char c : token) {
        // Spelled out as ASCII ranges so the result does not depend on the locale; bytes of
        // non-ASCII characters therefore always lead to quoting.
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && std::string_view("_@%+=:,./-").find(c) == std::string_view::npos) {
            safe = false;
            break;
        }
    }
    if (safe)
        return std::string(token);
    std::string out = "'";
    for (char c : token) {
        // A single quote cannot appear inside single quotes, so the string is closed, the quote is
        // added in double quotes and the string is reopened: it's becomes 'it'"'"'s'.
        if (c == '\'')
            out += "'\"'\"'";
        else
            out += c;
    }
    out += "'";
    return out;
}

std::string _systemd_quote(std::string_view token) {
    // Systemd expands "%" specifiers inside quotes too, so doubling comes first and applies to
    // every word. "50%" becomes "50%%" and needs no quotes for that alone.
    std::string t;
    for (char c : token) {
        t += c;
        if (c == '%')
            t += '%';
    }
    bool needs = false;
    for (char c : t) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
            c == '"' || c == '\'' || c == '\\' || c == '$') {
            needs = true;
            break;
        }
    }
    if (!needs)
        return t;
    // Inside the double quotes a backslash or double quote needs a backslash before it: a "b" is
    // written as "a \"b\"".
    std::string out = "\"";
    for (char c : t) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else
            out += c;
    }
    out += "\"";
    return out;
}

std::string _detect_service_binary_path(const std::string& orvane_prog, const std::string& argv0,
                                        const std::string& cwd) {
    std::string prog = trim_copy(orvane_prog);
    // Argument 0 is consulted only when the first text is blank. A non-blank one without the
    // ".bin" ending goes straight to the installed path.
    if (prog.empty())
        prog = trim_copy(argv0);
    const std::string suffix = ".bin";
    // The length is checked first because the unsigned subtraction would wrap on a name shorter
    // than the suffix, and compare would then throw.
    if (prog.size() >= suffix.size() &&
        prog.compare(prog.size() - suffix.size(), suffix.size(), suffix) == 0)
        return absolute_path(prog, cwd);
    return "/opt/orvane/orvane-client-v3.bin";
}

// Work runs from the groups to argv and pairs, then to the command strings, and last to the file
// text, which embeds those strings. Keep that order, or the header of the file would show empty
// commands.
CliServiceSwitches build_cli_service_switches(const DesktopExportSettings& s,
                                              const ExportContext& ctx, const std::string& binary,
                                              const std::string& cfg_path) {
    CliServiceSwitches out;
    const std::vector<SwitchGroup> groups = build_switch_groups(s, ctx.cwd);
    out.argv.push_back(binary);
    for (const auto& g : groups) {
        for (const auto& item : g.items) {
            // Comments belong only in the settings file; in argv they would reach the program as
            // arguments.
            if (item.is_comment())
                continue;
            out.pairs.push_back(item);
            out.argv.push_back(item.name);
            if (item.has_value)
                out.argv.push_back(item.value);
        }
    }
    for (const auto& word : out.argv) {
        if (!out.one_line.empty())
            out.one_line += ' ';
        out.one_line += shell_quote(word);
    }
    // The placeholder stands in when the caller does not yet know where the file will be saved. A
    // given path is made absolute so the launch line works from any directory.
    const std::string cfg = cfg_path.empty() ? std::string("/path/to/orvane_cli_switches.txt")
                                             : absolute_path(cfg_path, ctx.cwd);
    out.quick_launch = shell_quote(binary) + " --config " + shell_quote(cfg);

    const std::vector<std::string> example = {
        "# [Unit]",
        "# Description=Orvane-Client V3 Headless SDR Service",
        "# After=network-online.target",
        "# Wants=network-online.target",
        "#",
        "# [Service]",
        "# Type=simple",
        "# WorkingDirectory=" + ctx.cwd,
        "# ExecStart=/opt/orvane/orvane-client-v3.bin --config " + shell_quote(cfg),
        "# Restart=on-failure",
        "# RestartSec=5",
        "# KillSignal=SIGTERM",
        "# TimeoutStopSec=15",
        "#",
        "# [Install]",
        "# WantedBy=multi-user.target",
    };
    // Newlines go between the lines only, so unit_example ends without one, whereas the settings
    // text below ends every line with one.
    for (const auto& l : example) {
        if (!out.unit_example.empty())
            out.unit_example += '\n';
        out.unit_example += l;
    }

    std::vector<std::string> lines = {
        SEPARATOR,
        "# Orvane-Client V3 — Exported CLI / Service Settings",
        "# Exported (UTC): " + ctx.utc_stamp,
        SEPARATOR,
        "#",
        "# EASY LAUNCH (loads all switches below directly):",
        "#   " + out.quick_launch,
        "#",
        "# FULL ONE-LINE COMMAND (without --config):",
        "#   " + out.one_line,
        "#",
        "# SYSTEMD SERVICE EXAMPLE (/etc/systemd/system/orvane-client.service):",
    };
    lines.insert(lines.end(), example.begin(), example.end());
    lines.push_back(SEPARATOR);
    lines.emplace_back();
    for (const auto& g : groups) {
        lines.push_back("# --- " + g.title + " ---");
        for (const auto& item : g.items) {
            // A flag or comment stands alone on its line. A valued switch is followed by its
            // shell-quoted value, so a path with blanks stays one word: --bin1 '/data/my rec.bin'.
            if (item.is_comment() || !item.has_value)
                lines.push_back(item.name);
            else
                lines.push_back(item.name + " " + shell_quote(item.value));
        }
        lines.emplace_back();
    }
    if (export_has_secrets(s)) {
        lines.push_back("# NOTE: Contains upstream credentials. Protect with: chmod 600 <this_file>");
        lines.emplace_back();
    }
    for (const auto& l : lines) {
        out.text += l;
        out.text += '\n';
    }
    return out;
}

// Only the pairs are taken from the shared builder. Its joined strings are quoted for a shell, so
// each value is quoted again here from its raw form by systemd's rules.
ServiceUnit build_systemd_service_unit(const DesktopExportSettings& s, const ExportContext& ctx,
                                       const std::string& binary) {
    const CliServiceSwitches sw = build_cli_service_switches(s, ctx, binary);
    ServiceUnit unit;
    unit.binary = binary;
    // Counts switches, not words: "--lna 24" adds one, just as "--service" does.
    unit.switch_count = sw.pairs.size();
    std::vector<std::string> exec = {"ExecStart=" + _systemd_quote(binary)};
    for (const auto& p : sw.pairs)
        exec.push_back("  " + p.name + (p.has_value ? " " + _systemd_quote(p.value) : ""));
    std::string exec_text;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        exec_text += exec[i];
        // Each line but the last ends in a backslash, which makes systemd read them as one
        // command. A backslash on the last would pull "Restart=on-failure" into the arguments.
        if (i + 1 < exec.size())
            exec_text += " \\\n";
    }
    const std::vector<std::string> lines = {
        "[Unit]",
        "Description=Orvane-Client V3",
        "After=network-online.target",
        "Wants=network-online.target",
        "",
        "[Service]",
        "Type=simple",
        "# Replace XXXX with the Linux username that owns the HackRF / log directory",
        "User=XXXX",
        "# Optional: uncomment Group if needed; SupplementaryGroups grants HackRF USB & serial GPS "
        "access",
        "# Group=XXXX",
        "SupplementaryGroups=plugdev dialout",
        "WorkingDirectory=" + ctx.cwd,
        "Environment=PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "Environment=MALLOC_ARENA_MAX=2",
        exec_text,
        "Restart=on-failure",
        "RestartSec=5",
        "KillSignal=SIGTERM",
        "TimeoutStopSec=15",
        "StandardOutput=journal",
        "StandardError=journal",
        "SyslogIdentifier=orvane-client",
        "",
        "[Install]",
        "WantedBy=multi-user.target",
    };
    for (const auto& l : lines) {
        unit.text += l;
        unit.text += '\n';
    }
    return unit;
}

}  // namespace orvane::options
