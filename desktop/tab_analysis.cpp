/*
 * Analyses the recorded slots, keeps the newest result and exports scripts for the same slots. A
 * button press reads the slots on the GUI thread, a worker computes one result per slot, and a
 * posted call brings the results back to be logged, compared and published. Published state is
 * replaced whole under a mutex, so a reader holding an older pointer keeps a consistent snapshot.
 * The busy flag admits one button run at a time, and the alive token drops results that arrive
 * after closing.
 */
#include "desktop/tab_analysis.h"

#include <filesystem>
#include <future>

#include "desktop/application.h"
#include "desktop/tab_record.h"
#include "desktop/log_widget.h"
#include "desktop/tab_graphs.h"
#include "logs/flowgraph_scripts.h"

namespace orvane::desktop {

namespace {

constexpr const char* CMD_ANALYZE = "orvane_analysis_run";
constexpr const char* CMD_EXPORT = "orvane_analysis_export";

}  // namespace

void VazaDIZovuzudoVez::build_analysis_section(const std::string& frame) {
    analysis_tab_ = std::make_unique<AnalysisTab>(*this, frame);
}

AnalysisTab::AnalysisTab(VazaDIZovuzudoVez& app, const std::string& frame)
    : app_(app), frame_(frame) {
    TclInterp& tcl = app_.tcl();
    tcl.create_command(CMD_ANALYZE, [this](const TclInterp::Words&) {
        run_full_analysis();
        return std::string();
    });
    tcl.create_command(CMD_EXPORT, [this](const TclInterp::Words&) {
        export_scripts();
        return std::string();
    });
    const std::string buttons = frame_ + ".buttons";
    tcl.call({"ttk::frame", buttons});
    tcl.call({"ttk::button", analyze_button(), "-text", ANALYZE_TEXT, "-command", CMD_ANALYZE});
    tcl.call({"ttk::button", export_button(), "-text", EXPORT_TEXT, "-command", CMD_EXPORT});
    tcl.call({"pack", analyze_button(), "-side", "left", "-padx", "5"});
    tcl.call({"pack", export_button(), "-side", "left", "-padx", "5"});
    tcl.call({"pack", buttons, "-side", "top", "-fill", "x", "-padx", "10", "-pady", "10"});

    const std::string results = frame_ + ".results";
    tcl.call({"ttk::labelframe", results, "-text", RESULTS_TITLE});
    results_text_widget_ = create_log_widget(tcl, results + ".log", 20);
    tcl.call({results_text_widget_, "configure", "-width", "80"});
    tcl.call({"pack", results + ".log", "-fill", "both", "-expand", "1", "-padx", "5", "-pady", "5"});
    tcl.call({"pack", results, "-side", "top", "-fill", "both", "-expand", "1", "-padx", "10",
              "-pady", "5"});
}

// The worker captures `this` and may still write the busy flag, so it is joined before any member
// goes. Destroying a joinable std::thread would also end the program.
AnalysisTab::~AnalysisTab() {
    *alive_ = false;
    join_worker();
}

void AnalysisTab::shutdown() {
    // The analysis cannot be cut short; its result is dropped once the
    // window is gone, and the destructor joins it.
    *alive_ = false;
}

void AnalysisTab::join_worker() {
    if (worker_.joinable())
        worker_.join();
}

void AnalysisTab::log_analysis(const std::string& line) {
    _append_text_widget(app_.tcl(), results_text_widget_, line);
}

// The lock covers only the copying of the pointer; the state behind it is const and is read
// without a lock.
std::shared_ptr<const AnalysisState> AnalysisTab::signatures() const {
    std::lock_guard<std::mutex> lock(state_lock_);
    return state_;
}

void AnalysisTab::set_state(std::shared_ptr<const AnalysisState> state) {
    std::lock_guard<std::mutex> lock(state_lock_);
    state_ = std::move(state);
}

scan::RecordTabEntries AnalysisTab::record_tab_entries() {
    scan::RecordTabEntries e;
    if (RecordTab* record = app_.record_tab()) {
        const radio::RecordInputs in = record->read_inputs();
        // Filled by position, so this order must match the fields of RecordTabEntries.
        e = {in.freq1_mhz, in.freq2_mhz, in.bw_mhz, in.duration_sec, in.custom1, in.custom2};
    }
    return e;
}

std::optional<scan::RecordSlotPlan> AnalysisTab::prepare_commands() {
    auto plan = scan::record_slot_plan(record_tab_entries());
    if (!plan) {
        app_.tcl().call({"tk_messageBox", "-parent", ".", "-icon", "error", "-title",
                         scan::INVALID_INPUT_TITLE, "-message", scan::INVALID_INPUT_TEXT});
    }
    return plan;
}

// Invalid input does not stop an analysis: once the box is closed it goes on with the fallback
// pair. export_scripts gives up in the same case.
std::vector<scan::SignatureSlot> AnalysisTab::analysis_slots() {
    if (auto plan = prepare_commands())
        return plan->slots;
    return scan::fallback_signature_slots();
}

// Task i writes only out[i], so the results need no lock and keep slot order whichever task ends
// first.
std::vector<scan::SlotAnalysis> AnalysisTab::analyse_slots(
    const std::vector<scan::SignatureSlot>& slots) {
    std::vector<scan::SlotAnalysis> out(slots.size());
    compute::DspExecutor ex;
    if (compute::DesktopDspPool* pool = app_.dsp_pool())
        ex = pool->executor();
    // A default executor has no pool, which leads to the serial loop below, as do a single worker
    // and a single slot.
    if (ex.pool && ex.size > 1 && slots.size() > 1) {
        std::vector<std::future<void>> done;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            done.push_back(ex.pool->submit([&out, &slots, i] {
                out[i] = scan::_analyze_single_signature_file(static_cast<int>(i), slots[i]);
            }));
        }
        // Every task is waited for before `out` may go, also when one failed.
        std::exception_ptr first_error;
        for (auto& f : done) {
            try {
                // get() rethrows the task's exception. Catching it here keeps the loop waiting for
                // the rest; if slots 0 and 1 both fail, slot 0's error is the one passed on.
                f.get();
            } catch (...) {
                if (!first_error)
                    first_error = std::current_exception();
            }
        }
        if (first_error)
            std::rethrow_exception(first_error);
        return out;
    }
    for (std::size_t i = 0; i < slots.size(); ++i)
        out[i] = scan::_analyze_single_signature_file(static_cast<int>(i), slots[i]);
    return out;
}

// Blocks the calling thread for the whole analysis when nothing is stored yet. The state made here
// has no comparison matrix; only finish_analysis fills that in.
std::shared_ptr<const AnalysisState> AnalysisTab::_load_or_build_signatures() {
    if (auto current = signatures())
        return current;
    auto state = std::make_shared<AnalysisState>();
    for (scan::SlotAnalysis& a : analyse_slots(analysis_slots()))
        state->analyzed_signatures.emplace_back(std::move(a.key), std::move(a.signature));
    set_state(state);
    return state;
}

void AnalysisTab::run_full_analysis() {
    if (worker_busy_.load())
        return;
    TclInterp& tcl = app_.tcl();
    // A disabled Tk text widget ignores deletions made by code too, so it is enabled just for the
    // clearing.
    tcl.call({results_text_widget_, "configure", "-state", "normal"});
    tcl.call({results_text_widget_, "delete", "1.0", "end"});
    tcl.call({results_text_widget_, "configure", "-state", "disabled"});
    log_analysis(START_LINE);
    // Read before the thread starts, because this goes through the record tab and may open a
    // message box, both GUI work.
    std::vector<scan::SignatureSlot> slots = analysis_slots();

    // A finished thread stays joinable until joined, and assigning over a joinable std::thread
    // ends the program.
    join_worker();
    worker_busy_ = true;
    tcl.call({analyze_button(), "state", "disabled"});
    std::weak_ptr<bool> alive = alive_;
    std::shared_ptr<GuiPoster> poster = app_.poster();
    worker_ = std::thread([this, slots = std::move(slots), alive, poster] {
        std::vector<scan::SlotAnalysis> results;
        std::string error;
        // An exception leaving a thread function would end the program, so it travels to the GUI
        // thread as text.
        try {
            results = analyse_slots(slots);
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown error";
        }
        const bool posted = poster->post([this, alive, results = std::move(results),
                                          error]() mutable {
            // Tested before anything of the tab is touched: the lock fails once the tab is
            // destroyed, and the value is false after shutdown().
            auto token = alive.lock();
            if (!token || !*token)
                return;
            worker_busy_ = false;
            app_.tcl().call({analyze_button(), "state", "!disabled"});
            // A failed run publishes nothing, so signatures() still returns the earlier result.
            if (!error.empty()) {
                log_analysis("[!] Analysis failed: " + error);
                return;
            }
            finish_analysis(std::move(results));
        });
        // No posted call will come to clear the flag in this case. The tab still exists here,
        // since its destructor waits for this thread.
        if (!posted)
            worker_busy_ = false;
    });
}

// The order matters: a slot's log lines are made before its key and signature are moved out, the
// matrix is stored before the state is published as const, and publishing comes before the redraw,
// so signatures() already gives the new result.
void AnalysisTab::finish_analysis(std::vector<scan::SlotAnalysis> results) {
    auto state = std::make_shared<AnalysisState>();
    for (scan::SlotAnalysis& a : results) {
        _append_text_widget_batch(app_.tcl(), results_text_widget_, scan::signature_log_lines(a));
        state->analyzed_signatures.emplace_back(std::move(a.key), std::move(a.signature));
    }
    scan::SignatureComparison cmp = scan::compare_signatures(state->analyzed_signatures);
    _append_text_widget_batch(app_.tcl(), results_text_widget_, cmp.lines);
    state->corr_matrix = std::move(cmp.matrix);
    set_state(state);
    if (GraphsTab* graphs = app_.graphs_tab())
        graphs->plot_comparison_graphs();
}

void AnalysisTab::export_scripts() {
    TclInterp& tcl = app_.tcl();
    const auto plan = prepare_commands();
    if (!plan)
        return;
    std::vector<logs::ScriptTarget> targets;
    for (const scan::SignatureSlot& s : plan->slots)
        targets.push_back({s.file, s.freq});
    std::error_code ec;
    // The error_code overload reports an unreadable working directory without throwing, and the
    // failure then reaches the same error box as a failed write.
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    const Status st =
        ec ? Status::fail(ec.message())
           : logs::write_flowgraph_scripts(cwd, targets, plan->sample_rate_hz, plan->total_samples);
    if (!st) {
        tcl.call({"tk_messageBox", "-parent", ".", "-icon", "error", "-title", "Export Error",
                  "-message", st.error});
        return;
    }
    tcl.call({"tk_messageBox", "-parent", ".", "-icon", "info", "-title", "Export Successful",
              "-message",
              std::string("Successfully exported:\n- ") + logs::MATLAB_SCRIPT_FILE + "\n- " +
                  logs::GNURADIO_SCRIPT_FILE});
}

}  // namespace orvane::desktop
