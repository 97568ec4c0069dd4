/*
 * Builds the rows that parsing, defaults and help all read, and hands them out as a span over one
 * static vector. build_table() makes each row with flag() or value(), adjusts a few afterwards for
 * environment defaults, secrets or repetition, and appends them in the order help prints them. A
 * row ties its spellings to a CliSettings member pointer, and that member's type decides how the
 * text is converted. Section titles come from the same constants in the rows and in kGroups, since
 * help pairs the two by comparing text.
 */
#include <array>

#include "options/options.h"

namespace orvane::options {

namespace {

using S = CliSettings;
// Help prints these strings as section headings and finds a section's rows by comparing them, so
// rows should use the constants and not repeat the text.
constexpr std::string_view kService = "Service & Run Mode";
constexpr std::string_view kInputs = "Tab 1 Raw .bin Inputs & Tab 3 Auto-Compare";
constexpr std::string_view kRange = "Frequency Range & RF Front-End";
constexpr std::string_view kDsp = "20 MHz -> 1 MHz Sweep & DSP";
constexpr std::string_view kMatch = "Baseline, Fade-Out & Signature Matching";
constexpr std::string_view kGps = "GPS Tagging";
constexpr std::string_view kUpstream = "Upstream Server, Auth & SSL/TLS";
constexpr std::string_view kDiag = "RF Diagnostics & Spur Mask";
constexpr std::string_view kCompute = "Compute & Hardware";

// The order here is the section order in help. The count is spelled out: a tenth title without
// raising it does not compile, and a count above the number of titles adds an empty one, which
// would match the ungrouped rows and print them again.
constexpr std::array<std::string_view, 9> kGroups = {kService, kInputs,   kRange, kDsp,    kMatch,
                                                     kGps,     kUpstream, kDiag,  kCompute};

// `value` is stored when the switch appears and is not its default, which comes from the member
// initializer in CliSettings. `exclusive` must be the partner's main name, as the parser doesn't
// compare aliases there; empty means no partner.
OptionSpec flag(std::string_view name, std::string_view alias, std::string_view group,
                SettingTarget target, bool value, std::string_view help,
                std::string_view exclusive = {}) {
    OptionSpec o;
    o.name = name;
    o.alias = alias;
    o.group = group;
    o.target = target;
    o.is_flag = true;
    o.flag_value = value;
    o.help = help;
    o.exclusive_with = exclusive;
    return o;
}

// `def` stays text until default_settings() converts it. `kind` does not steer that conversion:
// the type behind `target` does, so the two have to agree. Rows that need env_default, repeatable
// or secret set them after the call.
OptionSpec value(std::string_view name, std::string_view alias, std::string_view group,
                 SettingTarget target, std::string_view kind, std::string_view def,
                 std::string_view help, std::vector<std::string_view> choices = {}) {
    OptionSpec o;
    o.name = name;
    o.alias = alias;
    o.group = group;
    o.target = target;
    o.value_kind = kind;
    o.default_text = def;
    o.help = help;
    o.choices = std::move(choices);
    return o;
}

// The order of the rows has no effect on exact matches, but it sets the order within each help
// section and the order of names in an "ambiguous option" message.
std::vector<OptionSpec> build_table() {
    std::vector<OptionSpec> t;
    // Ungrouped. --help is handled by the parser itself and has no target.
    t.push_back(flag("--check-deps", "", "", &S::check_deps, true,
                     "Check and list all required/optional dependencies (no install) and exit."));
    t.push_back(
        flag("--self-test", "", "", &S::self_test, true,
             "Run offline 20 MHz -> 1 MHz FFT dump & input source matching benchmark without "
             "HackRF hardware."));
    t.push_back(
        value("--config", "", "", &S::config, "text", "",
              "Load CLI/service switches directly from a GUI-exported .txt settings file (also "
              "supports @file.txt)."));

    // Either spelling finds this row. Help shows "--headless, --service" and errors show
    // "--headless/--service".
    t.push_back(
        flag("--headless", "--service", kService, &S::headless, true,
             "Run zero-GUI CLI / systemd service scanner + timestamped upstream streamer."));
    // Prefix matching covers switch names, not values: "--eng hybrid-trigger" works, "--engine
    // hybrid" is an invalid choice.
    t.push_back(value("--engine", "", kService, &S::engine, "text", "20mhz-iq",
                      "Headless scan engine (default: 20mhz-iq)",
                      {"20mhz-sweep", "20mhz-iq", "hybrid-trigger", "legacy-sweep"}));
    t.push_back(value("--scope", "", kService, &S::scope, "text", "full-band",
                      "Frequency scope: custom (start/stop MHz) or full-band (1-6000 MHz)",
                      {"custom", "full-band"}));
    // Two switches share one bool: this one stores false in `single_pass`, its partner true.
    // Giving both is an error in either order because each names the other.
    t.push_back(flag("--continuous", "", kService, &S::single_pass, false,
                     "Continuous sweep loop (default)", "--single-pass"));
    t.push_back(flag("--single-pass", "", kService, &S::single_pass, true,
                     "Exit after 1 completed sweep pass", "--continuous"));
    t.push_back(value("--stall-timeout", "", kService, &S::stall_timeout, "number", "45.0",
                      "USB/process stall watchdog timeout (s)"));
    t.push_back(value("--log-dir", "", kService, &S::log_dir, "text", "scan_logs",
                      "Directory for local CSV/log files and 20 MHz dumps"));
    t.push_back(flag("--no-disk-logs", "", kService, &S::no_disk_logs, true,
                     "Disable local CSV/log file writes"));
    t.push_back(value("--status-interval", "", kService, &S::status_interval, "number", "30.0",
                      "Heartbeat status log interval in seconds (0 = off)"));
    // "--quiet" is an exact alias and wins over --quiet-compare, but "--qui" starts both and is
    // ambiguous; the same holds for "--silent" and "--sil".
    t.push_back(flag("--silent", "--quiet", kService, &S::silent, true,
                     "Silence startup dependency table and pre-sweep banners"));

    t.push_back(value("--bin1", "", kInputs, &S::bin1, "text", "",
                      "Tab 1 Custom Rec 1 raw HackRF int8 IQ .bin file"));
    t.push_back(value("--bin1-freq", "", kInputs, &S::bin1_freq, "number", "19.0",
                      "Center frequency in MHz for --bin1 (default: 19.0)"));
    t.push_back(value("--bin2", "", kInputs, &S::bin2, "text", "",
                      "Tab 1 Custom Rec 2 raw HackRF int8 IQ .bin file"));
    t.push_back(value("--bin2-freq", "", kInputs, &S::bin2_freq, "number", "39.0",
                      "Center frequency in MHz for --bin2 (default: 39.0)"));
    t.push_back(value("--input-bw", "", kInputs, &S::input_bw, "number", "4.0",
                      "Tab 1 Input Source BW / sample rate in MHz (default: 4.0)"));
    // `auto_compare` is an optional<bool> with three states: absent, true from this switch, false
    // from its partner. default_settings() skips flags, so it stays absent until one of them is
    // given.
    t.push_back(
        flag("--auto-compare", "", kInputs, &S::auto_compare, true,
             "Run Tab 3 cross-comparison before starting sweep (auto-ON when --bin1/--bin2 set)",
             "--no-auto-compare"));
    t.push_back(flag("--no-auto-compare", "", kInputs, &S::auto_compare, false,
                     "Skip Tab 3 cross-comparison before starting sweep", "--auto-compare"));
    // The field already starts true, so this switch restates the default. Its alias conflicts with
    // --verbose-compare too, since the parser compares the row's name and not the spelling typed.
    t.push_back(flag("--silent-compare", "--quiet-compare", kInputs, &S::silent_compare, true,
                     "Run Tab 3 pre-sweep comparison silently (default)", "--verbose-compare"));
    t.push_back(flag("--verbose-compare", "", kInputs, &S::silent_compare, false,
                     "Print Tab 3 pre-sweep comparison to stdout", "--silent-compare"));

    t.push_back(value("--start-mhz", "", kRange, &S::start_mhz, "number", "1.0",
                      "Start frequency in MHz (1-6000)"));
    t.push_back(value("--stop-mhz", "", kRange, &S::stop_mhz, "number", "6000.0",
                      "Stop frequency in MHz (1-6000)"));
    // Parsing checks that a gain is an integer, not the range or step named in the help: "--lna
    // 41" is stored as 41.
    t.push_back(
        value("--lna", "", kRange, &S::lna, "integer", "40", "LNA gain (0-40 dB, 8 dB steps)"));
    t.push_back(
        value("--vga", "", kRange, &S::vga, "integer", "20", "VGA gain (0-62 dB, 2 dB steps)"));
    t.push_back(flag("--amp", "", kRange, &S::amp, true, "Enable HackRF 14 dB RF amplifier (-a 1)",
                     "--no-amp"));
    t.push_back(flag("--no-amp", "", kRange, &S::amp, false,
                     "Disable HackRF 14 dB RF amplifier (default)", "--amp"));
    t.push_back(flag("--bias-tee", "", kRange, &S::bias_tee, true,
                     "Enable HackRF antenna port bias-tee power (-p 1)"));
    t.push_back(value("--hackrf-serial", "", kRange, &S::hackrf_serial, "text", "",
                      "Optional HackRF serial number (-d <serial>)"));

    // "--power-thresh -60" works because plain negative decimals count as values; "-6e1" in that
    // place would count as a switch.
    t.push_back(value("--power-thresh", "", kDsp, &S::power_thresh, "number", "-55.0",
                      "Detection power threshold (dB)"));
    t.push_back(value("--min-snr", "", kDsp, &S::min_snr, "number", "6.0",
                      "Minimum local peak-to-median SNR (dB)"));
    t.push_back(value("--merge-res", "", kDsp, &S::merge_res, "number", "0.01",
                      "Frequency quantization/merge resolution in MHz (default: 0.01 = 10 kHz; min "
                      "0.0001)"));
    // Bin width is 20 MHz divided by the size: 20,000,000 / 40000 = 500 Hz, and 20,000,000 / 4000
    // = 5 kHz. The row lists no choices, so other integers are accepted as well.
    t.push_back(value("--fft20-size", "", kDsp, &S::fft20_size, "integer", "40000",
                      "20 MHz FFT resolution preset: 40000=500Hz/bin (default), 20000=1kHz/bin, "
                      "10000=2kHz/bin, 4000=5kHz/bin"));
    t.push_back(value("--bin-width", "", kDsp, &S::bin_width, "integer", "0",
                      "Explicit hackrf_sweep -w <Hz> override (0 = auto from --fft20-size)"));
    // A 1 MHz window moved by 0.5 MHz shares half its width with the one before it; a step of 0.25
    // would give 75% overlap.
    t.push_back(value("--slice-step", "", kDsp, &S::slice_step, "number", "0.5",
                      "1 MHz sub-band sliding step in MHz (default: 0.5 = 50% overlap)"));
    // On without any switch, as `peak_center` starts true in CliSettings; changing the default
    // means changing it there and moving the "(default)" note in the help.
    t.push_back(flag("--peak-center", "", kDsp, &S::peak_center, true,
                     "Peak-center 1 MHz template alignment (default)", "--no-peak-center"));
    t.push_back(flag("--no-peak-center", "", kDsp, &S::peak_center, false, "Disable peak-centering",
                     "--peak-center"));
    t.push_back(value("--trim-edges", "", kDsp, &S::trim_edges, "number", "2.0",
                      "Outer baseband edge trim in MHz for flat passband (default: 2.0)"));
    t.push_back(flag("--dump-20mhz", "", kDsp, &S::dump_20mhz, true,
                     "Save 20 MHz FFT .npz dumps under <log-dir>/fft_20mhz_dumps"));
    t.push_back(value("--max-pending-blocks", "", kDsp, &S::max_pending_blocks, "integer", "16",
                      "Max pending 20 MHz blocks in Sweep20MHzAssembler"));
    t.push_back(value("--hybrid-max-zooms", "", kDsp, &S::hybrid_max_zooms, "integer", "4",
                      "Max candidate frequencies to zoom with 20 MHz IQ per pass in hybrid-trigger "
                      "mode (default: 4)"));
    t.push_back(
        value("--hybrid-cooldown-sec", "", kDsp, &S::hybrid_cooldown_sec, "number", "30.0",
              "Cooldown seconds before re-zooming the same candidate in hybrid-trigger mode "
              "(default: 30.0)"));

    t.push_back(flag("--baseline", "", kMatch, &S::baseline, true,
                     "Learn Pass 1 as baseline; report only new signals in Pass 2+",
                     "--no-baseline"));
    t.push_back(flag("--no-baseline", "", kMatch, &S::baseline, false,
                     "Report all active signals from Pass 1 onward (default)", "--baseline"));
    t.push_back(flag("--fade", "", kMatch, &S::fade, true,
                     "Mark signals INACTIVE after missed passes (default)", "--no-fade"));
    t.push_back(
        flag("--no-fade", "", kMatch, &S::fade, false, "Disable signal fade-out", "--fade"));
    t.push_back(value("--fade-passes", "", kMatch, &S::fade_passes, "integer", "2",
                      "Consecutive missed passes before marking INACTIVE (default: 2)"));
    // The parser does not link this to other switches: after --sig-file alone `sig_match` is still
    // false, so the auto-enabling named in the help has to come from the code that reads the
    // settings.
    t.push_back(
        flag("--sig-match", "", kMatch, &S::sig_match, true,
             "Enable 1 MHz signature matching (auto-enabled when --bin1/--bin2/--sig-file is "
             "given)",
             "--no-sig-match"));
    t.push_back(flag("--no-sig-match", "", kMatch, &S::sig_match, false,
                     "Track all signals without requiring .bin reference templates (default)",
                     "--sig-match"));
    {
        // Each occurrence appends one entry, because the target is a vector. The text is kept
        // whole, with FREQ_MHZ and PATH not yet split.
        OptionSpec o = value("--sig-file", "", kMatch, &S::sig_file, "text", "",
                             "Reference IQ file as FREQ_MHZ:PATH (repeatable)");
        o.repeatable = true;
        t.push_back(o);
    }
    t.push_back(value("--match-thresh", "", kMatch, &S::match_thresh, "number", "55.0",
                      "Minimum composite similarity (%) for a match"));

    t.push_back(value("--gps-mode", "", kGps, &S::gps_mode, "text", "none", "GPS source mode",
                      {"none", "gpsd", "serial", "manual"}));
    t.push_back(
        value("--gpsd-host", "", kGps, &S::gpsd_host, "text", "127.0.0.1", "gpsd TCP host"));
    // 2947 is the standard gpsd port.
    t.push_back(value("--gpsd-port", "", kGps, &S::gpsd_port, "integer", "2947", "gpsd TCP port"));
    t.push_back(value("--gps-serial-port", "", kGps, &S::gps_serial_port, "text", "/dev/ttyUSB0",
                      "Serial NMEA GPS device path"));
    t.push_back(value("--gps-baud", "", kGps, &S::gps_baud, "integer", "9600",
                      "Serial NMEA GPS baud rate"));
    // An empty default on an optional<double> gives nullopt, so a missing latitude differs from
    // 0.0, which is a real position on the equator. A southern latitude such as "-33.9" can follow
    // as a separate argument.
    t.push_back(
        value("--gps-lat", "", kGps, &S::gps_lat, "number", "", "Manual GPS latitude (deg)"));
    t.push_back(
        value("--gps-lon", "", kGps, &S::gps_lon, "number", "", "Manual GPS longitude (deg)"));
    t.push_back(
        value("--gps-alt", "", kGps, &S::gps_alt, "number", "5.0", "Manual GPS altitude (m)"));

    t.push_back(value("--upstream-url", "", kUpstream, &S::upstream_url, "text", "",
                      "Server /api/ingest URL"));
    t.push_back(value("--node-id", "", kUpstream, &S::node_id, "text", "hackrf-node-headless",
                      "Node identifier"));
    {
        OptionSpec o = value("--api-key", "", kUpstream, &S::api_key, "text", "",
                             "Optional API key for server");
        o.secret = true;
        t.push_back(o);
    }
    {
        OptionSpec o =
            value("--upstream-password", "--password", kUpstream, &S::upstream_password, "text", "",
                  "Optional server login password (sent via X-Login-Password; also pre-fills "
                  "GUI Tab 8)");
        // default_settings() takes this default from the environment and ignores the empty default
        // text above; a password on the command line then overwrites it.
        o.env_default = EnvDefault::UpstreamPassword;
        o.secret = true;
        t.push_back(o);
    }
    t.push_back(value("--push-interval", "", kUpstream, &S::push_interval, "number", "2.0",
                      "Upstream push interval (s)"));
    t.push_back(
        flag("--strict-tls", "", kUpstream, &S::strict_tls, true, "Require valid TLS cert"));
    // The empty first choice has two effects: it admits "--tls-mode=", and it makes help_text()
    // print TLS_MODE instead of the long list in braces. The other choices contain spaces, so a
    // shell needs them quoted to pass one argument.
    t.push_back(value("--tls-mode", "", kUpstream, &S::tls_mode, "text", "",
                      "Explicit SSL/TLS verification mode",
                      {"", "Allow Self-Signed (Skip Verify)", "Pinned Server Cert / Custom CA",
                       "Custom CA + Skip Hostname Check", "System CA Store (Strict)"}));
    t.push_back(value("--ca-cert", "", kUpstream, &S::ca_cert, "text", "",
                      "Optional CA/Server cert PEM file"));
    t.push_back(value("--client-cert", "", kUpstream, &S::client_cert, "text", "",
                      "Optional mTLS client certificate PEM file"));
    t.push_back(value("--client-key", "", kUpstream, &S::client_key, "text", "",
                      "Optional mTLS client private key PEM file"));
    // The default must be spelled exactly like the first choice: defaults skip the choice check,
    // so a difference would go unreported.
    t.push_back(value("--tls-min-version", "", kUpstream, &S::tls_min_version, "text",
                      "Auto (TLS 1.2+)",
                      "Minimum TLS protocol version (Auto (TLS 1.2+), TLS 1.2, TLS 1.3)",
                      {"Auto (TLS 1.2+)", "TLS 1.2", "TLS 1.3"}));
    t.push_back(value("--tls-sni", "", kUpstream, &S::tls_sni, "text", "",
                      "Optional TLS SNI / Host header override"));
    t.push_back(value("--tls-pin-sha256", "", kUpstream, &S::tls_pin_sha256, "text", "",
                      "Optional SHA-256 leaf certificate fingerprint pin (hex)"));
    t.push_back(flag("--gps-only", "", kUpstream, &S::gps_only, true,
                     "Only push signals with a valid GPS fix"));
    t.push_back(
        flag("--matches-only", "--only-match-signatures", kUpstream, &S::matches_only, true,
             "Upload ONLY matched signatures (PRIMARY / DUPLICATE/HARMONIC) to upstream server"));
    t.push_back(value("--clock-sync-interval", "", kUpstream, &S::clock_sync_interval, "number",
                      "300.0", "/api/health clock-offset sync interval in seconds (0 = off)"));
    t.push_back(value("--http-timeout", "", kUpstream, &S::http_timeout, "number", "5.0",
                      "Upstream HTTP POST timeout (s)"));
    // "auto" and "off" share the field with real paths and parsing passes them through unchanged,
    // so code reading `offline_spool` has to test for both words before using it as a file name.
    t.push_back(value("--offline-spool", "", kUpstream, &S::offline_spool, "text", "auto",
                      "SQLite .db path for offline store-and-forward buffering (default: auto -> "
                      "<log-dir>/upstream_spool.db; pass 'off' to disable)"));
    t.push_back(value("--offline-spool-max", "", kUpstream, &S::offline_spool_max, "integer",
                      "5000", "Max buffered batches in --offline-spool SQLite DB (default: 5000)"));
    t.push_back(flag("--gzip-push", "", kUpstream, &S::gzip_push, true,
                     "Compress upstream JSON batches with gzip (Content-Encoding: gzip)"));

    // Not an exclusive pair: both may be given and the last one wins.
    t.push_back(
        flag("--rf-diag", "", kDiag, &S::rf_diag, true,
             "Enable non-destructive RF diagnostics (2nd-harmonic check, band hints, stability, "
             "motion) [default: ON]"));
    // With exclusive_with empty the conflict check is skipped, and values are stored left to
    // right: "--no-rf-diag --rf-diag" ends with true.
    t.push_back(
        flag("--no-rf-diag", "", kDiag, &S::rf_diag, false, "Disable RF diagnostic tagging"));
    t.push_back(value("--spur-mask", "", kDiag, &S::spur_mask, "text", "",
                      "Path to 50-ohm / antenna-off Spur Mask JSON file"));
    t.push_back(
        value("--spur-mask-mode", "", kDiag, &S::spur_mask_mode, "text", "tag",
              "How to handle masked internal spurs: tag (mark INTERNAL_SPUR) or filter (suppress)",
              {"tag", "filter"}));
    t.push_back(value("--spur-mask-tol", "", kDiag, &S::spur_mask_tol, "number", "0.5",
                      "Spur mask frequency matching tolerance in MHz (default: 0.5)"));
    t.push_back(
        value("--verify-harmonic-mhz", "", kDiag, &S::verify_harmonic_mhz, "number", "0.0",
              "Run a one-shot two-gain-step harmonic vs. real-RF check on this frequency (MHz) "
              "and exit"));
    t.push_back(
        value("--capture-spur-mask", "", kDiag, &S::capture_spur_mask, "text", "",
              "Run a one-shot 50-ohm / antenna-off 1-pass sweep and save internal spurs to this "
              "JSON file, then exit"));

    {
        // The three modes are also listed in read_environment_defaults(), so a new one must be
        // added in both places. The default is doubled too: the "auto" stored when the variable is
        // unset is the one in EnvironmentDefaults, not the text here.
        OptionSpec o =
            value("--compute", "", kCompute, &S::compute, "text", "auto",
                  "Compute device mode for 20 MHz batched FFTs: auto (default), gpu (prefer "
                  "GPU), or cpu (CPU-only)",
                  {"auto", "gpu", "cpu"});
        o.env_default = EnvDefault::ComputeMode;
        t.push_back(o);
    }
    // Sets its own bool and leaves `compute` alone; effective_compute_mode() merges them, so
    // "--compute cpu --gpu" gives "gpu" in either order.
    t.push_back(flag("--gpu", "", kCompute, &S::gpu, true,
                     "Shorthand for --compute gpu (use GPU acceleration when available)", "--cpu"));
    t.push_back(flag("--cpu", "", kCompute, &S::cpu, true,
                     "Shorthand for --compute cpu (force CPU-only mode, disable GPU)", "--gpu"));
    {
        // Without the switch the value is the one from ORVANE_CPU_CORES, or 0 if that is unset or
        // not an integer.
        OptionSpec o = value("--cpu-cores", "", kCompute, &S::cpu_cores, "integer", "0",
                             "Optional CPU DSP worker core limit (0 = auto-detect all cores)");
        o.env_default = EnvDefault::CpuCores;
        t.push_back(o);
    }
    t.push_back(flag("--cpu-affinity", "", kCompute, &S::cpu_affinity, true,
                     "Pin process CPU affinity to selected --cpu-cores count"));
    return t;
}

}  // namespace

// Built on the first call; C++ runs that initialization once even if threads race. The vector is
// not changed afterwards, so the OptionSpec pointers the parser keeps stay valid and find_option()
// can compare rows by address. A table built per call would break both.
std::span<const OptionSpec> option_table() {
    static const std::vector<OptionSpec> table = build_table();
    return table;
}

std::span<const std::string_view> option_groups() {
    return kGroups;
}

}  // namespace orvane::options
