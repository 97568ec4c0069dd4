#pragma once
// Small text helpers shared by the parsers of command lines, settings files,
// tool output and /proc files.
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

// ASCII lower case; other bytes are kept as they are.
inline std::string ascii_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

}  // namespace orvane
