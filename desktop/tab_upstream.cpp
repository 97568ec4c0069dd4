#include "desktop/tab_upstream.h"

#include "desktop/application.h"

namespace orvane::desktop {

void VazaDIZovuzudoVez::build_upstream_section(const std::string& frame) {
    upstream_tab_ = std::make_unique<UpstreamTab>(*this, frame);
}

UpstreamTab::UpstreamTab(VazaDIZovuzudoVez& app, const std::string& frame) : app_(app), frame_(frame) {
    app_.add_tab_note(frame_,
                      "Not built yet: reporting to the ingest server (address, login, TLS trust, offline spool) and the upstream log.");
}

UpstreamTab::~UpstreamTab() = default;

void UpstreamTab::shutdown() {}

scan::UpstreamFilters UpstreamTab::filters() const {
    return {};
}

void UpstreamTab::take_upstream_copies(std::vector<scan::UpstreamCopy> /*copies*/) {}

void UpstreamTab::append_log_lines(const std::vector<std::string>& /*lines*/) {}

void UpstreamTab::refresh() {}

}  // namespace orvane::desktop
