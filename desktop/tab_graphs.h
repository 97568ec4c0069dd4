#pragma once
// Tab 5: the templates, amplitudes and similarity plots.
//
// Thread-safety: the tab belongs to the GUI thread; its workers reach the GUI
// only through the application's poster and UI event queue.
#include <string>

namespace orvane::desktop {

class VazaDIZovuzudoVez;

class GraphsTab {
  public:
    GraphsTab(VazaDIZovuzudoVez& app, const std::string& frame);
    ~GraphsTab();
    GraphsTab(const GraphsTab&) = delete;
    GraphsTab& operator=(const GraphsTab&) = delete;

    // The window's close: workers told to stop, handles closed. Called once,
    // on the GUI thread, before the window is destroyed.
    void shutdown();

  private:
    VazaDIZovuzudoVez& app_;
    std::string frame_;
};

}  // namespace orvane::desktop
