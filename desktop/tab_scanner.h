/*
 * Fixes in one place the strings by which C++ code and the Tcl interpreter name the same widgets,
 * commands and variables. Nothing is created or computed here: the constants are plain C strings
 * known at compile time, and inline lets many source files include them without duplicate
 * definitions. The paths follow Tk's dotted hierarchy, so a child's constant repeats the text of
 * its parent's. Variables and commands are global names in the interpreter, where the orvane_
 * prefix keeps them apart from other names.
 */
#pragma once
// Widget paths and Tcl variable names of the scanner tab (tab 4), for the
// tab's code and for tests that drive it.
namespace orvane::desktop::scanner_ui {

// Every path below starts with this text, but each is written out in full rather than built from
// it. Renaming or moving a level therefore means editing each constant beneath it.
inline constexpr const char* TAB = ".nb.tab4";
inline constexpr const char* SETTINGS = ".nb.tab4.settings";
// The parts r0 to r5 are widgets without constants of their own. Tk refuses to create a child
// before its parent, so r0 has to exist before the four controls named under it.
inline constexpr const char* SCOPE_COMBO = ".nb.tab4.settings.r0.scope";
inline constexpr const char* START_ENTRY = ".nb.tab4.settings.r0.start";
inline constexpr const char* STOP_ENTRY = ".nb.tab4.settings.r0.stop";
inline constexpr const char* ENGINE_COMBO = ".nb.tab4.settings.r0.engine";
inline constexpr const char* LNA_COMBO = ".nb.tab4.settings.r1.lna";
inline constexpr const char* FFT_COMBO = ".nb.tab4.settings.r2.fft";
inline constexpr const char* STEP_COMBO = ".nb.tab4.settings.r2.step";
inline constexpr const char* LEGACY_VERIFY_CHECK = ".nb.tab4.settings.r3.legacy_verify";
inline constexpr const char* FADE_SPIN = ".nb.tab4.settings.r4.fade_spin";
inline constexpr const char* INFO_LABEL = ".nb.tab4.settings.r4.info";
inline constexpr const char* SPUR_MODE_COMBO = ".nb.tab4.settings.r5.spur_mode";
inline constexpr const char* SPUR_LABEL = ".nb.tab4.settings.r5.spur_status";
inline constexpr const char* SPUR_CAPTURE_BUTTON = ".nb.tab4.settings.r5.spur_capture";
inline constexpr const char* SPUR_LOAD_BUTTON = ".nb.tab4.settings.r5.spur_load";
inline constexpr const char* SPUR_CLEAR_BUTTON = ".nb.tab4.settings.r5.spur_clear";

inline constexpr const char* ACTIONS = ".nb.tab4.actions";
inline constexpr const char* START_BUTTON = ".nb.tab4.actions.start";
inline constexpr const char* STOP_BUTTON = ".nb.tab4.actions.stop";
inline constexpr const char* SELF_TEST_BUTTON = ".nb.tab4.actions.self_test";
inline constexpr const char* VERIFY_BUTTON = ".nb.tab4.actions.verify";
inline constexpr const char* HARMONIC_BUTTON = ".nb.tab4.actions.harmonic";
inline constexpr const char* CLEAR_BUTTON = ".nb.tab4.actions.clear";
inline constexpr const char* LOGS_BUTTON = ".nb.tab4.actions.logs";
inline constexpr const char* MONITOR_BUTTON = ".nb.tab4.actions.monitor";
inline constexpr const char* PDF_BUTTON = ".nb.tab4.actions.pdf";
inline constexpr const char* CSV_BUTTON = ".nb.tab4.actions.csv";
inline constexpr const char* KML_BUTTON = ".nb.tab4.actions.kml";
inline constexpr const char* CLI_EXPORT_BUTTON = ".nb.tab4.actions.cli";
inline constexpr const char* SERVICE_EXPORT_BUTTON = ".nb.tab4.actions.service";

inline constexpr const char* STATUS = ".nb.tab4.status";
inline constexpr const char* STATUS_LABEL = ".nb.tab4.status.state";
inline constexpr const char* PROGRESS = ".nb.tab4.status.progress";
inline constexpr const char* GPS_LABEL = ".nb.tab4.status.gps";

inline constexpr const char* TREE_FRAME = ".nb.tab4.found";
inline constexpr const char* TREE = ".nb.tab4.found.tree";
inline constexpr const char* FEED_FRAME = ".nb.tab4.feed";
// Two levels below FEED_FRAME, while TREE sits directly in its frame: text commands go to this
// path, and the log widget in between has no constant.
inline constexpr const char* FEED = ".nb.tab4.feed.log.text";

// Tcl commands behind the checks' buttons.
inline constexpr const char* CMD_SELF_TEST = "orvane_scan_self_test";
// The string given to a button and the one registered with the interpreter must match exactly. Tcl
// looks a command up when it is invoked, so a mismatch shows first at the click.
inline constexpr const char* CMD_VERIFY = "orvane_scan_verify";
inline constexpr const char* CMD_HARMONIC = "orvane_scan_harmonic";
inline constexpr const char* CMD_SPUR_CAPTURE = "orvane_spur_capture";
inline constexpr const char* CMD_SPUR_LOAD = "orvane_spur_load";
inline constexpr const char* CMD_SPUR_CLEAR = "orvane_spur_clear";

// Tcl variables of the controls (Bias-Tee and Peak-Center are the window's,
// see VazaDIZovuzudoVez::BIAS_TEE_VAR and PEAK_CENTER_VAR).
inline constexpr const char* SCOPE_VAR = "orvane_scan_scope";
// Tcl hands values over as text, so a number typed into an entry has to be parsed by whoever reads
// the variable.
inline constexpr const char* START_VAR = "orvane_scan_start";
inline constexpr const char* STOP_VAR = "orvane_scan_stop";
inline constexpr const char* ENGINE_VAR = "orvane_scan_engine";
inline constexpr const char* POWER_VAR = "orvane_scan_power";
inline constexpr const char* MERGE_VAR = "orvane_scan_merge";
inline constexpr const char* MATCH_VAR = "orvane_scan_match";
inline constexpr const char* LNA_VAR = "orvane_scan_lna";
inline constexpr const char* VGA_VAR = "orvane_scan_vga";
inline constexpr const char* AMP_VAR = "orvane_scan_amp";
inline constexpr const char* FFT_VAR = "orvane_scan_fft";
inline constexpr const char* STEP_VAR = "orvane_scan_step";
inline constexpr const char* SNR_VAR = "orvane_scan_snr";
inline constexpr const char* TRIM_VAR = "orvane_scan_trim";
inline constexpr const char* DUMP_VAR = "orvane_scan_dump";
inline constexpr const char* CONTINUOUS_VAR = "orvane_scan_continuous";
inline constexpr const char* BASELINE_VAR = "orvane_scan_baseline";
inline constexpr const char* SIG_MATCH_VAR = "orvane_scan_sig_match";
inline constexpr const char* LEGACY_VERIFY_VAR = "orvane_scan_legacy_verify";
inline constexpr const char* AUTO_MONITOR_VAR = "orvane_scan_auto_monitor";
// This name is also the start of FADE_PASSES_VAR's. Tcl matches whole variable names, so a write
// to one does not fire a trace set on the other.
inline constexpr const char* FADE_VAR = "orvane_scan_fade";
inline constexpr const char* FADE_PASSES_VAR = "orvane_scan_fade_passes";
inline constexpr const char* RF_DIAG_VAR = "orvane_scan_rf_diag";
inline constexpr const char* SPUR_MODE_VAR = "orvane_scan_spur_mode";
// The recording tab's "Input Source BW / Sample Rate (MHz)" entry writes this
// variable; the scanner's info label follows it.
inline constexpr const char* INPUT_BW_VAR = "orvane_input_bw";

}  // namespace orvane::desktop::scanner_ui
