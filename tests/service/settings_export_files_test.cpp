// The two settings exports written to disk: permissions when they carry a
// secret, what the desktop is told, and a folder that does not exist.
#include "service/settings_export_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace orvane::service {
namespace settings_export_files_test {

namespace fs = std::filesystem;

// Everything but the two secrets is fixed, so a difference between two exports comes from the
// password or the API key. An empty string for both gives an export without credentials.
options::DesktopExportSettings settings_with(const std::string& password,
                                             const std::string& api_key) {
    options::DesktopExportSettings s;
    s.engine_choice = "20MHz IQ -> 1MHz FFT Match (TEST)";
    s.scope_choice = "Full Band (1-6000 MHz)";
    s.log_dir = "/srv/sdr/scan_logs";
    s.upstream_url = "http://127.0.0.1:8080/api/ingest";
    s.upstream_password = password;
    s.api_key = api_key;
    return s;
}

// The mask drops the file type and keeps the nine permission bits, so a regular file of mode
// 0100600 gives 0600. When stat fails, the zeroed struct makes the result 0 and the test goes on
// with a recorded failure.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777u;
}

// A file that cannot be opened gives an empty string and no failure, so a check that the text
// differs from something does not prove that the file exists.
std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(SettingsExportFiles, SecretsMakeBothFilesOwnerOnlyEvenOverAnOpenFile) {
    test::TempDir dir;
    const std::string d = dir.path().string();
    const options::ExportContext ctx{d, "2026-12-17T00:00:00.000Z"};
    // The space and the quotes make the password need quoting in the files. The leak check below
    // looks for its first part alone, which stays the same however the rest is quoted.
    const std::string password = "s3cr3t 'pw'";
    struct Case {
        std::string password;
        std::string api_key;
        bool owner_only;
    };
    // The umask can only be read by setting it, so it is changed and put back at once. It belongs
    // to the whole process and must not stay changed for later tests.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // Either secret alone must be enough to close the files; the last case shows that without one
    // the usual mode applies.
    for (const Case& c : {Case{password, "", true}, Case{"", "api-key-1", true},
                          Case{"", "", false}}) {
        const std::string txt = d + "/switches.txt";
        const std::string unit = d + "/orvane-client.service";
        // An earlier export readable by everyone is replaced, not kept.
        for (const auto& p : {txt, unit}) {
            // The unnamed stream closes at the end of the statement, so the text is on disk before
            // the mode is set and the export begins.
            std::ofstream(p) << "old";
            fs::permissions(p, fs::perms(0644));
        }
        const auto s = settings_with(c.password, c.api_key);
        const ExportMessage a = export_cli_switches_txt(txt, s, ctx);
        const ExportMessage b = export_systemd_service(unit, s, ctx, "/opt/x/orvane-client-v3.bin");
        ASSERT_TRUE(a.ok) << a.box_text;
        ASSERT_TRUE(b.ok) << b.box_text;
        // Without a secret the files get what the umask leaves of 0666: 0644 under a mask of 022,
        // 0640 under 027.
        const unsigned want = c.owner_only ? 0600u : (0666u & ~mask);
        EXPECT_EQ(mode_of(txt), want) << c.password << c.api_key;
        EXPECT_EQ(mode_of(unit), want) << c.password << c.api_key;
        EXPECT_NE(read(txt), "old");
        // The program path comes first, and the backslash before the line break continues the
        // command on the next line.
        EXPECT_NE(read(unit).find("ExecStart=/opt/x/orvane-client-v3.bin \\\n"), std::string::npos);
        // The secret is in the files only, never in what the desktop shows.
        for (const auto& shown : {a.feed_line, a.box_text, b.feed_line, b.box_text}) {
            // Searching for an empty string succeeds at position 0, so without this guard a case
            // with no password would fail.
            if (!c.password.empty()) {
                EXPECT_EQ(shown.find("s3cr3t"), std::string::npos) << shown;
            }
            if (!c.api_key.empty()) {
                EXPECT_EQ(shown.find(c.api_key), std::string::npos) << shown;
            }
        }
        // Both sides are truth values: the note must be there with a secret and absent without
        // one.
        EXPECT_EQ(read(txt).find("NOTE: Contains upstream credentials") != std::string::npos,
                  c.owner_only);
        // Only the exported files are left: no temporary names.
        EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 2);
    }
}

TEST(SettingsExportFiles, WhatTheDesktopIsTold) {
    test::TempDir dir;
    // The space in the folder name makes the quotes in the shown commands matter.
    const std::string d = dir.path().string() + "/my exports";
    fs::create_directory(d);
    const options::ExportContext ctx{d, "t"};
    const auto s = settings_with("", "");

    const std::string txt = d + "/switches.txt";
    const ExportMessage a = export_cli_switches_txt(txt, s, ctx);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.feed_line, "[+] Exported CLI / Service switches to: " + txt);
    EXPECT_EQ(a.box_title, "CLI Switches Exported");
    // The count comes from the result itself, so adding a switch does not break this text; the
    // lower bound below keeps it from being trivially small.
    EXPECT_EQ(a.box_text, "Exported " + std::to_string(a.switch_count) +
                              " CLI switch(es) to:\n" + txt +
                              "\n\nLaunch easily from CLI with:\n./orvane-client-v3.bin --config '" +
                              txt + "'");
    EXPECT_GT(a.switch_count, 30u);

    const std::string unit = d + "/orvane-client.service";
    const ExportMessage b = export_systemd_service(unit, s, ctx, "/opt/orvane/orvane-client-v3.bin");
    ASSERT_TRUE(b.ok);
    // Both exports are made from the same settings and must report the same number of switches.
    EXPECT_EQ(b.switch_count, a.switch_count);
    const std::string n = std::to_string(b.switch_count);
    EXPECT_EQ(b.feed_line, "[+] Exported systemd service unit (" + n + " switches) to: " + unit);
    EXPECT_EQ(b.box_title, "systemd .service Exported");
    EXPECT_EQ(b.box_text,
              "Exported " + n + " GUI switch(es) to:\n" + unit +
                  "\n\nNext steps:\n1. Edit User=XXXX in the file with your Linux username.\n"
                  "2. sudo cp '" + unit + "' /etc/systemd/system/orvane-client.service\n"
                  "3. sudo chmod 600 /etc/systemd/system/orvane-client.service\n"
                  "4. sudo systemctl daemon-reload && sudo systemctl enable --now "
                  "orvane-client.service");
}

TEST(SettingsExportFiles, AFolderThatDoesNotExistEndsInTheErrorBoxAndNoFile) {
    test::TempDir dir;
    const std::string missing = dir.path().string() + "/gone/switches.txt";
    const options::ExportContext ctx{dir.path().string(), "t"};
    const auto s = settings_with("pw", "");
    const ExportMessage a = export_cli_switches_txt(missing, s, ctx);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.box_title, "Export Error");
    // The reason after the path is left open, as its wording comes from the system.
    EXPECT_TRUE(a.box_text.starts_with("Failed to export CLI switches:\n" + missing + ": "))
        << a.box_text;
    EXPECT_TRUE(a.feed_line.empty());
    const ExportMessage b = export_systemd_service(missing, s, ctx, "/opt/orvane/x.bin");
    EXPECT_FALSE(b.ok);
    EXPECT_TRUE(b.box_text.starts_with("Failed to export .service file:\n")) << b.box_text;
    // A failed export must not create the missing parent folder either.
    EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

}  // namespace settings_export_files_test
}  // namespace orvane::service
