#pragma once
// The desktop's settings as command-line switches for the headless service:
// one switch list, and from it the settings file read back by --config and a
// complete systemd unit. Every switch goes through the option table, so the
// export cannot write a switch the program would not read back.
//
// Plain functions of their inputs: no toolkit, no files (the writers are in
// service/settings_export_files.h).
#include <string>
#include <string_view>
#include <vector>

namespace orvane::options {

// A reference recording the analysis tab has analysed.
struct ExportReference {
    double freq_mhz = 0.0;
    std::string path;  // as loaded; made absolute by the export
};

// What the desktop shows, as the user left it. Texts are the controls'
// texts; each falls back to the service's usual value when it does not parse.
struct DesktopExportSettings {
    // Scanner tab.
    std::string engine_choice;  // the engine box's text
    std::string scope_choice;   // the scope box's text
    std::string start_mhz_text = "10.0";
    std::string stop_mhz_text = "500.0";
    std::string power_thresh_text = "-55.0";
    std::string min_snr_text = "6.0";
    std::string merge_res_text = "1.0";
    std::string lna_text = "24";
    std::string vga_text = "20";
    std::string match_thresh_text = "70.0";
    std::string fade_passes_text = "2";
    long long fft20_size = 40000;  // as the scan plan reads the FFT box
    double slice_step_mhz = 0.5;   // as the scan plan reads the step box
    bool peak_center = true;
    bool dump_20mhz = false;
    bool amp = false;
    bool bias_tee = false;
    bool continuous = true;
    bool baseline = false;
    bool fade = true;
    bool trim_edges_ticked = true;  // "Trim 2MHz Filter Edges (16MHz step)"
    bool sig_match_ticked = false;

    // Record tab.
    std::string rec1_file;  // custom recording 1, empty when none chosen
    std::string rec2_file;
    std::string rec1_freq_text = "19.0";
    std::string rec2_freq_text = "39.0";
    std::string input_bw_text = "4.0";

    // Analysis tab: every analysed reference.
    std::vector<ExportReference> references;

    // GPS tab.
    bool gps_running = false;
    bool gps_has_lat = false;  // the fix record holds a latitude
    std::string gps_source;    // "gpsd (TCP)", "Serial NMEA", "Manual / Static"
    std::string gpsd_host;
    std::string gpsd_port;
    std::string serial_port;
    std::string baud;
    std::string manual_lat;
    std::string manual_lon;
    std::string manual_alt;

    // Server upstream tab.
    std::string upstream_url;
    std::string node_id;
    std::string push_interval;
    std::string upstream_password;  // secret
    std::string api_key;            // secret
    std::string tls_mode;
    std::string tls_min_version;
    std::string ca_cert;
    std::string client_cert;
    std::string client_key;
    std::string tls_sni;
    std::string tls_pin_sha256;
    bool gps_only = false;
    bool matches_only = false;

    // RF diagnostic analyzer.
    bool rf_diag = true;
    std::string spur_mask_path;  // empty when no mask is loaded
    std::string spur_mask_mode = "tag";
    double spur_mask_tol_mhz = 0.5;

    // Hardware resources and the resource bar.
    std::string compute_mode;  // "auto" when empty
    int cpu_cores = 0;         // DSP worker count
    bool cpu_affinity = false;

    // The desktop's log directory, absolute.
    std::string log_dir;
};

// One line of a group: a switch with or without a value, or a comment ("#...").
struct SwitchItem {
    std::string name;  // switch, or the whole comment line
    std::string value;
    bool has_value = false;
    bool is_comment() const { return !name.empty() && name.front() == '#'; }
};

struct SwitchGroup {
    std::string title;
    std::vector<SwitchItem> items;
};

// The nine groups in their order. Throws std::logic_error for a switch the
// option table does not hold or whose kind (flag or value) differs: a fault of
// this program, never of the user's settings.
// Relative recording and reference paths are made absolute against `cwd`.
std::vector<SwitchGroup> build_switch_groups(const DesktopExportSettings& s,
                                            const std::string& cwd);

struct CliServiceSwitches {
    std::vector<std::string> argv;  // binary, then switches and values
    std::vector<SwitchItem> pairs;  // switches without comments
    std::string one_line;
    std::string quick_launch;
    std::string unit_example;
    std::string text;  // the settings file
};

// Context the texts need that is not a setting.
struct ExportContext {
    std::string cwd;        // the process's working directory
    std::string utc_stamp;  // UTC ISO time of the export
};

CliServiceSwitches build_cli_service_switches(const DesktopExportSettings& s,
                                              const ExportContext& ctx,
                                              const std::string& binary = "./orvane-client-v3.bin",
                                              const std::string& cfg_path = {});

struct ServiceUnit {
    std::string text;
    std::size_t switch_count = 0;
    std::string binary;
};

ServiceUnit build_systemd_service_unit(const DesktopExportSettings& s, const ExportContext& ctx,
                                       const std::string& binary);

// POSIX single-quote quoting; letters, digits and _@%+=:,./- stay bare.
std::string shell_quote(std::string_view token);
// A word of an ExecStart= line: "%" doubled, and double quotes around a word
// with blanks, quotes, backslashes or "$".
std::string _systemd_quote(std::string_view token);

// ORVANE_PROG, else argument 0, trimmed: its absolute form when it ends in
// ".bin", else "/opt/orvane/orvane-client-v3.bin".
std::string _detect_service_binary_path(const std::string& orvane_prog, const std::string& argv0,
                                        const std::string& cwd);

// True when the file will carry the password or the API key.
bool export_has_secrets(const DesktopExportSettings& s);

}  // namespace orvane::options
