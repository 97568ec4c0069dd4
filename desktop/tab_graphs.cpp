#include "desktop/tab_graphs.h"

#include "desktop/application.h"

namespace orvane::desktop {

void VazaDIZovuzudoVez::build_graph_section(const std::string& frame) {
    graphs_tab_ = std::make_unique<GraphsTab>(*this, frame);
}

GraphsTab::GraphsTab(VazaDIZovuzudoVez& app, const std::string& frame) : app_(app), frame_(frame) {
    app_.add_tab_note(frame_,
                      "Not built yet: plots of the analysed templates and their similarity.");
}

GraphsTab::~GraphsTab() = default;

void GraphsTab::shutdown() {}

}  // namespace orvane::desktop
