/*
 * Writes the desktop's settings to disk as a switches file or a systemd unit, and describes the
 * outcome in an ExportMessage. Both exports take the same path: build the text, write it with a
 * flag that says whether the settings hold secrets, then compose the success texts. A failed write
 * and a standard exception both end in failed(), so the caller has one result type to show.
 */
#include "service/settings_export_files.h"

#include <exception>
#include <filesystem>

#include "logs/report_file.h"

namespace orvane::service {

namespace {

// ok, feed_line and switch_count keep their defaults, so a failure shows up in the box and adds
// nothing to the scan feed.
ExportMessage failed(const std::string& what, const std::string& error) {
    ExportMessage m;
    m.box_title = "Export Error";
    m.box_text = "Failed to export " + what + ":\n" + error;
    return m;
}

}  // namespace

ExportMessage export_cli_switches_txt(const std::string& path,
                                      const options::DesktopExportSettings& settings,
                                      const options::ExportContext& ctx,
                                      const std::string& binary) {
    try {
        // The builder also gets the target path, which the unit builder below does not. It runs
        // inside the try block, so an exception from it becomes an error box as well.
        const auto sw = options::build_cli_service_switches(settings, ctx, binary, path);
        const Status st = logs::write_report_file(path, sw.text,
                                                  options::export_has_secrets(settings));
        // Returning here keeps the success message from being built for a file that was not
        // written.
        if (!st)
            return failed("CLI switches", st.error);
        ExportMessage m;
        m.ok = true;
        // Counts the switch pairs the builder reports, not the lines of the file.
        m.switch_count = sw.pairs.size();
        m.feed_line = "[+] Exported CLI / Service switches to: " + path;
        m.box_title = "CLI Switches Exported";
        m.box_text = "Exported " + std::to_string(m.switch_count) + " CLI switch(es) to:\n" + path +
                     "\n\nLaunch easily from CLI with:\n" + sw.quick_launch;
        return m;
    } catch (const std::exception& e) {
        return failed("CLI switches", e.what());
    }
}

ExportMessage export_systemd_service(const std::string& path,
                                     const options::DesktopExportSettings& settings,
                                     const options::ExportContext& ctx,
                                     const std::string& binary) {
    try {
        const auto unit = options::build_systemd_service_unit(settings, ctx, binary);
        // The secrets flag comes from the settings, not from a search of the finished text, so a
        // new secret setting must be known to export_has_secrets.
        const Status st = logs::write_report_file(path, unit.text,
                                                  options::export_has_secrets(settings));
        if (!st)
            return failed(".service file", st.error);
        // The last part of the path doubles as the unit name in the steps below: /tmp/node.service
        // gives node.service.
        const std::string name = std::filesystem::path(path).filename().string();
        ExportMessage m;
        m.ok = true;
        m.switch_count = unit.switch_count;
        const std::string n = std::to_string(unit.switch_count);
        m.feed_line = "[+] Exported systemd service unit (" + n + " switches) to: " + path;
        m.box_title = "systemd .service Exported";
        m.box_text = "Exported " + n + " GUI switch(es) to:\n" + path +
                     "\n\nNext steps:\n1. Edit User=XXXX in the file with your Linux username.\n"
                     "2. sudo cp " + options::shell_quote(path) + " /etc/systemd/system/" + name +
                     "\n3. sudo chmod 600 /etc/systemd/system/" + name +
                     "\n4. sudo systemctl daemon-reload && sudo systemctl enable --now " + name;
        return m;
    } catch (const std::exception& e) {
        return failed(".service file", e.what());
    }
}

}  // namespace orvane::service
