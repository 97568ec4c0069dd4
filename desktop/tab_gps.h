#pragma once
// Tab 7: the GPS sources and the fix.
//
// Thread-safety: the tab belongs to the GUI thread; its workers reach the GUI
// only through the application's poster and UI event queue.
#include <string>

namespace orvane::desktop {

class VazaDIZovuzudoVez;

class GpsTab {
  public:
    GpsTab(VazaDIZovuzudoVez& app, const std::string& frame);
    ~GpsTab();
    GpsTab(const GpsTab&) = delete;
    GpsTab& operator=(const GpsTab&) = delete;

    // The window's close: workers told to stop, handles closed. Called once,
    // on the GUI thread, before the window is destroyed.
    void shutdown();

  private:
    VazaDIZovuzudoVez& app_;
    std::string frame_;
};

}  // namespace orvane::desktop
