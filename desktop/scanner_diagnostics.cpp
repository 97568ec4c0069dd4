// Tab 4's on-demand checks: the selected row's verification and gain-step
// harmonic check, the spur mask's capture, files and mode, and the offline
// self-test. A check that uses the radio holds it the way a scan does (a new
// run number and the scanning flag), so nothing else starts meanwhile, the
// stop button ends its tool, and its end goes through the scan-end reset of
// its own run.
#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "desktop/application.h"
#include "desktop/tab_analysis.h"
#include "desktop/tab_scanner.h"
#include "dsp/self_test.h"
#include "radio/hackrf_busy.h"
#include "radio/hackrf_runner.h"
#include "scan/scanner_checks.h"
#include "scan/single_freq_verify.h"
#include "scan/template_cache.h"

namespace orvane::desktop {

using namespace scanner_ui;

namespace {

// The box is modal: the call returns only after the user has closed it, and the reply is dropped.
void message_box(TclInterp& tcl, const char* icon, const char* title, const std::string& text) {
    tcl.call({"tk_messageBox", "-parent", ".", "-icon", icon, "-title", title, "-message", text});
}

// Takes the error_code overload, so a file that was never written or cannot be deleted raises no
// exception in the worker that calls this.
void remove_quietly(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

// Seconds since the Unix epoch with their fraction. The system clock can be set back or forward,
// so the value suits time stamps, not measuring durations.
double wall_now_epoch() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The file keeps the gains as entered, as whole numbers; the bound only keeps
// an absurd entry from overflowing the conversion.
int whole_gain(double db) {
    // The cast drops the fraction towards zero: 16.7 becomes 16 and -0.5 becomes 0.
    return static_cast<int>(std::clamp(db, -1e6, 1e6));
}

}  // namespace

// Binds each Tcl command name to a member function through one small adapter; the command's words
// are ignored and its Tcl result is an empty string. The handlers keep a bare `this`, so they must
// not be called once the window object is gone.
void VazaDIZovuzudoVez::build_scan_check_commands() {
    auto command = [this](const char* name, void (VazaDIZovuzudoVez::*fn)()) {
        tcl_.create_command(name, [this, fn](const TclInterp::Words&) {
            (this->*fn)();
            return std::string();
        });
    };
    command(CMD_SELF_TEST, &VazaDIZovuzudoVez::run_gui_self_test);
    command(CMD_VERIFY, &VazaDIZovuzudoVez::verify_selected_signal);
    command(CMD_HARMONIC, &VazaDIZovuzudoVez::verify_selected_harmonic);
    command(CMD_SPUR_CAPTURE, &VazaDIZovuzudoVez::capture_spur_mask_gui);
    command(CMD_SPUR_LOAD, &VazaDIZovuzudoVez::load_spur_mask_gui);
    command(CMD_SPUR_CLEAR, &VazaDIZovuzudoVez::clear_spur_mask_gui);
    // Runs on a write from the program as well as on a choice in the box, which is how
    // show_spur_mask_state gets its value applied.
    tcl_.trace_writes(SPUR_MODE_VAR, [this](const std::string& v) {
        rf_diagnostics_.set_spur_mask_mode(scan::spur_mode_of_choice(v));
        _refresh_spur_mask_label();
    });
}

void VazaDIZovuzudoVez::show_spur_mask_state() {
    // The box follows the analyzer's mode (the command line may have chosen
    // "filter"); writing it re-applies the same mode and redraws the label.
    tcl_.set_var(SPUR_MODE_VAR, rf_diagnostics_.spur_mask_mode() == "filter"
                                    ? SPUR_MODE_CHOICES[1]
                                    : SPUR_MODE_CHOICES[0]);
    // Redraws the label even if the write above reached no trace, so this does not depend on
    // build_scan_check_commands having run first.
    _refresh_spur_mask_label();
}

void VazaDIZovuzudoVez::refuse_busy(radio::HackrfStartAction action) {
    message_box(tcl_, "warning", radio::HACKRF_BUSY_TITLE, radio::hackrf_busy_warning(action));
}

// The radio checks in this file set is_scanning through begin_radio_check, so a running
// verification, harmonic check or spur capture counts as busy too. The self-test does not set it.
bool VazaDIZovuzudoVez::hackrf_busy() const {
    return is_recording.load() || is_replaying.load() || is_scanning.load() ||
           is_sa_running.load();
}

// A set analysed_recordings_source takes precedence over the analysis tab. With neither, both
// lists come back empty and there is nothing to match against. The signatures are loaded or built
// on the calling thread, so the caller waits for them.
AnalysedRecordings VazaDIZovuzudoVez::analysed_recordings() {
    if (analysed_recordings_source)
        return analysed_recordings_source();
    if (!analysis_tab_)
        return {};
    const auto analysed = analysis_tab_->_load_or_build_signatures();
    // The two lists are placed by position: legacy templates first, 1 MHz sources second, in the
    // order the struct declares them.
    return {scan::legacy_templates_of(analysed->analyzed_signatures),
            scan::reference_sources_of(analysed->analyzed_signatures)};
}

// Common entry test of the two row checks. The radio is tested before the selection, and either
// failure has already shown its own box, so a caller just returns on an empty result.
std::optional<double> VazaDIZovuzudoVez::signal_to_check(radio::HackrfStartAction action) {
    if (hackrf_busy()) {
        refuse_busy(action);
        return std::nullopt;
    }
    const std::optional<double> key = selected_signal_key();
    if (!key)
        message_box(tcl_, "info", "Select Signal",
                    "Select a discovered signal row in the table first.");
    return key;
}

std::optional<double> VazaDIZovuzudoVez::selected_signal_key() {
    if (!scanner_built_)
        return std::nullopt;
    auto sel = tcl_.call({TREE, "selection"});
    if (!sel || sel.value().empty())
        return std::nullopt;
    // The selection is a Tcl list of row ids. With several rows selected only the first is
    // checked.
    auto first = tcl_.call({"lindex", sel.value(), "0"});
    if (!first)
        return std::nullopt;
    return scan::key_from_row_id(first.value());
}

// Claims the radio for one check and returns the run number its worker must carry. Call it on the
// GUI thread, and only once all input has been validated: from here on the buttons stay in their
// scanning state until a reset or the stop button frees them, so an early return without a worker
// would leave them locked.
std::int64_t VazaDIZovuzudoVez::begin_radio_check(const std::string& activity, double pct) {
    // Joins only workers that have already finished; one still winding down is left alone, so the
    // window does not wait.
    join_scan_workers(false);
    // The number moves on before the flag goes up. In the opposite order an older worker could see
    // the flag set while its own number was still current, and take itself for running.
    const std::int64_t run_id = ++_scan_session_id;
    is_scanning = true;
    scan_activity_.set(activity);
    // The status strip shows the activity with the pass count tracking holds.
    scan_activity_.pass_num = tracker_->pass_count();
    set_scan_buttons(true);
    // set_scan_buttons(true) leaves these two alone, so they are disabled here;
    // set_scan_buttons(false) gives them back.
    for (const char* b : {SPUR_CAPTURE_BUTTON, HARMONIC_BUTTON})
        tcl_.call({b, "state", "disabled"});
    // A fixed figure: the check bodies send no progress of their own, so the bar stands at this
    // value until the reset empties it.
    _update_scan_status_labels(pct);
    return run_id;
}

// Runs `body` on a thread of its own and sees to its end. The body must not touch Tk or the
// tracker directly; it hands such work to the UI queue or the poster. A run id of zero or more
// gets a scan-end reset; a negative one gets none, and its owner has to arrange the join.
void VazaDIZovuzudoVez::add_check_worker(std::int64_t run_id, std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([this, run_id, body = std::move(body), done] {
        // An exception leaving a thread's function would end the whole program, so a failure
        // becomes a feed line and the steps below still run.
        try {
            body();
        } catch (const std::exception& e) {
            ui_queue_._enqueue_ui_log(fmt::format("[!] Check failed: {}", e.what()));
        }
        // The check's end, in every case: the radio is free again and the
        // buttons come back (unless the user already stopped it).
        if (run_id >= 0)
            ui_queue_._enqueue_ui_event(ui::UiEvent::reset_scan_ui(run_id));
        *done = true;
    });
    // A quick body may have queued its reset already. The GUI thread, which is busy here, handles
    // that event later, so the entry is in the list when join_scan_worker_of_run looks for it.
    scan_workers_.push_back({std::move(t), std::move(done), run_id});
}

// Captures once around the selected row's frequency and matches the result against the recordings.
// Everything read from the window is gathered here on the GUI thread; the worker only captures and
// matches, then queues a call that registers the outcome.
void VazaDIZovuzudoVez::verify_selected_signal() {
    const std::optional<double> key = signal_to_check(radio::HackrfStartAction::VerifySignal);
    if (!key)
        return;
    const ScanTabValues values = read_scan_tab_values();
    const auto nums =
        scan::parse_verify_numbers(values.input_bw, values.match_thresh, values.lna, values.vga);
    // Tested before begin_radio_check, so a bad entry leaves the run number, the flag and the
    // buttons untouched.
    if (!nums) {
        message_box(tcl_, "error", INVALID_PARAMETERS_TITLE, scan::VERIFY_INVALID_TEXT);
        return;
    }
    const double freq_k = *key;

    // What the worker reads, owned by the worker.
    struct Job {
        std::vector<dsp::LegacyTemplate> legacy;
        std::unique_ptr<scan::TemplateCache> templates_1mhz;
        scan::VerifyCaptureParams params;
    };
    // Shared, because std::function needs a copyable callable and the unique_ptr inside makes Job
    // move-only. The heap object also stays in place, which the raw pointers set below rely on.
    auto job = std::make_shared<Job>();
    AnalysedRecordings recordings = analysed_recordings();
    job->legacy = std::move(recordings.legacy_templates);
    job->templates_1mhz = std::make_unique<scan::TemplateCache>(
        std::move(recordings.sources_1mhz), DESKTOP_TEMPLATE_CACHE_KEYS);
    scan::VerifyCaptureParams& p = job->params;
    p.match.freq_mhz = freq_k;
    p.match.bw_mhz = nums->bw_mhz;
    // This and the next pointer refer to members of the same Job. They stay valid as long as the
    // worker holds `job`; a Job moved elsewhere would still point at the old one.
    p.match.legacy_templates = &job->legacy;
    p.match.templates_1mhz = job->templates_1mhz.get();
    p.match.match_thresh_pct = nums->match_thresh_pct;
    p.match.peak_center = _peak_center_cached();
    p.lna_db = nums->lna_db;
    p.vga_db = nums->vga_db;
    p.amp = values.amp;
    p.bias = values.bias_tee;
    p.file = UNIFIED_STEP_FILE;

    const std::int64_t run_id = begin_radio_check(scan::verify_activity_text(freq_k), 50.0);
    // Can only be set now that the run number exists, and must be set before the thread starts.
    // Comparing numbers matters as well as the flag: if run 7 is stopped the counter goes to 8,
    // and a new scan makes it 9 and raises the flag again, yet 7 still differs from 9 and the old
    // capture ends.
    p.stop_check = [this, run_id] {
        return !is_scanning.load() || _scan_session_id.load() != run_id;
    };
    add_check_worker(run_id, [this, job, freq_k] {
        radio::ProcessHackrfRunner runner;
        // The user waits for this one capture's answer, on a thread of its
        // own: its spectrum may spread over the DSP pool. A pool a resize
        // replaces meanwhile still serves, on this thread.
        compute::DspPoolParallelFor frames_parallel(dsp_pool_->executor());
        // Points at a local of this thread, so it is cleared right after the call and the Job
        // never keeps a dangling pointer.
        job->params.match.parallel = &frames_parallel;
        const scan::VerifyOutcome out = scan::_capture_and_match_single_freq(runner, job->params);
        job->params.match.parallel = nullptr;
        // Comes before the outcome is looked at, so the capture file goes on failure too.
        remove_quietly(job->params.file);
        if (out.error) {
            ui_queue_._enqueue_ui_log(scan::verify_failed_line(freq_k, *out.error));
            return;
        }
        // No error and no match information: the check ends without a feed line, and only the
        // reset follows.
        if (!out.match_info)
            return;
        const double peak = out.peak_db.value_or(0.0);
        // Built on the worker, so the time stamp is that of the finished capture and not of the
        // moment the GUI gets to it. A missing peak is entered as 0.0.
        scan::DetectionItem item{freq_k, peak, out.match_info->snr_db, out.match_info,
                                 wall_now_epoch()};
        std::string line = scan::verified_line(freq_k, *out.match_info, peak);
        // The tracker and the widgets are used on the GUI thread, so registering is handed over as
        // a call. It is queued ahead of this run's reset, which add_check_worker adds only after
        // the body returns.
        ui_queue_._enqueue_ui_event(
            ui::UiEvent::call([this, item = std::move(item), line = std::move(line)] {
                apply_tracker_delta(
                    tracker_->register_verification(item, detection_fix(), upstream_filters()));
                _log_scan(line);
                _update_scan_status_labels();
            }));
    });
}

// Follows the same course as verify_selected_signal but needs no templates: only the two gains are
// parsed, and the bandwidth and match threshold entries are not checked.
void VazaDIZovuzudoVez::verify_selected_harmonic() {
    const std::optional<double> key = signal_to_check(radio::HackrfStartAction::HarmonicCheck);
    if (!key)
        return;
    const ScanTabValues values = read_scan_tab_values();
    const auto gains = scan::parse_gain_numbers(values.lna, values.vga);
    if (!gains) {
        message_box(tcl_, "error", INVALID_PARAMETERS_TITLE, scan::HARMONIC_INVALID_TEXT);
        return;
    }
    const double freq_k = *key;
    const bool amp = values.amp;
    const bool bias = values.bias_tee;
    const std::int64_t run_id =
        begin_radio_check(scan::harmonic_activity_text(freq_k), 50.0);
    add_check_worker(run_id, [this, run_id, freq_k, g = *gains, amp, bias] {
        radio::ProcessHackrfRunner runner;
        auto r = diag::RFDiagnosticAnalyzer::verify_harmonic_gain_step(
            freq_k, g.lna_db, g.vga_db, amp, bias, runner, UNIFIED_STEP_FILE, [this, run_id] {
                return !is_scanning.load() || _scan_session_id.load() != run_id;
            });
        if (!r) {
            ui_queue_._enqueue_ui_log(scan::harmonic_failed_line(freq_k, r.error()));
            return;
        }
        // The verdict leads the frequency's summary for every later sighting.
        rf_diagnostics_.set_verified_verdict(freq_k, r->summary);
        ui_queue_._enqueue_ui_event(ui::UiEvent::call(
            [this, freq_k, summary = r->summary, line = scan::rf_check_line(freq_k, *r)] {
                // Updates what the tracker already holds for this frequency; the verdict stored in
                // the analyzer above serves detections still to come.
                apply_tracker_delta(tracker_->apply_rf_check_verdict(freq_k, summary));
                _log_scan(line);
            }));
    });
}

// Records a mask over the range entered on the tab, saves it in the log folder and puts it to use.
// The sweep and the saving run on the worker; the label and the feed line follow on the GUI
// thread.
void VazaDIZovuzudoVez::capture_spur_mask_gui() {
    if (hackrf_busy()) {
        refuse_busy(radio::HackrfStartAction::CaptureSpurMask);
        return;
    }
    const auto answer = tcl_.call(
        {"tk_messageBox", "-parent", ".", "-icon", "warning", "-type", "okcancel", "-title",
         "Capture 50Ω / Antenna-Off Spur Mask", "-message",
         "Disconnect the antenna (or attach a 50Ω terminator) on your HackRF One, then click "
         "OK.\n\nA 1-pass calibration sweep will record internal HackRF/USB/laptop clock spurs "
         "across the current frequency range and save them to a reusable JSON mask."});
    // Only an explicit OK goes on; a cancelled box and a failed Tcl call both end here, before
    // anything has been claimed.
    if (!answer || answer.value() != "ok")
        return;
    const ScanTabValues v = read_scan_tab_values();
    auto parsed = scan::parse_spur_capture({v.start, v.stop, v.lna, v.vga, v.power_thresh,
                                            v.min_snr, v.merge_res, v.amp, v.bias_tee});
    if (!parsed) {
        message_box(tcl_, "error", INVALID_PARAMETERS_TITLE, parsed.error());
        return;
    }
    const diag::SpurCaptureParams params = parsed.value();
    // Copied now, like the parameters, so the worker needs neither the entry fields nor the log
    // writer.
    const std::string log_dir = scan_log_->log_dir();
    const std::int64_t run_id = begin_radio_check(
        scan::spur_capture_activity_text(params.start_mhz, params.stop_mhz), 35.0);
    add_check_worker(run_id, [this, run_id, params, log_dir] {
        radio::ProcessHackrfRunner runner;
        auto spurs = diag::capture_spur_mask_sweep(params, runner, [this, run_id] {
            return !is_scanning.load() || _scan_session_id.load() != run_id;
        });
        if (!spurs) {
            ui_queue_._enqueue_ui_log(scan::spur_capture_failed_line(spurs.error()));
            return;
        }
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        // localtime_r fills the caller's own struct; plain localtime returns a buffer shared by
        // all threads, and this runs beside the GUI thread.
        localtime_r(&now, &local);
        const std::string out_json =
            (std::filesystem::path(log_dir) / scan::spur_mask_file_name(local)).string();
        // Saving installs the mask at once, so the running analyzer uses it
        // from the next detection on.
        auto saved = rf_diagnostics_.save_spur_mask(
            out_json, spurs.value(), params.start_mhz, params.stop_mhz,
            whole_gain(params.lna_db), whole_gain(params.vga_db), params.amp,
            rf_diagnostics_.spur_tol_mhz());
        // A failed save is reported with the same kind of line as a failed sweep; the label is not
        // redrawn.
        if (!saved) {
            ui_queue_._enqueue_ui_log(scan::spur_capture_failed_line(saved.error()));
            return;
        }
        ui_queue_._enqueue_ui_event(
            ui::UiEvent::call([this, line = scan::spur_captured_line(saved.value(), out_json)] {
                _refresh_spur_mask_label();
                _log_scan(line);
            }));
    });
}

// Runs wholly on the GUI thread and has no busy test, since it needs no radio: a mask can be
// changed during a scan.
void VazaDIZovuzudoVez::load_spur_mask_gui() {
    const auto chosen = tcl_.call({"tk_getOpenFile", "-parent", ".", "-title",
                                   "Load 50-Ohm / Antenna-Off Spur Mask JSON", "-filetypes",
                                   "{{JSON Files} {*.json}} {{All Files} {*.*}}"});
    // Tk returns an empty string when the file dialog is cancelled, so that is no error and shows
    // no box.
    if (!chosen || chosen.value().empty())
        return;
    const std::string& path = chosen.value();
    auto loaded = rf_diagnostics_.load_spur_mask(path);
    if (!loaded) {
        message_box(tcl_, "error", "Spur Mask Error",
                    "Failed to load spur mask:\n" + loaded.error());
        return;
    }
    _refresh_spur_mask_label();
    _log_scan(scan::spur_loaded_line(loaded.value(), path));
}

void VazaDIZovuzudoVez::clear_spur_mask_gui() {
    rf_diagnostics_.clear_spur_mask();
    _refresh_spur_mask_label();
    _log_scan("[*] Spur Mask cleared.");
}

// Does nothing while the tab is not built or the label is gone, so callers may change the mask at
// any time without checking the window first.
void VazaDIZovuzudoVez::_refresh_spur_mask_label() {
    if (!scanner_built_ || !tcl_.widget_exists(SPUR_LABEL))
        return;
    const scan::SpurMaskLabel label =
        scan::spur_mask_label(rf_diagnostics_.spur_freqs().size(),
                              rf_diagnostics_.spur_mask_mode(), rf_diagnostics_.spur_mask_path());
    tcl_.call({SPUR_LABEL, "configure", "-text", label.text, "-foreground", label.colour});
}

// Runs the synthetic benchmark with the tab's current resolution, step and threshold entries, then
// registers its findings in the tracker like other detections. It is refused while the radio is
// busy, although it does not claim the radio itself.
void VazaDIZovuzudoVez::run_gui_self_test() {
    if (hackrf_busy()) {
        refuse_busy(radio::HackrfStartAction::SelfTest);
        return;
    }
    if (const auto pop_out = tcl_.get_var(AUTO_MONITOR_VAR); pop_out && pop_out.value() == "1")
        open_scan_monitor_window();
    _log_scan("=== Running Offline 20 MHz FFT Dump -> 1 MHz Sub-Band Self-Test ===");
    const ScanTabValues v = read_scan_tab_values();
    const dsp::SelfTestParams params = scan::self_test_params(
        {v.fft_res, v.slice_step, v.peak_center, v.trim_edges, v.match_thresh, v.min_snr});
    // Also collects an earlier self-test that threw before posting its result, which no posted
    // call would join.
    join_scan_workers(false);
    // It needs no radio: it takes no run number and holds nothing, so a scan
    // may start while it runs. Its results come back by a posted call, the
    // worker's last step, so that call can join it.
    const std::int64_t worker_id = --last_self_test_id_;
    // Scan run numbers count up and these ids count down, so the two kinds do not meet in the
    // worker list.
    add_check_worker(worker_id, [this, worker_id, params, poster = tcl_.poster(),
                                 alive = std::weak_ptr<bool>(alive_)] {
        // Held by shared pointer so the posted call can be copied without copying the whole
        // result.
        auto result =
            std::make_shared<const dsp::SelfTestResult>(dsp::run_synthetic_20mhz_benchmark(params));
        // The window may be gone before this call runs. The weak pointer is tested first because
        // it belongs to the call itself; closed_ is read through `this` and may only be touched
        // once the object is known to exist.
        poster->post([this, worker_id, alive, result] {
            if (alive.expired() || closed_)
                return;
            // Must happen here and not on the worker, as a thread cannot join itself. The wait is
            // short, since the body had nothing left to do after posting. No reset is made, so a
            // scan started meanwhile keeps its flag and buttons.
            join_scan_worker_of_run(worker_id);
            apply_tracker_delta(tracker_->register_self_test(
                scan::self_test_items(*result, wall_now_epoch()), detection_fix(),
                upstream_filters()));
            _log_scan_batch(scan::self_test_feed_lines(*result));
            _update_scan_status_labels();
        });
    });
}

}  // namespace orvane::desktop
