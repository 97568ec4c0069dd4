/*
 * Pins down the CSV output byte for byte, from single fields and numbers up to files on disk. The
 * formatting tests compare returned strings. The file tests write into a temporary directory and
 * read the result back, and they also check that a failed replace leaves the old content and no
 * temporary file of its own behind.
 */
#include "logs/csv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/numeric.h"
#include "file_text.h"
#include "temp_dir.h"

namespace orvane::logs {
namespace {

namespace fs = std::filesystem;

using test::read_all;

TEST(CsvField, QuotesOnlyWhatMustBeQuoted) {
    // A comma, a quote, CR or LF forces quoting, and inner quotes are doubled. A lone quote
    // therefore becomes four characters: the doubled pair inside the enclosing pair.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain text", "plain text"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"line\nfeed", "\"line\nfeed\""},
        {"carriage\rreturn", "\"carriage\rreturn\""},
        {"52.355000, 4.900000 (12.5m)", "\"52.355000, 4.900000 (12.5m)\""},
        // UTF-8 passes byte for byte, quoted only for its comma.
        {"50\xCE\xA9 load \xE2\x80\x94 r\xC3\xA9seau", "50\xCE\xA9 load \xE2\x80\x94 r\xC3\xA9seau"},
        {"\xE6\x97\xA5\xE6\x9C\xAC, \"x\"", "\"\xE6\x97\xA5\xE6\x9C\xAC, \"\"x\"\"\""},
        {"tab\tand;semicolon", "tab\tand;semicolon"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(csv_field(in), out) << in;
}

TEST(CsvField, RecordJoinsWithCommasAndEndsWithCrLf) {
    // The empty last field still gets its separator, so the record ends in a comma before CR LF.
    EXPECT_EQ(csv_record({"a", "", "b,c", ""}), "a,,\"b,c\",\r\n");
    EXPECT_EQ(csv_record({}), "\r\n");
}

TEST(CsvNumbers, FormatsRoundTheStoredValue) {
    // The double nearest 2.675 lies below it; 87.456 and 5800.125 round as
    // their binary values say.
    EXPECT_EQ(fixed_or_empty(2.675, 2), "2.67");
    EXPECT_EQ(fixed_or_empty(87.456, 2), "87.46");
    EXPECT_EQ(fixed_or_empty(52.3550001, 6), "52.355000");
    // The double nearest 0.05 lies slightly above it, so the magnitude rounds up to 0.1.
    EXPECT_EQ(fixed_or_empty(-0.05, 1), "-0.1");
    EXPECT_EQ(fixed_or_empty(std::nullopt, 2), "");
    EXPECT_EQ(int_or_empty(std::nullopt), "");
    EXPECT_EQ(int_or_empty(42), "42");
    // Six significant digits are kept. 5800.125 is exact in binary, so this is a true tie and goes
    // to the even digit, 5800.12.
    EXPECT_EQ(format_g(5800.125), "5800.12");
    EXPECT_EQ(format_g(100.0), "100");
    EXPECT_EQ(or_dashes(""), "--");
    EXPECT_EQ(or_dashes("Ref A"), "Ref A");
}

TEST(CsvFiles, ReplaceWritesWholeFileAndLeavesNoTemporary) {
    test::TempDir tmp;
    const std::string path = (tmp.path() / "summary.csv").string();
    ASSERT_TRUE(write_text_file(path, "old\r\n"));
    ASSERT_TRUE(replace_text_file(path, "new,1\r\nnew,2\r\n"));
    EXPECT_EQ(read_all(path), "new,1\r\nnew,2\r\n");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    ASSERT_TRUE(append_text_file(path, "new,3\r\n"));
    EXPECT_EQ(read_all(path), "new,1\r\nnew,2\r\nnew,3\r\n");
}

TEST(CsvFiles, FailedReplaceKeepsTheOldFile) {
    test::TempDir tmp;
    const std::string path = (tmp.path() / "summary.csv").string();
    ASSERT_TRUE(write_text_file(path, "complete old summary\r\n"));
    // The temporary name is taken by a directory: nothing can be written.
    fs::create_directories(path + ".tmp/inside");
    // The new text goes to the ".tmp" name first, so the error names that file and the target is
    // never touched.
    const Status st = replace_text_file(path, "new\r\n");
    EXPECT_FALSE(st);
    EXPECT_NE(st.error.find("summary.csv.tmp"), std::string::npos) << st.error;
    EXPECT_EQ(read_all(path), "complete old summary\r\n");
    EXPECT_TRUE(fs::exists(path + ".tmp/inside"));  // not ours to delete

    // A target that cannot be replaced: the written temporary file goes again.
    const std::string dir_target = (tmp.path() / "busy.csv").string();
    // The entry inside makes this a directory with content, which a rename cannot replace, while
    // writing "busy.csv.tmp" beside it still works.
    fs::create_directories(dir_target + "/x");
    EXPECT_FALSE(replace_text_file(dir_target, "new\r\n"));
    EXPECT_FALSE(fs::exists(dir_target + ".tmp"));
    EXPECT_FALSE(append_text_file((tmp.path() / "no" / "such.csv").string(), "x"));
}

}  // namespace
}  // namespace orvane::logs
