/*
 * Tests how command-line words are read from settings files. A line is split with shell-like
 * quoting, a text of many lines becomes one flat word list, and a file reference in an argument
 * list is replaced by the words of that file. Failures come back as a text inside the result, so
 * the tests check has_value() before they use the value or the error. The reference tests write
 * real files into a temporary directory held by a fixture, which gtest builds anew for each test.
 */
#include "options/settings_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "temp_dir.h"

namespace orvane::options {
namespace {

using Words = std::vector<std::string>;

TEST(SplitSettingsLine, FollowsShellQuotingWithoutExpansion) {
    struct Case {
        const char* line;
        Words words;
    };
    // An unquoted # cuts the line even inside a word, unlike in a POSIX shell: roof#2 --lna 8
    // leaves just roof. Within either kind of quote it is plain text. Adjacent quoted parts join
    // into one word, and an empty pair of quotes still yields an empty word. In double quotes a
    // backslash is used up before a quote or another backslash, but stays before n.
    const Case cases[] = {
        {"--lna 16", {"--lna", "16"}},
        {"  --push-interval\t2   # seconds", {"--push-interval", "2"}},
        {"--node-id 'roof #2'", {"--node-id", "roof #2"}},
        {"--node-id roof#2 --lna 8", {"--node-id", "roof"}},
        {"--log-dir \"logs#2\"", {"--log-dir", "logs#2"}},
        {"'it''s'", {"its"}},
        {"'' \"\"", {"", ""}},
        {"a\\ b c", {"a b", "c"}},
        {"\"say \\\"hi\\\" \\\\ \\n\"", {"say \"hi\" \\ \\n"}},
        {"'a\\b'", {"a\\b"}},
        {"$HOME ~ *.bin `x`", {"$HOME", "~", "*.bin", "`x`"}},
        // What the settings export writes for a value holding a single quote.
        {"--node-id 'o'\"'\"'brien'", {"--node-id", "o'brien"}},
        {"#only a comment", {}},
    };
    for (const auto& c : cases) {
        auto r = split_settings_line(c.line);
        // The streamed r.error() is evaluated when the assertion fails, so a result that holds a
        // value is not asked for its error.
        ASSERT_TRUE(r.has_value()) << c.line << ": " << r.error();
        EXPECT_EQ(r.value(), c.words) << c.line;
    }
}

TEST(SplitSettingsLine, RefusesUnterminatedQuotesAndTrailingBackslash) {
    // In the last line the backslash escapes the second quote, so the first one is still open at
    // the end.
    for (const char* line :
         {"--node-id 'roof", "--node-id \"roof", "--node-id roof\\", "\"a\\\""}) {
        EXPECT_FALSE(split_settings_line(line).has_value()) << line;
    }
}

TEST(ParseSettingsText, SkipsBlankAndCommentLinesAndNamesTheBadLine) {
    // The carriage return must not stick to the last word of a line, or --vga would receive
    // "10\r". The final line has no newline and still counts.
    auto ok =
        parse_settings_text("# exported\r\n\r\n   # note\n--lna 24 --vga 10\r\n--amp", "s.txt");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok.value(), (Words{"--lna", "24", "--vga", "10", "--amp"}));

    auto bad = parse_settings_text("--lna 8\n--node-id 'x\n", "s.txt");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("s.txt line 2"), std::string::npos) << bad.error();

    // The byte 0xE9 opens a three-byte sequence in UTF-8, but a newline follows, so the text is
    // refused before its words are used.
    auto latin1 = parse_settings_text("--node-id caf\xe9\n", "s.txt");
    ASSERT_FALSE(latin1.has_value());
    EXPECT_NE(latin1.error().find("line 1"), std::string::npos);
    EXPECT_NE(latin1.error().find("UTF-8"), std::string::npos);

    auto utf8 = parse_settings_text("--node-id 'Zürich ☂'\n", "s.txt");
    ASSERT_TRUE(utf8.has_value());
    EXPECT_EQ(utf8.value().back(), "Zürich ☂");
}

class ExpandConfigArgs : public ::testing::Test {
  protected:
    test::TempDir dir;
    std::string write(const std::string& name, const std::string& text) {
        const auto path = dir.path() / name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed out.
        std::ofstream(path) << text;
        return path.string();
    }
};

TEST_F(ExpandConfigArgs, ReplacesEachReferenceInPlace) {
    const std::string s = write("s.txt", "--lna 24 --vga 10\n");
    const std::string t = write("t.txt", "--sig-file 98:a.bin\n--lna 32\n");
    // Order and repeats are kept: --lna appears as 8, 24, 32 and 24 again. Nothing is merged here,
    // so a reader that lets the last value win sees the words in the order given.
    auto r = _expand_cli_config_args({"--lna", "8", "--config", s, "--vga", "30", "@" + t,
                                      "--config=" + s, "--sig-file", "100:b.bin"});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r.value(), (Words{"--lna", "8", "--lna", "24", "--vga", "10", "--vga", "30",
                                "--sig-file", "98:a.bin", "--lna", "32", "--lna", "24", "--vga",
                                "10", "--sig-file", "100:b.bin"}));
}

TEST_F(ExpandConfigArgs, LeavesNonReferencesAndFileContentAlone) {
    const std::string s = write("s.txt", "--config other.txt @nested.txt\n");
    // References inside a file are not expanded again; "@" alone and a final
    // "--config" are no references.
    auto r2 = _expand_cli_config_args({"@", "--config=" + s, "--config"});
    ASSERT_TRUE(r2.has_value());
    EXPECT_EQ(r2.value(), (Words{"@", "--config", "other.txt", "@nested.txt", "--config"}));
    // A file without any words is valid and adds nothing, so the result is an empty list and not
    // an error.
    auto empty = _expand_cli_config_args({"@" + write("c.txt", "# nothing\n\n   # here\n")});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty.value().empty());
}

TEST_F(ExpandConfigArgs, MissingFilesDirectoriesAndEmptyPathsAreNotFound) {
    const std::string missing = (dir.path() / "nope.txt").string();
    struct Case {
        Words args;
        std::string expected;
    };
    // --config takes the next word whatever it looks like, so --headless is tried as a file name.
    // A word with a leading @ is a reference even where an option value would stand. Blanks around
    // the path after = are trimmed. The relative names roof and --headless must not exist in the
    // working directory.
    const Case cases[] = {
        {{"--config", missing}, "[!] Config file not found: " + missing},
        {{"--config=  " + missing + "  "}, "[!] Config file not found: " + missing},
        {{"--config="}, "[!] Config file not found: "},
        {{"@" + dir.path().string()}, "[!] Config file not found: " + dir.path().string()},
        {{"--node-id", "@roof"}, "[!] Config file not found: roof"},
        {{"--config", "--headless"}, "[!] Config file not found: --headless"},
    };
    for (const auto& c : cases) {
        auto r = _expand_cli_config_args(c.args);
        ASSERT_FALSE(r.has_value()) << c.args.front();
        EXPECT_EQ(r.error(), c.expected);
    }
}

TEST_F(ExpandConfigArgs, ExpandsTheHomeDirectory) {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(expand_user_path("~"), home);
    EXPECT_EQ(expand_user_path("~/x.txt"), std::string(home) + "/x.txt");
    // This needs a system on which the root account has /root as its home. An unknown user leaves
    // the text unchanged, as does a tilde that is not at the start.
    EXPECT_EQ(expand_user_path("~root/x.txt"), "/root/x.txt");
    EXPECT_EQ(expand_user_path("~no-such-user-here/x"), "~no-such-user-here/x");
    EXPECT_EQ(expand_user_path("a/~/b"), "a/~/b");
}

TEST_F(ExpandConfigArgs, UnreadableOrBadFilesNameTheFile) {
    const std::string bad = write("bad.txt", "--lna 8\n--node-id \"x\n");
    auto r = _expand_cli_config_args({"@" + bad});
    ASSERT_FALSE(r.has_value());
    // The full path precedes the line number, so the message stays clear when several files are
    // referenced.
    EXPECT_NE(r.error().find(bad + " line 2"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace orvane::options
