#pragma once
// Tab 5: the analysed recordings' 1 MHz templates, first-sample amplitudes and
// template similarity matrix, with a colour and an opacity per source.
//
// Thread-safety: GUI thread only; the data comes from the analysis tab's
// shared immutable result.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "chart/artists.h"
#include "desktop/chart_view.h"

namespace orvane::desktop {

class VazaDIZovuzudoVez;

class GraphsTab {
  public:
    static constexpr const char* PLOT_TEXT = "Plot / Refresh Signal & 1 MHz Template Comparison";
    static constexpr const char* STYLE_TITLE = " FFT Spectral Signature Style Controls ";
    static constexpr const char* TEMPLATE_TITLE =
        "Extracted 1 MHz Peak-Centered Spectral Templates (Noise-Floor Relative)";
    static constexpr const char* AMPLITUDE_TITLE = "Time-Domain Signal Amplitude (First 2000 Samples)";
    static constexpr const char* MATRIX_TITLE = "1 MHz Template Composite Similarity (%)";
    static constexpr double FIGURE_WIDTH_IN = 10.0;
    static constexpr double FIGURE_HEIGHT_IN = 7.0;
    static constexpr double FIGURE_DPI = 100.0;

    GraphsTab(VazaDIZovuzudoVez& app, const std::string& frame);
    ~GraphsTab();
    GraphsTab(const GraphsTab&) = delete;
    GraphsTab& operator=(const GraphsTab&) = delete;

    // The window's close: workers told to stop, handles closed. Called once,
    // on the GUI thread, before the window is destroyed.
    void shutdown();

    // Draws the three plots; without analysed signatures it starts the
    // analysis instead, which plots when it ends.
    void plot_comparison_graphs();
    void pick_signature_color(int source);
    void on_alpha_change(int source, double value);
    void update_chart_style();

    const std::array<std::string, 2>& sig_colors() const { return sig_colors_; }
    const std::array<double, 2>& sig_alphas() const { return sig_alphas_; }
    const std::vector<chart::Line*>& fft_lines() const { return fft_lines_; }
    const std::vector<chart::Line*>& time_lines() const { return time_lines_; }
    ChartView& view() { return *view_; }

    // Widget paths, for tests.
    std::string plot_button() const { return frame_ + ".plot"; }
    std::string color_button(int source) const;
    std::string alpha_scale(int source) const;
    std::string alpha_label(int source) const;

  private:
    void build_style_controls();
    void schedule_redraw();

    VazaDIZovuzudoVez& app_;
    std::string frame_;
    std::array<std::string, 2> sig_colors_{"#1f77b4", "#ff7f0e"};
    std::array<double, 2> sig_alphas_{0.85, 0.75};
    std::vector<chart::Line*> fft_lines_;
    std::vector<chart::Line*> time_lines_;
    std::unique_ptr<ChartView> view_;
    bool redraw_pending_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvane::desktop
