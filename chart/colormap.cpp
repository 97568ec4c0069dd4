/*
 * Looks colours up in fixed 256-entry tables. colormap_index turns a value into an index, and
 * entry_of finds the table that colormap_entry reads; colormap_at chains these for a value already
 * scaled to 0 ... 1.
 */
#include "chart/colormap.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace orvane::chart {
namespace {

struct Entry {
    ColormapId id;
    std::string_view name;
    const std::uint8_t (*table)[3];
};

// The rows must stay in the order of ColormapId, since entry_of uses the id itself as the index.
const std::array<Entry, 6> MAPS = {{
    {ColormapId::viridis, "viridis", detail::VIRIDIS_TABLE},
    {ColormapId::plasma, "plasma", detail::PLASMA_TABLE},
    {ColormapId::inferno, "inferno", detail::INFERNO_TABLE},
    {ColormapId::magma, "magma", detail::MAGMA_TABLE},
    {ColormapId::turbo, "turbo", detail::TURBO_TABLE},
    {ColormapId::jet, "jet", detail::JET_TABLE},
}};

const Entry& entry_of(ColormapId id) {
    return MAPS[static_cast<std::size_t>(id)];
}

}  // namespace

std::optional<ColormapId> colormap_from_name(std::string_view name) {
    for (const auto& e : MAPS) {
        if (e.name == name)
            return e.id;
    }
    return std::nullopt;
}

std::string_view colormap_name(ColormapId id) {
    return entry_of(id).name;
}

Rgb8 colormap_entry(ColormapId id, int index) {
    const auto* row = entry_of(id).table[std::clamp(index, 0, 255)];
    return Rgb8{row[0], row[1], row[2]};
}

int colormap_index(double value, double vmin, double vmax) {
    if (std::isnan(value))
        return 0;
    // An empty or reversed range has no scale to divide by, so the value is only compared with
    // vmin.
    if (!(vmax > vmin))
        return value > vmin ? 255 : 0;
    const double t = (value - vmin) / (vmax - vmin);
    if (t <= 0.0)
        return 0;
    if (t >= 1.0)
        return 255;
    // Value 5 between 0 and 10 gives t = 0.5 and entry 128.
    return std::min(255, static_cast<int>(t * 256.0));
}

Rgb8 colormap_at(ColormapId id, double t) {
    return colormap_entry(id, colormap_index(t, 0.0, 1.0));
}

}  // namespace orvane::chart
