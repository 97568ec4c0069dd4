#pragma once
// Tab 3: the recordings' 1 MHz templates and their comparison.
//
// Thread-safety: the tab belongs to the GUI thread; its workers reach the GUI
// only through the application's poster and UI event queue.
#include <string>

namespace orvane::desktop {

class VazaDIZovuzudoVez;

class AnalysisTab {
  public:
    AnalysisTab(VazaDIZovuzudoVez& app, const std::string& frame);
    ~AnalysisTab();
    AnalysisTab(const AnalysisTab&) = delete;
    AnalysisTab& operator=(const AnalysisTab&) = delete;

    // The window's close: workers told to stop, handles closed. Called once,
    // on the GUI thread, before the window is destroyed.
    void shutdown();

  private:
    VazaDIZovuzudoVez& app_;
    std::string frame_;
};

}  // namespace orvane::desktop
