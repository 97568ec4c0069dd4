#include "desktop/tab_analysis.h"

#include "desktop/application.h"

namespace orvane::desktop {

void VazaDIZovuzudoVez::build_analysis_section(const std::string& frame) {
    analysis_tab_ = std::make_unique<AnalysisTab>(*this, frame);
}

AnalysisTab::AnalysisTab(VazaDIZovuzudoVez& app, const std::string& frame) : app_(app), frame_(frame) {
    app_.add_tab_note(frame_,
                      "Not built yet: loading reference recordings into 1 MHz templates and cross-comparing them.");
}

AnalysisTab::~AnalysisTab() = default;

void AnalysisTab::shutdown() {}

}  // namespace orvane::desktop
