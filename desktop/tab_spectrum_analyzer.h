#pragma once
// Tab 6: the live spectrum analyzer.
//
// Thread-safety: the tab belongs to the GUI thread; its workers reach the GUI
// only through the application's poster and UI event queue.
#include <string>

namespace orvane::desktop {

class VazaDIZovuzudoVez;

class SpectrumAnalyzerTab {
  public:
    SpectrumAnalyzerTab(VazaDIZovuzudoVez& app, const std::string& frame);
    ~SpectrumAnalyzerTab();
    SpectrumAnalyzerTab(const SpectrumAnalyzerTab&) = delete;
    SpectrumAnalyzerTab& operator=(const SpectrumAnalyzerTab&) = delete;

    // The window's close: workers told to stop, handles closed. Called once,
    // on the GUI thread, before the window is destroyed.
    void shutdown();

  private:
    VazaDIZovuzudoVez& app_;
    std::string frame_;
};

}  // namespace orvane::desktop
