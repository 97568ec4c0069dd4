#pragma once
// Everything the headless service reads from its command line, derived and
// clamped once at start.
#include <string>
#include <vector>

#include "options/options.h"
#include "scan/scan_plan.h"

namespace orvane::service {

struct ServiceSettings {
    scan::ScanSettings scan;

    double status_interval_sec = 30.0;  // 0: no status line
    std::string log_dir;                // absolute
    bool disk_logs = true;
    bool silent = false;
    std::string node_id = "hackrf-node-headless";

    // Upstream (trimmed; the password never printed).
    std::string upstream_url;
    std::string api_key;
    std::string upstream_password;
    std::string ca_cert;
    std::string client_cert;
    std::string client_key;
    std::string tls_min_version = "Auto (TLS 1.2+)";
    std::string tls_sni;
    std::string tls_pin_sha256;
    std::string tls_mode;  // as given; resolved by the TLS layer
    bool strict_tls = false;
    bool gps_only = false;
    bool matches_only = false;
    double clock_sync_interval_sec = 300.0;
    double http_timeout_sec = 5.0;
    std::string offline_spool_path;  // empty: no spool
    bool offline_spool_auto = false;  // the path is the default in the log directory
    long long offline_spool_max = 5000;
    bool gzip_push = false;
    double push_interval_sec = 2.0;
    double push_interval_given = 2.0;  // as typed, for the banner
    double heartbeat_interval_sec = 10.0;

    bool cpu_affinity = false;
    int cpu_cores = 0;

    // GPS
    std::string gps_mode = "none";
    std::string gpsd_host = "127.0.0.1";
    int gpsd_port = 2947;
    std::string gps_serial_port = "/dev/ttyUSB0";
    int gps_baud = 9600;
    std::optional<double> gps_lat;
    std::optional<double> gps_lon;
    double gps_alt = 5.0;

    // Diagnostics
    bool rf_diag = true;
    std::string spur_mask;
    std::string spur_mask_mode = "tag";
    double spur_mask_tol = 0.5;

    // Reference recordings for the pre-sweep comparison
    std::string bin1;
    double bin1_freq = 19.0;
    std::string bin2;
    double bin2_freq = 39.0;
    double input_bw = 4.0;
    std::vector<std::string> sig_file;
    std::optional<bool> auto_compare;
    bool silent_compare = true;
};

// `cwd` makes a relative log directory absolute.
ServiceSettings derive_service_settings(const options::CliSettings& cli, const std::string& cwd);

}  // namespace orvane::service
