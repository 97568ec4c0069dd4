#include "desktop/application.h"

namespace orvane::desktop {

void VazaDIZovuzudoVez::build_upstream_section(const std::string& frame) {
    add_tab_note(frame,
                 "Not built yet: reporting to the ingest server (address, login, TLS trust, "
                 "offline spool) and the upstream log.");
}

}  // namespace orvane::desktop
