#pragma once
// Colours as the chart's callers write them: "#rrggbb", "#rgb", "#rrggbbaa" or
// one of the common names ("yellow", "white", ...).
#include <string_view>

#include "base/result.h"

namespace orvane::chart {

// Straight (not premultiplied) components in 0 ... 1.
struct Color {
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
    double a = 1.0;
};

Result<Color> parse_color(std::string_view text);
// For colours written in code: an unknown text gives `fallback`.
Color color_or(std::string_view text, Color fallback);
// Shorthand for colours written in code; an unknown text gives black.
Color rgb(std::string_view text);
Color with_alpha(Color c, double alpha);

}  // namespace orvane::chart
