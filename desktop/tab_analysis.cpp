#include "desktop/application.h"

namespace orvane::desktop {

void VazaDIZovuzudoVez::build_analysis_section(const std::string& frame) {
    add_tab_note(frame,
                 "Not built yet: loading reference recordings into 1 MHz templates and "
                 "cross-comparing them.");
}

}  // namespace orvane::desktop
