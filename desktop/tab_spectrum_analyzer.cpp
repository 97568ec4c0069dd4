#include "desktop/tab_spectrum_analyzer.h"

#include "desktop/application.h"

namespace orvane::desktop {

void VazaDIZovuzudoVez::build_spectrum_analyzer_section(const std::string& frame) {
    spectrum_analyzer_tab_ = std::make_unique<SpectrumAnalyzerTab>(*this, frame);
}

SpectrumAnalyzerTab::SpectrumAnalyzerTab(VazaDIZovuzudoVez& app, const std::string& frame) : app_(app), frame_(frame) {
    app_.add_tab_note(frame_,
                      "Not built yet: the live spectrum analyzer with its waterfall.");
}

SpectrumAnalyzerTab::~SpectrumAnalyzerTab() = default;

void SpectrumAnalyzerTab::shutdown() {}

}  // namespace orvane::desktop
