#pragma once
// The option table: the single source of every switch, alias, group, default
// and help text. It drives parsing, --help, environment-derived defaults and
// (later) the settings export. Values land directly in a CliSettings record.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane::options {

// Every parsed setting, named as the rest of the system reads it.
struct CliSettings {
    bool check_deps = false;
    bool self_test = false;
    std::string config;

    bool headless = false;
    std::string engine;
    std::string scope;
    bool single_pass = false;
    double stall_timeout = 0.0;
    std::string log_dir;
    bool no_disk_logs = false;
    double status_interval = 0.0;
    bool silent = false;

    std::string bin1;
    double bin1_freq = 0.0;
    std::string bin2;
    double bin2_freq = 0.0;
    double input_bw = 0.0;
    std::optional<bool> auto_compare;  // absent when neither switch was given
    bool silent_compare = true;

    double start_mhz = 0.0;
    double stop_mhz = 0.0;
    long long lna = 0;
    long long vga = 0;
    bool amp = false;
    bool bias_tee = false;
    std::string hackrf_serial;

    double power_thresh = 0.0;
    double min_snr = 0.0;
    double merge_res = 0.0;
    long long fft20_size = 0;
    long long bin_width = 0;
    double slice_step = 0.0;
    bool peak_center = true;
    double trim_edges = 0.0;
    bool dump_20mhz = false;
    long long max_pending_blocks = 0;
    long long hybrid_max_zooms = 0;
    double hybrid_cooldown_sec = 0.0;

    bool baseline = false;
    bool fade = true;
    long long fade_passes = 0;
    bool sig_match = false;
    std::vector<std::string> sig_file;
    double match_thresh = 0.0;

    std::string gps_mode;
    std::string gpsd_host;
    long long gpsd_port = 0;
    std::string gps_serial_port;
    long long gps_baud = 0;
    std::optional<double> gps_lat;
    std::optional<double> gps_lon;
    double gps_alt = 0.0;

    std::string upstream_url;
    std::string node_id;
    std::string api_key;            // secret: never printed
    std::string upstream_password;  // secret: never printed
    double push_interval = 0.0;
    bool strict_tls = false;
    std::string tls_mode;
    std::string ca_cert;
    std::string client_cert;
    std::string client_key;
    std::string tls_min_version;
    std::string tls_sni;
    std::string tls_pin_sha256;
    bool gps_only = false;
    bool matches_only = false;
    double clock_sync_interval = 0.0;
    double http_timeout = 0.0;
    std::string offline_spool;
    long long offline_spool_max = 0;
    bool gzip_push = false;

    bool rf_diag = true;
    std::string spur_mask;
    std::string spur_mask_mode;
    double spur_mask_tol = 0.0;
    double verify_harmonic_mhz = 0.0;
    std::string capture_spur_mask;

    std::string compute;
    bool gpu = false;
    bool cpu = false;
    long long cpu_cores = 0;
    bool cpu_affinity = false;

    // `cpu` wins over `gpu`, which wins over `compute`.
    std::string effective_compute_mode() const;
};

using SettingTarget =
    std::variant<bool CliSettings::*, std::optional<bool> CliSettings::*, double CliSettings::*,
                 std::optional<double> CliSettings::*, long long CliSettings::*,
                 std::string CliSettings::*, std::vector<std::string> CliSettings::*>;

enum class EnvDefault { None, ComputeMode, CpuCores, UpstreamPassword };

// One row of the table. A flag stores `flag_value` into its target; every
// other switch takes one value.
struct OptionSpec {
    std::string_view name;   // "--lna"
    std::string_view alias;  // second spelling, or empty
    std::string_view group;  // empty for the ungrouped switches
    SettingTarget target;    // where the value lands (unused by --help)
    bool is_flag = false;
    bool flag_value = true;
    std::string_view default_text;  // parsed as the value type; empty: the type's empty value
    EnvDefault env_default = EnvDefault::None;
    std::string_view help;
    std::string_view exclusive_with;  // the partner switch of an exclusive pair
    bool repeatable = false;          // values accumulate in order
    std::vector<std::string_view> choices;
    std::string_view value_kind;  // "number", "integer" or "text", for messages
    bool secret = false;          // never echoed back in messages
};

// The table, in help order.
std::span<const OptionSpec> option_table();

// The group titles in help order (the ungrouped switches come first).
std::span<const std::string_view> option_groups();

// Values the environment supplies as defaults.
struct EnvironmentDefaults {
    std::string compute = "auto";
    long long cpu_cores = 0;
    std::string upstream_password;
};

// Reads ORVANE_COMPUTE, ORVANE_CPU_CORES and the three password variables.
EnvironmentDefaults read_environment_defaults();

// Defaults of the table applied to a fresh record.
CliSettings default_settings(const EnvironmentDefaults& env);

struct ParseOutcome {
    enum class Kind { Parsed, Help, Error } kind = Kind::Parsed;
    CliSettings settings;
    std::string text;  // help text for Help, "usage + error" lines for Error
};

// Parses the expanded arguments (program name excluded). Long switches take
// their value as the next argument or after "="; any unambiguous prefix of a
// switch is accepted, an exact name always wins.
ParseOutcome parse_command_line(const std::vector<std::string>& args, const std::string& prog,
                                const EnvironmentDefaults& env);

std::string usage_line(const std::string& prog);
std::string help_text(const std::string& prog);

}  // namespace orvane::options
