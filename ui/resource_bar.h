#pragma once
// The resource bar's text and colour, as pure functions of plain values.
#include <string>
#include <string_view>

#include "compute/hardware_resources.h"

namespace orvane::ui {

inline constexpr const char* RESOURCE_COLOUR_OK = "#005a9e";
inline constexpr const char* RESOURCE_COLOUR_SOFT = "#b35c00";
inline constexpr const char* RESOURCE_COLOUR_HIGH = "#c00000";

struct ResourceBarView {
    std::string text;
    std::string colour;
};

struct ResourceBarInputs {
    compute::ResourceStatus status;
    double cpu_pct = 0.0;
    int workers = 1;  // `_get_dsp_worker_count`
    int total_cpu_cores = 1;
    bool affinity_supported = false;
    bool pin_requested = false;  // the "Pin CPU Affinity" box
    std::string gpu_label;       // `gpu_short_label`
};

// By RAM relief level: "OK", "SOFT", "HIGH"; anything else shows as "OK".
std::string resource_level_colour(std::string_view level);

// "RAM: {ram_txt} | CPU: {cpu_pct:.1f}% ({workers}/{total}{ aff}) | {gpu}".
ResourceBarView resource_bar_view(const ResourceBarInputs& in);

// Before the first refresh: "RAM: Auto | CPU: {pool_size}/{total} | {gpu}".
ResourceBarView initial_resource_bar_view(int pool_size, int total_cpu_cores,
                                          const std::string& gpu_label);

}  // namespace orvane::ui
