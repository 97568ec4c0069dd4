// Tab 4's actions: start, stop, the scan-end reset, clear, and what the UI
// drain does with the scan's batches, feed lines and events.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/numeric.h"
#include "base/text.h"
#include "base/thread_priority.h"
#include "desktop/application.h"
#include "desktop/log_widget.h"
#include "desktop/scan_monitor.h"
#include "desktop/tab_analysis.h"
#include "desktop/tab_record.h"
#include "desktop/tab_scanner.h"
#include "desktop/tab_upstream.h"
#include "scan/legacy_step_engine.h"
#include "scan/signature_analysis.h"

namespace orvane::desktop {

using namespace scanner_ui;

namespace {

std::string var_or(TclInterp& tcl, const char* var, const std::string& fallback) {
    auto v = tcl.get_var(var);
    return v ? v.value() : fallback;
}

bool ticked(TclInterp& tcl, const char* var) {
    auto v = tcl.get_var(var);
    return v && v.value() == "1";
}

// The legacy sweep's verification waits this long for the GUI thread's answer
// before it skips the pass's captures; a stop is noticed within a poll.
constexpr auto GUI_ANSWER_LIMIT = std::chrono::seconds(2);
constexpr auto GUI_ANSWER_POLL = std::chrono::milliseconds(50);

// One question to the GUI thread. The asking worker gives it up on time-out or
// stop; the posted call then does nothing, so it never reaches the window
// after the worker has returned (the window joins its workers before it goes).
struct GuiAnswer {
    std::mutex mu;
    std::condition_variable cv;
    bool given_up = false;
    std::optional<std::vector<double>> keys;
};

scan::UnverifiedKeysQuery ask_gui_thread(std::shared_ptr<GuiPoster> poster,
                                         std::function<std::vector<double>()> answer,
                                         std::function<bool()> stopped) {
    return [poster = std::move(poster), answer = std::move(answer),
            stopped = std::move(stopped)]() -> std::optional<std::vector<double>> {
        auto state = std::make_shared<GuiAnswer>();
        const bool posted = poster->post([state, answer] {
            std::lock_guard<std::mutex> lock(state->mu);
            if (state->given_up)
                return;
            state->keys = answer();
            state->cv.notify_all();
        });
        if (!posted)
            return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + GUI_ANSWER_LIMIT;
        std::unique_lock<std::mutex> lock(state->mu);
        while (!state->keys && !stopped() && std::chrono::steady_clock::now() < deadline)
            state->cv.wait_for(lock, GUI_ANSWER_POLL);
        state->given_up = true;
        return std::move(state->keys);
    };
}

void no_valid_frequencies_box(TclInterp& tcl) {
    tcl.call({"tk_messageBox", "-parent", ".", "-icon", "error", "-title", "No Valid Frequencies",
              "-message", "Target frequencies must be between 1 and 6000 MHz."});
}

}  // namespace

std::vector<double> VazaDIZovuzudoVez::record_tab_targets_mhz() {
    if (!record_tab_)
        return {19.0, 39.0};
    const radio::RecordInputs in = record_tab_->read_inputs();
    double f1 = 0.0, f2 = 0.0;
    if (!parse_number_text(trim_view(in.freq1_mhz), f1) ||
        !parse_number_text(trim_view(in.freq2_mhz), f2))
        return {19.0, 39.0};
    return {f1, f2};
}

ScanTabValues VazaDIZovuzudoVez::read_scan_tab_values() {
    ScanTabValues v;
    v.scope = var_or(tcl_, SCOPE_VAR, v.scope);
    v.start = var_or(tcl_, START_VAR, v.start);
    v.stop = var_or(tcl_, STOP_VAR, v.stop);
    v.engine = var_or(tcl_, ENGINE_VAR, v.engine);
    v.power_thresh = var_or(tcl_, POWER_VAR, v.power_thresh);
    v.merge_res = var_or(tcl_, MERGE_VAR, v.merge_res);
    v.match_thresh = var_or(tcl_, MATCH_VAR, v.match_thresh);
    v.lna = var_or(tcl_, LNA_VAR, v.lna);
    v.vga = var_or(tcl_, VGA_VAR, v.vga);
    v.amp = ticked(tcl_, AMP_VAR);
    v.bias_tee = _bias_tee_flag() == "1";
    v.input_bw = var_or(tcl_, INPUT_BW_VAR, v.input_bw);
    v.fft_res = var_or(tcl_, FFT_VAR, v.fft_res);
    v.slice_step = var_or(tcl_, STEP_VAR, v.slice_step);
    v.min_snr = var_or(tcl_, SNR_VAR, v.min_snr);
    v.peak_center = _peak_center_cached();
    v.trim_edges = ticked(tcl_, TRIM_VAR);
    v.dump_20mhz = ticked(tcl_, DUMP_VAR);
    v.continuous = ticked(tcl_, CONTINUOUS_VAR);
    v.baseline = ticked(tcl_, BASELINE_VAR);
    v.sig_match = ticked(tcl_, SIG_MATCH_VAR);
    v.legacy_verify = ticked(tcl_, LEGACY_VERIFY_VAR);
    v.fade = ticked(tcl_, FADE_VAR);
    v.fade_passes = var_or(tcl_, FADE_PASSES_VAR, v.fade_passes);
    return v;
}

std::int64_t VazaDIZovuzudoVez::_get_fade_max_passes() {
    return scan::_get_fade_max_passes(var_or(tcl_, FADE_PASSES_VAR, ""));
}

void VazaDIZovuzudoVez::set_scan_buttons(bool scanning) {
    if (!scanner_built_)
        return;
    tcl_.call({START_BUTTON, "state", scanning ? "disabled" : "!disabled"});
    tcl_.call({STOP_BUTTON, "state", scanning ? "!disabled" : "disabled"});
    tcl_.call({VERIFY_BUTTON, "state", scanning ? "disabled" : "!disabled"});
    // A spur capture or harmonic check disables its own buttons; every end
    // of a run, the user's stop included, gives them back.
    if (!scanning) {
        for (const char* b : {SPUR_CAPTURE_BUTTON, HARMONIC_BUTTON})
            tcl_.call({b, "state", "!disabled"});
    }
    if (scan_monitor_)
        scan_monitor_->set_scanning(scanning);
}

void VazaDIZovuzudoVez::start_unified_scan() {
    if (is_scanning.load())
        return;
    if (hackrf_busy()) {
        refuse_busy(radio::HackrfStartAction::StartScan);
        return;
    }
    ScanTabValues values = read_scan_tab_values();
    auto parsed = desktop_scan_settings(values);
    if (!parsed) {
        tcl_.call({"tk_messageBox", "-parent", ".", "-icon", "error", "-title",
                   INVALID_PARAMETERS_TITLE, "-message", parsed.error()});
        return;
    }
    scan::ScanSettings settings = std::move(parsed).value();

    // Target scopes capture around the record tab's two frequencies, one
    // burst each: only the step engines can do that.
    std::vector<double> targets_mhz{19.0, 39.0};
    if (is_target_scope(values.scope)) {
        targets_mhz = record_tab_targets_mhz();
        if (settings.engine != scan::ScanEngine::WidebandIq &&
            settings.engine != scan::ScanEngine::LegacyStep) {
            settings.engine = scan::ScanEngine::WidebandIq;
            values.engine = SCAN_ENGINES[0];
            _log_scan(fmt::format("[i] Scope '{}' uses discrete targets; switched to '{}'.",
                                  values.scope, SCAN_ENGINES[0]));
        }
    }
    // Matching needs the recordings' signatures: the first scan that matches
    // analyses them when the analysis tab has not yet.
    std::vector<dsp::ReferenceSource> sources_1mhz;
    std::vector<dsp::LegacyTemplate> legacy_templates;
    if (settings.do_sig_match) {
        AnalysedRecordings analysed = analysed_recordings();
        sources_1mhz = std::move(analysed.sources_1mhz);
        legacy_templates = std::move(analysed.legacy_templates);
    }
    const std::vector<std::string> start_lines =
        scan_start_lines(values, settings, sources_1mhz.size());
    // hackrf_sweep's frames hold no filter edges to trim.
    if (settings.engine == scan::ScanEngine::Sweep20MHz)
        settings.trim_edge_mhz = 0.0;
    scan::DesktopIqPlan iq_plan;
    if (settings.engine == scan::ScanEngine::WidebandIq) {
        iq_plan = scan::desktop_iq_plan(settings, targets_mhz);
        if (iq_plan.centres_mhz.empty()) {
            no_valid_frequencies_box(tcl_);
            return;
        }
    }
    scan::LegacyScanInputs legacy =
        desktop_legacy_inputs(values, settings, std::move(legacy_templates));
    legacy.targets_mhz = targets_mhz;
    if (settings.engine == scan::ScanEngine::LegacyStep &&
        scan::legacy_step_plan(settings, legacy).empty()) {
        no_valid_frequencies_box(tcl_);
        return;
    }

    // A new run: the earlier run's worker sees its number go stale, and
    // nothing it queued is registered in this one.
    const std::int64_t run_id = ++_scan_session_id;
    ui_queue_.purge_for_scan_start();
    scan_log_->_ensure_scan_log_files();
    apply_tracker_delta(tracker_->begin_scan(settings));
    is_scanning = true;
    scan_activity_.set("Starting...");
    scan_activity_.pass_num = 1;
    set_scan_buttons(true);
    if (ticked(tcl_, AUTO_MONITOR_VAR))
        open_scan_monitor_window();
    for (const auto& line : start_lines)
        _log_scan(line);
    _update_scan_status_labels(0.0);

    join_scan_workers(false);
    if (settings.engine == scan::ScanEngine::LegacySweep) {
        legacy.unverified_keys = ask_gui_thread(
            tcl_.poster(),
            [this] {
                std::vector<double> keys;
                for (const scan::DesktopDiscoveryEntry* e : tracker_->live_entries())
                    if (!e->verified)
                        keys.push_back(e->merge_key);
                return keys;
            },
            [this, run_id] { return !is_scanning.load() || _scan_session_id.load() != run_id; });
    }
    ScanRunRequest request{settings, run_id, std::move(iq_plan)};
    request.legacy = std::move(legacy);
    request.sources_1mhz = std::move(sources_1mhz);
    if (settings.dump_20mhz) {
        // The writer outlives every scan worker: they are joined before it goes.
        const logs::ScanLogWriter* writer = scan_log_.get();
        const char* tag = settings.engine == scan::ScanEngine::WidebandIq ? "iq20" : "swp20";
        request.dump = [writer, tag](std::int64_t pass_num, double f_start_hz, double f_stop_hz,
                                     const std::vector<float>& psd_db) {
            // A lost dump is no reason to disturb the scan.
            (void)writer->_save_20mhz_fft_dump(f_start_hz, f_stop_hz, psd_db, pass_num, tag);
        };
    }
    // The store outlives every scan worker: they are joined before it goes.
    logs::ScanPeakStore* peaks = &scan_peaks_;
    request.peak = [peaks](double lo_mhz, double hi_mhz, double max_db) {
        peaks->add({lo_mhz, hi_mhz, max_db});
    };
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([this, request, done] {
        // The scan's thread, its tools and the pool threads it starts yield
        // to the GUI thread when the cores are busy. A refusal leaves it as it
        // was, which only costs the window time.
        (void)run_below_main_thread();
        radio::ProcessHackrfRunner runner;
        run_scan_worker(request, runner, ui_queue_, scan_activity_, dsp_pool_.get(), is_scanning,
                        _scan_session_id);
        *done = true;
    });
    scan_workers_.push_back({std::move(t), std::move(done), run_id});
}

void VazaDIZovuzudoVez::stop_unified_scan() {
    ++_scan_session_id;
    is_scanning = false;
    // The worker's run control now says "stopped": its capture or sweep tool
    // gets SIGTERM at the runner's next poll, without the GUI waiting.
    radio_processes_.stop(RadioActivity::Scan);
    _log_scan("[!] Scanner stopped.");
    reset_unified_scan_ui();
}

void VazaDIZovuzudoVez::reset_unified_scan_ui(std::optional<std::int64_t> run_id) {
    // A worker asks for its reset as its very last step: it can be joined now.
    if (run_id)
        join_scan_worker_of_run(*run_id);
    if (run_id && *run_id != _scan_session_id.load())
        return;
    is_scanning = false;
    scan_activity_.set("Idle");
    set_scan_buttons(false);
    write_scan_summary();
    _update_scan_status_labels(0.0);
    _redraw_monitor_chart();
    join_scan_workers(false);
}

void VazaDIZovuzudoVez::clear_scan_discoveries() {
    // The ending log session keeps its summary; the next lines and rows go
    // to the files of a new one.
    write_scan_summary();
    apply_tracker_delta(tracker_->clear());
    scan_log_->_rotate_scan_log_session();
    scan_feed_history_.clear();
    // Lines held back by a drain in progress would land in the emptied feed.
    drain_feed_lines_.clear();
    scan_peaks_.clear();
    pending_scroll_row_.clear();
    if (scan_rows_)
        scan_rows_->clear();
    if (scan_monitor_)
        scan_monitor_->clear_views();
    if (tcl_.widget_exists(FEED)) {
        tcl_.call({FEED, "configure", "-state", "normal"});
        tcl_.call({FEED, "delete", "1.0", "end"});
        tcl_.call({FEED, "configure", "-state", "disabled"});
    }
    _update_scan_status_labels(0.0);
}

void VazaDIZovuzudoVez::_log_scan(const std::string& text) {
    _log_scan_batch({text});
}

void VazaDIZovuzudoVez::_log_scan_batch(const std::vector<std::string>& lines) {
    if (lines.empty())
        return;
    for (const auto& l : lines) {
        if (scan_feed_history_.size() >= MAX_FEED_HISTORY)
            scan_feed_history_.pop_front();
        scan_feed_history_.push_back(l);
    }
    scan_log_->append_activity_log_lines(lines);
    if (holding_feed_lines_) {
        drain_feed_lines_.insert(drain_feed_lines_.end(), lines.begin(), lines.end());
        return;
    }
    _append_text_widget_batch(tcl_, FEED, lines);
    if (scan_monitor_)
        scan_monitor_->append_feed(lines);
}

void VazaDIZovuzudoVez::flush_drain_feed_lines() {
    holding_feed_lines_ = false;
    if (drain_feed_lines_.empty())
        return;
    // Swapped out first: the appends below log nothing, but a held line must
    // never be appended twice.
    std::vector<std::string> lines;
    lines.swap(drain_feed_lines_);
    _append_text_widget_batch(tcl_, FEED, lines);
    if (scan_monitor_)
        scan_monitor_->append_feed(lines);
}

void VazaDIZovuzudoVez::apply_tracker_delta(scan::TrackerDelta delta) {
    if (scan_rows_) {
        const auto trees = discovery_trees();
        apply_row_delta(trees, delta, *tracker_,
                        delta.rows_inserted.empty() ? 0 : _get_fade_max_passes(),
                        pending_scroll_row_);
    }
    _log_scan_batch(delta.feed_lines);
    if (upstream_tab_ && !delta.upstream_copies.empty())
        upstream_tab_->take_upstream_copies(std::move(delta.upstream_copies));
    if (delta.redraw_chart)
        _redraw_monitor_chart();
    else if (scan_monitor_ && (!delta.rows_inserted.empty() || !delta.rows_dirty.empty() ||
                               !delta.rows_removed.empty()))
        scan_monitor_->note_changes();
    // Last: the log writer takes the delta's event rows over.
    scan_log_->apply_delta(std::move(delta), *tracker_);
}

void VazaDIZovuzudoVez::write_scan_summary() {
    scan_log_->_write_summary_csv_log(tracker_->history_snapshot());
}

void VazaDIZovuzudoVez::open_scan_logs_folder() {
    const std::string& dir = scan_log_->log_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    reap_opener_children();
    platform::ProcessOptions opts;
    opts.capture_stdout = false;
    opts.stderr_mode = platform::StderrMode::Discard;
    platform::SpawnFault fault{};
    std::string error;
    auto child = platform::ChildProcess::start({"xdg-open", dir}, opts, fault, error);
    if (!child) {
        tcl_.call({"tk_messageBox", "-parent", ".", "-icon", "info", "-title", "Logs Folder",
                   "-message",
                   fmt::format("Persistent scan logs are saved in:\n{}\n({})", dir, error)});
        return;
    }
    // Not waited for here: the resource tick reaps it once it has ended. A
    // child that never ends is ended when the list is full, or at exit.
    if (opener_children_.size() >= MAX_OPENER_CHILDREN) {
        opener_children_.front().terminate(0.5);
        opener_children_.pop_front();
    }
    opener_children_.push_back(std::move(*child));
}

void VazaDIZovuzudoVez::reap_opener_children() {
    for (auto it = opener_children_.begin(); it != opener_children_.end();) {
        if (it->try_wait())
            it = opener_children_.erase(it);
        else
            ++it;
    }
}

void VazaDIZovuzudoVez::_flush_dirty_tree_rows(std::size_t max_rows) {
    const auto trees = discovery_trees();
    flush_dirty_rows(trees, *tracker_, max_rows, _get_fade_max_passes());
}

void VazaDIZovuzudoVez::_update_scan_status_labels(std::optional<double> pct) {
    if (!scanner_built_)
        return;
    if (is_scanning.load())
        tracker_->set_pass_count(scan_activity_.pass_num.load());
    const std::string state = is_scanning.load() ? scan_activity_.get() : std::string("Idle");
    const std::string text = scan::_build_scan_status_text(
        state, tracker_->pass_count(), tracker_->live_count(), tracker_->history_size(),
        tracker_->_count_matched_discoveries());
    if (text != last_status_text_) {
        last_status_text_ = text;
        tcl_.call({STATUS_LABEL, "configure", "-text", text});
    }
    if (scan_monitor_) {
        scan_monitor_->set_status_text(text);
        // The GPS tab writes the fix from its own threads; the monitor's
        // label follows it here rather than through every GPS update.
        scan_monitor_->set_gps_text(monitor_gps_text());
    }
    if (pct)
        tcl_.call({PROGRESS, "configure", "-value",
                   fmt::format("{:g}", std::clamp(*pct, 0.0, 100.0))});
    const std::string label = scan::scanner_tab_label(tracker_->live_count(),
                                                      tracker_->history_size());
    if (label != last_tab_label_) {
        last_tab_label_ = label;
        tcl_.call({NOTEBOOK, "tab", TAB, "-text", label});
    }
}

void VazaDIZovuzudoVez::join_scan_workers(bool all) {
    for (auto it = scan_workers_.begin(); it != scan_workers_.end();) {
        if (all || it->done->load()) {
            if (it->thread.joinable())
                it->thread.join();
            it = scan_workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void VazaDIZovuzudoVez::join_scan_worker_of_run(std::int64_t run_id) {
    for (auto it = scan_workers_.begin(); it != scan_workers_.end(); ++it) {
        if (it->run_id == run_id) {
            if (it->thread.joinable())
                it->thread.join();
            scan_workers_.erase(it);
            return;
        }
    }
}

ui::UiDrainHandlers VazaDIZovuzudoVez::drain_handlers() {
    ui::UiDrainHandlers h;
    h.register_batch = [this](const scan::DetectionBatch& batch) {
        apply_tracker_delta(
            tracker_->_register_unified_batch_ui(batch, detection_fix(), upstream_filters()));
    };
    h.log_scan_batch = [this](const std::vector<std::string>& lines) { _log_scan_batch(lines); };
    h.age_pass = [this](std::int64_t pass_num) {
        const scan::FadeSettings fade{ticked(tcl_, FADE_VAR), _get_fade_max_passes()};
        apply_tracker_delta(
            tracker_->_age_signals_on_pass_complete(pass_num, fade, upstream_filters()));
    };
    h.baseline_captured = [this] { _log_scan(tracker_->baseline_captured_line()); };
    h.single_pass_done = [this](const std::string& label) {
        _log_scan(tracker_->single_pass_done_line(label));
    };
    h.reset_scan_ui = [this](std::int64_t run_id) { reset_unified_scan_ui(run_id); };
    h.append_upstream_lines = [this](const std::vector<std::string>& lines) {
        if (upstream_tab_)
            upstream_tab_->append_log_lines(lines);
    };
    h.refresh_upstream = [this] {
        if (upstream_tab_)
            upstream_tab_->refresh();
    };
    h.dirty_row_count = [this] { return tracker_->dirty_row_count(); };
    h.flush_dirty_rows = [this](std::size_t max_rows) { _flush_dirty_tree_rows(max_rows); };
    h.update_status = [this](std::optional<double> pct) {
        const auto trees = discovery_trees();
        scroll_to_pending_row(trees, pending_scroll_row_);
        // A progress figure that reached the queue just before the scan-end
        // reset must not refill the bar the reset emptied.
        _update_scan_status_labels(is_scanning.load() ? pct : std::nullopt);
    };
    return h;
}

}  // namespace orvane::desktop
