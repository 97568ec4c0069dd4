#include "desktop/application.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "desktop/scan_monitor.h"
#include "desktop/tab_analysis.h"
#include "desktop/tab_gps.h"
#include "desktop/tab_graphs.h"
#include "desktop/tab_record.h"
#include "desktop/tab_replay.h"
#include "desktop/tab_scanner.h"
#include "desktop/tab_spectrum_analyzer.h"
#include "desktop/tab_upstream.h"
#include "dsp/engine.h"
#include "ui/core_settings.h"
#include "ui/resource_bar.h"

namespace orvane::desktop {

const std::array<const char*, 8> VazaDIZovuzudoVez::TAB_LABELS = {
    " 1. Record Sequence ",      " 2. Replay Sequence ",
    " 3. FFT & 1MHz Templates ", " 4. 20MHz->1MHz Scanner (0) ",
    " 5. Signal & FFT Graphs ",  " 6. Live Spectrum Analyzer ",
    " 7. GPS Settings ",         " 8. Server Upstream (OFF) "};

namespace {

double thread_cpu_sec() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Tcl commands the widgets call back into.
constexpr const char* CMD_ON_CLOSE = "orvane_on_close";
constexpr const char* CMD_APPLY_CORES = "orvane_apply_core_settings";
constexpr const char* CMD_FREE_RAM = "orvane_free_unused_memory";

void remove_quietly(const char* path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

}  // namespace

template <typename Fn>
void VazaDIZovuzudoVez::for_each_tab(Fn fn) {
    if (record_tab_)
        fn(*record_tab_);
    if (replay_tab_)
        fn(*replay_tab_);
    if (analysis_tab_)
        fn(*analysis_tab_);
    if (graphs_tab_)
        fn(*graphs_tab_);
    if (spectrum_analyzer_tab_)
        fn(*spectrum_analyzer_tab_);
    if (gps_tab_)
        fn(*gps_tab_);
    if (upstream_tab_)
        fn(*upstream_tab_);
}

std::string VazaDIZovuzudoVez::tab_frame(std::size_t index) {
    return std::string(NOTEBOOK) + ".tab" + std::to_string(index + 1);
}

VazaDIZovuzudoVez::VazaDIZovuzudoVez(TclInterp& tcl, std::vector<DependencyStatus> dependencies,
                                     const std::string& default_upstream_password,
                                     DesktopSeams seams)
    : tcl_(tcl),
      dependencies_(std::move(dependencies)),
      default_upstream_password_(trim_copy(default_upstream_password)),
      hw_(seams.hardware ? *seams.hardware : compute::AutoHardwareResources::get_global()),
      total_cpu_cores_(std::max(1, hw_.total_cpu_cores())),
      affinity_(seams.cpu_affinity ? seams.cpu_affinity : compute::system_cpu_affinity()) {
    // The window, and the close request routed to on_close.
    tcl_.call({"wm", "title", ".", WINDOW_TITLE});
    tcl_.call({"wm", "geometry", ".",
               std::to_string(WINDOW_WIDTH) + "x" + std::to_string(WINDOW_HEIGHT)});
    tcl_.create_command(CMD_ON_CLOSE, [this](const TclInterp::Words&) {
        on_close();
        return std::string();
    });
    tcl_.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", CMD_ON_CLOSE});

    // Compute resources: the pool starts at the recommended size, its threads
    // come as work arrives; affinity support and the initial CPU set were read
    // by the controller.
    const int recommended = std::clamp(hw_.recommended_workers(false), 1, total_cpu_cores_);
    dsp_pool_ = std::make_unique<compute::DesktopDspPool>(total_cpu_cores_, recommended);
    dsp_pool_->executor();

    // Detection tracking belongs to the GUI thread; the drain feeds it.
    tracker_ = std::make_unique<scan::DesktopTracker>(rf_diagnostics_);

    // The UI event queue is a member; its drain and the resource monitor.
    ui_drain_ =
        std::make_unique<ui::UiDrain>(ui_queue_, drain_handlers(), compute::monotonic_now_sec);
    resource_monitor_ =
        std::make_unique<ui::ResourceMonitor>(hw_, resource_hooks(), compute::monotonic_now_sec);

    // The log writer thread runs from here on; no file exists until the first
    // write or scan start.
    logs::ScanLogOptions log_options;
    if (!seams.scan_log_dir.empty())
        log_options.log_dir = seams.scan_log_dir;
    scan_log_ = std::make_unique<logs::ScanLogWriter>(std::move(log_options));

    // Radio and scanner state: the mirrored variables with their first values.
    init_mirrored_variables();

    build_ui();

    _schedule_ui_queue_drain();
    _schedule_resource_monitor();
}

VazaDIZovuzudoVez::~VazaDIZovuzudoVez() {
    cancel_timers();
    // Tabs go before what their workers use.
    record_tab_.reset();
    replay_tab_.reset();
    analysis_tab_.reset();
    graphs_tab_.reset();
    spectrum_analyzer_tab_.reset();
    gps_tab_.reset();
    upstream_tab_.reset();
    // Scan workers use the queue and the pool: they end before those go.
    ++_scan_session_id;
    is_scanning = false;
    join_scan_workers(true);
    // The interpreter may outlive the object: nothing in it may call back in.
    for (const char* cmd :
         {CMD_ON_CLOSE, CMD_APPLY_CORES, CMD_FREE_RAM, "orvane_scan_start", "orvane_scan_stop",
          "orvane_scan_clear", "orvane_scan_logs", scanner_ui::CMD_SELF_TEST,
          scanner_ui::CMD_VERIFY, scanner_ui::CMD_HARMONIC, scanner_ui::CMD_SPUR_CAPTURE,
          scanner_ui::CMD_SPUR_LOAD, scanner_ui::CMD_SPUR_CLEAR, "orvane_scan_monitor",
          "orvane_export_pdf", "orvane_export_csv", "orvane_export_kml", "orvane_export_cli",
          "orvane_export_service"})
        tcl_.call({"rename", cmd, ""});
    for (const char* var : {CORES_VAR, BIAS_TEE_VAR, PEAK_CENTER_VAR, scanner_ui::SCOPE_VAR,
                            scanner_ui::ENGINE_VAR, scanner_ui::INPUT_BW_VAR,
                            scanner_ui::RF_DIAG_VAR, scanner_ui::SPUR_MODE_VAR})
        tcl_.call({"unset", "-nocomplain", var});
}

void VazaDIZovuzudoVez::init_mirrored_variables() {
    tcl_.set_var(CORES_VAR, std::to_string(dsp_pool_->worker_count()));
    tcl_.trace_writes(CORES_VAR, [this](const std::string& v) {
        dsp_pool_->set_desired_workers(compute::parse_worker_count(v, total_cpu_cores_));
    });
    tcl_.set_var(AFFINITY_VAR, "0");
    tcl_.set_var(BIAS_TEE_VAR, "0");
    tcl_.trace_writes(BIAS_TEE_VAR, [this](const std::string& v) { bias_tee_on_ = v == "1"; });
    tcl_.set_var(PEAK_CENTER_VAR, "1");
    tcl_.trace_writes(PEAK_CENTER_VAR,
                      [this](const std::string& v) { peak_center_on_ = v == "1"; });
}

void VazaDIZovuzudoVez::build_ui() {
    // The bar is packed first so that the notebook, which takes the rest,
    // can never squeeze it off the bottom edge.
    tcl_.call({"ttk::frame", BAR});
    tcl_.call({"pack", BAR, "-side", "bottom", "-fill", "x", "-padx", "5", "-pady", "0 5"});
    tcl_.call({"ttk::notebook", NOTEBOOK});
    tcl_.call({"pack", NOTEBOOK, "-side", "top", "-fill", "both", "-expand", "1", "-padx", "5",
               "-pady", "5"});

    using Builder = void (VazaDIZovuzudoVez::*)(const std::string&);
    static constexpr std::array<Builder, 8> builders = {
        &VazaDIZovuzudoVez::build_record_section,
        &VazaDIZovuzudoVez::build_replay_section,
        &VazaDIZovuzudoVez::build_analysis_section,
        &VazaDIZovuzudoVez::build_unified_scanner_section,
        &VazaDIZovuzudoVez::build_graph_section,
        &VazaDIZovuzudoVez::build_spectrum_analyzer_section,
        &VazaDIZovuzudoVez::build_gps_settings_section,
        &VazaDIZovuzudoVez::build_upstream_section};
    for (std::size_t i = 0; i < builders.size(); ++i) {
        const std::string frame = tab_frame(i);
        tcl_.call({"ttk::frame", frame});
        tcl_.call({NOTEBOOK, "add", frame, "-text", TAB_LABELS[i]});
        (this->*builders[i])(frame);
    }
    fit_tab_labels();
    build_resource_bar();
    // "Only Push Signature Matches" judges a match differently once there is
    // something to match against: a recording named on tab 1, or an analysed
    // signature on tab 3.
    // A fix shown with a position may send a position-only batch.
    gps_tab_->on_position_refresh = [this] { upstream_tab_->note_gps_refresh(true); };
    upstream_tab_->set_raw_sources_probe([this] {
        if (record_tab_) {
            const radio::RecordInputs in = record_tab_->read_inputs();
            if (!trim_copy(in.custom1).empty() || !trim_copy(in.custom2).empty())
                return true;
        }
        if (analysis_tab_) {
            const auto analysed = analysis_tab_->signatures();
            if (analysed && !analysed->analyzed_signatures.empty())
                return true;
        }
        return false;
    });
}

void VazaDIZovuzudoVez::fit_tab_labels() {
    // Eight long labels only just fit across the window, and how wide they
    // are depends on the font the system substitutes for Helvetica: step the
    // size down until no tab has to be squeezed (a squeezed label is cut).
    if (!tcl_.call({"font", "create", TAB_FONT, "-family", "Helvetica", "-size", "9"}))
        tcl_.call({"font", "configure", TAB_FONT, "-family", "Helvetica", "-size", "9"});
    tcl_.call({"ttk::style", "configure", "TNotebook.Tab", "-font", TAB_FONT});
    const int available = WINDOW_WIDTH - 2 * 5;
    for (int size = 9; size >= 7; --size) {
        tcl_.call({"font", "configure", TAB_FONT, "-size", std::to_string(size)});
        tcl_.call({"update", "idletasks"});
        auto req = tcl_.call({"winfo", "reqwidth", NOTEBOOK});
        if (req && std::atoi(req.value().c_str()) <= available)
            break;
    }
}

void VazaDIZovuzudoVez::build_resource_bar() {
    tcl_.create_command(CMD_APPLY_CORES, [this](const TclInterp::Words&) {
        _apply_cpu_core_settings();
        return std::string();
    });
    tcl_.create_command(CMD_FREE_RAM, [this](const TclInterp::Words&) {
        free_unused_memory();
        return std::string();
    });

    tcl_.call(
        {"ttk::label", BAR_CORES_LABEL, "-text", "DSP CPU Cores:", "-font", "Helvetica 9 bold"});
    tcl_.call({"ttk::spinbox", BAR_CORES_SPIN, "-from", "1", "-to",
               std::to_string(total_cpu_cores_), "-increment", "1", "-width", "4", "-textvariable",
               CORES_VAR, "-command", CMD_APPLY_CORES});
    tcl_.call({"bind", BAR_CORES_SPIN, "<Return>", CMD_APPLY_CORES});
    tcl_.call({"bind", BAR_CORES_SPIN, "<FocusOut>", CMD_APPLY_CORES});
    tcl_.call({"pack", BAR_CORES_LABEL, "-side", "left", "-padx", "0 4"});
    tcl_.call({"pack", BAR_CORES_SPIN, "-side", "left", "-padx", "0 8"});
    if (affinity_.supported()) {
        tcl_.call({"ttk::checkbutton", BAR_AFFINITY, "-text", "Pin CPU Affinity", "-variable",
                   AFFINITY_VAR, "-onvalue", "1", "-offvalue", "0", "-command", CMD_APPLY_CORES});
        tcl_.call({"pack", BAR_AFFINITY, "-side", "left", "-padx", "0 8"});
    }
    tcl_.call({"ttk::button", BAR_FREE_RAM, "-text", "Free RAM (GC)", "-command", CMD_FREE_RAM});
    tcl_.call({"pack", BAR_FREE_RAM, "-side", "left"});

    const auto initial = ui::initial_resource_bar_view(dsp_pool_->current_size(), total_cpu_cores_,
                                                       hw_.gpu_short_label());
    tcl_.call({"ttk::label", BAR_RESOURCES, "-text", initial.text, "-font", "Helvetica 9",
               "-foreground", initial.colour});
    tcl_.call({"pack", BAR_RESOURCES, "-side", "right"});
    bar_built_ = true;
}

int VazaDIZovuzudoVez::_get_dsp_worker_count() const {
    return dsp_pool_->worker_count();
}

void VazaDIZovuzudoVez::_apply_cpu_core_settings() {
    const auto shown = tcl_.get_var(CORES_VAR);
    const auto outcome = ui::apply_cpu_core_settings(shown ? shown.value() : std::string(),
                                                     pin_requested(), *dsp_pool_, affinity_);
    if (outcome.spin_text)
        tcl_.set_var(CORES_VAR, *outcome.spin_text);
    _update_resource_bar();
}

bool VazaDIZovuzudoVez::pin_requested() const {
    const auto v = tcl_.get_var(AFFINITY_VAR);
    return v && v.value() == "1";
}

void VazaDIZovuzudoVez::_update_resource_bar() {
    if (!bar_built_ || !tcl_.widget_exists(BAR_RESOURCES))
        return;
    ui::ResourceBarInputs in;
    in.status = hw_.status();
    in.cpu_pct = cpu_meter_.sample_pct();
    in.workers = _get_dsp_worker_count();
    in.total_cpu_cores = total_cpu_cores_;
    in.affinity_supported = affinity_.supported();
    in.pin_requested = pin_requested();
    in.gpu_label = hw_.gpu_short_label();
    const auto view = ui::resource_bar_view(in);
    tcl_.call({BAR_RESOURCES, "configure", "-text", view.text, "-foreground", view.colour});
}

void VazaDIZovuzudoVez::_apply_ram_relief(const std::string& level) {
    // The engine's window cache is the only cache held so far; the bounded
    // histories that "HIGH" trims arrive with the scanner.
    dsp::Orvane20MHzEngine::clear_window_cache();
    if (level == "HIGH" && spectrum_analyzer_tab_)
        spectrum_analyzer_tab_->relieve_memory();
}

void VazaDIZovuzudoVez::free_unused_memory() {
    resource_monitor_->free_unused_memory();
}

ui::ResourceMonitorHooks VazaDIZovuzudoVez::resource_hooks() {
    ui::ResourceMonitorHooks h;
    h.apply_ram_relief = [this](const std::string& level) { _apply_ram_relief(level); };
    h.update_resource_bar = [this] { _update_resource_bar(); };
    h.release_caches = [] { dsp::Orvane20MHzEngine::clear_window_cache(); };
    return h;
}

void DrainTimings::enable(std::size_t capacity) {
    capacity_ = capacity;
    next_ = 0;
    ring_.clear();
    if (capacity == 0)
        ring_.shrink_to_fit();
    else
        ring_.reserve(capacity);
}

void DrainTimings::add(const Sample& s) {
    if (capacity_ == 0)
        return;
    if (ring_.size() < capacity_) {
        ring_.push_back(s);
        return;
    }
    ring_[next_] = s;
    next_ = (next_ + 1) % capacity_;
}

std::vector<DrainTimings::Sample> DrainTimings::samples() const {
    std::vector<Sample> out(ring_.begin() + static_cast<std::ptrdiff_t>(next_), ring_.end());
    out.insert(out.end(), ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(next_));
    return out;
}

void VazaDIZovuzudoVez::_drain_ui_queue() {
    ++drain_count_;
    const bool timed = drain_timings_.enabled();
    const auto start = timed ? std::chrono::steady_clock::now()
                             : std::chrono::steady_clock::time_point{};
    const double start_cpu_sec = timed ? thread_cpu_sec() : 0.0;
    // Every append to a feed lays its last lines out again (the scroll to the
    // end measures their text): the drain's lines, from every batch and event
    // in their order, go into each feed in one append when it ends.
    holding_feed_lines_ = true;
    ui_drain_->drain_once();
    flush_drain_feed_lines();
    if (scan_monitor_ && scan_monitor_->redraw_due())
        _redraw_monitor_chart();
    if (auto message = scan_log_->take_failure_message())
        _log_scan(*message);
    if (timed) {
        const auto end = std::chrono::steady_clock::now();
        drain_timings_.add({std::chrono::duration<double>(start.time_since_epoch()).count(),
                            std::chrono::duration<double>(end - start).count(),
                            thread_cpu_sec() - start_cpu_sec});
    }
}

void VazaDIZovuzudoVez::_schedule_ui_queue_drain() {
    drain_timer_.reset();
    if (closed_ || !tcl_.widget_exists("."))
        return;
    try {
        _drain_ui_queue();
    } catch (...) {
        // One failed drain must not stop the next one.
    }
    if (closed_ || !tcl_.widget_exists("."))
        return;
    drain_timer_ = tcl_.after(UI_DRAIN_PERIOD_MS, [this] { _schedule_ui_queue_drain(); });
}

void VazaDIZovuzudoVez::_schedule_resource_monitor() {
    resource_timer_.reset();
    if (closed_ || !tcl_.widget_exists("."))
        return;
    ++resource_tick_count_;
    resource_monitor_->tick();
    if (scan_log_->summary_flush_due())
        scan_log_->_flush_summary_csv_async(tracker_->history_snapshot());
    reap_opener_children();
    resource_timer_ =
        tcl_.after(ui::RESOURCE_MONITOR_PERIOD_MS, [this] { _schedule_resource_monitor(); });
}

void VazaDIZovuzudoVez::cancel_timers() {
    if (drain_timer_)
        tcl_.cancel(*drain_timer_);
    if (resource_timer_)
        tcl_.cancel(*resource_timer_);
    drain_timer_.reset();
    resource_timer_.reset();
}

scan::FixSnapshot VazaDIZovuzudoVez::detection_fix() const {
    const gps::GpsSnapshot snap = gps_fix_.get_current_gps();
    scan::FixSnapshot fix;
    if (snap.fix.has_position()) {
        fix.lat = snap.fix.lat;
        fix.lon = snap.fix.lon;
        fix.alt = snap.fix.alt;
    }
    fix.mode = snap.fix.mode;
    return fix;
}

scan::UpstreamFilters VazaDIZovuzudoVez::upstream_filters() const {
    return upstream_tab_ ? upstream_tab_->filters() : scan::UpstreamFilters{};
}

void VazaDIZovuzudoVez::remove_temporary_captures() {
    remove_quietly(UNIFIED_STEP_FILE);
    remove_quietly(SA_FRAME_FILE);
}

void VazaDIZovuzudoVez::release_outside_resources() {
    radio_processes_.stop_all();
    remove_temporary_captures();
}

void VazaDIZovuzudoVez::on_close() {
    if (closed_)
        return;
    closed_ = true;
    // Workers end at their next check.
    is_recording = false;
    is_replaying = false;
    is_scanning = false;
    is_sa_running = false;
    is_gps_running = false;
    cancel_timers();
    for_each_tab([](auto& tab) { tab.shutdown(); });
    // The summary is queued first, so the bounded wait for the writer covers
    // it; what is still queued after the wait is lost with the process.
    write_scan_summary();
    scan_log_->stop();
    // The scan's tool gets SIGTERM at its runner's next poll; the worker
    // removes its temporary capture and ends.
    ++_scan_session_id;
    join_scan_workers(true);
    // Running blocks are not waited for; the pool becomes absent.
    dsp_pool_->shutdown(0.0);
    release_outside_resources();
    if (scan_monitor_)
        scan_monitor_->close();
    tcl_.call({"destroy", "."});
}

}  // namespace orvane::desktop
