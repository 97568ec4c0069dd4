#include "desktop/application.h"

namespace orvane::desktop {

void VazaDIZovuzudoVez::build_gps_settings_section(const std::string& frame) {
    add_tab_note(frame,
                 "Not built yet: GPS sources (gpsd, serial NMEA receiver, manual position), the "
                 "fix state and the GPS log.");
}

}  // namespace orvane::desktop
