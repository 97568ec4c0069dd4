// Tab 4's layout: the settings frame (rows 0 to 5), the action bar, the status
// strip, the discovery tree and the scan feed.
#include "desktop/tab_scanner.h"

#include <vector>

#include "desktop/application.h"
#include "desktop/discovery_tree.h"
#include "desktop/log_widget.h"
#include "desktop/scan_monitor.h"

namespace orvane::desktop {

namespace {

using namespace scanner_ui;

constexpr const char* CMD_SCAN_START = "orvane_scan_start";
constexpr const char* CMD_SCAN_STOP = "orvane_scan_stop";
constexpr const char* CMD_SCAN_CLEAR = "orvane_scan_clear";
constexpr const char* CMD_SCAN_LOGS = "orvane_scan_logs";
constexpr const char* CMD_SCAN_MONITOR = "orvane_scan_monitor";
constexpr const char* CMD_EXPORT_PDF = "orvane_export_pdf";
constexpr const char* CMD_EXPORT_CSV = "orvane_export_csv";
constexpr const char* CMD_EXPORT_KML = "orvane_export_kml";
constexpr const char* CMD_EXPORT_CLI = "orvane_export_cli";
constexpr const char* CMD_EXPORT_SERVICE = "orvane_export_service";

constexpr const char* SETTINGS_TITLE =
    " Unified Live Scanner — 20 MHz FFT Dump & Accurate 1 MHz Sub-Band Matcher (v2.0) ";
constexpr const char* TREE_TITLE =
    " Real-Time 1 MHz Discovered Signals & Input Source Matches (Order, Power, Similarity & GPS) ";
constexpr const char* FEED_TITLE = " Real-Time 20 MHz Dump & 1 MHz Signature Match Feed ";
constexpr const char* STATUS_BOLD = "Helvetica 9 bold";
// The settings rows and the action bar hold many long texts; at 9 points they
// fit across the 1280 px window whatever font stands in for Helvetica.
constexpr const char* SMALL_FONT = "Helvetica 9";

template <std::size_t N>
std::vector<std::string> choices(const std::array<const char*, N>& a) {
    return std::vector<std::string>(a.begin(), a.end());
}

// Puts widgets of one settings row left to right.
class RowBuilder {
  public:
    RowBuilder(TclInterp& tcl, std::string row) : tcl_(tcl), row_(std::move(row)) {
        tcl_.call({"ttk::frame", row_});
        tcl_.call({"pack", row_, "-side", "top", "-fill", "x", "-padx", "6", "-pady", "2"});
    }
    std::string path(const std::string& name) const { return child_path(row_, name); }

    void label(const std::string& name, const std::string& text) {
        tcl_.call({"ttk::label", path(name), "-text", text, "-style", "Scan.TLabel"});
        pack(name, "2");
    }
    // A field with its caption before it, the caption named after the field
    // with "_l" so that each field's row stays one line here.
    void entry(const char* name, const std::string& caption, const char* var, int width) {
        label(std::string(name) + "_l", caption);
        tcl_.call({"ttk::entry", path(name), "-textvariable", var, "-width",
                   std::to_string(width), "-font", SMALL_FONT});
        pack(name, "6");
    }
    void combo(const char* name, const std::string& caption, const char* var,
               const std::vector<std::string>& values, int width) {
        label(std::string(name) + "_l", caption);
        combo(name, var, values, width);
    }
    void combo(const char* name, const char* var, const std::vector<std::string>& values,
               int width) {
        tcl_.run({"ttk::combobox", path(name), "-textvariable", var, "-values", values, "-state",
                  "readonly", "-width", std::to_string(width), "-font", SMALL_FONT});
        pack(name, "6");
    }
    void check(const char* name, const std::string& text, const char* var) {
        tcl_.call({"ttk::checkbutton", path(name), "-text", text, "-variable", var, "-onvalue",
                   "1", "-offvalue", "0", "-style", "Scan.TCheckbutton"});
        pack(name, "4");
    }
    void button(const char* name, const std::string& text, const char* command) {
        tcl_.call({"ttk::button", path(name), "-text", text, "-style", "Scan.TButton",
                   "-command", command});
        pack(name, "4");
    }

  private:
    void pack(const std::string& name, const char* right_pad) {
        tcl_.call({"pack", path(name), "-side", "left", "-padx", std::string("0 ") + right_pad});
    }
    TclInterp& tcl_;
    std::string row_;
};

}  // namespace

void VazaDIZovuzudoVez::init_scanner_variables() {
    const std::vector<std::pair<const char*, std::string>> defaults = {
        {SCOPE_VAR, SCOPE_FULL_BAND},    {START_VAR, "1"},
        {STOP_VAR, "6000"},              {ENGINE_VAR, SCAN_ENGINES[0]},
        {POWER_VAR, "-55"},              {MERGE_VAR, "0.01"},
        {MATCH_VAR, "55"},               {LNA_VAR, "40"},
        {VGA_VAR, "20"},                 {AMP_VAR, "0"},
        {FFT_VAR, FFT_RES_CHOICES[0]},   {STEP_VAR, SLICE_STEP_CHOICES[0]},
        {SNR_VAR, "6.0"},                {TRIM_VAR, "1"},
        {DUMP_VAR, "0"},                 {CONTINUOUS_VAR, "1"},
        {BASELINE_VAR, "0"},             {SIG_MATCH_VAR, "0"},
        {LEGACY_VERIFY_VAR, "1"},        {AUTO_MONITOR_VAR, "1"},
        {FADE_VAR, "1"},                 {FADE_PASSES_VAR, "2"},
        {RF_DIAG_VAR, "1"},              {SPUR_MODE_VAR, SPUR_MODE_CHOICES[0]},
    };
    for (const auto& [var, value] : defaults)
        tcl_.set_var(var, value);
    // The recording tab, once built, owns this value; its default is "4".
    if (!tcl_.get_var(INPUT_BW_VAR))
        tcl_.set_var(INPUT_BW_VAR, "4");

    tcl_.trace_writes(SCOPE_VAR, [this](const std::string&) { _toggle_unified_scan_fields(); });
    tcl_.trace_writes(ENGINE_VAR, [this](const std::string&) { _toggle_unified_scan_fields(); });
    tcl_.trace_writes(INPUT_BW_VAR, [this](const std::string&) { update_scan_step_label(); });
    tcl_.trace_writes(RF_DIAG_VAR,
                      [this](const std::string& v) { rf_diagnostics_.set_enabled(v == "1"); });
}

void VazaDIZovuzudoVez::build_unified_scanner_section(const std::string& frame) {
    init_scanner_variables();
    tcl_.call({"ttk::style", "configure", "Scan.TLabel", "-font", SMALL_FONT});
    tcl_.call({"ttk::style", "configure", "Scan.TCheckbutton", "-font", SMALL_FONT});
    tcl_.call({"ttk::style", "configure", "Scan.TButton", "-font", SMALL_FONT, "-padding", "4 2"});
    tcl_.call({"ttk::style", "configure", "ScanBar.TButton", "-font", "Helvetica 8", "-padding",
               "2 2"});
    // The tree's columns are wider than the window (its scroll bar shows the
    // rest): the tab must not ask the notebook, and so the window, for that
    // width, or the tab labels would be shrunk to make room.
    tcl_.call({"pack", "propagate", frame, "0"});
    tcl_.create_command(CMD_SCAN_START, [this](const TclInterp::Words&) {
        start_unified_scan();
        return std::string();
    });
    tcl_.create_command(CMD_SCAN_STOP, [this](const TclInterp::Words&) {
        stop_unified_scan();
        return std::string();
    });
    tcl_.create_command(CMD_SCAN_CLEAR, [this](const TclInterp::Words&) {
        clear_scan_discoveries();
        return std::string();
    });
    tcl_.create_command(CMD_SCAN_LOGS, [this](const TclInterp::Words&) {
        open_scan_logs_folder();
        return std::string();
    });
    tcl_.create_command(CMD_SCAN_MONITOR, [this](const TclInterp::Words&) {
        open_scan_monitor_window();
        return std::string();
    });
    tcl_.create_command(CMD_EXPORT_PDF, [this](const TclInterp::Words&) {
        export_unified_report_pdf();
        return std::string();
    });
    tcl_.create_command(CMD_EXPORT_CSV, [this](const TclInterp::Words&) {
        export_unified_report_csv();
        return std::string();
    });
    tcl_.create_command(CMD_EXPORT_KML, [this](const TclInterp::Words&) {
        export_unified_report_kml();
        return std::string();
    });
    tcl_.create_command(CMD_EXPORT_CLI, [this](const TclInterp::Words&) {
        export_cli_switches_txt();
        return std::string();
    });
    tcl_.create_command(CMD_EXPORT_SERVICE, [this](const TclInterp::Words&) {
        export_systemd_service();
        return std::string();
    });
    ScanMonitorActions monitor;
    monitor.start = [this] { start_unified_scan(); };
    monitor.stop = [this] { stop_unified_scan(); };
    monitor.clear = [this] { clear_scan_discoveries(); };
    monitor.export_pdf = [this] { export_unified_report_pdf(ScanMonitor::WINDOW); };
    monitor.export_csv = [this] { export_unified_report_csv(ScanMonitor::WINDOW); };
    monitor.export_kml = [this] { export_unified_report_kml(ScanMonitor::WINDOW); };
    monitor.close = [this] { _on_monitor_window_close(); };
    monitor.redraw_chart = [this] { _redraw_monitor_chart(); };
    scan_monitor_ = std::make_unique<ScanMonitor>(tcl_, std::move(monitor));

    build_scan_check_commands();
    build_scan_settings(frame);
    build_scan_action_bar(frame);
    build_scan_status_strip(frame);

    // The feed is packed from the bottom before the tree, so the tree takes
    // whatever height is left and the feed keeps its seven lines.
    tcl_.call({"ttk::labelframe", FEED_FRAME, "-text", FEED_TITLE});
    tcl_.call({"pack", FEED_FRAME, "-side", "bottom", "-fill", "x", "-padx", "6", "-pady", "4"});
    const std::string feed = create_log_widget(tcl_, child_path(FEED_FRAME, "log"), 7);
    tcl_.call({feed, "configure", "-width", "80"});
    tcl_.call({"pack", child_path(FEED_FRAME, "log"), "-fill", "both", "-expand", "1", "-padx",
               "4", "-pady", "4"});

    tcl_.call({"ttk::labelframe", TREE_FRAME, "-text", TREE_TITLE});
    tcl_.call({"pack", TREE_FRAME, "-side", "top", "-fill", "both", "-expand", "1", "-padx", "6",
               "-pady", "4"});
    scan_rows_ = std::make_unique<DiscoveryRows>(tcl_, create_discovery_tree(tcl_, TREE_FRAME, 11));

    scanner_built_ = true;
    _toggle_unified_scan_fields();
    update_scan_step_label();
    set_scan_buttons(false);
    show_spur_mask_state();
}

void VazaDIZovuzudoVez::build_scan_settings(const std::string& /*frame*/) {
    tcl_.call({"ttk::labelframe", SETTINGS, "-text", SETTINGS_TITLE});
    tcl_.call({"pack", SETTINGS, "-side", "top", "-fill", "x", "-padx", "6", "-pady", "4"});

    RowBuilder r0(tcl_, child_path(SETTINGS, "r0"));
    r0.combo("scope", "Scan Scope:", SCOPE_VAR, choices(SCAN_SCOPES), 28);
    r0.entry("start", "Start (MHz):", START_VAR, 8);
    r0.entry("stop", "Stop (MHz):", STOP_VAR, 8);
    r0.combo("engine", "Engine:", ENGINE_VAR, choices(SCAN_ENGINES), 36);

    RowBuilder r1(tcl_, child_path(SETTINGS, "r1"));
    r1.entry("power", "Power Thresh (dB):", POWER_VAR, 6);
    r1.entry("merge", "Merge Res (MHz):", MERGE_VAR, 6);
    r1.entry("match", "Match Thresh (%):", MATCH_VAR, 5);
    r1.combo("lna", "LNA (dB):", LNA_VAR, choices(LNA_CHOICES), 4);
    r1.entry("vga", "VGA (dB):", VGA_VAR, 5);
    r1.check("amp", "RF Amp (+14 dB)", AMP_VAR);
    r1.check("bias_tee", "Bias-Tee", BIAS_TEE_VAR);

    RowBuilder r2(tcl_, child_path(SETTINGS, "r2"));
    r2.combo("fft", "20MHz FFT Res:", FFT_VAR, choices(FFT_RES_CHOICES), 24);
    r2.combo("step", "1MHz Slice Step:", STEP_VAR, choices(SLICE_STEP_CHOICES), 18);
    r2.entry("snr", "Min Peak SNR (dB):", SNR_VAR, 4);
    r2.check("peak_center", "Peak-Center 1MHz Slices", PEAK_CENTER_VAR);
    r2.check("trim", "Trim 2MHz Filter Edges (16MHz step)", TRIM_VAR);
    r2.check("dump", "Dump 20MHz FFT (.npz)", DUMP_VAR);

    RowBuilder r3(tcl_, child_path(SETTINGS, "r3"));
    r3.check("continuous", "Continuous Loop", CONTINUOUS_VAR);
    r3.check("baseline", "Baseline Pass 1 (alert only on NEW signals after Pass 1)", BASELINE_VAR);
    r3.check("sig_match", "Live 1 MHz Signature Matching (Input Sources)", SIG_MATCH_VAR);
    r3.check("legacy_verify", "Legacy Sweep IQ Verify", LEGACY_VERIFY_VAR);

    RowBuilder r4(tcl_, child_path(SETTINGS, "r4"));
    r4.check("auto_monitor", "Auto-open Live Monitor Window", AUTO_MONITOR_VAR);
    r4.check("fade", "Fade Out Inactive After:", FADE_VAR);
    tcl_.call({"ttk::spinbox", FADE_SPIN, "-from", "1", "-to", "20", "-increment", "1", "-width",
               "4", "-textvariable", FADE_PASSES_VAR, "-font", SMALL_FONT});
    tcl_.call({"pack", FADE_SPIN, "-side", "left", "-padx", "0 2"});
    r4.label("fade_l", "missed passes");
    tcl_.call({"ttk::label", INFO_LABEL, "-text", "", "-foreground", "#005a9e", "-style",
               "Scan.TLabel"});
    tcl_.call({"pack", INFO_LABEL, "-side", "right"});

    RowBuilder r5(tcl_, child_path(SETTINGS, "r5"));
    r5.check("rf_diag", "RF Diagnostics (2nd-Harm / Band / Stability)", RF_DIAG_VAR);
    r5.button("spur_capture", "Capture 50Ω Spur Mask", CMD_SPUR_CAPTURE);
    r5.button("spur_load", "Load Mask", CMD_SPUR_LOAD);
    r5.button("spur_clear", "Clear Mask", CMD_SPUR_CLEAR);
    r5.combo("spur_mode", SPUR_MODE_VAR, choices(SPUR_MODE_CHOICES), 20);
    tcl_.call({"ttk::label", SPUR_LABEL, "-text", "Spur Mask: None", "-foreground", "#333333",
               "-style", "Scan.TLabel"});
    tcl_.call({"pack", SPUR_LABEL, "-side", "left", "-padx", "4 0"});
}

void VazaDIZovuzudoVez::build_scan_action_bar(const std::string& /*frame*/) {
    tcl_.call({"ttk::frame", ACTIONS});
    tcl_.call({"pack", ACTIONS, "-side", "top", "-fill", "x", "-padx", "6", "-pady", "2"});
    struct Button {
        const char* name;
        const char* text;
        const char* command;
    };
    const std::array<Button, 7> left{{
        {"start", "▶ Start Live Scan", CMD_SCAN_START},
        {"stop", "■ Stop Scan", CMD_SCAN_STOP},
        {"self_test", "Run 20MHz->1MHz Self-Test (Offline)", CMD_SELF_TEST},
        {"verify", "Verify Selected (IQ Match)", CMD_VERIFY},
        {"harmonic", "Verify Real vs. Harmonic", CMD_HARMONIC},
        {"monitor", "Monitor Window", CMD_SCAN_MONITOR},
        {"clear", "Clear", CMD_SCAN_CLEAR},
    }};
    const std::array<Button, 6> right{{
        {"pdf", "Export PDF", CMD_EXPORT_PDF},
        {"csv", "Export CSV", CMD_EXPORT_CSV},
        {"kml", "Export KML", CMD_EXPORT_KML},
        {"cli", "Export CLI Switches (.txt)", CMD_EXPORT_CLI},
        {"service", "Export .service", CMD_EXPORT_SERVICE},
        {"logs", "Logs Folder", CMD_SCAN_LOGS},
    }};
    auto add = [&](const Button& b) {
        const std::string path = child_path(ACTIONS, b.name);
        // Width 0: each button as wide as its text, so all thirteen fit.
        tcl_.call({"ttk::button", path, "-text", b.text, "-width", "0", "-style",
                   "ScanBar.TButton", "-command", b.command});
        tcl_.call({"pack", path, "-side", "left", "-padx", "0 1"});
    };
    for (const auto& b : left)
        add(b);
    const std::string sep = child_path(ACTIONS, "sep");
    tcl_.call({"ttk::separator", sep, "-orient", "vertical"});
    tcl_.call({"pack", sep, "-side", "left", "-fill", "y", "-padx", "3"});
    for (const auto& b : right)
        add(b);
}

void VazaDIZovuzudoVez::build_scan_status_strip(const std::string& /*frame*/) {
    tcl_.call({"ttk::frame", STATUS});
    tcl_.call({"pack", STATUS, "-side", "top", "-fill", "x", "-padx", "6", "-pady", "2"});
    last_status_text_ = "State: Idle | Pass: 0 | Live: 0 | Logged: 0 | Matches: 0";
    tcl_.call({"ttk::label", STATUS_LABEL, "-text", last_status_text_, "-font", STATUS_BOLD});
    tcl_.call({"pack", STATUS_LABEL, "-side", "left"});
    tcl_.call({"ttk::progressbar", PROGRESS, "-orient", "horizontal", "-mode", "determinate",
               "-maximum", "100", "-length", "180", "-value", "0"});
    tcl_.call({"pack", PROGRESS, "-side", "left", "-padx", "10"});
    tcl_.call({"ttk::label", GPS_LABEL, "-text", "GPS: No Fix (Configure in Tab 7)", "-font",
               STATUS_BOLD});
    tcl_.call({"pack", GPS_LABEL, "-side", "right"});
}

void VazaDIZovuzudoVez::_toggle_unified_scan_fields() {
    if (!scanner_built_)
        return;
    const auto scope = tcl_.get_var(SCOPE_VAR);
    const bool custom = scope && scope.value() == SCOPE_CUSTOM;
    for (const char* e : {START_ENTRY, STOP_ENTRY})
        tcl_.call({e, "configure", "-state", custom ? "normal" : "disabled"});
    const auto engine = tcl_.get_var(ENGINE_VAR);
    const bool legacy_sweep = engine && engine.value().rfind("hackrf_sweep", 0) == 0;
    tcl_.call({LEGACY_VERIFY_CHECK, "state", legacy_sweep ? "!disabled" : "disabled"});
}

void VazaDIZovuzudoVez::update_scan_step_label() {
    if (!scanner_built_ || !tcl_.widget_exists(INFO_LABEL))
        return;
    const auto bw = tcl_.get_var(INPUT_BW_VAR);
    tcl_.call({INFO_LABEL, "configure", "-text",
               scan_step_label_text(bw ? bw.value() : std::string())});
}

}  // namespace orvane::desktop
