#include "ui/core_settings.h"

#include <string>

namespace orvane::ui {

CoreSettingsOutcome apply_cpu_core_settings(std::string_view spin_text, bool pin_requested,
                                            compute::DesktopDspPool& pool,
                                            compute::AffinityController& affinity) {
    CoreSettingsOutcome out;
    out.workers = pool.worker_count();
    const std::string shown = std::to_string(out.workers);
    if (spin_text != shown)
        out.spin_text = shown;
    pool.executor();  // resize now rather than at the next block
    // A refusal by the system leaves the process where it was; the bar still
    // shows what the user asked for.
    affinity.apply(pin_requested, out.workers, pool.total_cpu_cores());
    return out;
}

}  // namespace orvane::ui
