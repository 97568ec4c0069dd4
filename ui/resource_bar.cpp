/*
 * Formats resource readings into the bar's single line of text and picks its colour from the
 * relief level, keeping no state. One function serves live readings, the other the time before any
 * exist, with the OK colour fixed.
 */
#include "ui/resource_bar.h"

#include <fmt/format.h>

namespace orvane::ui {

std::string resource_level_colour(std::string_view level) {
    if (level == "HIGH")
        return RESOURCE_COLOUR_HIGH;
    if (level == "SOFT")
        return RESOURCE_COLOUR_SOFT;
    return RESOURCE_COLOUR_OK;
}

ResourceBarView resource_bar_view(const ResourceBarInputs& in) {
    const compute::ResourceStatus& st = in.status;
    // Without a known RAM total, both the total and the system percentage are left out.
    const std::string ram_txt =
        st.total_ram_gb > 0.0
            ? fmt::format("{:.1f} MB / {:.1f} GB Auto (Sys {:.0f}%)", st.rss_mb, st.total_ram_gb,
                          st.sys_pct)
            : fmt::format("{:.1f} MB (Auto)", st.rss_mb);
    // The mark lands inside the parentheses, as in "(4/8 [Pinned])".
    const char* aff_txt = (in.affinity_supported && in.pin_requested) ? " [Pinned]" : "";
    return {fmt::format("RAM: {} | CPU: {:.1f}% ({}/{}{}) | {}", ram_txt, in.cpu_pct, in.workers,
                        in.total_cpu_cores, aff_txt, in.gpu_label),
            resource_level_colour(st.level)};
}

ResourceBarView initial_resource_bar_view(int pool_size, int total_cpu_cores,
                                          const std::string& gpu_label) {
    return {fmt::format("RAM: Auto | CPU: {}/{} | {}", pool_size, total_cpu_cores, gpu_label),
            RESOURCE_COLOUR_OK};
}

}  // namespace orvane::ui
