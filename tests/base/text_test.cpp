#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace orvane {
namespace {

TEST(Utf8Prefix, CutsOnCharacterBoundaries) {
    struct Case {
        std::string text;
        std::size_t max_chars;
        std::string want;
    };
    const std::string e_acute = "\xC3\xA9";        // two bytes
    const std::string euro = "\xE2\x82\xAC";       // three bytes
    const std::string clef = "\xF0\x9D\x84\x9E";   // four bytes
    const Case cases[] = {
        {"hello", 3, "hel"},
        {"hello", 5, "hello"},
        {"hello", 9, "hello"},
        {"", 4, ""},
        {"abc", 0, ""},
        {"caf" + e_acute + "s", 4, "caf" + e_acute},
        {euro + euro + euro, 2, euro + euro},
        {clef + "x", 1, clef},
        // A stray continuation byte is no character of its own.
        {"a\x80" "bc", 2, "a\x80" "b"},
        // A truncated sequence at the end stays as it is.
        {"ab\xE2\x82", 3, "ab\xE2\x82"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8_prefix(c.text, c.max_chars), c.want) << c.text << " / " << c.max_chars;
}

TEST(Trim, DropsAsciiWhiteSpaceAtBothEnds) {
    struct Case {
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {"  a b \t", "a b"}, {"\r\n\v\fx\n", "x"}, {" \t\r\n", ""}, {"", ""}, {"x", "x"},
        {"\xC2\xA0x", "\xC2\xA0x"},  // a non-ASCII space is text, not white space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_copy(c.text), c.want) << c.text;
        EXPECT_EQ(trim_view(c.text), c.want) << c.text;
    }
}

TEST(HexDigitValue, BothCasesAndNothingBesideTheRanges) {
    const std::pair<char, int> cases[] = {
        {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'/', -1},   {':', -1},
        {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {'x', -1}, {'\0', -1}, {'\xB0', -1}};
    for (const auto& [c, want] : cases)
        EXPECT_EQ(hex_digit_value(c), want) << static_cast<int>(c);
}

}  // namespace
}  // namespace orvane
