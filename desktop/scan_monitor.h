#pragma once
// The scanner's monitor window: a second view of the discovery tree and the
// scan feed beside the live stem chart, for a second screen. It holds no scan
// state of its own; the window (VazaDIZovuzudoVez) fills it from its tables
// when it opens and passes every later change on, so closing it loses nothing.
//
// GUI thread only, like the interpreter.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/chart_view.h"
#include "desktop/discovery_rows.h"
#include "desktop/tcl_interp.h"
#include "ui/monitor_chart.h"

namespace orvane::desktop {

// What the monitor's buttons and its close request run.
struct ScanMonitorActions {
    std::function<void()> start;
    std::function<void()> stop;
    std::function<void()> clear;
    std::function<void()> export_pdf;
    std::function<void()> export_csv;
    std::function<void()> export_kml;
    std::function<void()> close;  // the window manager's close request
    // The chart's canvas changed size: draw it again from the current tables.
    std::function<void()> redraw_chart;
};

class ScanMonitor {
  public:
    static constexpr const char* WINDOW = ".scan_monitor";
    static constexpr const char* TITLE =
        "Real-Time 20MHz->1MHz Scanner & Match Monitor — Hierarchy, Chart & GPS";
    static constexpr const char* START_BUTTON = ".scan_monitor.top.start";
    static constexpr const char* STOP_BUTTON = ".scan_monitor.top.stop";
    static constexpr const char* CLEAR_BUTTON = ".scan_monitor.top.clear";
    static constexpr const char* PDF_BUTTON = ".scan_monitor.top.pdf";
    static constexpr const char* CSV_BUTTON = ".scan_monitor.top.csv";
    static constexpr const char* KML_BUTTON = ".scan_monitor.top.kml";
    static constexpr const char* STATUS_LABEL = ".scan_monitor.top.status";
    static constexpr const char* GPS_LABEL = ".scan_monitor.top.gps";
    static constexpr const char* TREE = ".scan_monitor.pane.list.tree";
    static constexpr const char* CHART_FRAME = ".scan_monitor.pane.chart.view";
    static constexpr const char* FEED = ".scan_monitor.feed.log.text";
    // Feed lines copied from the history when the window opens.
    static constexpr std::size_t OPEN_FEED_LINES = 250;

    ScanMonitor(TclInterp& tcl, ScanMonitorActions actions);
    ~ScanMonitor();
    ScanMonitor(const ScanMonitor&) = delete;
    ScanMonitor& operator=(const ScanMonitor&) = delete;

    bool is_open() const { return rows_ != nullptr; }
    // Builds the window and returns true, for the caller to fill it; an open
    // window is restored, raised and focused instead, and false returned.
    bool open();
    // Clears the chart and destroys the window; every widget is then absent.
    void close();

    // The tree's rows while open, else null (skipped by the row functions).
    DiscoveryRows* rows() { return rows_.get(); }
    // The chart while open, else null.
    ChartView* chart() { return chart_.get(); }

    void append_feed(const std::vector<std::string>& lines);
    // Empties the tree and the feed.
    void clear_views();
    void set_status_text(const std::string& text);
    void set_gps_text(const std::string& text);
    // Start enabled while idle, stop while scanning.
    void set_scanning(bool scanning);
    // Draws the chart of the live entries; nothing while closed.
    void redraw(const std::vector<const scan::DesktopDiscoveryEntry*>& entries,
                const ui::MonitorChartCounts& counts);
    // How often the chart was drawn since the window was built (tests).
    std::size_t redraw_count() const { return redraw_count_; }
    // Rows changed without a redraw (the batch throttle held it back): the
    // chart is drawn again once the throttle interval has passed, so it never
    // stays behind the tree once the changes stop.
    void note_changes() { stale_ = is_open(); }
    bool redraw_due() const;

  private:
    void build();
    void build_top_bar();
    void build_panes();

    TclInterp& tcl_;
    ScanMonitorActions actions_;
    std::string command_prefix_;
    std::unique_ptr<DiscoveryRows> rows_;
    std::unique_ptr<ChartView> chart_;
    std::string status_text_;
    std::string gps_text_;
    std::size_t redraw_count_ = 0;
    bool stale_ = false;
    double last_redraw_sec_ = 0.0;  // monotonic
};

}  // namespace orvane::desktop
