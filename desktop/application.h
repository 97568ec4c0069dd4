#pragma once
// The desktop application object: owner of every piece of desktop state, the
// window with its eight tabs and resource bar, the two timers and the orderly
// close. Each tab's builder lives in its own file (desktop/tab_*.cpp).
//
// Thread-safety: the object belongs to the GUI thread, which alone touches
// widgets, Tcl variables and the GUI's tables. Worker threads use only the UI
// event queue (ui_queue()), the poster (poster()), the atomics below and the
// objects with their own locks (dsp_pool(), radio_processes(),
// rf_diagnostics()).
#include <array>
#include <atomic>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "compute/cpu_affinity.h"
#include "compute/dsp_pool.h"
#include "compute/hardware_resources.h"
#include "compute/process_cpu.h"
#include "desktop/discovery_rows.h"
#include "desktop/radio_processes.h"
#include "desktop/scan_worker.h"
#include "desktop/scanner_settings.h"
#include "desktop/tcl_interp.h"
#include "diag/rf_diagnostic_analyzer.h"
#include "gps/fix_state.h"
#include "logs/report_export.h"
#include "logs/scan_log_writer.h"
#include "logs/scan_peak_store.h"
#include "options/settings_export.h"
#include "platform/process.h"
#include "radio/hackrf_busy.h"
#include "scan/desktop_tracker.h"
#include "ui/resource_monitor.h"
#include "ui/ui_drain.h"
#include "ui/ui_event_queue.h"

namespace orvane::desktop {

class RecordTab;
class ReplayTab;
class AnalysisTab;
class GraphsTab;
class SpectrumAnalyzerTab;
class GpsTab;
class UpstreamTab;
class ScanMonitor;

// One row of the start-up dependency table as the desktop keeps it.
struct DependencyStatus {
    std::string name;
    bool available = false;
    std::string detail;
};

// What the desktop reaches the system through; tests replace them.
struct DesktopSeams {
    std::shared_ptr<compute::CpuAffinity> cpu_affinity;  // the system's when empty
    compute::AutoHardwareResources* hardware = nullptr;  // the process-wide one when empty
    std::string scan_log_dir{};  // "scan_logs" in the working directory when empty
};

// Start and length of the latest UI drains, kept only while someone asked
// for them (the responsiveness benchmarks): until then nothing is timed or
// stored. A fixed ring, so a long run keeps the newest `capacity` drains.
class DrainTimings {
  public:
    struct Sample {
        double start_sec = 0.0;  // monotonic clock
        double duration_sec = 0.0;
        // The GUI thread's own CPU time in the drain: the rest of its
        // duration went to other threads sharing the cores.
        double cpu_sec = 0.0;
    };
    // 0 stops recording and frees the record.
    void enable(std::size_t capacity);
    bool enabled() const { return capacity_ > 0; }
    void add(const Sample& s);
    // The kept samples, oldest first.
    std::vector<Sample> samples() const;

  private:
    std::vector<Sample> ring_;
    std::size_t capacity_ = 0;
    std::size_t next_ = 0;  // where the next sample goes once the ring is full
};

class VazaDIZovuzudoVez {
  public:
    // Limits of the in-memory tables (the full history goes to the log files).
    static constexpr std::size_t ORDER_TIERS = 4;
    static constexpr std::size_t MAX_FEED_HISTORY = 1500;
    static constexpr std::size_t MAX_SCAN_PEAKS = 3000;
    static constexpr std::size_t MAX_DUPLICATE_MATCHES = 5000;
    static constexpr std::size_t MAX_HISTORY_IN_RAM = 10000;
    static constexpr std::size_t MAX_ACTIVE_DISCOVERED = 5000;
    static constexpr std::size_t MAX_BASELINE_FREQS = 50000;
    static constexpr std::size_t MAX_UPSTREAM_PENDING = 4000;
    static constexpr std::size_t LOG_ROTATE_MAX_BYTES = 26214400;
    static constexpr std::size_t LOG_ROTATE_KEEP_FILES = 5;
    static constexpr std::size_t MAX_IQ_READ_BYTES = 16000000;
    // File browsers started by "Logs Folder" that have not ended yet.
    static constexpr std::size_t MAX_OPENER_CHILDREN = 4;

    static constexpr int UI_DRAIN_PERIOD_MS = 50;
    static constexpr const char* WINDOW_TITLE = "Orvane-Client V3";
    static constexpr int WINDOW_WIDTH = 1280;
    static constexpr int WINDOW_HEIGHT = 960;
    // Temporary captures, relative to the working directory.
    static constexpr const char* UNIFIED_STEP_FILE = "hackrf_unified_step.bin";
    static constexpr const char* SA_FRAME_FILE = "hackrf_sa_frame.bin";
    static const std::array<const char*, 8> TAB_LABELS;

    // Builds the window in `tcl` (its main window "."), runs the first drain
    // and resource tick and arms both timers.
    VazaDIZovuzudoVez(TclInterp& tcl, std::vector<DependencyStatus> dependencies,
                      const std::string& default_upstream_password, DesktopSeams seams = {});
    ~VazaDIZovuzudoVez();
    VazaDIZovuzudoVez(const VazaDIZovuzudoVez&) = delete;
    VazaDIZovuzudoVez& operator=(const VazaDIZovuzudoVez&) = delete;

    // The window's close request: stops every activity, ends the tool
    // processes, removes the temporary captures and destroys the window.
    void on_close();
    bool closed() const { return closed_; }

    // What still has to happen when the display is lost and the window cannot
    // be closed the usual way: tool processes ended, temporary captures
    // removed. Safe to call more than once.
    void release_outside_resources();
    // Deletes the temporary captures of the working directory; errors ignored.
    static void remove_temporary_captures();

    // ---- the resource bar ----
    int _get_dsp_worker_count() const;
    void _apply_cpu_core_settings();
    void _update_resource_bar();
    void _apply_ram_relief(const std::string& level);
    void free_unused_memory();
    bool cpu_affinity_supported() const { return affinity_.supported(); }

    // ---- mirrored values (read by worker threads) ----
    // `_dsp_desired_workers` lives in the pool (dsp_pool()->worker_count()),
    // written by the trace on the cores spin box.
    std::string _bias_tee_flag() const { return bias_tee_on_.load() ? "1" : "0"; }
    bool _peak_center_cached() const { return peak_center_on_.load(); }

    // ---- the scanner tab (desktop/tab_scanner.cpp, desktop/scanner_actions.cpp) ----
    void start_unified_scan();
    void stop_unified_scan();
    // A run number that is no longer current makes it do nothing.
    void reset_unified_scan_ui(std::optional<std::int64_t> run_id = std::nullopt);
    void clear_scan_discoveries();
    void _toggle_unified_scan_fields();
    void update_scan_step_label();
    void _update_scan_status_labels(std::optional<double> pct = std::nullopt);
    void _log_scan(const std::string& text);
    void _log_scan_batch(const std::vector<std::string>& lines);
    void _flush_dirty_tree_rows(std::size_t max_rows);
    // The fade spin box's limit (3 when it holds no number).
    std::int64_t _get_fade_max_passes();
    ScanTabValues read_scan_tab_values();
    // The record tab's two target frequencies; 19 and 39 when either is not a
    // number.
    std::vector<double> record_tab_targets_mhz();
    const scan::DesktopTracker& tracker() const { return *tracker_; }
    const std::deque<std::string>& scan_feed_history() const { return scan_feed_history_; }
    std::string scan_activity() const { return scan_activity_.get(); }
    // Scan worker threads not joined yet (a stopped one ends within moments).
    std::size_t scan_worker_count() const { return scan_workers_.size(); }
    // The "Logs Folder" button: the log directory in the desktop's file browser.
    void open_scan_logs_folder();
    const logs::ScanLogWriter& scan_log() const { return *scan_log_; }
    std::size_t opener_child_count() const { return opener_children_.size(); }

    // ---- the scanner tab's checks (desktop/scanner_diagnostics.cpp) ----
    void verify_selected_signal();
    void verify_selected_harmonic();
    void capture_spur_mask_gui();
    void load_spur_mask_gui();
    void clear_spur_mask_gui();
    void run_gui_self_test();
    void _refresh_spur_mask_label();
    // The mode box and label redrawn from the analyzer, after its mode or
    // mask changed outside the tab (the command line's pre-fill).
    void show_spur_mask_state();
    // A recording, replay, scan, check or spectrum analysis holds the radio.
    bool hackrf_busy() const;
    // The "HackRF Busy" warning box for a refused start.
    void refuse_busy(radio::HackrfStartAction action);
    // Tab 3's analysed recordings, as scans and verification compare with
    // them: analysed now (quietly) when they have not been yet. Tests may
    // hand in their own through the source.
    std::function<AnalysedRecordings()> analysed_recordings_source;
    AnalysedRecordings analysed_recordings();

    // ---- the monitor window (desktop/scan_monitor.h) ----
    void open_scan_monitor_window();
    void _on_monitor_window_close();
    void _redraw_monitor_chart();
    // Present for the window's lifetime; its widgets only while it is open.
    ScanMonitor* scan_monitor() { return scan_monitor_.get(); }

    // ---- the report exports of the action bar and the monitor window ----
    // `parent`: the window the dialog and the box stand over.
    void export_unified_report_pdf(const std::string& parent = ".");
    void export_unified_report_csv(const std::string& parent = ".");
    void export_unified_report_kml(const std::string& parent = ".");
    // The blocks' peaks of the current log session (`scan_state_lock` inside).
    logs::ScanPeakStore& scan_peaks() { return scan_peaks_; }

    // ---- the other tabs (desktop/tab_*.h), present once the window is built ----
    RecordTab* record_tab() { return record_tab_.get(); }
    ReplayTab* replay_tab() { return replay_tab_.get(); }
    AnalysisTab* analysis_tab() { return analysis_tab_.get(); }
    GraphsTab* graphs_tab() { return graphs_tab_.get(); }
    SpectrumAnalyzerTab* spectrum_analyzer_tab() { return spectrum_analyzer_tab_.get(); }
    GpsTab* gps_tab() { return gps_tab_.get(); }
    UpstreamTab* upstream_tab() { return upstream_tab_.get(); }

    // ---- shared between tabs ----
    // The fix record (`gps_state` under `gps_lock`): written by the GPS tab's
    // sources, read by every detection, the upstream worker and the reports.
    gps::GpsFixState& gps_fix() { return gps_fix_; }
    // The position new detections are tagged with.
    scan::FixSnapshot detection_fix() const;
    // What the upstream tab lets detections queue for the server.
    scan::UpstreamFilters upstream_filters() const;

    // ---- the settings exports (desktop/settings_export_actions.cpp) ----
    // Every tab's current values as the exports read them. GUI thread.
    options::DesktopExportSettings desktop_export_settings();
    // "Export CLI Switches (.txt)" and "Export .service": dialog, file, box.
    void export_cli_switches_txt();
    void export_systemd_service();

    // ---- timers ----
    void _schedule_ui_queue_drain();
    void _schedule_resource_monitor();
    std::uint64_t drain_count() const { return drain_count_; }
    // Timing of the drains from now on, the newest `capacity` kept; 0 stops.
    void record_drain_timings(std::size_t capacity) { drain_timings_.enable(capacity); }
    const DrainTimings& drain_timings() const { return drain_timings_; }
    std::uint64_t resource_tick_count() const { return resource_tick_count_; }

    // ---- shared with workers ----
    ui::UiEventQueue& ui_queue() { return ui_queue_; }
    std::shared_ptr<GuiPoster> poster() const { return tcl_.poster(); }
    compute::DesktopDspPool* dsp_pool() { return dsp_pool_.get(); }
    RadioProcesses& radio_processes() { return radio_processes_; }
    diag::RFDiagnosticAnalyzer& rf_diagnostics() { return rf_diagnostics_; }

    TclInterp& tcl() { return tcl_; }
    const std::vector<DependencyStatus>& dependencies() const { return dependencies_; }
    bool has_default_upstream_password() const { return !default_upstream_password_.empty(); }
    // The upstream tab's initial password (a secret: never log it).
    const std::string& default_upstream_password() const { return default_upstream_password_; }

    // Widget paths and Tcl variable names, for the tabs and for tests.
    static constexpr const char* NOTEBOOK = ".nb";
    static constexpr const char* TAB_FONT = "OrvaneTabFont";
    static constexpr const char* BAR = ".bar";
    static constexpr const char* BAR_CORES_LABEL = ".bar.cores_label";
    static constexpr const char* BAR_CORES_SPIN = ".bar.cores";
    static constexpr const char* BAR_AFFINITY = ".bar.affinity";
    static constexpr const char* BAR_FREE_RAM = ".bar.free_ram";
    static constexpr const char* BAR_RESOURCES = ".bar.resources";
    static constexpr const char* CORES_VAR = "orvane_dsp_cores";
    static constexpr const char* AFFINITY_VAR = "orvane_pin_affinity";
    static constexpr const char* BIAS_TEE_VAR = "orvane_bias_tee";
    static constexpr const char* PEAK_CENTER_VAR = "orvane_peak_center";
    static std::string tab_frame(std::size_t index);  // 0-based

    // Running flags: workers end at their next check once cleared.
    std::atomic<bool> is_recording{false};
    std::atomic<bool> is_replaying{false};
    std::atomic<bool> is_scanning{false};
    std::atomic<bool> is_sa_running{false};
    std::atomic<bool> is_gps_running{false};
    // Run numbers: a worker stops when the number it started with is stale.
    std::atomic<std::int64_t> _scan_session_id{0};
    std::atomic<std::int64_t> _rec_session_id{0};
    std::atomic<std::int64_t> _sa_session_id{0};
    std::atomic<std::int64_t> _gps_session_id{0};

  private:
    void init_mirrored_variables();
    void build_ui();
    void build_resource_bar();
    void fit_tab_labels();
    bool pin_requested() const;  // the "Pin CPU Affinity" box is ticked
    void _drain_ui_queue();
    // Appends the feed lines a drain held back and stops holding them.
    void flush_drain_feed_lines();
    ui::UiDrainHandlers drain_handlers();
    ui::ResourceMonitorHooks resource_hooks();
    void cancel_timers();
    template <typename Fn>
    void for_each_tab(Fn fn);

    void build_record_section(const std::string& frame);
    void build_replay_section(const std::string& frame);
    void build_analysis_section(const std::string& frame);
    void build_unified_scanner_section(const std::string& frame);
    void build_graph_section(const std::string& frame);
    void build_spectrum_analyzer_section(const std::string& frame);
    void build_gps_settings_section(const std::string& frame);
    void build_upstream_section(const std::string& frame);

    // Scanner tab helpers.
    void build_scan_settings(const std::string& frame);
    void build_scan_action_bar(const std::string& frame);
    void build_scan_status_strip(const std::string& frame);
    void init_scanner_variables();
    void apply_tracker_delta(scan::TrackerDelta delta);
    void set_scan_buttons(bool scanning);
    // Joins the workers that have ended, or all of them (they are told to
    // stop first by the caller).
    void join_scan_workers(bool all);
    void join_scan_worker_of_run(std::int64_t run_id);
    // Hands the whole discovery history to the log writer as the summary.
    void write_scan_summary();
    void reap_opener_children();
    void build_scan_check_commands();
    // The selected tree row's frequency key, or absent without a signal row.
    std::optional<double> selected_signal_key();
    // The selected row's key for a check of `action`, or nothing after the
    // box that says why (radio busy, no signal row selected).
    std::optional<double> signal_to_check(radio::HackrfStartAction action);
    // A check that holds the radio as a scan does: a new run number, the
    // scanning flag, the buttons and the status. Returns the run number.
    std::int64_t begin_radio_check(const std::string& activity, double pct);
    // A check's thread, joined as the scan workers are.
    void add_check_worker(std::int64_t run_id, std::function<void()> body);

    // The save dialog and the closing box of the report exports.
    logs::ReportSeams report_seams(const std::string& parent);
    void show_report_box(const std::string& parent, const std::optional<logs::ReportBox>& box);
    std::string monitor_gps_text() const;
    // The scanner tree's rows and the monitor's (null while it is closed).
    std::array<DiscoveryRows*, 2> discovery_trees();

    TclInterp& tcl_;
    std::vector<DependencyStatus> dependencies_;
    std::string default_upstream_password_;
    compute::AutoHardwareResources& hw_;

    // Compute resources.
    int total_cpu_cores_ = 1;
    compute::AffinityController affinity_;
    std::unique_ptr<compute::DesktopDspPool> dsp_pool_;
    compute::ProcessCpuMeter cpu_meter_;
    bool bar_built_ = false;

    // UI event queue and its drain.
    ui::UiEventQueue ui_queue_;
    std::unique_ptr<ui::UiDrain> ui_drain_;
    std::optional<TclInterp::TimerId> drain_timer_;
    std::uint64_t drain_count_ = 0;
    DrainTimings drain_timings_;

    // Resource monitor.
    std::unique_ptr<ui::ResourceMonitor> resource_monitor_;
    std::optional<TclInterp::TimerId> resource_timer_;
    std::uint64_t resource_tick_count_ = 0;

    // Radio processes and mirrored check boxes.
    RadioProcesses radio_processes_;
    std::atomic<bool> bias_tee_on_{false};
    std::atomic<bool> peak_center_on_{true};

    // Scanner state that exists before the scanner tab does.
    diag::RFDiagnosticAnalyzer rf_diagnostics_{true, "tag", 0.5};
    ScanActivity scan_activity_;  // `_scan_current_activity` and the engine's pass
    std::unique_ptr<scan::DesktopTracker> tracker_;
    std::deque<std::string> scan_feed_history_;  // newest MAX_FEED_HISTORY lines
    // While a drain runs, its feed lines wait here for one append per feed;
    // emptied when each drain ends.
    bool holding_feed_lines_ = false;
    std::vector<std::string> drain_feed_lines_;
    struct ScanWorkerThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
        std::int64_t run_id = 0;
    };
    std::vector<ScanWorkerThread> scan_workers_;
    // The scan log files; created before the window, stopped at close.
    std::unique_ptr<logs::ScanLogWriter> scan_log_;
    std::deque<platform::ChildProcess> opener_children_;
    std::string last_status_text_;
    std::string last_tab_label_;
    bool scanner_built_ = false;
    // The scanner tree's rows, made with the tree; every row change goes
    // through them. The row a drain's new rows end on is scrolled to once,
    // when the drain ends.
    std::unique_ptr<DiscoveryRows> scan_rows_;
    std::string pending_scroll_row_;
    std::unique_ptr<ScanMonitor> scan_monitor_;
    logs::ScanPeakStore scan_peaks_{MAX_SCAN_PEAKS};

    bool closed_ = false;
    // Posted calls of the self-test check it: they may run after the window
    // is gone, as long as the interpreter lives.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Self-test workers are listed with the scan workers under negative
    // numbers, which no scan run ever has.
    std::int64_t last_self_test_id_ = 0;

    gps::GpsFixState gps_fix_;

    // Last, so that they go first: a tab's workers use everything above.
    std::unique_ptr<RecordTab> record_tab_;
    std::unique_ptr<ReplayTab> replay_tab_;
    std::unique_ptr<AnalysisTab> analysis_tab_;
    std::unique_ptr<GraphsTab> graphs_tab_;
    std::unique_ptr<SpectrumAnalyzerTab> spectrum_analyzer_tab_;
    std::unique_ptr<GpsTab> gps_tab_;
    std::unique_ptr<UpstreamTab> upstream_tab_;
};

}  // namespace orvane::desktop
