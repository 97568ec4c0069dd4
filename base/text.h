#pragma once
// Small text helpers shared by the parsers of command lines, settings files,
// tool output and /proc files.
#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

// ASCII white space: blank, tab, CR, LF, vertical tab, form feed.
constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

constexpr std::string_view trim_view(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

inline std::string trim_copy(std::string_view s) {
    return std::string(trim_view(s));
}

// The first max_chars characters (UTF-8 code points) of the text, never
// cutting a multi-byte sequence in half. Stray continuation bytes count as no
// character and stay with what precedes them.
inline std::string utf8_prefix(std::string_view s, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0U) == 0x80U)
            continue;
        if (chars == max_chars)
            return std::string(s.substr(0, i));
        ++chars;
    }
    return std::string(s);
}

// The value of a hexadecimal digit of either case, -1 for any other character.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// ASCII lower case; other bytes are kept as they are.
inline std::string ascii_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

}  // namespace orvane
