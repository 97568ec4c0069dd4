#include "desktop/tab_record.h"

#include "desktop/application.h"

namespace orvane::desktop {

void VazaDIZovuzudoVez::build_record_section(const std::string& frame) {
    record_tab_ = std::make_unique<RecordTab>(*this, frame);
}

RecordTab::RecordTab(VazaDIZovuzudoVez& app, const std::string& frame) : app_(app), frame_(frame) {
    app_.add_tab_note(frame_,
                      "Not built yet: recording of reference I/Q sequences with hackrf_transfer (Custom Rec 1 and 2, their frequencies, sample rate and gains, DC-offset removal).");
}

RecordTab::~RecordTab() = default;

void RecordTab::shutdown() {}

}  // namespace orvane::desktop
