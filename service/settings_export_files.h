#pragma once
// The two settings exports as files: the switches file that --config reads
// back and the systemd unit. Both are written whole or not at all, and with
// owner-only permissions from their first byte when they carry the upstream
// password or API key. The texts the desktop shows afterwards are built here
// too, so that no secret can reach the scan feed or a box through them.
#include <cstddef>
#include <string>

#include "options/settings_export.h"

namespace orvane::service {

// What the desktop shows once an export has ended.
struct ExportMessage {
    bool ok = false;
    std::string feed_line;  // for the scan feed; empty on failure
    std::string box_title;
    std::string box_text;
    std::size_t switch_count = 0;
};

// The switches file at `path` (already given its extension by the dialog).
ExportMessage export_cli_switches_txt(const std::string& path,
                                      const options::DesktopExportSettings& settings,
                                      const options::ExportContext& ctx,
                                      const std::string& binary = "./orvane-client-v3.bin");

// The unit at `path` for the executable at `binary`
// (options::_detect_service_binary_path).
ExportMessage export_systemd_service(const std::string& path,
                                     const options::DesktopExportSettings& settings,
                                     const options::ExportContext& ctx,
                                     const std::string& binary);

}  // namespace orvane::service
