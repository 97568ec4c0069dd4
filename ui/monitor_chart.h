#pragma once
// The monitor window's live stem chart of every discovery, drawn into a
// chart::Figure: stems and markers grouped by match category, fading state and
// opacity, number labels on at most 30 entries, and the legend. No toolkit
// here; the window shows the figure's pixels.
//
// Thread-safety: none; the GUI thread owns the figure and the entries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chart/figure.h"
#include "scan/desktop_tracker.h"

namespace orvane::ui {

inline constexpr std::size_t MONITOR_MAX_LABELS = 30;
// At most this many entries are all labelled; beyond it only matched entries
// and the first MONITOR_LABEL_FIRST_ORDERS order numbers are.
inline constexpr std::size_t MONITOR_LABEL_ALL_UP_TO = 28;
inline constexpr std::int64_t MONITOR_LABEL_FIRST_ORDERS = 12;

// The figure's size and plot margins as the monitor window creates it.
inline constexpr double MONITOR_FIGURE_WIDTH_IN = 5.6;
inline constexpr double MONITOR_FIGURE_HEIGHT_IN = 4.4;
inline constexpr double MONITOR_FIGURE_DPI = 96.0;
inline constexpr const char* MONITOR_FIGURE_FACE = "#121417";

struct MonitorChartCounts {
    std::size_t live = 0;
    std::size_t logged = 0;
    std::size_t matches = 0;
};

// "Live Signals: {live} | Logged: {logged} | Matches: {matches}"
std::string monitor_chart_title(const MonitorChartCounts& counts);

// One number label: which entry (index into the entries given) and its text.
struct MonitorChartLabel {
    std::size_t index = 0;
    std::string text;  // "#{order}" [+ " ({match_sim:.0f}%)"]
};
// The labelled entries of `entries` (live entries, discovery order), in
// discovery order unless more than 30 qualify: then the 30 that rank first by
// matched, similarity and maximum, in that ranking.
std::vector<MonitorChartLabel> monitor_chart_labels(
    const std::vector<const scan::DesktopDiscoveryEntry*>& entries);

// Clears `figure` and draws the chart of `entries` (live entries in discovery
// order) into it; title, axis labels and grid also without entries.
void draw_monitor_chart(chart::Figure& figure,
                        const std::vector<const scan::DesktopDiscoveryEntry*>& entries,
                        const MonitorChartCounts& counts);

}  // namespace orvane::ui
