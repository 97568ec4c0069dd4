/*
 * Checks the step that puts finished report bytes on disk and the rule for adding a default
 * extension. Successful writes must replace the old content completely and leave no helper file;
 * failed ones must name the path and the reason and leave the folder unchanged.
 */
#include "logs/report_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_text.h"
#include "report_fixtures.h"
#include "temp_dir.h"

namespace orvane::logs {
namespace {

namespace fs = std::filesystem;

using test::names_in;

TEST(ReportFile, ReplacesAnExistingFileWholeAndLeavesNothingElse) {
    test::TempDir tmp;
    const std::string path = (tmp.path() / "report.csv").string();
    // The long text goes first: a writer that overwrote in place without truncating would leave a
    // tail of 'a' after "short".
    ASSERT_TRUE(write_report_file(path, std::string(100000, 'a')));
    ASSERT_TRUE(write_report_file(path, "short"));
    EXPECT_EQ(test::read_file_bytes(path), "short");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"report.csv"});
    // A plain report, readable by others like any file the user makes.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The umask can only be read by setting it, so it is set to 0 and put back at once. The value
    // belongs to the whole process.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022 this expects 0644. A file left with the owner-only mode 0600 would fail.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(ReportFile, FailuresLeaveTheFolderAsItWas) {
    test::TempDir tmp;
    const fs::path dir = tmp.path();
    { std::ofstream(dir / "not_a_dir") << "x"; }
    fs::create_directory(dir / "taken.pdf");  // the chosen name is a folder
    { std::ofstream(dir / "taken.pdf" / "inside") << "kept"; }
    // Taken after the setup, so any name that a failed write adds or removes shows up as a
    // difference.
    const std::vector<std::string> before = names_in(dir);
    const struct {
        fs::path path;
        const char* reason;
    } cases[] = {{dir / "missing" / "r.pdf", "No such file or directory"},
                 {dir / "not_a_dir" / "r.pdf", "Not a directory"},
                 {dir / "taken.pdf", "Is a directory"}};
    for (const auto& c : cases) {
        const Status st = write_report_file(c.path.string(), "%PDF-1.3 whole");
        ASSERT_FALSE(st) << c.path;
        EXPECT_EQ(st.error, c.path.string() + ": " + c.reason);
        EXPECT_EQ(names_in(dir), before) << c.path;
    }
    EXPECT_EQ(names_in(dir / "taken.pdf"), std::vector<std::string>{"inside"});
}

TEST(ReportFile, DefaultExtensionOnlyForNamesWithout) {
    // Any extension counts, whatever its letter case, but a dot in a folder name such as op.d does
    // not.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"/home/op/report", "/home/op/report.pdf"},
                 {"/home/op/report.pdf", "/home/op/report.pdf"},
                 {"/home/op/report.PDF", "/home/op/report.PDF"},
                 {"/home/op/report.txt", "/home/op/report.txt"},
                 {"/home/op.d/report", "/home/op.d/report.pdf"},
                 {"report", "report.pdf"}};
    for (const auto& c : cases)
        EXPECT_EQ(with_default_extension(c.in, ".pdf"), c.out) << c.in;
}

}  // namespace
}  // namespace orvane::logs
