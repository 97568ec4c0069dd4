/*
 * Turns colour texts into straight RGBA components. parse_color trims and lower-cases the text,
 * tries the transparent words and the name table, and reads anything else as hex digits. color_or
 * and rgb wrap it and turn a failure into a fallback colour.
 */
#include "chart/color.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace orvane::chart {
namespace {

// The names our plots use, with the values users know from other plotting tools.
constexpr std::array<std::pair<std::string_view, const char*>, 16> NAMED = {{
    {"black", "#000000"},
    {"white", "#ffffff"},
    {"red", "#ff0000"},
    {"green", "#008000"},
    {"lime", "#00ff00"},
    {"blue", "#0000ff"},
    {"yellow", "#ffff00"},
    {"cyan", "#00ffff"},
    {"magenta", "#ff00ff"},
    {"orange", "#ffa500"},
    {"gray", "#808080"},
    {"grey", "#808080"},
    {"lightgray", "#d3d3d3"},
    {"darkgray", "#a9a9a9"},
    {"purple", "#800080"},
    {"brown", "#a52a2a"},
}};

}  // namespace

Result<Color> parse_color(std::string_view text) {
    const std::string lower = ascii_lower(std::string(trim_view(text)));
    std::string_view s = lower;
    if (s == "none" || s == "transparent")
        return Result<Color>::ok(Color{0.0, 0.0, 0.0, 0.0});
    // The table's values start with '#', so the nested call matches no name and the recursion ends
    // after one step.
    for (const auto& [name, hex] : NAMED) {
        if (s == name)
            return parse_color(hex);
    }
    if (!s.empty() && s.front() == '#')
        s.remove_prefix(1);
    // Eight slots are enough because the length check stops longer texts before the loop fills
    // them.
    int digits[8] = {};
    if (s.size() != 3 && s.size() != 6 && s.size() != 8)
        return Result<Color>::fail("not a colour: '" + std::string(text) + "'");
    for (std::size_t i = 0; i < s.size(); ++i) {
        digits[i] = hex_digit_value(s[i]);
        if (digits[i] < 0)
            return Result<Color>::fail("not a colour: '" + std::string(text) + "'");
    }
    Color c;
    if (s.size() == 3) {
        // A short digit stands for two equal ones: 17 is 0x11, so 'a' gives 10 * 17 = 170, the
        // same as "aa".
        c.r = (digits[0] * 17) / 255.0;
        c.g = (digits[1] * 17) / 255.0;
        c.b = (digits[2] * 17) / 255.0;
    } else {
        c.r = (digits[0] * 16 + digits[1]) / 255.0;
        c.g = (digits[2] * 16 + digits[3]) / 255.0;
        c.b = (digits[4] * 16 + digits[5]) / 255.0;
        if (s.size() == 8)
            c.a = (digits[6] * 16 + digits[7]) / 255.0;
    }
    return Result<Color>::ok(c);
}

Color color_or(std::string_view text, Color fallback) {
    auto parsed = parse_color(text);
    return parsed ? parsed.value() : fallback;
}

Color rgb(std::string_view text) {
    return color_or(text, Color{});
}

// Replaces the alpha instead of scaling it: 0.5 on a half-transparent colour stays 0.5.
Color with_alpha(Color c, double alpha) {
    c.a = alpha;
    return c;
}

}  // namespace orvane::chart
