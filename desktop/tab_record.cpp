#include "desktop/application.h"

namespace orvane::desktop {

void VazaDIZovuzudoVez::build_record_section(const std::string& frame) {
    add_tab_note(frame,
                 "Not built yet: recording of reference I/Q sequences with hackrf_transfer (Custom "
                 "Rec 1 and 2, their frequencies, sample rate and gains, DC-offset removal).");
}

}  // namespace orvane::desktop
