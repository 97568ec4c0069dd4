// The scanner's monitor window as the window drives it (open, fill, close,
// chart), and the report exports of the action bar and the monitor.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "desktop/application.h"
#include "desktop/scan_monitor.h"
#include "desktop/tab_scanner.h"

namespace orvane::desktop {

using namespace scanner_ui;

std::array<DiscoveryRows*, 2> VazaDIZovuzudoVez::discovery_trees() {
    return {scan_rows_.get(), scan_monitor_ ? scan_monitor_->rows() : nullptr};
}

std::string VazaDIZovuzudoVez::monitor_gps_text() const {
    const gps::GpsSnapshot snap = gps_fix_.get_current_gps();
    return "GPS: " + snap.formatted + " (" + snap.fix.mode + ")";
}

void VazaDIZovuzudoVez::open_scan_monitor_window() {
    // The history the new window's feed starts from already holds the lines a
    // drain in progress keeps back: they go to the feeds open before it.
    const bool holding = holding_feed_lines_;
    flush_drain_feed_lines();
    holding_feed_lines_ = holding;
    if (!scan_monitor_ || !scan_monitor_->open())
        return;
    // A new window: everything it shows comes from the tables.
    const std::int64_t fade_limit = _get_fade_max_passes();
    DiscoveryRows* rows = scan_monitor_->rows();
    std::string last_row;
    for (const scan::DesktopDiscoveryEntry* e : tracker_->live_entries()) {
        scan::TreeRow row = scan::tree_row_for_entry(*e, fade_limit);
        last_row = row.row_id;
        rows->insert_or_update(row, false);
    }
    // One scroll to the newest shows what a scroll per row would end on.
    if (!last_row.empty())
        rows->see(last_row);
    const std::size_t n = std::min(scan_feed_history_.size(), ScanMonitor::OPEN_FEED_LINES);
    scan_monitor_->append_feed(
        std::vector<std::string>(scan_feed_history_.end() - static_cast<std::ptrdiff_t>(n),
                                 scan_feed_history_.end()));
    scan_monitor_->set_scanning(is_scanning.load());
    scan_monitor_->set_gps_text(monitor_gps_text());
    scan_monitor_->set_status_text(last_status_text_);
    _redraw_monitor_chart();
}

void VazaDIZovuzudoVez::_on_monitor_window_close() {
    if (scan_monitor_)
        scan_monitor_->close();
}

void VazaDIZovuzudoVez::_redraw_monitor_chart() {
    if (!scan_monitor_ || !scan_monitor_->is_open())
        return;
    const ui::MonitorChartCounts counts{tracker_->live_count(), tracker_->history_size(),
                                        tracker_->_count_matched_discoveries()};
    scan_monitor_->redraw(tracker_->live_entries(), counts);
}

logs::ReportSeams VazaDIZovuzudoVez::report_seams(const std::string& parent) {
    logs::ReportSeams seams;
    seams.ask_path = [this, parent](const logs::ReportDialogRequest& d)
        -> std::optional<std::string> {
        const std::string types = tcl_list({tcl_list({d.filter_label, d.filter_pattern})});
        auto chosen = tcl_.call({"tk_getSaveFile", "-parent", parent, "-title", d.title,
                                 "-initialfile", d.initial_file, "-defaultextension",
                                 d.extension, "-filetypes", types});
        if (!chosen || chosen.value().empty())
            return std::nullopt;
        return chosen.value();
    };
    seams.now_epoch = [] {
        return std::chrono::duration<double>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    seams.gps_text = [this] { return gps_fix_.get_current_gps().formatted; };
    return seams;
}

void VazaDIZovuzudoVez::show_report_box(const std::string& parent,
                                        const std::optional<logs::ReportBox>& box) {
    if (!box)
        return;
    const char* icon = box->kind == logs::ReportBoxKind::Warning ? "warning"
                       : box->kind == logs::ReportBoxKind::Error ? "error"
                                                                  : "info";
    tcl_.call({"tk_messageBox", "-parent", parent, "-icon", icon, "-title", box->title,
               "-message", box->text});
}

void VazaDIZovuzudoVez::export_unified_report_pdf(const std::string& parent) {
    logs::PdfReportSnapshots s;
    // Analysed references come with the template analysis tab; until then a
    // PDF needs a scan's history, matches or peaks.
    s.analysed_references = 0;
    s.history = tracker_->history_snapshot();
    s.duplicate_matches.assign(tracker_->duplicate_matches().begin(),
                               tracker_->duplicate_matches().end());
    s.scan_peaks = scan_peaks_.snapshot();
    auto engine = tcl_.get_var(ENGINE_VAR);
    s.engine = engine ? engine.value() : std::string();
    show_report_box(parent, logs::export_unified_report_pdf(s, report_seams(parent)));
}

void VazaDIZovuzudoVez::export_unified_report_csv(const std::string& parent) {
    show_report_box(parent, logs::export_unified_report_csv(tracker_->history_snapshot(),
                                                            report_seams(parent)));
}

void VazaDIZovuzudoVez::export_unified_report_kml(const std::string& parent) {
    show_report_box(parent, logs::export_unified_report_kml(tracker_->history_snapshot(),
                                                            report_seams(parent)));
}

}  // namespace orvane::desktop
