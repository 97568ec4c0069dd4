#include "desktop/tab_gps.h"

#include "desktop/application.h"

namespace orvane::desktop {

void VazaDIZovuzudoVez::build_gps_settings_section(const std::string& frame) {
    gps_tab_ = std::make_unique<GpsTab>(*this, frame);
}

GpsTab::GpsTab(VazaDIZovuzudoVez& app, const std::string& frame) : app_(app), frame_(frame) {
    app_.add_tab_note(frame_,
                      "Not built yet: GPS sources (gpsd, serial NMEA receiver, manual position), the fix state and the GPS log.");
}

GpsTab::~GpsTab() = default;

void GpsTab::shutdown() {}

}  // namespace orvane::desktop
