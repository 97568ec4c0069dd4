#pragma once
// Tab 8: reporting to the ingest server.
//
// Thread-safety: the tab belongs to the GUI thread; its workers reach the GUI
// only through the application's poster and UI event queue.
#include <string>
#include <vector>

#include "scan/desktop_tracker.h"

namespace orvane::desktop {

class VazaDIZovuzudoVez;

class UpstreamTab {
  public:
    UpstreamTab(VazaDIZovuzudoVez& app, const std::string& frame);
    ~UpstreamTab();
    UpstreamTab(const UpstreamTab&) = delete;
    UpstreamTab& operator=(const UpstreamTab&) = delete;

    // The window's close: workers told to stop, handles closed. Called once,
    // on the GUI thread, before the window is destroyed.
    void shutdown();

    // What detections may queue for the server (auto-upstream and filters).
    scan::UpstreamFilters filters() const;
    // Copies the tracker passed for the pending map.
    void take_upstream_copies(std::vector<scan::UpstreamCopy> copies);
    // The drain's upstream log lines, in one append.
    void append_log_lines(const std::vector<std::string>& lines);
    // The drain's coalesced refresh of the telemetry labels.
    void refresh();

  private:
    VazaDIZovuzudoVez& app_;
    std::string frame_;
};

}  // namespace orvane::desktop
