// Tab 6's controls, plot and capture worker.
#include "desktop/tab_spectrum_analyzer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include "base/numeric.h"
#include "chart/colormap.h"
#include "desktop/application.h"
#include "desktop/chart_view.h"
#include "radio/hackrf_busy.h"
#include "radio/hackrf_runner.h"

namespace orvane::desktop {

namespace {

using Tab = SpectrumAnalyzerTab;

constexpr const char* SA_FONT = "Helvetica 9";
constexpr const char* PEAK_FONT = "Helvetica 10 bold";
constexpr const char* PEAK_COLOR = "#005a9e";
constexpr const char* FIGURE_FACE = "#121417";
constexpr const char* AXES_FACE = "#0b0d10";
constexpr const char* TICK_COLOR = "#d0d7de";
constexpr const char* SPINE_COLOR = "#30363d";
constexpr const char* TITLE_COLOR = "#f0f6fc";
constexpr const char* LEGEND_FACE = "#161b22";
constexpr const char* MAX_HOLD_COLOR = "#ff5252";
constexpr const char* MIN_HOLD_COLOR = "#69f0ae";
constexpr const char* PEAK_TEXT_COLOR = "#ffeb3b";
constexpr const char* MARKER_COLOR = "#ffff00";  // yellow
constexpr double FILL_ALPHA = 0.18;
constexpr double GRID_ALPHA = 0.65;
constexpr double STACK_GAP = 0.28;
constexpr const char* INVALID_FREQ_TITLE = "Invalid Frequency";
constexpr const char* INVALID_FREQ_TEXT = "Enter a Center Frequency between 1 MHz and 6000 MHz.";
constexpr const char* COLOR_DIALOG_TITLE = "Choose Spectrum Trace Color";

// The boxes are read-only, so a user can pick nothing but these texts. A script can still write
// any text to the variable, which is why the values are passed on as text and parsed later.
const std::vector<std::string> SR_CHOICES = {"2", "4", "8", "10", "16", "20"};
// The last size is not a power of two (the neighbours are 16384 and 32768), so code that receives
// the size cannot assume one.
const std::vector<std::string> FFT_CHOICES = {"512",  "1024",  "2048", "4096",
                                              "8192", "16384", "20000"};
const std::vector<std::string> WINDOW_CHOICES = {"Hanning", "Hamming", "Blackman", "Kaiser",
                                                 "Rectangular"};
const std::vector<std::string> CMAP_CHOICES = {"viridis", "plasma", "inferno",
                                               "magma",   "turbo",  "jet"};

// Gives both plots the same look. Titles and axis names are left to the caller, since they differ
// between the spectrum and the waterfall.
void style_axes(chart::Axes& ax) {
    ax.style.face = chart::rgb(AXES_FACE);
    ax.style.spine = chart::rgb(SPINE_COLOR);
    ax.style.tick_color = chart::rgb(TICK_COLOR);
    ax.style.tick_font_pt = 8.0;
    ax.style.label = chart::FontStyle{chart::rgb(TICK_COLOR), 9.0, false};
    ax.style.title = chart::FontStyle{chart::rgb(TITLE_COLOR), 10.0, false};
}

}  // namespace

// The window owns the tab, and the tab keeps a reference back to the window, so the window has to
// outlive it.
void VazaDIZovuzudoVez::build_spectrum_analyzer_section(const std::string& frame) {
    spectrum_analyzer_tab_ = std::make_unique<SpectrumAnalyzerTab>(*this, frame);
}

// The order matters. Variables get their values before widgets bind to them, build_plot creates
// the view_ that _rebuild_sa_axes draws into, and _sync_sa_cfg leaves a complete configuration for
// the first run.
SpectrumAnalyzerTab::SpectrumAnalyzerTab(VazaDIZovuzudoVez& app, const std::string& frame)
    : app_(app), tcl_(app.tcl()), frame_(frame), cmd_prefix_("orvane_sa_") {
    init_variables();
    build_controls();
    build_plot();
    _sync_sa_cfg();
    _rebuild_sa_axes();
}

// shutdown ends the current run so that the workers' loops can return, and clearing alive_ turns
// the callbacks left in the interpreter and the posted functions into no-ops. The final join waits
// for every worker, because their threads use members of this object until they end.
SpectrumAnalyzerTab::~SpectrumAnalyzerTab() {
    shutdown();
    *alive_ = false;
    if (redraw_pending_)
        tcl_.call({"after", "cancel", redraw_after_id_});
    join_workers(true);
}

// The name may contain dots, so one call reaches a widget several levels below the tab's frame.
std::string SpectrumAnalyzerTab::w(const char* name) const { return child_path(frame_, name); }
std::string SpectrumAnalyzerTab::start_button() const { return w("top.start"); }
std::string SpectrumAnalyzerTab::stop_button() const { return w("top.stop"); }
std::string SpectrumAnalyzerTab::reset_button() const { return w("top.reset"); }
std::string SpectrumAnalyzerTab::peak_label() const { return w("top.peak"); }
std::string SpectrumAnalyzerTab::freq_entry() const { return w("settings.rf.freq.entry"); }
std::string SpectrumAnalyzerTab::freq_down_button() const { return w("settings.rf.freq.down"); }
std::string SpectrumAnalyzerTab::freq_up_button() const { return w("settings.rf.freq.up"); }
std::string SpectrumAnalyzerTab::lna_scale() const { return w("settings.rf.lna"); }
std::string SpectrumAnalyzerTab::vga_scale() const { return w("settings.rf.vga"); }
std::string SpectrumAnalyzerTab::color_button() const { return w("settings.view.color"); }

void SpectrumAnalyzerTab::init_variables() {
    const std::vector<std::pair<const char*, const char*>> defaults = {
        {FREQ_VAR, "100.0"},  {SR_VAR, "20"},        {LNA_VAR, "24"},      {VGA_VAR, "20"},
        {AMP_VAR, "0"},       {FFT_VAR, "4096"},     {WINDOW_VAR, "Blackman"},
        {AVG_VAR, "4"},       {MAX_HOLD_VAR, "1"},   {MIN_HOLD_VAR, "0"},  {DC_VAR, "1"},
        {PEAK_VAR, "1"},      {REF_VAR, "0.0"},      {FLOOR_VAR, "-110.0"},
        {CMAP_VAR, "viridis"}, {FILL_VAR, "1"},      {WATERFALL_VAR, "1"}, {GRID_VAR, "1"},
    };
    // The defaults are written before the traces below are attached, so these writes do not run
    // the tab's callbacks while other variables are still unset.
    for (const auto& [var, value] : defaults)
        tcl_.set_var(var, value);

    // The interpreter outlives the tab: every callback checks that the tab
    // is still there.
    auto guarded = [this, alive = alive_](void (Tab::*fn)()) {
        return [this, alive, fn](const std::string&) {
            if (*alive)
                (this->*fn)();
        };
    };
    // These variables shape the capture, so a change goes into the configuration the worker reads.
    // The two hold boxes and the peak box have no trace: _update_sa_plot reads them for each
    // frame, and a click shows with the next one.
    for (const char* var : {FREQ_VAR, SR_VAR, FFT_VAR, AMP_VAR, WINDOW_VAR, AVG_VAR, DC_VAR})
        tcl_.trace_writes(var, guarded(&Tab::_sync_sa_cfg));
    for (const char* var : {REF_VAR, FLOOR_VAR, CMAP_VAR, FILL_VAR, GRID_VAR})
        tcl_.trace_writes(var, guarded(&Tab::_apply_sa_view_settings));
    // Switching the waterfall changes the number of plots in the figure, so the axes are built
    // anew instead of being restyled.
    tcl_.trace_writes(WATERFALL_VAR, guarded(&Tab::_rebuild_sa_axes));
    // The gain sliders rest on the radio's steps, however they were moved.
    // A write from inside its own trace does not call the trace again.
    auto snapping = [this, alive = alive_](const char* var, int (*snap)(double)) {
        return [this, alive, var, snap](const std::string& value) {
            // Text that is not a number is left as it stands, and the stored configuration keeps
            // its earlier value.
            double v = 0.0;
            if (!*alive || !parse_number_text(value, v))
                return;
            const std::string snapped = std::to_string(snap(v));
            // The comparison is between texts, not numbers: "24.0" differs from "24", so a value
            // that snaps to 24 is still rewritten in its plain form.
            if (snapped != value)
                tcl_.set_var(var, snapped);
            // The write above does not call this trace again, so the configuration has to be
            // refreshed here, after the variable holds its final value.
            _sync_sa_cfg();
        };
    };
    tcl_.trace_writes(LNA_VAR, snapping(LNA_VAR, &ui::snap_sa_lna));
    tcl_.trace_writes(VGA_VAR, snapping(VGA_VAR, &ui::snap_sa_vga));
}

void SpectrumAnalyzerTab::build_controls() {
    auto command = [this, alive = alive_](const std::string& name,
                                          std::function<void(const TclInterp::Words&)> fn) {
        // Registers the handler and returns its full name, so that a call can stand inline as a
        // widget's -command value: "start" gives orvane_sa_start. The handler's empty string
        // becomes the Tcl result.
        const std::string cmd = cmd_prefix_ + name;
        tcl_.create_command(cmd, [alive, fn = std::move(fn)](const TclInterp::Words& words) {
            if (*alive)
                fn(words);
            return std::string();
        });
        return cmd;
    };
    tcl_.call({"ttk::style", "configure", "Sa.TLabel", "-font", SA_FONT});
    tcl_.call({"ttk::style", "configure", "Sa.TCheckbutton", "-font", SA_FONT});
    tcl_.call({"ttk::style", "configure", "Sa.TButton", "-font", SA_FONT, "-padding", "4 2"});
    tcl_.call({"ttk::style", "configure", "Sa.TLabelframe.Label", "-font", "Helvetica 9 bold"});
    tcl_.call({"ttk::style", "configure", "SaPeak.TLabel", "-font", PEAK_FONT, "-foreground",
               PEAK_COLOR});

    // Top bar.
    const std::string top = w("top");
    tcl_.call({"ttk::frame", top});
    tcl_.call({"pack", top, "-side", "top", "-fill", "x", "-padx", "8", "-pady", "4"});
    tcl_.call({"ttk::button", start_button(), "-text", "▶ Start Spectrum Analyzer", "-style",
               "Sa.TButton", "-command",
               command("start", [this](const auto&) { start_spectrum_analyzer(); })});
    tcl_.call({"ttk::button", stop_button(), "-text", "■ Stop", "-style", "Sa.TButton",
               "-command", command("stop", [this](const auto&) { stop_spectrum_analyzer(); })});
    // Matches the idle state the tab starts in; from here on set_running_buttons keeps the two
    // buttons opposite to each other.
    tcl_.call({stop_button(), "state", "disabled"});
    tcl_.call({"ttk::button", reset_button(), "-text", "Reset Hold Traces", "-style",
               "Sa.TButton", "-command",
               command("reset", [this](const auto&) { reset_sa_holds(); })});
    tcl_.call({"ttk::label", peak_label(), "-text", ui::SA_NO_PEAK_TEXT, "-style",
               "SaPeak.TLabel"});
    // The order of this list is the order on screen, since each button is packed to the left of
    // the space that remains.
    for (const std::string& b : {start_button(), stop_button(), reset_button()})
        tcl_.call({"pack", b, "-side", "left", "-padx", "0 6"});
    tcl_.call({"pack", peak_label(), "-side", "right"});

    // Three frames side by side.
    const std::string settings = w("settings");
    tcl_.call({"ttk::frame", settings});
    tcl_.call({"pack", settings, "-side", "top", "-fill", "x", "-padx", "8"});
    const std::string rf = w("settings.rf");
    const std::string fft = w("settings.fft");
    const std::string view = w("settings.view");
    const std::vector<std::pair<std::string, const char*>> frames = {
        {rf, " RF Hardware Settings "},
        {fft, " FFT & Trace Processing "},
        {view, " Graph & View Settings "}};
    int column = 0;
    for (const auto& [path, title] : frames) {
        tcl_.call({"ttk::labelframe", path, "-text", title, "-style", "Sa.TLabelframe",
                   "-padding", "6 2"});
        tcl_.call({"grid", path, "-row", "0", "-column", std::to_string(column), "-sticky",
                   "nsew", "-padx", "0 6"});
        // Equal weights make the three frames share extra width evenly when the window grows.
        tcl_.call({"grid", "columnconfigure", settings, std::to_string(column), "-weight", "1"});
        ++column;
    }
    // One caption and its control per row of a frame.
    auto row = [this](const std::string& parent, int r, const std::string& caption,
                      const std::string& control) {
        // Appending to the control's own path makes the caption its sibling, so both are laid out
        // in the same parent. The control must already exist when row is called, because grid is
        // applied to it here.
        const std::string label = control + "_l";
        tcl_.call({"ttk::label", label, "-text", caption, "-style", "Sa.TLabel"});
        tcl_.call({"grid", label, "-row", std::to_string(r), "-column", "0", "-sticky", "w",
                   "-pady", "1"});
        tcl_.call({"grid", control, "-row", std::to_string(r), "-column", "1", "-sticky", "w",
                   "-padx", "4 0", "-pady", "1"});
        (void)parent;
    };
    auto combo = [this](const std::string& path, const char* var,
                        const std::vector<std::string>& values, int width) {
        // The choices go in as one list argument for -values. This helper creates the box without
        // placing it; a call to row does that.
        tcl_.run({"ttk::combobox", path, "-textvariable", var, "-values", values, "-state",
                  "readonly", "-width", std::to_string(width), "-font", SA_FONT});
    };
    auto check = [this](const std::string& parent, int r, int col, const std::string& path,
                        const char* text, const char* var) {
        tcl_.call({"ttk::checkbutton", path, "-text", text, "-variable", var, "-onvalue", "1",
                   "-offvalue", "0", "-style", "Sa.TCheckbutton"});
        // Apart from the box to their right, and in line with the controls of
        // the rows above.
        tcl_.call({"grid", path, "-row", std::to_string(r), "-column", std::to_string(col),
                   "-sticky", "w", "-padx", col == 0 ? "0 10" : "4 0"});
        (void)parent;
    };
    // A slider that shows its value.
    auto scale = [this](const std::string& path, const char* var, double from, double to,
                        double resolution) {
        // The classic Tk scale is used because the themed one has no -resolution or -showvalue
        // option.
        const std::vector<std::string> words = {
            "scale", path, "-orient", "horizontal", "-from", format_g(from), "-to", format_g(to),
            "-resolution", format_g(resolution), "-variable", var, "-length", "150",
            "-showvalue", "1", "-font", "Helvetica 8", "-highlightthickness", "0",
            "-sliderlength", "18", "-width", "10"};
        tcl_.call(words);
    };

    // RF hardware.
    const std::string freq = w("settings.rf.freq");
    // This frame groups the entry and its two step buttons, so that row can place them as if they
    // were one control.
    tcl_.call({"ttk::frame", freq});
    tcl_.call({"ttk::button", freq_down_button(), "-text", "-1", "-width", "3", "-style",
               "Sa.TButton", "-command",
               command("freq_down", [this](const auto&) { _step_sa_freq(-1.0); })});
    tcl_.call({"ttk::entry", freq_entry(), "-textvariable", FREQ_VAR, "-width", "10", "-font",
               SA_FONT});
    tcl_.call({"ttk::button", freq_up_button(), "-text", "+1", "-width", "3", "-style",
               "Sa.TButton", "-command",
               command("freq_up", [this](const auto&) { _step_sa_freq(1.0); })});
    for (const std::string& p : {freq_down_button(), freq_entry(), freq_up_button()})
        tcl_.call({"pack", p, "-side", "left", "-padx", "0 2"});
    row(rf, 0, "Center Freq (MHz):", freq);
    combo(w("settings.rf.sr"), SR_VAR, SR_CHOICES, 6);
    row(rf, 1, "Sample Rate / BW (MHz):", w("settings.rf.sr"));
    // With a resolution of 1 the slider can be dragged to any whole number; the trace set in
    // init_variables then moves it to a step of the radio.
    scale(lna_scale(), LNA_VAR, 0, 40, 1);
    row(rf, 2, "LNA Gain (0-40 dB):", lna_scale());
    scale(vga_scale(), VGA_VAR, 0, 62, 1);
    row(rf, 3, "VGA Gain (0-62 dB):", vga_scale());
    check(rf, 4, 0, w("settings.rf.amp"), "RF Amp (+14 dB)", AMP_VAR);
    // Bound to the window's variable rather than one of this tab's, so init_variables gives it no
    // default. The worker gets the setting through the window too, by way of hooks.bias_tee.
    check(rf, 4, 1, w("settings.rf.bias"), "Bias-Tee (+3.3V)", VazaDIZovuzudoVez::BIAS_TEE_VAR);

    // FFT and traces.
    combo(w("settings.fft.size"), FFT_VAR, FFT_CHOICES, 8);
    row(fft, 0, "FFT Size:", w("settings.fft.size"));
    combo(w("settings.fft.window"), WINDOW_VAR, WINDOW_CHOICES, 12);
    row(fft, 1, "Window Function:", w("settings.fft.window"));
    // The bounds hold for the arrows, not for typing: other text can be entered and reaches
    // read_controls unchanged.
    tcl_.call({"ttk::spinbox", w("settings.fft.avg"), "-from", "1", "-to", "32", "-increment",
               "1", "-textvariable", AVG_VAR, "-width", "5", "-font", SA_FONT});
    row(fft, 2, "Frame Averaging:", w("settings.fft.avg"));
    check(fft, 3, 0, w("settings.fft.max"), "Max Hold Trace", MAX_HOLD_VAR);
    check(fft, 3, 1, w("settings.fft.min"), "Min Hold Trace", MIN_HOLD_VAR);
    check(fft, 4, 0, w("settings.fft.dc"), "DC Spike Removal", DC_VAR);
    check(fft, 4, 1, w("settings.fft.peak"), "Auto Peak Marker", PEAK_VAR);

    // Graph and view.
    scale(w("settings.view.ref"), REF_VAR, -60, 10, 1);
    row(view, 0, "Ref Level (Max dBFS):", w("settings.view.ref"));
    scale(w("settings.view.floor"), FLOOR_VAR, -140, -40, 1);
    row(view, 1, "Floor (Min dBFS):", w("settings.view.floor"));
    combo(w("settings.view.cmap"), CMAP_VAR, CMAP_CHOICES, 9);
    row(view, 2, "Waterfall Colormap:", w("settings.view.cmap"));
    // A classic button: the themed one cannot be painted.
    tcl_.call({"button", color_button(), "-text", "Trace Color", "-font", SA_FONT,
               "-background", sa_trace_color_, "-activebackground", sa_trace_color_,
               "-foreground", ui::_contrast_fg(sa_trace_color_), "-activeforeground",
               ui::_contrast_fg(sa_trace_color_), "-relief", "raised", "-padx", "6", "-pady",
               "1", "-command",
               command("color", [this](const auto&) { _pick_sa_trace_color(); })});
    tcl_.call({"grid", color_button(), "-row", "3", "-column", "0", "-sticky", "w", "-pady",
               "2"});
    check(view, 3, 1, w("settings.view.fill"), "Fill Area", FILL_VAR);
    check(view, 4, 0, w("settings.view.waterfall"), "Waterfall View", WATERFALL_VAR);
    check(view, 4, 1, w("settings.view.grid"), "Grid", GRID_VAR);
}

void SpectrumAnalyzerTab::build_plot() {
    // Runs when Tk is idle, at the request of request_redraw. One run can cover many data frames
    // and setting changes.
    tcl_.create_command(cmd_prefix_ + "redraw", [this, alive = alive_](const TclInterp::Words&) {
        if (*alive) {
            // Cleared before drawing, so that a request made from then on schedules another redraw
            // instead of being swallowed.
            redraw_pending_ = false;
            view_->draw();
            // frames_drawn_ counts frames put into the figure, frames_rendered_ the redraws that
            // showed at least one new frame. Three frames arriving before one redraw raise the
            // first by 3 and the second by 1, while a redraw for a changed setting alone raises
            // neither.
            if (frames_shown_ != frames_drawn_) {
                frames_shown_ = frames_drawn_;
                ++frames_rendered_;
            }
        }
        return std::string();
    });
    ChartViewOptions opts;
    opts.dpi = 100.0;
    opts.initial_width_px = 1000;  // 10 x 6 inches
    opts.initial_height_px = 600;
    view_ = std::make_unique<ChartView>(tcl_, w("plot"), opts);
    view_->figure().face = chart::rgb(FIGURE_FACE);
    // A resize draws at once instead of waiting for idle, and leaves the frame counters alone.
    view_->on_resize([this] { view_->draw(); });
    tcl_.call({"pack", view_->frame(), "-side", "top", "-fill", "both", "-expand", "1", "-padx",
               "8", "-pady", "4"});
}

// A variable that cannot be read gives empty text, which checked takes as off and number_var
// replaces with its fallback.
std::string SpectrumAnalyzerTab::var_text(const char* var) {
    auto v = tcl_.get_var(var);
    return v ? v.value() : std::string();
}

// Compares with the exact -onvalue of the check boxes, so a script that writes "true" leaves the
// option off.
bool SpectrumAnalyzerTab::checked(const char* var) {
    return var_text(var) == "1";
}

// Infinities and NaN count as unusable too, since the results become axis limits and colour
// ranges.
double SpectrumAnalyzerTab::number_var(const char* var, double fallback) {
    double v = 0.0;
    if (!parse_number_text(var_text(var), v) || !std::isfinite(v))
        return fallback;
    return v;
}

ui::SaControls SpectrumAnalyzerTab::read_controls() {
    ui::SaControls c;
    c.freq = var_text(FREQ_VAR);
    c.sr = var_text(SR_VAR);
    c.fft_size = var_text(FFT_VAR);
    // The sliders may hold "24.0" when set from a script.
    auto gain_text = [this](const char* var) {
        double v = 0.0;
        const std::string text = var_text(var);
        // Turns "24.0" into "24" by cutting off the fraction. The size limit is there because
        // converting a double that does not fit an int is undefined; text outside it is handed on
        // as it is.
        if (parse_number_text(text, v) && std::isfinite(v) && std::abs(v) < 1e6)
            return std::to_string(static_cast<int>(v));
        return text;
    };
    c.lna = gain_text(LNA_VAR);
    c.vga = gain_text(VGA_VAR);
    c.amp = checked(AMP_VAR);
    c.window = var_text(WINDOW_VAR);
    c.avg = var_text(AVG_VAR);
    c.dc_remove = checked(DC_VAR);
    return c;
}

// The Tcl variables are read before the lock is taken, so the worker waits for no more than the
// copy. Replacing the whole structure at once means it never sees half of a change.
void SpectrumAnalyzerTab::_sync_sa_cfg() {
    const ui::SaConfig cfg = ui::sa_config_from_controls(read_controls());
    std::lock_guard<std::mutex> lock(_sa_cfg_lock);
    _sa_cfg = cfg;
}

// Called from the worker through hooks.config. It returns a copy, so the caller works on settings
// that stay fixed until it asks again.
ui::SaConfig SpectrumAnalyzerTab::sa_cfg() const {
    std::lock_guard<std::mutex> lock(_sa_cfg_lock);
    return _sa_cfg;
}

void SpectrumAnalyzerTab::set_running_buttons(bool running) {
    tcl_.call({start_button(), "state", running ? "disabled" : "!disabled"});
    tcl_.call({stop_button(), "state", running ? "!disabled" : "disabled"});
}

void SpectrumAnalyzerTab::error_box(const std::string& icon, const std::string& title,
                                    const std::string& text) {
    // A worker's box that arrives after the window closed has no window to
    // belong to.
    if (shut_down_)
        return;
    // The box waits for an answer while events are still handled, so other callbacks, including
    // posted ones, may run before this returns.
    tcl_.call({"tk_messageBox", "-parent", ".", "-icon", icon, "-title", title, "-message",
               text});
}

// Refuses in turn a closed or running tab, a radio busy with another activity, and an unusable
// frequency. Nothing is changed until all these checks have passed, so a refusal leaves the
// buttons and the held traces as they were.
void SpectrumAnalyzerTab::start_spectrum_analyzer() {
    if (shut_down_ || app_.is_sa_running.load())
        return;
    radio::HackrfActivityFlags flags;
    flags.set(radio::HackrfActivity::Record, app_.is_recording.load());
    flags.set(radio::HackrfActivity::Replay, app_.is_replaying.load());
    flags.set(radio::HackrfActivity::Scan, app_.is_scanning.load());
    if (auto refusal = flags.refusal(radio::HackrfStartAction::StartSpectrumAnalyzer)) {
        error_box("warning", radio::HACKRF_BUSY_TITLE, *refusal);
        return;
    }
    if (!ui::sa_start_freq_mhz(var_text(FREQ_VAR))) {
        error_box("error", INVALID_FREQ_TITLE, INVALID_FREQ_TEXT);
        return;
    }
    _sync_sa_cfg();
    reset_sa_holds();
    // The number has to rise before the running flag is set. A worker of an earlier run may still
    // be winding down, and with the flag up and the old number in place it would take itself for
    // current and carry on.
    const std::int64_t run_id = ++app_._sa_session_id;
    app_.is_sa_running = true;
    set_running_buttons(true);
    // Collects threads that have finished, so the list does not grow with every start. It does not
    // wait for one that is still ending, which would freeze the window.
    join_workers(false);
    // Shared between the thread and its list entry, so the flag stays at one address when the
    // vector moves its entries. The thread sets it as its last act.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([this, run_id, done] {
                                  _spectrum_analyzer_loop(run_id);
                                  *done = true;
                              }),
                              done});
}

// Without a number this ends whatever run is current; a worker passes its own, so a late request
// cannot end a newer run. If run 5 posts its stop, and a click on Stop makes the number 6 and a
// new start 7, then 5 no longer matches and the call does nothing.
void SpectrumAnalyzerTab::stop_spectrum_analyzer(std::optional<std::int64_t> run_id) {
    if (run_id && *run_id != app_._sa_session_id.load())
        return;
    if (!run_id)
        ++app_._sa_session_id;
    // The worker's runner sees the run end at its next poll and sends its
    // tool SIGTERM; nothing here waits for it.
    app_.is_sa_running = false;
    // After shutdown the widgets may be gone, so they are left alone.
    if (!shut_down_)
        set_running_buttons(false);
}

// Can be called ahead of the destructor, which calls it again to no effect. It signals the worker
// without waiting for it, and from then on starts, message boxes and button updates are refused.
void SpectrumAnalyzerTab::shutdown() {
    if (shut_down_)
        return;
    if (app_.is_sa_running.load())
        ++app_._sa_session_id;
    app_.is_sa_running = false;
    shut_down_ = true;
}

void SpectrumAnalyzerTab::join_workers(bool all) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (all || it->done->load()) {
            // A std::thread that is destroyed while still joinable ends the program, so the join
            // comes before the erase. For an entry marked done the wait is brief; with all set, it
            // lasts as long as the worker needs.
            if (it->thread.joinable())
                it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

// Finished threads that have not been joined yet are left out of the count.
std::size_t SpectrumAnalyzerTab::running_workers() const {
    return static_cast<std::size_t>(std::count_if(
        workers_.begin(), workers_.end(), [](const Worker& wk) { return !wk.done->load(); }));
}

// Lets a worker hand a job over to the thread that owns the widgets. The alive flag is read when
// the job runs, not when it is posted, so a job that outlasts the tab is dropped without touching
// it.
void SpectrumAnalyzerTab::post(std::function<void()> fn) {
    app_.poster()->post([alive = alive_, fn = std::move(fn)] {
        if (*alive)
            fn();
    });
}

// Body of the worker thread. The hooks are its way to the tab: settings come as copies taken under
// the lock, and whatever touches widgets, held traces or the waterfall goes through post.
void SpectrumAnalyzerTab::_spectrum_analyzer_loop(std::int64_t run_id) {
    // Both tests are needed: the flag alone would be true again after a quick stop and restart,
    // and the number alone stays the same when a worker's own stop request ends the run.
    auto current = [this, run_id] {
        return app_.is_sa_running.load() && app_._sa_session_id.load() == run_id;
    };
    ui::SaLoopHooks hooks;
    hooks.config = [this] { return sa_cfg(); };
    hooks.current = current;
    hooks.bias_tee = [this] { return app_._bias_tee_flag(); };
    hooks.reset_holds = [this] { post([this] { reset_sa_holds(); }); };
    hooks.frame = [this](ui::SaFrame frame) {
        // The frame travels through frames_ rather than inside the posted job, and a drain is
        // posted only when offer returns true, not for every frame.
        if (frames_.offer(std::move(frame)))
            post([this] { _drain_sa_plot_frame(); });
    };
    hooks.error_box = [this](const std::string& title, const std::string& text) {
        post([this, title, text] { error_box("error", title, text); });
    };
    hooks.stop = [this, run_id] { post([this, run_id] { stop_spectrum_analyzer(run_id); }); };
    hooks.sleep = [current](double sec) {
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::microseconds(static_cast<long long>(sec * 1e6));
        // Sleeps in slices of at most 20 ms and checks the run between them, so a stop cuts a long
        // wait short. A wait of 0.05 s takes slices of about 20, 20 and 10 ms; zero or less
        // returns at once.
        while (current()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= end)
                break;
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(end - now,
                                                              std::chrono::milliseconds(20)));
        }
    };
    hooks.dsp_executor = [this] {
        compute::DesktopDspPool* pool = app_.dsp_pool();
        // Without a pool the loop receives an empty executor.
        return pool != nullptr ? pool->executor() : compute::DspExecutor{};
    };
    // Local to the run, so overlapping workers do not share a runner, and it is destroyed before
    // the thread marks itself done.
    radio::ProcessHackrfRunner runner;
    ui::run_spectrum_analyzer_loop(runner, hooks);
}

// Finding nothing to take is normal and draws nothing. Frequencies and levels come out of the same
// frame, so they belong together.
void SpectrumAnalyzerTab::_drain_sa_plot_frame() {
    if (auto frame = frames_.take())
        _update_sa_plot(frame->freq_mhz, frame->psd_db);
}

// Neither object has a lock here: the worker asks for a reset through post instead of calling this
// directly.
void SpectrumAnalyzerTab::reset_sa_holds() {
    holds_.reset();
    waterfall_.reset();
}

void SpectrumAnalyzerTab::relieve_memory() {
    // During a run the next frame would fill the memory again, so nothing is dropped.
    if (app_.is_sa_running.load())
        return;
    holds_.drop_max();
    waterfall_.reset();
    // The picture's copy of the history goes too; the next run makes a new one.
    if (wf_image_ != nullptr) {
        // An image exists only together with its axes, because _rebuild_sa_axes clears both
        // pointers at once. The pointer is set to null after the removal, which tells
        // _update_sa_plot to create a new image.
        wf_ax_->remove(*wf_image_);
        wf_image_ = nullptr;
        request_redraw();
    }
}

void SpectrumAnalyzerTab::_step_sa_freq(double step_mhz) {
    // Writing the variable fires its trace, so a running worker finds the new frequency in its
    // configuration. The held traces and history belong to the old band and are cleared next.
    tcl_.set_var(FREQ_VAR, ui::sa_step_freq_text(var_text(FREQ_VAR), step_mhz));
    reset_sa_holds();
}

void SpectrumAnalyzerTab::_pick_sa_trace_color() {
    auto chosen = tcl_.call({"tk_chooseColor", "-parent", ".", "-title", COLOR_DIALOG_TITLE,
                             "-initialcolor", sa_trace_color_});
    // The dialog returns an empty string when it is cancelled, and the present colour then stays.
    if (!chosen || chosen.value().empty())
        return;
    sa_trace_color_ = chosen.value();
    const std::string fg = ui::_contrast_fg(sa_trace_color_);
    tcl_.call({color_button(), "configure", "-background", sa_trace_color_, "-activebackground",
               sa_trace_color_, "-foreground", fg, "-activeforeground", fg});
    // Recolours the live line at once. The filled area takes the new colour when the next frame
    // rebuilds it.
    _apply_sa_view_settings();
}

void SpectrumAnalyzerTab::_rebuild_sa_axes() {
    chart::Figure& fig = view_->figure();
    fig.clear();
    // Clearing the figure removes the axes and what was drawn in them, so the old pointers must
    // not be used again. The line and marker pointers are replaced further down.
    spec_ax_ = wf_ax_ = nullptr;
    fill_ = nullptr;
    // Just the picture is gone; waterfall_ keeps its rows. With the waterfall shown, the next
    // frame creates an image and copies the stored history into it.
    wf_image_ = nullptr;
    chart::SubplotParams params;
    params.left = 0.08;
    params.right = 0.97;
    params.bottom = 0.09;
    params.top = 0.94;
    params.hspace = STACK_GAP;
    const bool with_waterfall = checked(WATERFALL_VAR);
    // With weights of 1.35 and 1.0 the spectrum gets about 57 percent of the height the two plots
    // share.
    std::vector<chart::Axes*> axes =
        with_waterfall ? fig.add_stacked_axes({1.35, 1.0}, params) : fig.add_stacked_axes({1.0}, params);
    spec_ax_ = axes[0];
    style_axes(*spec_ax_);
    spec_ax_->title = "Live RF Power Spectral Density (FFT)";
    spec_ax_->ylabel = "Power (dBFS)";

    chart::LineStyle live_style;
    live_style.color = chart::rgb(sa_trace_color_);
    live_style.width_pt = 1.2;
    live_ = &spec_ax_->add<chart::Line>();
    live_->style = live_style;
    live_->label = "Live PSD";
    auto hold_line = [this](const char* color, const char* label) {
        chart::Line& line = spec_ax_->add<chart::Line>();
        line.style.color = chart::rgb(color);
        line.style.width_pt = 0.9;
        line.style.alpha = 0.85;
        line.label = label;
        return &line;
    };
    max_line_ = hold_line(MAX_HOLD_COLOR, "Max Hold");
    min_line_ = hold_line(MIN_HOLD_COLOR, "Min Hold");
    peak_marker_ = &spec_ax_->add<chart::Markers>();
    peak_marker_->marker.shape = chart::MarkerShape::circle;
    peak_marker_->marker.size_pt = 6.0;
    peak_marker_->marker.face = chart::rgb(MARKER_COLOR);
    peak_marker_->label = "Peak";
    peak_marker_->zorder = 3.0;
    peak_text_ = &spec_ax_->annotate("", 0.0, 0.0,
                                     chart::FontStyle{chart::rgb(PEAK_TEXT_COLOR), 8.0, true},
                                     8.0, 6.0);
    // Hidden until a frame yields a peak, since there is no text or position for it yet.
    peak_text_->visible = false;
    spec_ax_->legend.visible = true;
    spec_ax_->legend.location = chart::LegendLocation::upper_right;
    spec_ax_->legend.font_size_pt = 8.0;
    spec_ax_->legend.face = chart::rgb(LEGEND_FACE);
    spec_ax_->legend.edge = chart::rgb(SPINE_COLOR);
    spec_ax_->legend.text = chart::rgb(TICK_COLOR);

    if (with_waterfall) {
        wf_ax_ = axes[1];
        style_axes(*wf_ax_);
        wf_ax_->xlabel = "Frequency (MHz)";
        wf_ax_->ylabel = "History (Frames)";
    } else {
        // The frequency axis is named on the lowest plot alone, which is the spectrum when there
        // is no waterfall.
        spec_ax_->xlabel = "Frequency (MHz)";
    }
    // The views stored for going back belong to the axes that were just removed.
    view_->navigator().forget_history();
    _apply_sa_view_settings();
}

void SpectrumAnalyzerTab::_apply_sa_view_settings() {
    // A trace can fire while the controls are still being built, before any axes exist. Nothing is
    // lost, because _rebuild_sa_axes ends with a call to this method.
    if (spec_ax_ == nullptr)
        return;
    const ui::SaLevelRange range =
        ui::sa_level_range(number_var(REF_VAR, 0.0), number_var(FLOOR_VAR, -110.0));
    spec_ax_->set_ylim(range.floor_db, range.ref_db);
    spec_ax_->grid.visible = checked(GRID_VAR);
    spec_ax_->grid.color = chart::rgb(SPINE_COLOR);
    spec_ax_->grid.alpha = GRID_ALPHA;
    spec_ax_->grid.dash_pt = chart::dashed_pattern(spec_ax_->grid.width_pt);
    live_->style.color = chart::rgb(sa_trace_color_);
    // Changing the palette and limits of the existing image recolours the whole history at once,
    // also when no run is active.
    if (wf_image_ != nullptr) {
        wf_image_->colormap = chart::colormap_from_name(var_text(CMAP_VAR))
                                  .value_or(chart::ColormapId::viridis);
        wf_image_->vmin = range.floor_db;
        wf_image_->vmax = std::max(range.floor_db + ui::SA_MIN_SPAN_DB,
                                   number_var(REF_VAR, 0.0));
    }
    request_redraw();
}

void SpectrumAnalyzerTab::_update_sa_plot(const std::vector<float>& freq_mhz,
                                          const std::vector<float>& psd_db) {
    // A frame can still be waiting when the run is stopped, and it is dropped here. The emptiness
    // test protects front() and back() below, and the size test keeps each level paired with its
    // frequency.
    if (!app_.is_sa_running.load() || spec_ax_ == nullptr || psd_db.empty() ||
        freq_mhz.size() != psd_db.size())
        return;
    // The extremes are gathered even while the hold boxes are off, so ticking one later shows
    // everything since the last reset.
    holds_.update(psd_db);
    spec_ax_->set_xlim(freq_mhz.front(), freq_mhz.back());
    live_->set_data(std::span<const float>(freq_mhz), std::span<const float>(psd_db));
    // Setting empty data is how a hold line is blanked while its object stays in the plot.
    const std::span<const float> none;
    if (checked(MAX_HOLD_VAR))
        max_line_->set_data(std::span<const float>(freq_mhz), std::span<const float>(holds_.max_db()));
    else
        max_line_->set_data(none, none);
    if (checked(MIN_HOLD_VAR))
        min_line_->set_data(std::span<const float>(freq_mhz), std::span<const float>(holds_.min_db()));
    else
        min_line_->set_data(none, none);

    const double floor_db = number_var(FLOOR_VAR, -110.0);
    const double ref_db = number_var(REF_VAR, 0.0);
    // The old area is removed whether or not a new one follows, so unticking the box clears it
    // with the next frame. A new one picks up the current floor and colour.
    if (fill_ != nullptr) {
        spec_ax_->remove(*fill_);
        fill_ = nullptr;
    }
    if (checked(FILL_VAR)) {
        fill_ = &spec_ax_->add<chart::Fill>();
        fill_->color = chart::rgb(sa_trace_color_);
        fill_->alpha = FILL_ALPHA;
        fill_->baseline = floor_db;
        fill_->set_data(std::span<const float>(freq_mhz), std::span<const float>(psd_db));
    }

    if (auto peak = ui::sa_find_peak(freq_mhz, psd_db)) {
        // The label in the top bar follows the peak in any case; the check box governs just the
        // marker and its text in the plot.
        tcl_.call({peak_label(), "configure", "-text", ui::sa_peak_label(*peak)});
        const bool marker = checked(PEAK_VAR);
        peak_marker_->visible = marker;
        peak_text_->visible = marker;
        if (marker) {
            const double px[1] = {peak->freq_mhz};
            const double py[1] = {peak->value_db};
            peak_marker_->set_data(px, py);
            peak_text_->text = ui::sa_peak_annotation(*peak);
            peak_text_->x = peak->freq_mhz;
            peak_text_->y = peak->value_db;
        }
    }

    // While the view is off no rows are stored, so the frames of that time are absent from the
    // history when it is switched on again.
    if (wf_ax_ != nullptr) {
        waterfall_.push(psd_db, static_cast<float>(floor_db));
        const auto cols = waterfall_.width();
        if (wf_image_ == nullptr) {
            wf_image_ = &wf_ax_->add<chart::Image>();
            wf_image_generation_ = waterfall_.generation() + 1;  // forces a full copy below
        }
        // A full copy is made when the stored history has a new generation or the row width
        // differs from the image's. Otherwise adding the one new row is enough to keep the two in
        // step, which is far less work per frame.
        if (wf_image_generation_ != waterfall_.generation() || wf_image_->cols() != cols) {
            waterfall_.copy_rows(wf_scratch_);
            wf_image_->set_data(waterfall_.rows(), cols, wf_scratch_);
            wf_image_generation_ = waterfall_.generation();
        } else {
            wf_image_->push_row_top(psd_db);
        }
        // The vertical limits run from the row count at the bottom to 0 at the top, so the newest
        // row, pushed in at the top, has age 0.
        wf_image_->extent = chart::Extent{freq_mhz.front(), freq_mhz.back(),
                                          static_cast<double>(ui::SA_WATERFALL_ROWS), 0.0};
        wf_image_->colormap = chart::colormap_from_name(var_text(CMAP_VAR))
                                  .value_or(chart::ColormapId::viridis);
        wf_image_->vmin = floor_db;
        // Keeps the upper limit above the lower one when the sliders cross: with a floor of -40
        // and a reference of -60, the result is -40 plus the minimum span.
        wf_image_->vmax = std::max(floor_db + ui::SA_MIN_SPAN_DB, ref_db);
    }
    ++frames_drawn_;
    request_redraw();
}

// Merges requests: while one redraw is waiting, further ones return at once, and the waiting one
// draws the figure as it stands by then.
void SpectrumAnalyzerTab::request_redraw() {
    if (redraw_pending_ || view_ == nullptr)
        return;
    // At idle, with the widgets' own redraws: frames that come faster than
    // the figure renders then never starve the rest of the window.
    auto id = tcl_.call({"after", "idle", cmd_prefix_ + "redraw"});
    // The pending mark is set only if Tcl accepted the script. Otherwise later requests would wait
    // for a redraw that never comes. The id is kept so the destructor can cancel it.
    if (id) {
        redraw_pending_ = true;
        redraw_after_id_ = id.value();
    }
}

}  // namespace orvane::desktop
