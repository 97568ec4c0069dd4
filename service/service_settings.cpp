/*
 * Turns the parsed command line into the settings the service runs with, in one pass from top to
 * bottom. Scan values come first, then logging, upstream, GPS and comparison options. Numbers
 * mostly go through a default for zero and then a lower or upper bound, and many texts are
 * trimmed. Some later values are computed from earlier ones, such as the sweep bin width, the
 * spool path and the heartbeat, so the order of the assignments matters.
 */
#include "service/service_settings.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "base/text.h"
#include "radio/hackrf_command.h"

namespace orvane::service {

namespace {

// "0 gives X": a zero (or absent) option takes the default before any clamp.
double zero_gives(double v, double dflt) {
    // Only an exact zero is replaced. A negative value passes through and is left to the bound the
    // caller applies.
    return v == 0.0 ? dflt : v;
}
long long zero_gives(long long v, long long dflt) {
    return v == 0 ? dflt : v;
}

// The clamp works on long long before the cast, so a large input lands on the bound instead of
// wrapping: 5000000000 with an upper bound of 1 << 20 gives 1048576.
int clamp_int(long long v, long long lo, long long hi) {
    return static_cast<int>(std::clamp(v, lo, hi));
}

}  // namespace

ServiceSettings derive_service_settings(const options::CliSettings& cli, const std::string& cwd) {
    ServiceSettings s;
    scan::ScanSettings& sc = s.scan;
    sc.engine = scan::parse_service_engine(cli.engine);
    sc.scope = ascii_lower(trim_copy(cli.scope));
    if (sc.scope.empty())
        sc.scope = "custom";
    sc.start_mhz = cli.start_mhz;
    sc.stop_mhz = cli.stop_mhz;
    // The scope is already trimmed and in lower case, so " Full-Band" matches too. It overrides
    // whatever start and stop were given.
    if (sc.scope == "full-band") {
        sc.start_mhz = 1.0;
        sc.stop_mhz = 6000.0;
    }
    sc.power_thresh_db = cli.power_thresh;
    sc.min_snr_db = cli.min_snr;
    // Zero gives 1.0, while a negative or very small value is raised to 0.0001, which keeps the
    // resolution above zero.
    sc.res_mhz = std::max(0.0001, zero_gives(cli.merge_res, 1.0));
    sc.match_thresh_pct = zero_gives(cli.match_thresh, 70.0);
    const auto gains =
        radio::_sanitize_hackrf_gains(static_cast<double>(cli.lna), static_cast<double>(cli.vga));
    sc.lna_db = gains.lna_db;
    sc.vga_db = gains.vga_db;
    sc.amp_flag = cli.amp;
    sc.bias_flag = cli.bias_tee;
    sc.hackrf_serial = trim_copy(cli.hackrf_serial);
    // The lower bound is the smallest int, so just the upper end is limited here and a negative
    // size goes on unchanged.
    sc.fft20_size =
        clamp_int(zero_gives(cli.fft20_size, 20000LL), std::numeric_limits<int>::min(), 1 << 20);
    sc.slice_step_mhz = std::max(0.1, zero_gives(cli.slice_step, 0.5));
    sc.peak_center = cli.peak_center;
    sc.trim_edge_mhz = std::max(0.0, cli.trim_edges);
    sc.dump_20mhz = cli.dump_20mhz;
    sc.continuous = !cli.single_pass;
    sc.baseline_enabled = cli.baseline;
    sc.fade = cli.fade;
    // Zero gives 2 passes and -5 gives 1, so the result is at least one pass.
    sc.fade_passes = clamp_int(std::max(1LL, zero_gives(cli.fade_passes, 2LL)), 1, 1000000);
    // Naming a reference recording or signature file turns matching on, even without the switch
    // itself.
    sc.do_sig_match = cli.sig_match || !trim_copy(cli.bin1).empty() ||
                      !trim_copy(cli.bin2).empty() || !cli.sig_file.empty();
    sc.max_pending_blocks =
        clamp_int(std::max(4LL, zero_gives(cli.max_pending_blocks, 16LL)), 4, 1 << 20);
    sc.stall_timeout = std::max(5.0, zero_gives(cli.stall_timeout, 45.0));
    sc.hybrid_max_zooms =
        clamp_int(std::max(1LL, zero_gives(cli.hybrid_max_zooms, 4LL)), 1, 1 << 20);
    // Zero takes the default of 30 seconds, so a cooldown of 0 results from a negative input.
    sc.hybrid_cooldown_sec = std::max(0.0, zero_gives(cli.hybrid_cooldown_sec, 30.0));
    // Needs the engine, FFT size and merge resolution in their final form, so it has to stay below
    // their assignments.
    sc.bin_width_hz = scan::sweep_bin_width_hz(sc.engine, sc.fft20_size, sc.res_mhz,
                                               clamp_int(cli.bin_width, 0, 1 << 30));

    s.status_interval_sec = std::max(0.0, cli.status_interval);
    std::string dir = cli.log_dir.empty() ? "scan_logs" : cli.log_dir;
    std::filesystem::path p(dir);
    // A relative directory is joined to cwd and tidied as text: "../logs" under /opt/node becomes
    // /opt/logs. The directory need not exist, and symbolic links are not resolved.
    if (p.is_relative())
        p = std::filesystem::path(cwd) / p;
    s.log_dir = p.lexically_normal().string();
    s.disk_logs = !cli.no_disk_logs;
    s.silent = cli.silent;
    s.node_id = cli.node_id.empty() ? "hackrf-node-headless" : cli.node_id;

    s.upstream_url = trim_copy(cli.upstream_url);
    s.api_key = trim_copy(cli.api_key);
    s.upstream_password = trim_copy(cli.upstream_password);
    s.ca_cert = trim_copy(cli.ca_cert);
    s.client_cert = trim_copy(cli.client_cert);
    s.client_key = trim_copy(cli.client_key);
    s.tls_min_version = trim_copy(cli.tls_min_version);
    if (s.tls_min_version.empty())
        s.tls_min_version = "Auto (TLS 1.2+)";
    s.tls_sni = trim_copy(cli.tls_sni);
    s.tls_pin_sha256 = trim_copy(cli.tls_pin_sha256);
    s.tls_mode = trim_copy(cli.tls_mode);
    s.strict_tls = cli.strict_tls;
    s.gps_only = cli.gps_only;
    s.matches_only = cli.matches_only;
    s.clock_sync_interval_sec = std::max(0.0, cli.clock_sync_interval);
    s.http_timeout_sec = std::max(1.0, zero_gives(cli.http_timeout, 5.0));
    const std::string spool = ascii_lower(trim_copy(cli.offline_spool));
    if (spool == "off" || spool == "none" || spool == "false" || spool == "0") {
        s.offline_spool_path.clear();
    } else if (spool == "auto") {
        s.offline_spool_auto = true;
        // Reads upstream_url, log_dir and disk_logs, which must be set by now. Without an upstream
        // or disk logs the path stays empty, though the auto flag remains true.
        s.offline_spool_path =
            (!s.upstream_url.empty() && s.disk_logs)
                ? (std::filesystem::path(s.log_dir) / "upstream_spool.db").string()
                : std::string();
    } else {
        // Takes the path from the original option, not from the lower-case copy, because file
        // names can be case-sensitive. A blank option ends up as an empty path, meaning no spool.
        s.offline_spool_path = trim_copy(cli.offline_spool);
    }
    s.offline_spool_max = std::max(100LL, zero_gives(cli.offline_spool_max, 5000LL));
    s.gzip_push = cli.gzip_push;
    s.push_interval_given = cli.push_interval;
    s.push_interval_sec = std::max(0.5, zero_gives(cli.push_interval, 2.0));
    // Five push intervals, held between 10 and 30 seconds: a push every 2 s gives 10, every 4 s
    // gives 20, and every 10 s gives 30. It uses the bounded interval, not the typed one.
    s.heartbeat_interval_sec = std::min(30.0, std::max(10.0, 5.0 * s.push_interval_sec));

    s.cpu_affinity = cli.cpu_affinity;
    s.cpu_cores = clamp_int(cli.cpu_cores, 0, 1 << 20);

    s.gps_mode = cli.gps_mode;
    s.gpsd_host = cli.gpsd_host;
    s.gpsd_port = clamp_int(cli.gpsd_port, 0, 65535);
    s.gps_serial_port = cli.gps_serial_port;
    s.gps_baud = clamp_int(cli.gps_baud, 0, 4000000);
    s.gps_lat = cli.gps_lat;
    s.gps_lon = cli.gps_lon;
    s.gps_alt = cli.gps_alt;

    s.rf_diag = cli.rf_diag;
    s.spur_mask = cli.spur_mask;
    s.spur_mask_mode = cli.spur_mask_mode;
    s.spur_mask_tol = cli.spur_mask_tol;

    s.bin1 = cli.bin1;
    s.bin1_freq = cli.bin1_freq;
    s.bin2 = cli.bin2;
    s.bin2_freq = cli.bin2_freq;
    s.input_bw = cli.input_bw;
    s.sig_file = cli.sig_file;
    s.auto_compare = cli.auto_compare;
    s.silent_compare = cli.silent_compare;
    return s;
}

}  // namespace orvane::service
