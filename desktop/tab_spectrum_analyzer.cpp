#include "desktop/application.h"

namespace orvane::desktop {

void VazaDIZovuzudoVez::build_spectrum_analyzer_section(const std::string& frame) {
    add_tab_note(
        frame, "Not built yet: the live spectrum analyzer with max and min hold and a waterfall.");
}

}  // namespace orvane::desktop
