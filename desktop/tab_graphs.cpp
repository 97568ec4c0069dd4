/*
 * Plots analysed signals in one figure and lets the user restyle them by colour and opacity.
 * Plotting takes the analysis tab's shared result, rebuilds the figure and keeps raw pointers to
 * the lines it drew, so those lists are emptied whenever the figure is cleared. Colour and opacity
 * changes are stored first and then written into the existing lines through those pointers,
 * without plotting again. Such changes end in one deferred redraw, while a plot or a resize draws
 * at once.
 */
#include "desktop/tab_graphs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "base/numeric.h"
#include "base/text.h"
#include "chart/figure.h"
#include "desktop/application.h"
#include "desktop/tab_analysis.h"

namespace orvane::desktop {

namespace {

constexpr const char* CMD_PLOT = "orvane_graphs_plot";
constexpr const char* CMD_PICK_COLOR = "orvane_graphs_pick_color";
constexpr const char* CMD_ALPHA = "orvane_graphs_alpha";
constexpr const char* SOURCE_FONT = "Helvetica 9 bold";
// Cells of the similarity matrix below this are written in white.
constexpr double MATRIX_WHITE_TEXT_BELOW_PCT = 65.0;

// The text colour that reads on a button painted `color` ("#rrggbb").
std::string _contrast_fg(std::string_view color) {
    std::string_view hex = color;
    if (!hex.empty() && hex.front() == '#')
        hex.remove_prefix(1);
    // Only six hex digits are read, so a named colour such as "red" also ends in white text.
    if (hex.size() != 6)
        return "white";
    int rgb[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const int hi = hex_digit_value(hex[static_cast<std::size_t>(2 * i)]);
        const int lo = hex_digit_value(hex[static_cast<std::size_t>(2 * i + 1)]);
        if (hi < 0 || lo < 0)
            return "white";
        // The pair "1f" gives 1 * 16 + 15 = 31.
        rgb[i] = hi * 16 + lo;
    }
    // A weighted brightness from 0 to 255: #1f77b4 gives about 99.6 and takes white text, #ffff00
    // about 225.9 and takes black.
    const double luminance = 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2];
    return luminance > 150.0 ? "black" : "white";
}

// Both ends are included: -0.5 to 0.5 with n = 5 gives -0.5, -0.25, 0, 0.25, 0.5. A single point
// sits at lo, which avoids dividing by zero, and n = 0 gives an empty vector.
std::vector<double> evenly_spaced(double lo, double hi, std::size_t n) {
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = n == 1 ? lo : lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(n - 1);
    return out;
}

chart::LineStyle source_style(const std::string& color, double alpha, double width_pt) {
    chart::LineStyle s;
    s.color = chart::color_or(color, chart::rgb("#1f77b4"));
    s.alpha = alpha;
    s.width_pt = width_pt;
    return s;
}

// The dash pattern is computed from the grid's current line width, so a width set after this call
// would not be reflected in the dashes.
void dashed_grid(chart::Axes& ax) {
    ax.grid.visible = true;
    ax.grid.alpha = 0.5;
    ax.grid.dash_pt = chart::dashed_pattern(ax.grid.width_pt);
}

}  // namespace

void VazaDIZovuzudoVez::build_graph_section(const std::string& frame) {
    graphs_tab_ = std::make_unique<GraphsTab>(*this, frame);
}

GraphsTab::GraphsTab(VazaDIZovuzudoVez& app, const std::string& frame) : app_(app), frame_(frame) {
    TclInterp& tcl = app_.tcl();
    // Tk widgets refer to these commands by name, and the handlers capture this tab.
    tcl.create_command(CMD_PLOT, [this](const TclInterp::Words&) {
        plot_comparison_graphs();
        return std::string();
    });
    // The word is the zero-based source that build_style_controls puts in the button's command;
    // pick_signature_color does the range check.
    tcl.create_command(CMD_PICK_COLOR, [this](const TclInterp::Words& args) {
        if (!args.empty())
            pick_signature_color(std::atoi(args[0].c_str()));
        return std::string();
    });
    // The scale appends its value to the configured command, so "orvane_graphs_alpha 1" arrives
    // here as the words "1" and "0.62". A value that does not parse leaves the opacity as it was.
    tcl.create_command(CMD_ALPHA, [this](const TclInterp::Words& args) {
        double v = 0.0;
        if (args.size() >= 2 && parse_number_text(args[1], v))
            on_alpha_change(std::atoi(args[0].c_str()), v);
        return std::string();
    });
    tcl.call({"ttk::button", plot_button(), "-text", PLOT_TEXT, "-command", CMD_PLOT});
    tcl.call({"pack", plot_button(), "-side", "top", "-anchor", "w", "-padx", "10", "-pady", "8"});
    build_style_controls();

    ChartViewOptions opts;
    opts.dpi = FIGURE_DPI;
    // 10 in by 7 in at 100 dpi gives 1000 by 700 pixels.
    opts.initial_width_px = static_cast<int>(FIGURE_WIDTH_IN * FIGURE_DPI);
    opts.initial_height_px = static_cast<int>(FIGURE_HEIGHT_IN * FIGURE_DPI);
    view_ = std::make_unique<ChartView>(tcl, frame_ + ".chart", opts);
    // The plotted lines stay in the figure, so a new size needs a draw but no new plot.
    view_->on_resize([this] { view_->draw(); });
    // Packed last with expand, so the chart takes the space left by the button and the style
    // controls.
    tcl.call({"pack", view_->frame(), "-side", "top", "-fill", "both", "-expand", "1", "-padx", "5",
              "-pady", "5"});
}

// A redraw may still be queued. alive_ is the last member declared and so the first destroyed,
// which makes the queued callback's weak pointer expire before view_ goes.
GraphsTab::~GraphsTab() { *alive_ = false; }

// The tab still exists at this point, so the flag, not the weak pointer, is what stops a queued
// redraw. Nothing sets it back to true.
void GraphsTab::shutdown() { *alive_ = false; }

// Sources count from 0 but widget names from 1: source 0 has its button at ".style.s1.color" under
// the frame. The three path helpers must match the parts packed in build_style_controls.
std::string GraphsTab::color_button(int source) const {
    return fmt::format("{}.style.s{}.color", frame_, source + 1);
}
std::string GraphsTab::alpha_scale(int source) const {
    return fmt::format("{}.style.s{}.scale", frame_, source + 1);
}
std::string GraphsTab::alpha_label(int source) const {
    return fmt::format("{}.style.s{}.value", frame_, source + 1);
}

void GraphsTab::build_style_controls() {
    TclInterp& tcl = app_.tcl();
    const std::string style = frame_ + ".style";
    tcl.call({"ttk::labelframe", style, "-text", STYLE_TITLE});
    for (int i = 0; i < 2; ++i) {
        const std::string box = fmt::format("{}.s{}", style, i + 1);
        // The commands carry the zero-based index, while captions and widget names show i + 1.
        const std::string n = std::to_string(i);
        tcl.call({"ttk::frame", box});
        tcl.call({"ttk::label", box + ".name", "-text", fmt::format("Source {}:", i + 1), "-font",
                  SOURCE_FONT});
        // A classic button: a themed one cannot be painted in an arbitrary colour.
        tcl.call({"button", color_button(i), "-text", "Color", "-bg", sig_colors_[i], "-fg", "white",
                  "-activebackground", sig_colors_[i], "-command",
                  std::string(CMD_PICK_COLOR) + " " + n});
        tcl.call({"ttk::label", box + ".alpha", "-text", "Alpha:"});
        // The lower end of 0.1 keeps the slider from making a line fully transparent.
        tcl.call({"ttk::scale", alpha_scale(i), "-from", "0.1", "-to", "1.0", "-orient",
                  "horizontal", "-length", "140", "-value", fmt::format("{:.2f}", sig_alphas_[i]),
                  "-command", std::string(CMD_ALPHA) + " " + n});
        tcl.call({"ttk::label", alpha_label(i), "-text", fmt::format("{:.2f}", sig_alphas_[i]),
                  "-width", "5"});
        for (const char* part : {".name", ".color", ".alpha", ".scale", ".value"})
            tcl.call({"pack", box + part, "-side", "left", "-padx", "4"});
        tcl.call({"pack", box, "-side", "left", "-padx", "12", "-pady", "6"});
    }
    tcl.call({"pack", style, "-side", "top", "-fill", "x", "-padx", "10", "-pady", "4"});
}

// With no result to show, the existing figure is left as it is.
void GraphsTab::plot_comparison_graphs() {
    AnalysisTab* analysis = app_.analysis_tab();
    // This shared pointer keeps the result alive for the whole function, which reads it by
    // reference.
    std::shared_ptr<const AnalysisState> state = analysis ? analysis->signatures() : nullptr;
    if (!state || state->analyzed_signatures.empty()) {
        if (analysis)
            analysis->run_full_analysis();
        return;
    }
    const scan::SignatureMap& sigs = state->analyzed_signatures;
    chart::Figure& fig = view_->figure();
    fig.clear();
    // These pointers refer to lines of the figure just cleared; a later style change would write
    // through them if they were kept.
    fft_lines_.clear();
    time_lines_.clear();

    chart::SubplotParams params;
    params.hspace = 0.4;
    params.wspace = 0.3;
    const chart::GridLayout grid(2, 2, params, {1.2, 1.0});
    chart::Axes& tpl = fig.add_axes(grid.cell(0, 0, 1, 2));
    chart::Axes& amp = fig.add_axes(grid.cell(1, 0));
    chart::Axes& mat = fig.add_axes(grid.cell(1, 1));

    for (std::size_t i = 0; i < sigs.size(); ++i) {
        const scan::AnalyzedSignature& s = sigs[i].second;
        // Signatures alternate between the two styles: 0, 2, 4 use source 0 and 1, 3, 5 use source
        // 1.
        const std::size_t src = i % 2;
        std::vector<double> y;
        if (!s.template_1mhz_db.empty()) {
            // The median stands for the noise floor, as a narrow peak hardly moves it: -90, -91,
            // -60 has the median -90 and becomes 0, -1, 30.
            const double floor_db = median(std::span<const float>(s.template_1mhz_db));
            for (float v : s.template_1mhz_db)
                y.push_back(static_cast<double>(v) - floor_db);
        } else {
            y.assign(s.fft_db.begin(), s.fft_db.end());
        }
        const std::vector<double> x = evenly_spaced(-0.5, 0.5, y.size());
        fft_lines_.push_back(&tpl.plot(x, y, source_style(sig_colors_[src], sig_alphas_[src], 1.2),
                                       s.name + " (1 MHz Template)"));
    }
    tpl.title = TEMPLATE_TITLE;
    tpl.xlabel = "Frequency Offset from Peak (MHz)";
    tpl.ylabel = "SNR Above Noise Floor (dB)";
    dashed_grid(tpl);
    tpl.legend.visible = true;
    tpl.legend.location = chart::LegendLocation::upper_right;
    tpl.legend.font_size_pt = 8.0;
    tpl.legend.columns = 2;

    // The same order and the same i % 2 as above give a signature one colour in both plots.
    for (std::size_t i = 0; i < sigs.size(); ++i) {
        const scan::AnalyzedSignature& s = sigs[i].second;
        const std::size_t src = i % 2;
        std::vector<double> x(s.iq_amp_preview.size());
        for (std::size_t k = 0; k < x.size(); ++k)
            x[k] = static_cast<double>(k);
        std::vector<double> y(s.iq_amp_preview.begin(), s.iq_amp_preview.end());
        time_lines_.push_back(
            &amp.plot(x, y, source_style(sig_colors_[src], sig_alphas_[src], 0.9), s.name));
    }
    amp.title = AMPLITUDE_TITLE;
    amp.xlabel = "Sample Index";
    amp.ylabel = "Amplitude |IQ|";
    dashed_grid(amp);

    // The matrix must be square, since its row count alone sets how far each row is read. Without
    // one, every signature gets 100 against itself and 0 against the others.
    const std::size_t n = state->corr_matrix ? state->corr_matrix->size() : sigs.size();
    // Stored row by row: with n = 3, row 1 and column 2 is at 1 * 3 + 2 = 5.
    std::vector<double> cells(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            cells[i * n + j] = state->corr_matrix ? (*state->corr_matrix)[i][j]
                                                  : (i == j ? 100.0 : 0.0);
    chart::Image& img = mat.add<chart::Image>();
    img.colormap = chart::ColormapId::viridis;
    // A fixed range makes a colour mean the same percentage in every plot, whatever values the
    // matrix holds.
    img.vmin = 0.0;
    img.vmax = 100.0;
    const double side = static_cast<double>(n);
    // For n = 2 this is -0.5, 1.5, 1.5, -0.5. Cell centres then fall on whole numbers, which the
    // ticks and the cell texts below rely on.
    img.extent = {-0.5, side - 0.5, side - 0.5, -0.5};
    img.set_data(static_cast<int>(n), static_cast<int>(n), cells);
    chart::FixedTicks ticks;
    for (std::size_t i = 0; i < n; ++i) {
        ticks.values.push_back(static_cast<double>(i));
        ticks.labels.push_back(fmt::format("S{}", i + 1));
    }
    mat.xticks = ticks;
    mat.yticks = ticks;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            const double v = cells[i * n + j];
            chart::FontStyle font;
            font.size_pt = 9.0;
            // Viridis is dark at its low end and bright at its high end. The test is strict, so
            // exactly 65.0 is written in black.
            font.color = chart::rgb(v < MATRIX_WHITE_TEXT_BELOW_PCT ? "white" : "black");
            // The column j is the x position and the row i the y position; a symmetric matrix
            // would hide a swap of the two.
            chart::Text& t = mat.annotate(fmt::format("{:.1f}%", v), static_cast<double>(j),
                                          static_cast<double>(i), font);
            t.h_align = chart::HAlign::center;
            t.v_align = chart::VAlign::center;
        }
    }
    mat.title = MATRIX_TITLE;
    mat.add_colorbar(img, 0.046, 0.04);

    view_->draw();
}

void GraphsTab::pick_signature_color(int source) {
    // The index arrives as text from Tcl and addresses two-element arrays.
    if (source < 0 || source > 1)
        return;
    const std::size_t i = static_cast<std::size_t>(source);
    auto chosen = app_.tcl().call({"tk_chooseColor", "-parent", ".", "-initialcolor",
                                   sig_colors_[i], "-title",
                                   fmt::format("Choose Color for Source {}", source + 1)});
    // The dialog returns an empty string when cancelled, and the old colour then stays.
    if (!chosen || chosen.value().empty())
        return;
    sig_colors_[i] = chosen.value();
    // The active background changes too, or the old colour would come back under the pointer.
    app_.tcl().call({color_button(source), "configure", "-bg", sig_colors_[i], "-activebackground",
                     sig_colors_[i], "-fg", _contrast_fg(sig_colors_[i])});
    update_chart_style();
}

// Runs for each slider movement, so the redraw has to be deferred. The value is stored unclamped;
// the 0.1 to 1.0 range comes from the slider.
void GraphsTab::on_alpha_change(int source, double value) {
    if (source < 0 || source > 1)
        return;
    const std::size_t i = static_cast<std::size_t>(source);
    sig_alphas_[i] = value;
    app_.tcl().call({alpha_label(source), "configure", "-text", fmt::format("{:.2f}", value)});
    update_chart_style();
}

void GraphsTab::update_chart_style() {
    // Before the first plot there is nothing to restyle; the stored colours and opacities are used
    // when the lines are created.
    if (fft_lines_.empty() && time_lines_.empty())
        return;
    for (std::size_t i = 0; i < 2; ++i) {
        const chart::Color c = chart::color_or(sig_colors_[i], chart::rgb("#1f77b4"));
        for (std::vector<chart::Line*>* lines : {&fft_lines_, &time_lines_}) {
            // With a single signature each list holds one line.
            if (i < lines->size()) {
                (*lines)[i]->style.color = c;
                (*lines)[i]->style.alpha = sig_alphas_[i];
            }
        }
    }
    // The legend is drawn from the lines' own styles at the next draw.
    schedule_redraw();
}

// Merges a burst of changes into one draw: ten slider steps handled before the callback runs set
// the flag once and queue one callback.
void GraphsTab::schedule_redraw() {
    if (redraw_pending_)
        return;
    redraw_pending_ = true;
    std::weak_ptr<bool> alive = alive_;
    app_.tcl().after(0, [this, alive] {
        auto token = alive.lock();
        if (!token || !*token)
            return;
        // Cleared before drawing, so a change made from then on can queue another redraw.
        redraw_pending_ = false;
        view_->draw();
    });
}

}  // namespace orvane::desktop
