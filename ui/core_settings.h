#pragma once
// Applying the resource bar's core settings (the cores spin box and the
// "Pin CPU Affinity" box), without the toolkit.
//
// Thread-safety: called on the GUI thread; the pool has its own lock.
#include <optional>
#include <string>
#include <string_view>

#include "compute/cpu_affinity.h"
#include "compute/dsp_pool.h"

namespace orvane::ui {

struct CoreSettingsOutcome {
    int workers = 1;
    // Text to write back into the spin box when it shows anything else.
    std::optional<std::string> spin_text;
};

// `_apply_cpu_core_settings`: takes the clamped worker count, resizes the pool
// at once, then pins (pin on) or restores the initial CPU set (pin off) when
// affinity is supported; the system's refusal is ignored. The caller then
// refreshes the bar.
CoreSettingsOutcome apply_cpu_core_settings(std::string_view spin_text, bool pin_requested,
                                            compute::DesktopDspPool& pool,
                                            compute::AffinityController& affinity);

}  // namespace orvane::ui
