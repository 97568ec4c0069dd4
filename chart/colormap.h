#pragma once
// The standard colour maps of the waterfall and matrix plots, as 256-entry
// tables; a value maps to entry floor(t * 256) of t = (v - vmin) / (vmax - vmin),
// values outside the range take the end colours.
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane::chart {

enum class ColormapId { viridis, plasma, inferno, magma, turbo, jet };

std::optional<ColormapId> colormap_from_name(std::string_view name);
std::string_view colormap_name(ColormapId id);

struct Rgb8 {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const Rgb8&) const = default;
};

// Entry 0 ... 255 of the table (indices outside are clamped).
Rgb8 colormap_entry(ColormapId id, int index);
// The colour of t in 0 ... 1 (clamped; NaN gives entry 0).
Rgb8 colormap_at(ColormapId id, double t);
// Index into the table for `value` between vmin and vmax.
int colormap_index(double value, double vmin, double vmax);

namespace detail {
extern const std::uint8_t VIRIDIS_TABLE[256][3];
extern const std::uint8_t PLASMA_TABLE[256][3];
extern const std::uint8_t INFERNO_TABLE[256][3];
extern const std::uint8_t MAGMA_TABLE[256][3];
extern const std::uint8_t TURBO_TABLE[256][3];
extern const std::uint8_t JET_TABLE[256][3];
}  // namespace detail

}  // namespace orvane::chart
