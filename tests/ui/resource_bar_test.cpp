/*
 * Checks the one-line resource text and its colour, for measured values and for the initial state
 * before any measurement. A table of inputs goes through the view function and is compared with
 * exact strings, so a change in wording, spacing or rounding fails here.
 */
#include "ui/resource_bar.h"

#include <gtest/gtest.h>

namespace orvane::ui {
namespace {

compute::ResourceStatus status(double rss_mb, double total_gb, double sys_pct, const char* level) {
    compute::ResourceStatus s;
    s.rss_mb = rss_mb;
    s.total_ram_gb = total_gb;
    s.avail_ram_gb = total_gb * (100.0 - sys_pct) / 100.0;
    s.sys_pct = sys_pct;
    s.level = level;
    return s;
}

TEST(ResourceBar, TextAndColourByLevel) {
    struct Case {
        ResourceBarInputs in;
        const char* text;
        const char* colour;
    };
    // The pinned mark needs both flags: the first and third rows set only one and show none. CPU
    // load is not capped at 100, and 5.05 prints as 5.0 because its binary value lies just below.
    const Case cases[] = {
        {{status(512.34, 15.6, 41.2, "OK"), 12.345, 3, 8, true, false, "GPU: Auto (CPU)"},
         "RAM: 512.3 MB / 15.6 GB Auto (Sys 41%) | CPU: 12.3% (3/8) | GPU: Auto (CPU)",
         "#005a9e"},
        {{status(1024.0, 15.6, 86.0, "SOFT"), 150.0, 7, 8, true, true, "Compute: CPU Only (--cpu)"},
         "RAM: 1024.0 MB / 15.6 GB Auto (Sys 86%) | CPU: 150.0% (7/8 [Pinned]) | "
         "Compute: CPU Only (--cpu)",
         "#b35c00"},
        {{status(2048.06, 31.9, 95.5, "HIGH"), 0.0, 1, 1, false, true, "GPU: X [CUDA]"},
         "RAM: 2048.1 MB / 31.9 GB Auto (Sys 96%) | CPU: 0.0% (1/1) | GPU: X [CUDA]",
         "#c00000"},
        // No total RAM known: the short form.
        {{status(80.0, 0.0, 0.0, "OK"), 5.05, 2, 4, false, false, "GPU: Auto (CPU)"},
         "RAM: 80.0 MB (Auto) | CPU: 5.0% (2/4) | GPU: Auto (CPU)", "#005a9e"},
    };
    for (const Case& c : cases) {
        const ResourceBarView v = resource_bar_view(c.in);
        EXPECT_EQ(v.text, c.text);
        EXPECT_EQ(v.colour, c.colour) << c.in.status.level;
    }
}

TEST(ResourceBar, UnknownLevelShowsAsOk) {
    // Level names are case-sensitive: "soft" gets the OK colour, not the one for "SOFT".
    EXPECT_EQ(resource_level_colour(""), "#005a9e");
    EXPECT_EQ(resource_level_colour("soft"), "#005a9e");
}

TEST(ResourceBar, InitialText) {
    const ResourceBarView v = initial_resource_bar_view(7, 8, "GPU: Auto (CPU)");
    EXPECT_EQ(v.text, "RAM: Auto | CPU: 7/8 | GPU: Auto (CPU)");
    EXPECT_EQ(v.colour, "#005a9e");
}

}  // namespace
}  // namespace orvane::ui
