// The scanner tab's two settings exports: every tab's current values gathered
// into one record, a save dialog, and the writers of service/ that also build
// what the user is told (so the secrets they carry never reach a box or the
// feed from here).
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "base/utc_time.h"
#include "desktop/application.h"
#include "desktop/tab_analysis.h"
#include "desktop/tab_gps.h"
#include "desktop/tab_record.h"
#include "desktop/tab_scanner.h"
#include "desktop/tab_upstream.h"
#include "scan/scan_plan.h"
#include "service/settings_export_files.h"

namespace orvane::desktop {

namespace {

// A variable that cannot be read gives the fallback, which is empty unless the caller passes one.
std::string var_text(TclInterp& tcl, const char* name, const std::string& fallback = {}) {
    auto v = tcl.get_var(name);
    return v ? v.value() : fallback;
}

// Only the exact text "1" counts as ticked; a missing variable or "true" reads as unticked.
bool var_ticked(TclInterp& tcl, const char* name) {
    return var_text(tcl, name) == "1";
}

// The error_code overload keeps a deleted or unreadable directory from throwing; "." then stands
// in for it.
std::string working_directory() {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string(".") : cwd.string();
}

// The save dialog's answer; empty when it was cancelled.
std::string ask_save_path(TclInterp& tcl, const char* title, const char* extension,
                          const std::string& initial_name, const char* filetypes) {
    auto path = tcl.call({"tk_getSaveFile", "-parent", ".", "-title", title, "-defaultextension",
                          extension, "-initialfile", initial_name, "-filetypes", filetypes});
    // A failed Tcl call gives the same empty text as a cancel, so callers have one case to test.
    return path ? path.value() : std::string();
}

void show_export_outcome(TclInterp& tcl, const service::ExportMessage& m,
                         VazaDIZovuzudoVez& app) {
    // The feed line is written only on success, and before the box, because tk_messageBox waits
    // until the user answers it.
    if (m.ok)
        app._log_scan(m.feed_line);
    tcl.call({"tk_messageBox", "-parent", ".", "-icon", m.ok ? "info" : "error", "-title",
              m.box_title, "-message", m.box_text});
}

}  // namespace

// Gathers the record afresh on each call. The scanner texts are copied as typed and do not pass
// through desktop_scan_settings, so an export can hold a value that a scan start would refuse.
// Tabs that do not exist are skipped and their fields keep the defaults of the record.
options::DesktopExportSettings VazaDIZovuzudoVez::desktop_export_settings() {
    options::DesktopExportSettings s;
    namespace sui = scanner_ui;
    const ScanTabValues v = read_scan_tab_values();
    s.engine_choice = v.engine;
    s.scope_choice = v.scope;
    s.start_mhz_text = v.start;
    s.stop_mhz_text = v.stop;
    s.power_thresh_text = v.power_thresh;
    s.min_snr_text = v.min_snr;
    s.merge_res_text = v.merge_res;
    s.lna_text = v.lna;
    s.vga_text = v.vga;
    s.match_thresh_text = v.match_thresh;
    s.fade_passes_text = v.fade_passes;
    // The same two parsers as in desktop_scan_settings, so an export and a scan read the same
    // choice as the same number.
    s.fft20_size = scan::_parse_fft20_size(v.fft_res);
    s.slice_step_mhz = scan::_parse_slice_step_mhz(v.slice_step);
    s.peak_center = v.peak_center;
    s.dump_20mhz = v.dump_20mhz;
    s.amp = v.amp;
    s.bias_tee = v.bias_tee;
    s.continuous = v.continuous;
    s.baseline = v.baseline;
    s.fade = v.fade;
    s.trim_edges_ticked = v.trim_edges;
    s.sig_match_ticked = v.sig_match;

    if (record_tab_) {
        const radio::RecordInputs in = record_tab_->read_inputs();
        s.rec1_file = trim_copy(in.custom1);
        s.rec2_file = trim_copy(in.custom2);
        s.rec1_freq_text = in.freq1_mhz;
        s.rec2_freq_text = in.freq2_mhz;
        s.input_bw_text = in.bw_mhz;
    }
    if (analysis_tab_) {
        // The result is tested before use and held for the whole loop. Each analysed entry adds
        // one reference of frequency and file; its key is not exported.
        if (const auto analysed = analysis_tab_->signatures()) {
            for (const auto& [key, sig] : analysed->analyzed_signatures)
                s.references.push_back({sig.freq_mhz, sig.file});
        }
    }

    s.gps_running = is_gps_running.load();
    // Records only whether the current fix has a latitude, not its value; the manual position
    // below is a separate set of texts.
    s.gps_has_lat = gps_fix_.get_current_gps().fix.lat.has_value();
    if (gps_tab_) {
        const GpsTabValues g = gps_tab_->values();
        s.gps_source = g.source;
        s.gpsd_host = g.gpsd_host;
        s.gpsd_port = g.gpsd_port;
        s.serial_port = g.serial_port;
        s.baud = g.baud;
        s.manual_lat = g.manual_lat;
        s.manual_lon = g.manual_lon;
        s.manual_alt = g.manual_alt;
    }

    namespace up = upstream_ui;
    // These come straight from the Tcl variables, so a missing one exports as empty. Trimming
    // applies to the password and API key as well. From here on the record holds them in plain
    // text, so never log it whole.
    s.upstream_url = trim_copy(var_text(tcl_, up::URL_VAR));
    s.node_id = trim_copy(var_text(tcl_, up::NODE_VAR));
    s.push_interval = trim_copy(var_text(tcl_, up::INTERVAL_VAR));
    s.upstream_password = trim_copy(var_text(tcl_, up::PASSWORD_VAR));
    s.api_key = trim_copy(var_text(tcl_, up::APIKEY_VAR));
    s.tls_mode = trim_copy(var_text(tcl_, up::MODE_VAR));
    s.tls_min_version = trim_copy(var_text(tcl_, up::MIN_VERSION_VAR));
    s.ca_cert = trim_copy(var_text(tcl_, up::CA_VAR));
    s.client_cert = trim_copy(var_text(tcl_, up::CERT_VAR));
    s.client_key = trim_copy(var_text(tcl_, up::KEY_VAR));
    s.tls_sni = trim_copy(var_text(tcl_, up::SNI_VAR));
    s.tls_pin_sha256 = trim_copy(var_text(tcl_, up::PIN_VAR));
    s.gps_only = var_ticked(tcl_, up::GPS_ONLY_VAR);
    s.matches_only = var_ticked(tcl_, up::SIG_ONLY_VAR);

    // Taken from the diagnostics object itself, not from the scanner tab's values read above.
    s.rf_diag = rf_diagnostics_.enabled();
    s.spur_mask_path = rf_diagnostics_.spur_mask_path();
    s.spur_mask_mode = rf_diagnostics_.spur_mask_mode();
    s.spur_mask_tol_mhz = rf_diagnostics_.spur_tol_mhz();

    s.compute_mode = hw_.compute_mode();
    // Unlike the tabs, the pool and the scan log further down are used without a null test, so
    // both must exist before an export runs.
    s.cpu_cores = dsp_pool_->worker_count();
    s.cpu_affinity = pin_requested();

    std::error_code ec;
    // A relative log directory would change meaning with the working directory of whoever uses the
    // export: "logs" under /home/u becomes /home/u/logs. If that cannot be resolved, the path is
    // exported as it stands.
    const auto log_dir = std::filesystem::absolute(scan_log_->log_dir(), ec);
    s.log_dir = ec ? scan_log_->log_dir() : log_dir.string();
    return s;
}

void VazaDIZovuzudoVez::export_cli_switches_txt() {
    // Local time, taken before the dialog opens, so a click at 14:25:30 suggests a name ending in
    // 142530.txt.
    const std::string stamp = local_time_text(now_epoch(), "%Y%m%d_%H%M%S");
    const std::string path = ask_save_path(tcl_, "Export CLI / Service Switches (.txt)", ".txt",
                                           "orvane_cli_switches_" + stamp + ".txt",
                                           "{{Text Files} {.txt}} {{All Files} {*}}");
    // A cancel ends here, before any settings are gathered or anything is written or shown.
    if (path.empty())
        return;
    // Created after the dialog closes and in UTC, so this time can differ from the one in the
    // suggested name. The settings are also read only now, as the argument of the writer.
    const options::ExportContext ctx{working_directory(), utc_iso_from_epoch()};
    show_export_outcome(tcl_,
                        service::export_cli_switches_txt(path, desktop_export_settings(), ctx),
                        *this);
}

// Follows the same steps as export_cli_switches_txt, but suggests a fixed file name and also needs
// the path of the program the unit is to start.
void VazaDIZovuzudoVez::export_systemd_service() {
    const std::string path =
        ask_save_path(tcl_, "Export systemd .service File", ".service", "orvane-client.service",
                      "{{systemd Service Unit} {.service}} {{All Files} {*}}");
    if (path.empty())
        return;
    const options::ExportContext ctx{working_directory(), utc_iso_from_epoch()};
    const char* prog = std::getenv("ORVANE_PROG");
    // getenv returns null for an unset variable, and a string must not be built from null, so an
    // empty text is passed instead. The lookup gets the same working directory that the context
    // carries.
    const std::string binary =
        options::_detect_service_binary_path(prog != nullptr ? prog : "", "", ctx.cwd);
    show_export_outcome(
        tcl_, service::export_systemd_service(path, desktop_export_settings(), ctx, binary), *this);
}

}  // namespace orvane::desktop
