/*
 * Builds, updates and tears down a second top-level Tk window with a button bar, a discovery tree,
 * a chart and a feed. The constructor registers the Tcl commands once, and each build names them
 * in its buttons, so they outlast a closed window. rows_ doubles as the open flag: it is set while
 * the panes are built and reset in close(), and the update methods do nothing without it or the
 * chart. Changes that were not drawn are marked stale, and redraw_due() tells the caller when to
 * draw them.
 */
#include "desktop/scan_monitor.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <utility>

#include "desktop/discovery_tree.h"
#include "desktop/log_widget.h"

namespace orvane::desktop {

namespace {

constexpr const char* TOP = ".scan_monitor.top";
constexpr const char* PANE = ".scan_monitor.pane";
constexpr const char* LIST_FRAME = ".scan_monitor.pane.list";
constexpr const char* CHART_PANE = ".scan_monitor.pane.chart";
constexpr const char* FEED_FRAME = ".scan_monitor.feed";
constexpr int TREE_ROWS = 16;
constexpr int FEED_LINES = 7;
constexpr int FEED_CHARS = 90;

// Gives each monitor its own command names, such as orvane_monitor1_start, so a second one in the
// same interpreter neither replaces the first one's commands nor deletes them when it is
// destroyed.
std::atomic<unsigned> next_monitor_number{1};

// The steady clock keeps the redraw throttle independent of changes to the system time.
double monotonic_sec() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ScanMonitor::ScanMonitor(TclInterp& tcl, ScanMonitorActions actions)
    : tcl_(tcl), actions_(std::move(actions)) {
    command_prefix_ = "orvane_monitor" + std::to_string(next_monitor_number++) + "_";
    // The commands keep pointers into actions_, so they must not outlive this object; the
    // destructor deletes them. redraw_chart is left out because the chart's resize handler calls
    // it directly.
    const std::pair<const char*, std::function<void()>*> commands[] = {
        {"start", &actions_.start},    {"stop", &actions_.stop},      {"clear", &actions_.clear},
        {"pdf", &actions_.export_pdf}, {"csv", &actions_.export_csv}, {"kml", &actions_.export_kml},
        {"close", &actions_.close},
    };
    for (const auto& command : commands) {
        std::function<void()>* fn = command.second;
        tcl_.create_command(command_prefix_ + command.first, [fn](const TclInterp::Words&) {
            // An action left unset makes its button do nothing; calling an empty std::function
            // would throw.
            if (*fn)
                (*fn)();
            return std::string();
        });
    }
}

// The window goes first, so no button is left that names a deleted command. Renaming a Tcl command
// to the empty string deletes it. The name list must match the one in the constructor.
ScanMonitor::~ScanMonitor() {
    close();
    for (const char* name : {"start", "stop", "clear", "pdf", "csv", "kml", "close"})
        tcl_.call({"rename", command_prefix_ + name, ""});
}

bool ScanMonitor::open() {
    // Both tests are needed: rows_ stays set when a script destroys the window, so is_open() alone
    // would try to raise a widget that is gone.
    if (is_open() && tcl_.widget_exists(WINDOW)) {
        tcl_.call({"wm", "deiconify", WINDOW});
        tcl_.call({"raise", WINDOW});
        tcl_.call({"focus", WINDOW});
        return false;
    }
    // A window destroyed behind our back (by a script) is built afresh.
    close();
    build();
    return true;
}

void ScanMonitor::close() {
    const bool had_chart = chart_ != nullptr;
    if (had_chart) {
        chart_->figure().clear();
        chart_.reset();
    }
    // The state is reset before the window is destroyed, so anything that runs during the destroy
    // already sees the monitor as closed.
    rows_.reset();
    // The cached texts must go with their labels. New labels start empty, and a remembered text
    // would make the setter skip the same text after reopening, leaving the label blank.
    status_text_.clear();
    gps_text_.clear();
    redraw_count_ = 0;
    stale_ = false;
    if (tcl_.widget_exists(WINDOW))
        tcl_.call({"destroy", WINDOW});
}

void ScanMonitor::build() {
    tcl_.call({"toplevel", WINDOW});
    tcl_.call({"wm", "title", WINDOW, TITLE});
    tcl_.call({"wm", "geometry", WINDOW, "1320x800"});
    // This replaces Tk's default of destroying the window at once: the close action runs instead,
    // and the window stays until close() is called.
    tcl_.call({"wm", "protocol", WINDOW, "WM_DELETE_WINDOW", command_prefix_ + "close"});
    build_top_bar();
    // The feed is packed from the bottom before the panes, so the panes take
    // whatever height is left and the feed keeps its seven lines.
    tcl_.call({"ttk::labelframe", FEED_FRAME, "-text", " Real-Time New Signal, Match & GPS Feed "});
    tcl_.call({"pack", FEED_FRAME, "-side", "bottom", "-fill", "x", "-padx", "6", "-pady", "4"});
    // append_feed() and clear_views() reach this widget through the constant FEED, which has to
    // equal the path returned here.
    const std::string feed = create_log_widget(tcl_, child_path(FEED_FRAME, "log"), FEED_LINES);
    tcl_.call({feed, "configure", "-width", std::to_string(FEED_CHARS)});
    tcl_.call({"pack", child_path(FEED_FRAME, "log"), "-fill", "both", "-expand", "1", "-padx", "4",
               "-pady", "4"});
    build_panes();
}

void ScanMonitor::build_top_bar() {
    tcl_.call({"ttk::frame", TOP});
    tcl_.call({"pack", TOP, "-side", "top", "-fill", "x", "-padx", "6", "-pady", "4"});
    struct Button {
        const char* name;
        const char* text;
    };
    // Each name serves twice: "pdf" becomes the widget .scan_monitor.top.pdf and the command
    // suffix, so it must match both the header's path constants and the constructor's table. The
    // null entry places the separator.
    const Button left[] = {{"start", "▶ Start Scan"}, {"stop", "■ Stop Scan"},
                           {"clear", "Clear"},        {nullptr, nullptr},
                           {"pdf", "Export PDF"},     {"csv", "Export CSV"},
                           {"kml", "Export KML"}};
    for (const Button& b : left) {
        if (b.name == nullptr) {
            const std::string sep = child_path(TOP, "sep");
            tcl_.call({"ttk::separator", sep, "-orient", "vertical"});
            tcl_.call({"pack", sep, "-side", "left", "-fill", "y", "-padx", "6"});
            continue;
        }
        const std::string path = child_path(TOP, b.name);
        tcl_.call({"ttk::button", path, "-text", b.text, "-command", command_prefix_ + b.name});
        tcl_.call({"pack", path, "-side", "left", "-padx", "0 3"});
    }
    // Packed from the right: the status label ends the bar, the GPS label
    // stands before it.
    tcl_.call({"ttk::label", STATUS_LABEL, "-text", "", "-font", DISCOVERY_BOLD_FONT});
    tcl_.call({"pack", STATUS_LABEL, "-side", "right"});
    tcl_.call({"ttk::label", GPS_LABEL, "-text", "", "-font", DISCOVERY_BOLD_FONT});
    tcl_.call({"pack", GPS_LABEL, "-side", "right", "-padx", "0 12"});
}

void ScanMonitor::build_panes() {
    tcl_.call({"ttk::panedwindow", PANE, "-orient", "horizontal"});
    tcl_.call({"pack", PANE, "-side", "top", "-fill", "both", "-expand", "1", "-padx", "6", "-pady",
               "2"});
    tcl_.call({"ttk::labelframe", LIST_FRAME, "-text",
               " Hierarchical 1 MHz Signal & Match List (Discovery Order + GPS) "});
    tcl_.call({"ttk::labelframe", CHART_PANE, "-text",
               " Real-Time Signal Discovery & Signature Match Chart "});
    // The tree asks for the width of all its columns, which would leave the
    // chart a sliver: the list pane asks for its share of the window instead
    // (its scroll bar shows the rest).
    tcl_.call({LIST_FRAME, "configure", "-width", "780", "-height", "420"});
    // Without this the grid would resize the frame to fit the tree and override the width and
    // height just set.
    tcl_.call({"grid", "propagate", LIST_FRAME, "0"});
    // Weights share out spare width: of 100 extra pixels the list gets 60 and the chart 40.
    tcl_.call({PANE, "add", LIST_FRAME, "-weight", "3"});
    tcl_.call({PANE, "add", CHART_PANE, "-weight", "2"});
    // From here on is_open() is true, although the chart does not exist yet; redraw() therefore
    // tests chart_ itself.
    rows_ =
        std::make_unique<DiscoveryRows>(tcl_, create_discovery_tree(tcl_, LIST_FRAME, TREE_ROWS));

    ChartViewOptions options;
    options.toolbar = false;
    options.dpi = ui::MONITOR_FIGURE_DPI;
    // Rounding keeps a product such as 649.9999 at 650 pixels, where a plain cast would cut it to
    // 649.
    options.initial_width_px =
        static_cast<int>(std::lround(ui::MONITOR_FIGURE_WIDTH_IN * ui::MONITOR_FIGURE_DPI));
    options.initial_height_px =
        static_cast<int>(std::lround(ui::MONITOR_FIGURE_HEIGHT_IN * ui::MONITOR_FIGURE_DPI));
    chart_ = std::make_unique<ChartView>(tcl_, CHART_FRAME, options);
    // Drawing needs the entries and counts, which the monitor does not keep, so a resize asks the
    // owner for a redraw.
    chart_->on_resize([this] {
        if (actions_.redraw_chart)
            actions_.redraw_chart();
    });
    tcl_.call({"pack", CHART_FRAME, "-fill", "both", "-expand", "1", "-padx", "4", "-pady", "4"});
}

void ScanMonitor::append_feed(const std::vector<std::string>& lines) {
    if (is_open())
        _append_text_widget_batch(tcl_, FEED, lines);
}

void ScanMonitor::clear_views() {
    if (!is_open())
        return;
    rows_->clear();
    if (tcl_.widget_exists(FEED)) {
        // A disabled Tk text widget ignores deletions from scripts as well as typing, so it is
        // enabled just for this one. Index 1.0 is the first character of the first line.
        tcl_.call({FEED, "configure", "-state", "normal"});
        tcl_.call({FEED, "delete", "1.0", "end"});
        tcl_.call({FEED, "configure", "-state", "disabled"});
    }
}

void ScanMonitor::set_status_text(const std::string& text) {
    if (!is_open() || text == status_text_)
        return;
    status_text_ = text;
    tcl_.call({STATUS_LABEL, "configure", "-text", text});
}

void ScanMonitor::set_gps_text(const std::string& text) {
    if (!is_open() || text == gps_text_)
        return;
    gps_text_ = text;
    tcl_.call({GPS_LABEL, "configure", "-text", text});
}

void ScanMonitor::set_scanning(bool scanning) {
    if (!is_open())
        return;
    // In ttk, "disabled" sets the state flag and "!disabled" clears it, so exactly one of the two
    // buttons is usable.
    tcl_.call({START_BUTTON, "state", scanning ? "disabled" : "!disabled"});
    tcl_.call({STOP_BUTTON, "state", scanning ? "!disabled" : "disabled"});
}

void ScanMonitor::redraw(const std::vector<const scan::DesktopDiscoveryEntry*>& entries,
                         const ui::MonitorChartCounts& counts) {
    // The canvas is checked as well because a script can destroy it while chart_ is still held.
    if (!chart_ || !tcl_.widget_exists(chart_->canvas()))
        return;
    ui::draw_monitor_chart(chart_->figure(), entries, counts);
    chart_->draw();
    // Any redraw settles the pending changes, whoever asked for it. The time is taken after
    // drawing, so a slow draw does not use up part of the next interval.
    ++redraw_count_;
    stale_ = false;
    last_redraw_sec_ = monotonic_sec();
}

// Only reports that a redraw is due; the caller has to poll it and then call redraw() with current
// entries. Without a change noted since the last redraw it stays false, however long ago that was.
bool ScanMonitor::redraw_due() const {
    return stale_ && chart_ &&
           monotonic_sec() - last_redraw_sec_ >= scan::DesktopTracker::CHART_REDRAW_INTERVAL_SEC;
}

}  // namespace orvane::desktop
