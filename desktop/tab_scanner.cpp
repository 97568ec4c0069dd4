#include "desktop/application.h"

namespace orvane::desktop {

void VazaDIZovuzudoVez::build_unified_scanner_section(const std::string& frame) {
    add_tab_note(frame,
                 "Not built yet: the 20 MHz to 1 MHz scanner with its engines, the live discovery "
                 "tree, the scan feed and the monitor chart.");
}

}  // namespace orvane::desktop
