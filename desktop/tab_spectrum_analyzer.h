#pragma once
// Tab 6: the live spectrum analyzer. A capture worker turns one
// hackrf_transfer burst after another into a Welch spectrum; the GUI thread
// draws the newest one with its hold traces, peak marker, filled area and a
// 60-row waterfall.
//
// Thread-safety: the tab belongs to the GUI thread. Its workers read the
// configuration under `_sa_cfg_lock`, hand spectra over through the frame
// slot (its own lock) and reach everything else only through the
// application's poster; the running flag and run number are the window's
// atomics.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chart/artists.h"
#include "chart/axes.h"
#include "desktop/tcl_interp.h"
#include "ui/spectrum_analyzer_loop.h"
#include "ui/spectrum_analyzer_view.h"

namespace orvane::desktop {

class VazaDIZovuzudoVez;
class ChartView;

class SpectrumAnalyzerTab {
  public:
    // Tcl variables of the controls.
    static constexpr const char* FREQ_VAR = "orvane_sa_freq";
    static constexpr const char* SR_VAR = "orvane_sa_sr";
    static constexpr const char* LNA_VAR = "orvane_sa_lna";
    static constexpr const char* VGA_VAR = "orvane_sa_vga";
    static constexpr const char* AMP_VAR = "orvane_sa_amp";
    static constexpr const char* FFT_VAR = "orvane_sa_fft";
    static constexpr const char* WINDOW_VAR = "orvane_sa_window";
    static constexpr const char* AVG_VAR = "orvane_sa_avg";
    static constexpr const char* MAX_HOLD_VAR = "orvane_sa_max_hold";
    static constexpr const char* MIN_HOLD_VAR = "orvane_sa_min_hold";
    static constexpr const char* DC_VAR = "orvane_sa_dc";
    static constexpr const char* PEAK_VAR = "orvane_sa_peak";
    static constexpr const char* REF_VAR = "orvane_sa_ref";
    static constexpr const char* FLOOR_VAR = "orvane_sa_floor";
    static constexpr const char* CMAP_VAR = "orvane_sa_cmap";
    static constexpr const char* FILL_VAR = "orvane_sa_fill";
    static constexpr const char* WATERFALL_VAR = "orvane_sa_waterfall";
    static constexpr const char* GRID_VAR = "orvane_sa_grid";

    SpectrumAnalyzerTab(VazaDIZovuzudoVez& app, const std::string& frame);
    ~SpectrumAnalyzerTab();
    SpectrumAnalyzerTab(const SpectrumAnalyzerTab&) = delete;
    SpectrumAnalyzerTab& operator=(const SpectrumAnalyzerTab&) = delete;

    // The window's close: the run ends, its tool gets SIGTERM at the
    // worker's next poll. Called once, on the GUI thread.
    void shutdown();

    void start_spectrum_analyzer();
    // A run number that is no longer current makes it do nothing; none means
    // the user's stop.
    void stop_spectrum_analyzer(std::optional<std::int64_t> run_id = std::nullopt);
    void reset_sa_holds();
    void _step_sa_freq(double step_mhz);
    void _pick_sa_trace_color();
    void _sync_sa_cfg();
    void _rebuild_sa_axes();
    void _apply_sa_view_settings();
    void _drain_sa_plot_frame();
    void _update_sa_plot(const std::vector<float>& freq_mhz, const std::vector<float>& psd_db);
    // Memory relief: the waterfall and the max hold go while the analyzer is
    // stopped.
    void relieve_memory();

    // For the window and tests.
    ui::SaConfig sa_cfg() const;
    const ui::SaHolds& holds() const { return holds_; }
    const ui::SaWaterfall& waterfall() const { return waterfall_; }
    const std::string& sa_trace_color() const { return sa_trace_color_; }
    // Frames plotted (holds, traces and waterfall updated).
    std::uint64_t frames_drawn() const { return frames_drawn_; }
    // Renders of the figure that showed a newly plotted frame; fewer than
    // frames_drawn() when several frames were plotted between two renders.
    std::uint64_t frames_rendered() const { return frames_rendered_; }
    // The worker's frames: offered, replaced before the GUI took them, taken.
    ui::SaFrameCounts frame_counts() const { return frames_.counts(); }
    // Worker threads that have not ended yet.
    std::size_t running_workers() const;
    ChartView& chart() { return *view_; }
    chart::Axes* spectrum_axes() { return spec_ax_; }
    chart::Axes* waterfall_axes() { return wf_ax_; }
    chart::Image* waterfall_image() { return wf_image_; }
    chart::Line* live_line() { return live_; }
    chart::Line* max_hold_line() { return max_line_; }
    chart::Line* min_hold_line() { return min_line_; }
    chart::Markers* peak_marker() { return peak_marker_; }
    chart::Text* peak_annotation() { return peak_text_; }
    chart::Fill* fill_area() { return fill_; }
    // Widget paths.
    std::string start_button() const;
    std::string stop_button() const;
    std::string reset_button() const;
    std::string peak_label() const;
    std::string freq_entry() const;
    std::string freq_down_button() const;
    std::string freq_up_button() const;
    std::string lna_scale() const;
    std::string vga_scale() const;
    std::string color_button() const;

  private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void init_variables();
    void build_controls();
    void build_plot();
    ui::SaControls read_controls();
    std::string var_text(const char* var);
    bool checked(const char* var);
    double number_var(const char* var, double fallback);
    void set_running_buttons(bool running);
    void _spectrum_analyzer_loop(std::int64_t run_id);
    void post(std::function<void()> fn);
    void error_box(const std::string& icon, const std::string& title, const std::string& text);
    void request_redraw();
    void join_workers(bool all);
    std::string w(const char* name) const;

    VazaDIZovuzudoVez& app_;
    TclInterp& tcl_;
    std::string frame_;
    std::string cmd_prefix_;
    // Posted calls check it: one that arrives after the tab is gone does nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    mutable std::mutex _sa_cfg_lock;
    ui::SaConfig _sa_cfg;
    ui::SaFrameSlot frames_;

    std::unique_ptr<ChartView> view_;
    chart::Axes* spec_ax_ = nullptr;
    chart::Axes* wf_ax_ = nullptr;
    chart::Line* live_ = nullptr;
    chart::Line* max_line_ = nullptr;
    chart::Line* min_line_ = nullptr;
    chart::Markers* peak_marker_ = nullptr;
    chart::Text* peak_text_ = nullptr;
    chart::Fill* fill_ = nullptr;
    chart::Image* wf_image_ = nullptr;
    std::uint64_t wf_image_generation_ = 0;

    ui::SaHolds holds_;
    ui::SaWaterfall waterfall_;
    std::vector<float> wf_scratch_;
    std::string sa_trace_color_ = "#00e5ff";
    std::uint64_t frames_drawn_ = 0;
    std::uint64_t frames_shown_ = 0;  // frames_drawn_ at the last render
    std::uint64_t frames_rendered_ = 0;
    bool redraw_pending_ = false;
    std::string redraw_after_id_;
    bool shut_down_ = false;

    std::vector<Worker> workers_;
};

}  // namespace orvane::desktop
