#pragma once
// Pixel probes and output paths for the chart tests.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "chart/figure.h"

namespace orvane::chart::test {

struct Pixel {
    int r = 0;
    int g = 0;
    int b = 0;
    int a = 0;
};

// Straight RGBA of one pixel of the last render.
inline Pixel pixel_at(const Figure& fig, int x, int y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(
        fig.pixels() + static_cast<std::ptrdiff_t>(y) * fig.stride());
    const std::uint32_t w = row[x];
    Pixel p{static_cast<int>((w >> 16) & 0xff), static_cast<int>((w >> 8) & 0xff),
            static_cast<int>(w & 0xff), static_cast<int>(w >> 24)};
    if (p.a > 0 && p.a < 255) {
        p.r = p.r * 255 / p.a;
        p.g = p.g * 255 / p.a;
        p.b = p.b * 255 / p.a;
    }
    return p;
}

inline bool near_color(const Pixel& p, int r, int g, int b, int tolerance = 2) {
    return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance &&
           std::abs(p.b - b) <= tolerance;
}

// PNGs go under the build folder so a person can look at them after a run.
inline std::string output_png(const std::string& name) {
    const std::filesystem::path dir = std::filesystem::path(ORVANE_BINARY_DIR) / "chart_pngs";
    std::filesystem::create_directories(dir);
    return (dir / (name + ".png")).string();
}

}  // namespace orvane::chart::test
