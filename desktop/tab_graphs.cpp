#include "desktop/application.h"

namespace orvane::desktop {

void VazaDIZovuzudoVez::build_graph_section(const std::string& frame) {
    add_tab_note(frame, "Not built yet: time and frequency graphs of the analysed recordings.");
}

}  // namespace orvane::desktop
