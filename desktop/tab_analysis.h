#pragma once
// Tab 3: the recordings' 1 MHz templates and their comparison, and the export
// of the MATLAB and GNU Radio scripts.
//
// Thread-safety: the tab belongs to the GUI thread. The analysis button's
// worker thread reads nothing of the tab: it gets the slots, analyses them on
// the DSP pool and posts the result back. The result is shared immutable data:
// signatures() may be called from any thread.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scan/signature_analysis.h"

namespace orvane::desktop {

class VazaDIZovuzudoVez;

// The analysed signatures and, once the analysis button has run, their
// comparison matrix (percent, 100 on the diagonal).
struct AnalysisState {
    scan::SignatureMap analyzed_signatures;
    std::optional<std::vector<std::vector<double>>> corr_matrix;
};

class AnalysisTab {
  public:
    static constexpr const char* ANALYZE_TEXT = "Analyze Input Sources & Build 1 MHz Templates";
    static constexpr const char* EXPORT_TEXT = "Export MATLAB & GNU Radio Scripts";
    static constexpr const char* RESULTS_TITLE =
        " Mathematical, FFT & 1 MHz Template Extraction Results ";
    static constexpr const char* START_LINE =
        "=== Starting Input Source FFT & 1 MHz Template Extraction (v2.0) ===";

    AnalysisTab(VazaDIZovuzudoVez& app, const std::string& frame);
    // Joins the analysis worker.
    ~AnalysisTab();
    AnalysisTab(const AnalysisTab&) = delete;
    AnalysisTab& operator=(const AnalysisTab&) = delete;

    // The window's close: workers told to stop, handles closed. Called once,
    // on the GUI thread, before the window is destroyed.
    void shutdown();

    // The analysis button: analyses both slots off the GUI thread, then logs,
    // keeps the result and redraws the graphs. A press while one runs is
    // ignored.
    void run_full_analysis();
    bool analysis_running() const { return worker_busy_.load(); }
    void export_scripts();
    void log_analysis(const std::string& line);
    // Widget paths, for tests.
    std::string analyze_button() const { return frame_ + ".buttons.analyze"; }
    std::string export_button() const { return frame_ + ".buttons.export"; }
    const std::string& results_text() const { return results_text_widget_; }

    // What the analysis made last; null before any. Any thread.
    std::shared_ptr<const AnalysisState> signatures() const;
    // GUI thread: the signatures, analysed now without logging when there are
    // none yet (the first scan that matches needs them).
    std::shared_ptr<const AnalysisState> _load_or_build_signatures();

    // GUI thread: the record tab's two slots, or nothing after the "Invalid
    // Input" box.
    std::optional<scan::RecordSlotPlan> prepare_commands();

  private:
    scan::RecordTabEntries record_tab_entries();
    // The slots for an analysis: the record tab's, or the fixed pair after
    // its "Invalid Input" box.
    std::vector<scan::SignatureSlot> analysis_slots();
    // Both slots in slot order, on the DSP pool when it has two workers.
    std::vector<scan::SlotAnalysis> analyse_slots(const std::vector<scan::SignatureSlot>& slots);
    void finish_analysis(std::vector<scan::SlotAnalysis> results);
    void set_state(std::shared_ptr<const AnalysisState> state);
    void join_worker();

    VazaDIZovuzudoVez& app_;
    std::string frame_;
    std::string results_text_widget_;
    mutable std::mutex state_lock_;
    std::shared_ptr<const AnalysisState> state_;
    std::thread worker_;
    std::atomic<bool> worker_busy_{false};
    // Posted calls check it: the tab may be gone when they run.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvane::desktop
