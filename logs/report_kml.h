#pragma once
// The exported KML 2.2 map: one Placemark per history record that has both a
// latitude and a longitude, oldest first. Line feeds between lines, none after
// the last, two blanks of indent per level, no styles.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "scan/desktop_tracker.h"

namespace orvane::logs {

bool has_map_position(const scan::DesktopDiscoveryEntry& entry);

// "#{order} - {freq:g} MHz ({max:.1f} dB)", plus " [{tag} {sim:.0f}%]" for a
// PRIMARY or DUPLICATE/HARMONIC match with a similarity. Not escaped.
std::string kml_placemark_name(const scan::DesktopDiscoveryEntry& entry);
// "Order: #{order} | Status: ... | Match: {tag} ({ref}, {sim})". Not escaped.
std::string kml_placemark_description(const scan::DesktopDiscoveryEntry& entry);

// Element text: &, < and > as entities, quotes as they are. Characters XML
// cannot carry at all (control characters other than tab, LF and CR, and
// malformed UTF-8) become U+FFFD, so one odd reference name cannot make the
// whole map unreadable.
std::string kml_text(std::string_view text);

// The document; now_epoch stamps its name in local "%Y-%m-%d %H:%M:%S".
std::string unified_report_kml(const std::vector<scan::DesktopDiscoveryEntry>& history,
                               double now_epoch);

// Writes unified_report_kml to path (see logs/report_file.h).
Status write_unified_report_kml(const std::string& path,
                                const std::vector<scan::DesktopDiscoveryEntry>& history,
                                double now_epoch);

}  // namespace orvane::logs
